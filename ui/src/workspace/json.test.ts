// The console's JSON as the page reads and writes it: numbers keep their digits, and what is not
// strict JSON is refused.
import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import { holds } from '../../tests/property';
import { isLosslessNumber, JsonRefused, kJsonDepthMax, kJsonTextMax, LosslessNumber, nearestNumber, readJson, readJsonBytes, writeJson } from './json';

const kExact = ['98765432109876543210', '-98765432109876543210', '9007199254740993', '999.99999999999999999', '1e-400', '1e400', '-1E+400', '0.1000000000000000055511151231257827'];
const kPlain: [string, number][] = [['0', 0], ['-7', -7], ['0.1', 0.1], ['1e3', 1000], ['1.50', 1.5], ['9007199254740991', 9007199254740991], ['5e-324', 5e-324], ['123456789012345', 123456789012345]];

describe('numbers', () => {
  it.each(kExact)('%s arrives as its own text, wherever it stands, and goes back out as that text', (digits) => {
    const text = `{"a":${digits},"b":[1,${digits},{"__proto__":${digits}}],"c":"${digits}"}`;
    const value = readJson(text) as { a: unknown; b: unknown[]; c: unknown };
    for (const number of [value.a, value.b[1], Object.getOwnPropertyDescriptor(value.b[2], '__proto__')?.value]) {
      expect(isLosslessNumber(number)).toBe(true);
      expect((number as LosslessNumber).value).toBe(digits);
    }
    // A member named "__proto__" is a member, as JSON.parse makes it, not the object's prototype.
    expect(Object.getPrototypeOf(value.b[2])).toBe(Object.prototype);
    expect(value.c).toBe(digits);
    expect(writeJson(value)).toBe(text);
    expect((readJson(digits) as LosslessNumber).value).toBe(digits);
  });

  it.each(kPlain)('%s arrives as a plain number', (digits, number) => {
    expect(readJson(`[${digits}]`)).toEqual([number]);
  });

  it('-0 stays a number and goes out with its sign', () => {
    const value = readJson('{"x":-0}') as { x: number };
    expect(Object.is(value.x, -0)).toBe(true);
    expect(writeJson(value)).toBe('{"x":-0}');
  });

  it('the writer indents as JSON.stringify does', () => {
    const value = { n: new LosslessNumber('12345678901234567890') };
    expect(writeJson(value, 2)).toBe('{\n  "n": 12345678901234567890\n}');
    expect(writeJson(undefined)).toBeUndefined();
  });

  it.each([
    ['a text that is', 'lossless-1-2-3-4'],
    ['a text that holds', 'x lossless-1-2-3-4 y'],
  ])('%s the stand-in the writer drew for a number is left as it is', (_name, text) => {
    // The first stand-in drawn is the one the text holds; the next is another.
    let drawn = 0;
    const draw = vi.spyOn(crypto, 'getRandomValues').mockImplementation((<T extends ArrayBufferView | null>(array: T) => {
      (array as unknown as Uint32Array).set(drawn++ === 0 ? [1, 2, 3, 4] : [5, 6, 7, 8]);
      return array;
    }) as typeof crypto.getRandomValues);
    try {
      expect(writeJson({ n: new LosslessNumber('12345678901234567890'), s: text })).toBe(`{"n":12345678901234567890,"s":"${text}"}`);
    } finally {
      draw.mockRestore();
    }
  });

  it('the nearest double is a number for times and sizes, and nothing for what a double cannot reach', () => {
    expect(nearestNumber(new LosslessNumber('1767600000.0000000000001'))).toBe(1767600000);
    expect(nearestNumber(12)).toBe(12);
    expect(nearestNumber(new LosslessNumber('1e400'))).toBeUndefined();
    expect(nearestNumber('12')).toBeUndefined();
  });
});

