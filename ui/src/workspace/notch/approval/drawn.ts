// What an approval acts on, member by member. One walk of the whole record finds every leaf (by its
// path) that the approving press must find drawn; the views take the members they know from a
// reader, and every member they do not take is drawn by the same renderer as its JSON text. Only
// the console's own bookkeeping is left out, by one list. Texts are read within a display bound,
// and a text past it is kept cut with its real length, never dropped.
import { isLosslessNumber, writeJson } from '../../json';
import { marked } from './deceptive';

// An object, not a list nor a number kept as its text (records.ts and recipients.ts read with this
// same test).
export function isBag(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !isLosslessNumber(value);
}

// The console's bookkeeping of a record: its ids, where it stands, its revision, its conversation,
// its times, and whether it has content to review. Neither drawn nor sent back by an edit; every
// other member is both.
const kBookkeeping: ReadonlySet<string> = new Set([
  'id', 'draft_id', 'request_id', 'state', 'revision', 'session_id', 'created_at', 'updated_at', 'expires_at', 'edited', 'has_review', 'reviewable',
]);

export function bookkeeping(name: string): boolean {
  return kBookkeeping.has(name);
}

// The JSON text of any value, a number kept as its text written with its digits (a value JSON
// cannot write, as its text).
export function jsonText(value: unknown): string {
  return writeJson(value) ?? String(value);
}

// ---- paths

export type Segment = string | number;

// A member's path as one text: its names joined by ".", a "." or "\" inside a name written after a
// "\", so that no two paths read alike ("a.b" inside "a" is not the member "a.b").
export function pathKey(segments: readonly Segment[]): string {
  return segments.map((segment) => (typeof segment === 'number' ? String(segment) : segment.replace(/[\\.]/g, '\\$&'))).join('.');
}

// The key of a member one step below the member whose key is `parent`.
export function childKey(parent: string, segment: Segment): string {
  return `${parent}.${pathKey([segment])}`;
}

// ---- the walk

// Containers this deep are leaves: what draws them draws them whole, as JSON text.
export const kDepthMax = 64;

export interface Leaf {
  // The path's keys from the first member down: [a, a.b, a.b.0], so that the leaf is covered by
  // an element drawn for any of them.
  keys: string[];
  value: unknown;
}

export interface Walk {
  leaves: Leaf[];
  // The names of the members, every one.
  names: string[];
}

const kWalks = new WeakMap<object, Walk>();

function isContainer(value: unknown): value is Record<string, unknown> | unknown[] {
  return Array.isArray(value) || isBag(value);
}

// Every leaf of the record but its bookkeeping: the texts, numbers, yes-or-no and nulls, and the
// empty lists and objects (which are sent, and may mean "clear this"). Walked once per record.
export function walkRecord(record: Record<string, unknown>): Walk {
  const kept = kWalks.get(record);
  if (kept) return kept;
  const walk: Walk = { leaves: [], names: [] };
  const stack: { keys: string[]; value: unknown }[] = [];
  const top = Object.keys(record).filter((name) => !bookkeeping(name));
  for (let at = top.length - 1; at >= 0; --at) {
    walk.names.push(top[at]);
    stack.push({ keys: [pathKey([top[at]])], value: record[top[at]] });
  }
  while (stack.length > 0) {
    const { keys, value } = stack.pop() as { keys: string[]; value: unknown };
    const entries: [Segment, unknown][] = Array.isArray(value) ? value.map((item, at) => [at, item]) : isBag(value) ? Object.entries(value) : [];
    if (!isContainer(value) || entries.length === 0 || keys.length >= kDepthMax) {
      walk.leaves.push({ keys, value });
      continue;
    }
    const parent = keys[keys.length - 1];
    for (let at = entries.length - 1; at >= 0; --at) {
      const [segment, item] = entries[at];
      if (typeof segment === 'string') walk.names.push(segment);
      stack.push({ keys: [...keys, childKey(parent, segment)], value: item });
    }
  }
  kWalks.set(record, walk);
  return walk;
}

// What a record holds that a person must be told of: a name or a text that reads as something
// else (deceptive.ts), and a number kept as its text (a double cannot hold it). Read once per record.
export interface Marks {
  marked: boolean;
  exact: boolean;
}

const kMarks = new WeakMap<object, Marks>();

export function recordMarks(record: Record<string, unknown>): Marks {
  const kept = kMarks.get(record);
  if (kept) return kept;
  const walk = walkRecord(record);
  const reads = (text: string) => marked(text).deception !== undefined;
  const found: Marks = {
    marked: walk.names.some(reads) || walk.leaves.some(({ value }) => (typeof value === 'string' ? reads(value) : isContainer(value) && reads(jsonText(value)))),
    exact: walk.leaves.some(({ value }) => holdsExact(value)),
  };
  kMarks.set(record, found);
  return found;
}

