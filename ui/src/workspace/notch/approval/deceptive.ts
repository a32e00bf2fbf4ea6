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
// A word with a letter beyond ASCII: one of ASCII letters and digits alone holds one script at most.
const kWord = /[\p{L}\p{M}\p{N}]*[^\0-\x7F][\p{L}\p{M}\p{N}]*/gu;
// Text of ASCII alone holds neither an unseen character nor letters of two scripts.
const kAscii = /^[\0-\x7F]*$/;

export type Deception = 'hidden' | 'mixed';

// What makes the text read as something else, or undefined when it reads as it is.
export function deception(text: string): Deception | undefined {
  if (kAscii.test(text)) return undefined;
  kHidden.lastIndex = 0;
  if (kHidden.test(text)) return 'hidden';
  for (const [word] of text.matchAll(kWord)) {
    if (kScripts.filter((script) => script.test(word)).length > 1) return 'mixed';
  }
  return undefined;
}

// The text with each unseen character written out as its code ("⟨U+202E⟩"), so that it reads in
// the order it is stored.
export function revealHidden(text: string): string {
  return text.replace(kHidden, (char) => `⟨U+${(char.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// A text as an approval surface draws it, and what makes it read as something else: read once per
// text, however often the views draw it (a record's texts are the same strings at every render).
export interface Marked {
  shown: string;
  deception: Deception | undefined;
}

const kMarked = new Map<string, Marked>();
// The characters of the texts kept; past it the memory starts over (a long-open notch meets many
// records, and an edited text is a new one at every key).
const kMarkedMax = 4_000_000;
let markedSize = 0;

export function marked(text: string): Marked {
  let found = kMarked.get(text);
  if (found) return found;
  const what = deception(text);
  found = { shown: what === 'hidden' ? revealHidden(text) : text, deception: what };
  if (markedSize + text.length > kMarkedMax) {
    kMarked.clear();
    markedSize = 0;
  }
  kMarked.set(text, found);
  markedSize += text.length;
  return found;
}
