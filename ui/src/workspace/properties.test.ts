// The control characters the page refuses in names it checks as the native side does: every C0 and
// C1 control, DEL, and every character of Unicode's Bidi_Control (an override would make a name
// read as another), and no other character.
import fc from 'fast-check';
import { expect, it } from 'vitest';
import { kControl } from './properties';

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
