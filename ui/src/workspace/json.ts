// The console's JSON as the page reads and writes it. Read strictly: at most the bytes a reply may
// hold, arrays and objects nested at most 128 deep, a member name given twice refused, UTF-8 only.
// A number a double cannot hold exactly (98765432109876543210, 999.99999999999999999, 1e-400)
// arrives as a LosslessNumber whose `value` is its text as it came; every other number as a plain
// number. Written back, such a number goes out as that text, byte for byte.
import { isLosslessNumber, isSafeNumber, LosslessNumber } from 'lossless-json';

export { isLosslessNumber, LosslessNumber };

// A reply holds at most this many bytes (the bridge's bound), its text no more characters.
export const kJsonTextMax = 40_000_000;
export const kJsonDepthMax = 128;

// A console body the page does not read: what is wrong and where.
export class JsonRefused extends Error {
  constructor(reason: string, at: number) {
    super(`console-json-refused: ${reason} at ${at}`);
  }
}

type Step = string | number;

// Where a number that needs its text stands in the value, and the text.
interface Exact {
  path: Step[];
  text: string;
}

interface Frame {
  // An object's member names so far; undefined for an array.
  names: Set<string> | undefined;
  // The current member's name, or the current element's index.
  at: Step;
}

const kNumber = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;

// Whether a number's text needs keeping: a double would not give it back. Fifteen digits without
// an exponent are within what a double always holds.
function needsText(text: string): boolean {
  const digits = text.length - (text.charCodeAt(0) === 0x2d ? 1 : 0) - (text.includes('.') ? 1 : 0);
  if (digits <= 15 && !/[eE]/.test(text)) return false;
  return !isSafeNumber(text);
}

// One pass over the text: its nesting, its member names, and the numbers that need their text,
// each with its place. The grammar of what passes is checked again by JSON.parse afterwards; this
// pass only has to read valid JSON as JSON.parse does, and end on anything.
function scan(text: string): Exact[] {
  const exact: Exact[] = [];
  const frames: Frame[] = [];
  const n = text.length;
  let i = 0;
  const space = () => {
    for (let c = text.charCodeAt(i); c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09; c = text.charCodeAt(++i));
  };
  // The index past a string that starts at `i`.
  const stringEnd = (): number => {
    let end = i + 1;
    for (;;) {
      end = text.indexOf('"', end);
      if (end < 0) throw new JsonRefused('unterminated string', i);
      let slashes = 0;
      while (text.charCodeAt(end - 1 - slashes) === 0x5c) ++slashes;
      if (slashes % 2 === 0) return end + 1;
      ++end;
    }
  };
  let expectValue = true;
  for (;;) {
    space();
    if (expectValue) {
      const c = text.charCodeAt(i);
      if (c === 0x7b || c === 0x5b) {
        if (frames.length >= kJsonDepthMax) throw new JsonRefused(`nested deeper than ${kJsonDepthMax}`, i);
        ++i;
        space();
        const object = c === 0x7b;
        if (text.charCodeAt(i) === (object ? 0x7d : 0x5d)) {
          ++i;
          expectValue = false;
          continue;
        }
        frames.push({ names: object ? new Set() : undefined, at: 0 });
        if (object) {
          readName(frames[frames.length - 1]);
          continue;
        }
        continue;
      }
      if (c === 0x22) {
        i = stringEnd();
      } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
        kNumber.lastIndex = i;
        const match = kNumber.exec(text);
        if (!match) throw new JsonRefused('bad number', i);
        if (needsText(match[0])) exact.push({ path: frames.map((frame) => frame.at), text: match[0] });
        i += match[0].length;
      } else if (text.startsWith('true', i) || text.startsWith('null', i)) {
        i += 4;
      } else if (text.startsWith('false', i)) {
        i += 5;
      } else {
        throw new JsonRefused('value expected', i);
      }
      expectValue = false;
      continue;
    }
    const frame = frames[frames.length - 1];
    if (frame === undefined) {
      if (i !== n) throw new JsonRefused('text after the value', i);
      return exact;
    }
    const c = text.charCodeAt(i++);
    if (c === 0x2c) {
      if (frame.names) readName(frame);
      else frame.at = (frame.at as number) + 1;
      expectValue = true;
    } else if (c === (frame.names ? 0x7d : 0x5d)) {
      frames.pop();
    } else {
      throw new JsonRefused('"," or the end expected', i - 1);
    }
  }

  // A member's name and its colon; the value comes next.
  function readName(frame: Frame): void {
    space();
    if (text.charCodeAt(i) !== 0x22) throw new JsonRefused('member name expected', i);
    const start = i;
    i = stringEnd();
    const quoted = text.slice(start, i);
    let name = quoted.slice(1, -1);
    if (quoted.includes('\\')) {
      try {
        name = JSON.parse(quoted) as string;
      } catch {
        throw new JsonRefused('bad member name', start);
      }
    }
    const names = frame.names as Set<string>;
    if (names.has(name)) throw new JsonRefused(`member ${JSON.stringify(name)} given twice`, start);
    names.add(name);
    frame.at = name;
    space();
    if (text.charCodeAt(i++) !== 0x3a) throw new JsonRefused('":" expected', i - 1);
    expectValue = true;
  }
}