// Whether a value holds a number kept as its text, anywhere within it.
export function holdsExact(value: unknown): boolean {
  if (isLosslessNumber(value)) return true;
  if (!isContainer(value)) return false;
  const stack: unknown[] = [value];
  while (stack.length > 0) {
    const item = stack.pop();
    if (isLosslessNumber(item)) return true;
    if (Array.isArray(item)) stack.push(...item);
    else if (isBag(item)) stack.push(...Object.values(item));
  }
  return false;
}

// ---- what a view takes

// A member where a view finds it: its key (its path), its name as shown, its value.
export interface Member {
  key: string;
  path: Segment[];
  name: string;
  value: unknown;
}

// The members of a record as its views take them: each member a view knows is looked for at the
// top, then inside `content` (where a request's review may hold it); every member not taken is
// left for the view to draw as it came (`rest`), a member both at the top and inside `content`
// included.
export class RecordReader {
  private readonly taken = new Set<string>();
  private readonly content: Record<string, unknown> | undefined;

  constructor(readonly record: Record<string, unknown>) {
    this.content = isBag(record.content) ? record.content : undefined;
  }

  // The member `name`, when its value is one the view reads (`accepts`): from the top, else from
  // `content`. Bookkeeping is never taken.
  take(name: string, accepts: (value: unknown) => boolean = () => true): Member | undefined {
    if (bookkeeping(name)) return undefined;
    const places: [Record<string, unknown> | undefined, string][] = [[this.record, ''], [this.content, 'content']];
    for (const [place, parent] of places) {
      if (!place || !Object.hasOwn(place, name) || (place === this.record && name === 'content')) continue;
      const key = parent === '' ? pathKey([name]) : childKey(parent, name);
      if (this.taken.has(key) || !accepts(place[name])) continue;
      this.taken.add(key);
      return { key, path: parent === '' ? [name] : [parent, name], name, value: place[name] };
    }
    return undefined;
  }

  // The value the view would take, without taking it.
  peek(name: string): unknown {
    if (Object.hasOwn(this.record, name) && name !== 'content') return this.record[name];
    return this.content && Object.hasOwn(this.content, name) ? this.content[name] : undefined;
  }

  // Every member not taken: `content` whole when nothing was taken from it, else each of its
  // members not taken.
  rest(): Member[] {
    const out: Member[] = [];
    for (const [name, value] of Object.entries(this.record)) {
      if (bookkeeping(name)) continue;
      const key = pathKey([name]);
      if (name === 'content' && this.content && [...this.taken].some((taken) => taken.startsWith('content.'))) {
        for (const [inner, held] of Object.entries(this.content)) {
          const innerKey = childKey('content', inner);
          if (!this.taken.has(innerKey)) out.push({ key: innerKey, path: ['content', inner], name: `content.${inner}`, value: held });
        }
        continue;
      }
      if (!this.taken.has(key)) out.push({ key, path: [name], name, value });
    }
    return out;
  }
}

// ---- bounds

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

// ---- edits

// The record with `value` at `path`, every object and list along the path copied, the rest the
// same values (a number kept as its text stays the same object, and goes back as it came); a
// value of `kRemoved` takes the member out.
export const kRemoved = Symbol('removed');

export function withValue(record: Record<string, unknown>, path: readonly Segment[], value: unknown): Record<string, unknown> {
  const put = (holder: unknown, at: number): unknown => {
    const segment = path[at];
    const last = at === path.length - 1;
    if (Array.isArray(holder) && typeof segment === 'number') {
      const copy = [...holder];
      copy[segment] = last ? value : put(holder[segment], at + 1);
      return copy;
    }
    const copy: Record<string, unknown> = isBag(holder) ? { ...holder } : {};
    const name = String(segment);
    if (last && value === kRemoved) delete copy[name];
    else copy[name] = last ? value : put(copy[name], at + 1);
    return copy;
  };
  return put(record, 0) as Record<string, unknown>;
}

// The value at `path`, or undefined.
export function valueAt(record: unknown, path: readonly Segment[]): unknown {
  let at: unknown = record;
  for (const segment of path) {
    if (Array.isArray(at) && typeof segment === 'number') at = at[segment];
    else if (isBag(at) && Object.hasOwn(at, String(segment))) at = at[String(segment)];
    else return undefined;
  }
  return at;
}

// The members an edit sends back: all but the bookkeeping.
export function sentMembers(record: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).filter(([name]) => !bookkeeping(name)));
}
