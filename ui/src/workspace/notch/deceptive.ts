// Text that reads as something it is not: characters that are not seen but change what is read
// (direction overrides and isolates, zero-width and other format characters, fillers that draw
// nothing), and words that mix look-alike scripts (a Cyrillic "о" in a Latin domain). One rule for
// every place that shows the agent's or the console's text as a person would trust it: a link's
// text in a reply or an e-mail, the people and values an approval acts on.

// Format characters (bidirectional controls, zero-width ones, the byte order mark, tags), variation
// selectors and the fillers that draw nothing.
const kHidden = /[\p{Cf}\u034F\u115F\u1160\u17B4\u17B5\u180B-\u180F\u3164\uFE00-\uFE0F\uFFA0]/gu;
// The scripts whose letters pass for each other's.
const kScripts = [/\p{Script=Latin}/u, /\p{Script=Cyrillic}/u, /\p{Script=Greek}/u, /\p{Script=Armenian}/u, /\p{Script=Cherokee}/u];
const kWord = /[\p{L}\p{M}\p{N}]+/gu;

export type Deception = 'hidden' | 'mixed';

// What makes the text read as something else, or undefined when it reads as it is.
export function deception(text: string): Deception | undefined {
  kHidden.lastIndex = 0;
  if (kHidden.test(text)) return 'hidden';
  for (const word of text.match(kWord) ?? []) {
    if (kScripts.filter((script) => script.test(word)).length > 1) return 'mixed';
  }
  return undefined;
}

// The text with each unseen character written out as its code ("⟨U+202E⟩"), so that it reads in
// the order it is stored.
export function revealHidden(text: string): string {
  return text.replace(kHidden, (char) => `⟨U+${(char.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}