// The value of a JSON text, read strictly, numbers with their digits.
export function readJson(text: string): unknown {
  if (text.length > kJsonTextMax) throw new JsonRefused(`longer than ${kJsonTextMax}`, kJsonTextMax);
  const exact = scan(text);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new JsonRefused(error instanceof Error ? error.message : 'not JSON', 0);
  }
  for (const { path, text: digits } of exact) {
    const number = new LosslessNumber(digits);
    if (path.length === 0) return number;
    let holder = value as Record<Step, unknown>;
    for (const step of path.slice(0, -1)) holder = holder[step] as Record<Step, unknown>;
    // As JSON.parse makes it: an own member, even one named "__proto__".
    Object.defineProperty(holder, path[path.length - 1], { value: number, writable: true, enumerable: true, configurable: true });
  }
  return value;
}

const kStrictUtf8 = new TextDecoder('utf-8', { fatal: true });

// A reply's bytes, which must be UTF-8, as JSON.
export function readJsonBytes(bytes: Uint8Array): unknown {
  if (bytes.length > kJsonTextMax) throw new JsonRefused(`longer than ${kJsonTextMax} bytes`, kJsonTextMax);
  let text: string;
  try {
    text = kStrictUtf8.decode(bytes);
  } catch {
    throw new JsonRefused('not UTF-8', 0);
  }
  return readJson(text);
}

// The JSON text of a value, each LosslessNumber written as its own text (JSON.stringify would
// write it as an object) and -0 with its sign; undefined where JSON.stringify gives undefined.
// `indent` as JSON.stringify takes it.
export function writeJson(value: unknown, indent?: number): string | undefined {
  // Most values hold no such number, and JSON.stringify alone writes them (without a replacer,
  // several times faster on a record near a megabyte).
  if (!holdsSpecialNumber(value, 0)) return JSON.stringify(value, undefined, indent) as string | undefined;
  const numbers: string[] = [];
  for (;;) {
    // A stand-in for each such number that no text of the value holds: checked below, and drawn
    // again in the unlikely case that one did.
    const mark = `lossless-${crypto.getRandomValues(new Uint32Array(4)).join('-')}`;
    numbers.length = 0;
    const text = JSON.stringify(value, (_name, member: unknown) => {
      if (isLosslessNumber(member)) numbers.push((member as LosslessNumber).value);
      else if (Object.is(member, -0)) numbers.push('-0');
      else return member;
      return mark;
    }, indent) as string | undefined;
    if (text === undefined || numbers.length === 0) return text;
    const parts = text.split(`"${mark}"`);
    if (parts.length === numbers.length + 1 && !parts.some((part) => part.includes(mark))) {
      return parts.reduce((out, part, at) => out + numbers[at - 1] + part);
    }
  }
}

// Whether JSON.stringify alone would not write a value as writeJson does: it holds a
// LosslessNumber or -0 (or is nested deeper than any reply is read, when the slow path decides).
function holdsSpecialNumber(value: unknown, depth: number): boolean {
  if (typeof value === 'number') return Object.is(value, -0);
  if (typeof value !== 'object' || value === null) return false;
  if (isLosslessNumber(value) || depth > kJsonDepthMax) return true;
  const members = Array.isArray(value) ? value : Object.values(value);
  for (const member of members) if (holdsSpecialNumber(member, depth + 1)) return true;
  return false;
}

// A number as the nearest double, for quantities whose digits past what a double holds mean
// nothing to the page (a time, a size on screen); undefined for anything else and for what is
// not finite as a double.
export function nearestNumber(value: unknown): number | undefined {
  const number = typeof value === 'number' ? value : isLosslessNumber(value) ? Number((value as LosslessNumber).value) : undefined;
  return number !== undefined && Number.isFinite(number) ? number : undefined;
}
