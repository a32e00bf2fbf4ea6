// The pieces every approval surface draws through, as properties over generated texts and records:
// what reads as something else (deceptive.ts) and a link whose own address does, a text cut at a
// bound (never half a character), and the walk of a record (drawn.ts) against the tests' own.
import fc from 'fast-check';
import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { kHidden, leavesOf, record, seedOf, text } from '../../../../tests/approval_records';
import { misleading } from '../content';
import { deception, marked, revealHidden } from './deceptive';
import { bounded, pathKey, recordMarks, walkRecord } from './drawn';

// Unseen characters, told apart from the page's own rule: format characters and the fillers.
const kUnseen = /[\p{Cf}\u034F\u115F\u1160\u17B4\u17B5\u180B-\u180F\u3164\uFE00-\uFE0F\uFFA0]/u;

describe('text that reads as something else', () => {
  it('is told in every text of a sequence, whatever was told of the one before', () => {
    const seed = seedOf('deception, texts in a row');
    fc.assert(fc.property(fc.array(text, { minLength: 1, maxLength: 8 }), (texts) => {
      for (const one of texts) {
        if (kUnseen.test(one)) expect(deception(one), JSON.stringify(one)).toBe('hidden');
        else if (/^[\p{ASCII}áéñ]*$/u.test(one)) expect(deception(one), JSON.stringify(one)).toBeUndefined();
      }
    }), { seed, numRuns: 300 });
  });

  it.each([
    ['a hidden character after one that was flagged', ['a\u202Eb', 'x\u200By']],
    ['a hidden character at the start after one further on', ['cuenta 1234 \u202E9876', '\u2066fin']],
  ])('%s', (_name, texts) => {
    for (const one of texts) expect(deception(one)).toBe('hidden');
  });

  it.each([
    ['a Cyrillic "о" in a Latin word', 'bancо', 'mixed'],
    ['a Greek "Α" in a Latin word', 'PΑYPAL', 'mixed'],
    ['Cyrillic alone', 'привет', undefined],
    ['accents', 'Sesión añadida', undefined],
    ['plain ASCII', 'calendario.crear 2026', undefined],
  ] as const)('%s reads as %s', (_name, one, what) => {
    expect(deception(one)).toBe(what);
  });

  it('is written out wherever it stands, and the text kept otherwise', () => {
    const seed = seedOf('deception, written out');
    fc.assert(fc.property(text, (one) => {
      const shown = marked(one).shown;
      expect(kUnseen.test(shown)).toBe(false);
      if (!kUnseen.test(one)) expect(shown).toBe(one);
      expect(shown).toBe(revealHidden(one));
    }), { seed, numRuns: 300 });
    for (const hidden of kHidden) expect(marked(`a${hidden}b`).shown).toMatch(/^a⟨U\+[0-9A-F]{4,5}⟩b$/);
  });

  it.each([
    ['its text names another host', 'banco.example.com', 'https://otro.example.net/', true],
    ['its own address holds an unseen character, its text plain', 'Pagar la factura', 'https://pagos.example.com/pa%E2%80%8Bgar', true],
    ['its text holds an unseen character', 'Pagar\u202E', 'https://pagos.example.com/', true],
    ['a plain text and a plain address', 'Pagar la factura', 'https://pagos.example.com/pagar', false],
    ['its text names its own host', 'pagos.example.com', 'https://pagos.example.com/pagar', false],
  ])('a link whose %s is flagged: %s', (_name, label, href, flagged) => {
    expect(misleading(label, href)).toBe(flagged);
  });
});

describe('a text cut at a bound', () => {
  it('is the text\'s start, within the bound, never ending in half a character', () => {
    const seed = seedOf('bounds');
    const astral = fc.array(fc.constantFrom('a', '😀', '𝔸', 'ñ'), { maxLength: 40 }).map((parts) => parts.join(''));
    fc.assert(fc.property(astral, fc.integer({ min: 1, max: 40 }), (value, max) => {
      const read = bounded(value, max);
      expect(value.startsWith(read.text)).toBe(true);
      expect(read.text.length).toBeLessThanOrEqual(max);
      expect(read.cut).toBe(value.length > max);
      expect(read.length).toBe(value.length);
      expect(/[\uD800-\uDBFF]$/.test(read.text)).toBe(false);
      if (read.cut) expect(read.text.length).toBeGreaterThanOrEqual(max - 1);
    }), { seed, numRuns: 500 });
  });

  it('a pair of surrogates that straddles the bound is left out whole', () => {
    expect(bounded('ab😀c', 3)).toEqual({ text: 'ab', length: 5, cut: true });
  });
});

describe('the walk of a record', () => {
  it('finds every leaf the tests\' own walk finds, each under the key of its path and of each member holding it', () => {
    const seed = seedOf('walk');
    fc.assert(fc.property(record, (body) => {
      const walk = walkRecord(body);
      expect(walk.leaves.map((leaf) => leaf.keys[leaf.keys.length - 1])).toEqual(leavesOf(body).map(({ path }) => path));
      for (const leaf of walk.leaves) {
        for (let at = 1; at < leaf.keys.length; ++at) expect(leaf.keys[at].startsWith(`${leaf.keys[at - 1]}.`)).toBe(true);
      }
      // Walked once: the same record gives the same walk.
      expect(walkRecord(body)).toBe(walk);
    }), { seed, numRuns: 300 });
  });

  it('tells a name with a dot from the member it seems to name', () => {
    expect(pathKey(['a.b'])).not.toBe(pathKey(['a', 'b']));
    expect(pathKey(['a\\', 'b'])).not.toBe(pathKey(['a\\.b']));
    const seed = seedOf('path keys');
    const path = fc.array(fc.oneof(fc.string({ maxLength: 4, unit: fc.constantFrom('a', '.', '\\', 'b') }), fc.nat(3)), { minLength: 1, maxLength: 4 });
    fc.assert(fc.property(path, path, (a, b) => {
      const same = a.length === b.length && a.every((segment, at) => String(segment) === String(b[at]));
      expect(pathKey(a) === pathKey(b)).toBe(same);
    }), { seed, numRuns: 500 });
  });

  it('marks a record whose names or texts read as something else, or that holds a number kept as its text', () => {
    expect(recordMarks({ arguments: { ['para\u200B']: 'ana' } }).marked).toBe(true);
    expect(recordMarks({ ['nota\u202E']: 'x' }).marked).toBe(true);
    expect(recordMarks({ arguments: { para: 'ana\u200B' } }).marked).toBe(true);
    expect(recordMarks({ arguments: { para: 'ana' } }).marked).toBe(false);
    expect(recordMarks({ fields: { cuenta: new LosslessNumber('98765432109876543210') } }).exact).toBe(true);
    expect(recordMarks({ fields: { cuenta: 12 } }).exact).toBe(false);
  });
});
