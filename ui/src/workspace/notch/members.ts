// What an approval would send or act on, member by member: the views show the members they know
// under their labels, and every other member is found here, so that each is shown (as its JSON
// text, marked) and nothing is approved unseen. Texts are read within a display bound, and a text
// past it is kept cut with its real length, never dropped.
import { writeJson } from '../json';

// An object, not a list (records.ts and recipients.ts read with this same test).
export function isBag(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Members that say where a record stands among the approvals and how the card names it, not what
// it does: the console keeps them.
const kStanding: ReadonlySet<string> = new Set([
  'id', 'draft_id', 'request_id', 'kind', 'state', 'status', 'revision', 'session_id', 'created_at', 'updated_at', 'expires_at', 'edited',
  'has_review', 'reviewable', 'title', 'detail', 'summary',
]);

// Members the console keeps for itself: an edit of a draft sends back every other member.
const kConsoleOwned: ReadonlySet<string> = new Set(['id', 'draft_id', 'state', 'status', 'revision', 'session_id', 'created_at', 'updated_at', 'expires_at', 'edited']);

export function consoleOwned(name: string): boolean {
  return kConsoleOwned.has(name);
}

const holdsNothing = (json: string) => json === 'null' || json === '""' || json === '[]' || json === '{}';

// The JSON text of any value, a number with the digits it came with (a value JSON cannot write, as
// its text).
export function jsonText(value: unknown): string {
  return writeJson(value) ?? String(value);
}

// The members of `record` that its view does not show under a label (`known`) and that are more
// than its standing: each by name with its JSON text. One that holds nothing is left out.
export function unshownMembers(record: Record<string, unknown>, known: ReadonlySet<string>): [string, string][] {
  const out: [string, string][] = [];
  for (const [name, value] of Object.entries(record)) {
    if (known.has(name) || kStanding.has(name)) continue;
    const json = jsonText(value);
    if (!holdsNothing(json)) out.push([name, json]);
  }
  return out;
}

// The members of an object the view shows as `known`, and the others as JSON texts (for a
// recipient, a file change: each member that is not read is shown).
export function otherMembers(record: Record<string, unknown>, known: readonly string[]): [string, string][] {
  return Object.entries(record).filter(([name]) => !known.includes(name)).map(([name, value]) => [name, jsonText(value)]);
}

// A text as a view shows it: whole, or its first characters up to the bound (never half a
// character) with its real length, so that the view marks it cut.
export interface Bounded {
  text: string;
  length: number;
  cut: boolean;
}

export function bounded(value: string, max: number): Bounded {
  if (value.length <= max) return { text: value, length: value.length, cut: false };
  const end = /[\uD800-\uDBFF]/.test(value[max - 1] ?? '') ? max - 1 : max;
  return { text: value.slice(0, end), length: value.length, cut: true };
}

// A text member within its bound; undefined when it is not a text.
export function boundedText(value: unknown, max: number): Bounded | undefined {
  return typeof value === 'string' ? bounded(value, max) : undefined;
}
