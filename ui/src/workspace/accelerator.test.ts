// The shortcut grammar, recording from key presses, and how a combination is shown.
import { describe, expect, it } from 'vitest';
import { displayAccelerator, isAccelerator, kDefaultAccelerator, recordKey } from './accelerator';
import { shortcut } from './storage';

describe('grammar', () => {
  // "Alt+F" is the letter F.
  it.each(['Alt+Space', 'Ctrl+Alt+Shift+Super+F12', 'Shift+0', 'Alt+F1', 'Super+Z', 'Ctrl+Shift+K', 'Alt+F'])('accepts %s', (text) => {
    expect(isAccelerator(text)).toBe(true);
  });

  it.each([
    'Space', 'alt+Space', 'Alt+space', 'Alt+a', 'Alt+Alt+A', 'Alt++A', 'Alt+', 'Cmd+A', 'Alt+F0', 'Alt+F01', 'Alt+F13',
    'Ctrl+Alt+Shift+Super+Ctrl+A', 'Alt+Enter', '+A', '',
  ])('refuses %j', (text) => {
    expect(isAccelerator(text)).toBe(false);
  });

  it('the default is Alt+Space on every platform, as the native side registers', () => {
    expect(kDefaultAccelerator).toBe('Alt+Space');
    localStorage.setItem('veldro-notch.shortcut', 'Alt+Alt+A');
    expect(shortcut()).toBe('Alt+Space');
    localStorage.setItem('veldro-notch.shortcut', 'Ctrl+K');
    expect(shortcut()).toBe('Ctrl+K');
    localStorage.clear();
  });
});

describe('recording', () => {
  const press = (code: string, held: Partial<KeyboardEvent> = {}, key = 'x') => recordKey({
    key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, repeat: false, isComposing: false, ...held,
  });

  it('takes the physical key and the held modifiers in the order Ctrl, Alt, Shift, Super', () => {
    expect(press('KeyK', { metaKey: true, shiftKey: true, ctrlKey: true, altKey: true })).toEqual({ accelerator: 'Ctrl+Alt+Shift+Super+K' });
    expect(press('Digit7', { altKey: true })).toEqual({ accelerator: 'Alt+7' });
    expect(press('F12', { ctrlKey: true })).toEqual({ accelerator: 'Ctrl+F12' });
    expect(press('Space', { altKey: true }, ' ')).toEqual({ accelerator: 'Alt+Space' });
  });

  it('refuses a key without a modifier or outside the grammar; ignores modifiers, repeats and composition', () => {
    expect(press('KeyK')).toEqual({ refused: true });
    expect(press('Enter', { ctrlKey: true })).toEqual({ refused: true });
    expect(press('ShiftLeft', { shiftKey: true }, 'Shift')).toEqual({ ignored: true });
    expect(press('KeyK', { ctrlKey: true, repeat: true })).toEqual({ ignored: true });
    expect(press('KeyK', { ctrlKey: true, isComposing: true })).toEqual({ ignored: true });
    expect(press('Escape', {}, 'Escape')).toEqual({ end: true });
  });

  it.each([
    ['Alt+Space', 'es', 'Linux x86_64', 'Alt+Espacio'],
    ['Alt+Space', 'en', 'Linux x86_64', 'Alt+Space'],
    ['Ctrl+Shift+K', 'es', 'Linux x86_64', 'Ctrl+Mayús+K'],
    ['Ctrl+Shift+K', 'en', 'Linux x86_64', 'Ctrl+Shift+K'],
    ['Super+K', 'es', 'Linux x86_64', 'Super+K'],
    ['Super+K', 'en', 'Linux x86_64', 'Super+K'],
    ['Super+K', 'en', 'Win32', 'Win+K'],
    ['Ctrl+Alt+Shift+Super+Space', 'es', 'MacIntel', '⌃⌥⇧⌘Espacio'],
    ['Ctrl+Alt+Shift+Super+Space', 'en', 'MacIntel', '⌃⌥⇧⌘Space'],
  ] as const)('shows %s in %s on %s as %s', (accelerator, lang, platform, shown) => {
    expect(displayAccelerator(accelerator, lang, platform)).toBe(shown);
  });
});
