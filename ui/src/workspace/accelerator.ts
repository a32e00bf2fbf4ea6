// The global shortcut as the page keeps it: the accelerator grammar, the default, recording a
// combination from a key press, and how a combination is shown.
import type { Language } from './storage';

export const kModifiers = ['Ctrl', 'Alt', 'Shift', 'Super'] as const;
export type Modifier = (typeof kModifiers)[number];

// The native side registers "Alt+Space" at start and for "default" on every platform, so that is
// the page's default everywhere: another default would show a combination that does not work.
export const kDefaultAccelerator = 'Alt+Space';

const kKey = /^(?:Space|[A-Z]|[0-9]|F(?:[1-9]|1[0-2]))$/;

// One to four distinct modifiers, each followed by "+", then Space, A-Z, 0-9 or F1-F12.
export function isAccelerator(text: unknown): text is string {
  if (typeof text !== 'string') return false;
  const pieces = text.split('+');
  const key = pieces.pop() as string;
  if (pieces.length < 1 || pieces.length > 4 || !kKey.test(key)) return false;
  return new Set(pieces).size === pieces.length && pieces.every((piece) => (kModifiers as readonly string[]).includes(piece));
}

export type Recorded = { accelerator: string } | { refused: true } | { ignored: true } | { end: true };

function keyOf(code: string): string | undefined {
  if (code === 'Space') return 'Space';
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  return /^F(?:[1-9]|1[0-2])$/.test(code) ? code : undefined;
}

const kModifierKeys: ReadonlySet<string> = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper']);

// One key press while recording: the physical key and the held modifiers (Meta is Super).
export function recordKey(event: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'repeat' | 'isComposing'>): Recorded {
  if (event.repeat || event.isComposing || kModifierKeys.has(event.key)) return { ignored: true };
  if (event.key === 'Escape' || event.code === 'Escape') return { end: true };
  const held: Modifier[] = [];
  if (event.ctrlKey) held.push('Ctrl');
  if (event.altKey) held.push('Alt');
  if (event.shiftKey) held.push('Shift');
  if (event.metaKey) held.push('Super');
  const key = keyOf(event.code);
  if (held.length === 0 || key === undefined) return { refused: true };
  return { accelerator: [...held, key].join('+') };
}

export function isMac(platform: string = navigator.platform): boolean {
  return /Mac|iPhone|iPad/.test(platform);
}

// The keys as the language names them ("Alt+Espacio", "Ctrl+Mayús+K").
const kKeyNames: Record<Language, Record<string, string>> = {
  es: { Shift: 'Mayús', Space: 'Espacio' },
  en: {},
};

// On a Mac the symbols joined without separators; elsewhere the names in the page's language
// with "+", and the Super key by the name its system gives it: "Win" on Windows, "Super" else.
export function displayAccelerator(accelerator: string, lang: Language, platform: string = navigator.platform): string {
  const pieces = accelerator.split('+');
  const names = kKeyNames[lang];
  if (isMac(platform)) {
    const symbols: Record<string, string> = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' };
    return pieces.map((piece) => symbols[piece] ?? names[piece] ?? piece).join('');
  }
  const superName = /^Win/.test(platform) ? 'Win' : 'Super';
  return pieces.map((piece) => (piece === 'Super' ? superName : names[piece] ?? piece)).join('+');
}
