// The control characters the page refuses in names it checks as the native side does: every C0 and
// C1 control, DEL, and every character of Unicode's Bidi_Control (an override would make a name
// read as another), and no other character.
import fc from 'fast-check';
import { expect, it } from 'vitest';
import { holds } from '../../tests/property';
import { kControl, utf8Length } from './properties';

it('matches exactly the controls and the bidirectional controls', () => {
  const bidi = /\p{Bidi_Control}/u;
  const wrong: string[] = [];
  for (let code = 0; code <= 0xffff; ++code) {
    const char = String.fromCharCode(code);
    const control = code <= 0x1f || (code >= 0x7f && code <= 0x9f) || bidi.test(char);
    if (kControl.test(char) !== control) wrong.push(`U+${code.toString(16).toUpperCase().padStart(4, '0')}`);
  }
  expect(wrong).toEqual([]);
});

it('finds a control anywhere in a name', () => {
  fc.assert(fc.property(fc.string({ maxLength: 20 }), fc.constantFrom('\u061C', '\u202E', '\u2066', '\u200F', '\u0007'), fc.string({ maxLength: 20 }), (before, control, after) => {
    expect(kControl.test(`${before}${control}${after}`)).toBe(true);
  }));
});

// Counted without writing the text: the same count as TextEncoder's, for any UTF-16 text, a lone
// half of a surrogate pair (written as U+FFFD) and a pair cut at either end included.
it('counts a text\'s UTF-8 bytes as TextEncoder writes them', async () => {
  // Any character, the lengths' edges, and halves of pairs.
  const edges = fc.constantFrom('\u007f', '\u0080', '\u07ff', '\u0800', '\uffff', '\u{10000}');
  const unit = fc.oneof(fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }), edges, fc.integer({ min: 0xd800, max: 0xdfff }).map((code) => String.fromCharCode(code)));
  await holds('utf8Length', fc.property(fc.string({ unit, maxLength: 40 }), (text) => {
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  }), 500);
});