describe('what is refused', () => {
  const nested = (depth: number) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
  it.each([
    ['a member given twice', '{"a":1,"a":1}', 'member "a" given twice'],
    ['a member given twice under another spelling', '{"a":1,"\\u0061":2}', 'member "a" given twice'],
    ['a member given twice deep inside', '[{"x":{"b":[],"b":[]}}]', 'member "b" given twice'],
    ['arrays nested too deep', nested(kJsonDepthMax + 1), 'nested deeper'],
    ['objects nested too deep', `${'{"a":'.repeat(kJsonDepthMax + 1)}1${'}'.repeat(kJsonDepthMax + 1)}`, 'nested deeper'],
    ['text after the value', '{} {}', 'text after the value'],
    ['an unterminated string', '["abc', 'unterminated string'],
    ['a number with a leading zero', '[01]', 'or the end expected'],
    ['a bad escape in a name', '{"\\x":1}', 'bad member name'],
    ['a bad escape in a value', '["\\x"]', 'console-json-refused'],
    ['a control character in a string', '["a\u0001"]', 'console-json-refused'],
    ['a missing value', '{"a":}', 'value expected'],
    ['a missing colon, said where', '{"a" 1}', '":" expected at 5'],
    ['nothing', '', 'value expected'],
  ])('%s', (_name, text, said) => {
    expect(() => readJson(text)).toThrow(JsonRefused);
    expect(() => readJson(text)).toThrow(said);
  });

  it('arrays and objects nested to the bound are read', () => {
    expect(readJson(nested(kJsonDepthMax))).toBeDefined();
  });

  it('bytes that are not UTF-8, and a text past the bound', () => {
    expect(() => readJsonBytes(Uint8Array.from([0x22, 0xff, 0x22]))).toThrow('not UTF-8');
    expect(readJsonBytes(new TextEncoder().encode('\ufeff{"a":"ñ"}'))).toEqual({ a: 'ñ' });
    expect(() => readJson(' '.repeat(kJsonTextMax + 1))).toThrow(`longer than ${kJsonTextMax}`);
    expect(() => readJsonBytes(new Uint8Array(kJsonTextMax + 1))).toThrow(`longer than ${kJsonTextMax} bytes`);
    // At the bound the text is read, and found to hold no value.
    expect(() => readJson(' '.repeat(kJsonTextMax))).toThrow('value expected');
    expect(() => readJsonBytes(new Uint8Array(kJsonTextMax).fill(0x20))).toThrow('value expected');
  });
});

// JSON texts as the console may write them: numbers a double holds written as JavaScript writes
// them, numbers it does not hold as any valid text, member names that are not array indices (whose
// order JavaScript objects do not keep).
const exactNumber = fc.oneof(
  fc.bigInt({ min: 2n ** 53n + 1n, max: 10n ** 40n }).chain((n) => fc.constantFrom(`${n}`, `-${n}`)),
  fc.tuple(fc.integer({ min: 1, max: 999 }), fc.stringMatching(/^[0-9]{18,30}[1-9]$/)).map(([whole, fraction]) => `${whole}.${fraction}`),
  fc.tuple(fc.integer({ min: 1, max: 9 }), fc.integer({ min: 330, max: 2000 }), fc.boolean()).map(([digit, exponent, down]) => `${digit}e${down ? '-' : ''}${exponent}`),
);
const plainNumber = fc.double({ noNaN: true, noDefaultInfinity: true }).map((number) => JSON.stringify(number));
const name = fc.string({ maxLength: 8 }).map((text) => JSON.stringify(`k${text}`));
const jsonText = fc.letrec((tie) => ({
  value: fc.oneof(
    { depthSize: 'small' },
    exactNumber, plainNumber, fc.string({ maxLength: 12 }).map((text) => JSON.stringify(text)), fc.constantFrom('true', 'false', 'null'),
    fc.array(tie('value') as fc.Arbitrary<string>, { maxLength: 5 }).map((items) => `[${items.join(',')}]`),
    fc.uniqueArray(fc.tuple(name, tie('value') as fc.Arbitrary<string>), { maxLength: 5, selector: ([key]) => key })
      .map((members) => `{${members.map(([key, value]) => `${key}:${value}`).join(',')}}`),
  ),
})).value;

function nearest(value: unknown): unknown {
  if (isLosslessNumber(value)) return Number((value as LosslessNumber).value);
  if (Array.isArray(value)) return value.map(nearest);
  if (typeof value === 'object' && value !== null) return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, nearest(member)]));
  return value;
}

describe('as a property over generated texts', () => {
  it('what is read and written back is the text that came, byte for byte; JSON.parse reads the same shape', async () => {
    await holds('json round trip', fc.property(jsonText, (text) => {
      const value = readJson(text);
      expect(writeJson(value)).toBe(text);
      // The shape JSON.parse reads, each kept number where JSON.parse gives its nearest double.
      expect(nearest(value)).toEqual(JSON.parse(text));
    }), 300);
  });

  it('a member given again anywhere is refused', async () => {
    // An object with one of its names given again, at any place among its members, inside any
    // arrays and objects.
    const member = fc.tuple(name, jsonText).map(([key, value]) => `${key}:${value}`);
    const doubled = fc.tuple(fc.uniqueArray(name, { minLength: 1, maxLength: 5 }), fc.array(jsonText, { minLength: 6, maxLength: 6 }), fc.nat(), fc.nat())
      .map(([keys, values, which, where]) => {
        const members = keys.map((key, at) => `${key}:${values[at]}`);
        members.splice(where % (members.length + 1), 0, `${keys[which % keys.length]}:${values[5]}`);
        return `{${members.join(',')}}`;
      });
    const around = fc.array(fc.tuple(fc.boolean(), fc.array(member, { maxLength: 2 }), fc.array(jsonText, { maxLength: 2 })), { maxLength: 4 });
    await holds('json member given twice', fc.property(doubled, around, (object, layers) => {
      const text = layers.reduce((inner, [inObject, members, items]) => (inObject
        ? `{${[...members, `"k\\u0000":${inner}`].join(',')}}`
        : `[${[...items, inner].join(',')}]`), object);
      expect(() => readJson(text)).toThrow('given twice');
    }), 300);
  });
});
