// Generated approval records for the property tests of the approval rule: any kind the page knows
// and some it does not, any member names (the known ones, the same in another case, names with dots,
// unseen and look-alike letters), `title`/`summary`/`detail`, `content` as a text, a list or an
// object, the same member at the top and inside `content`, empty values, numbers a double cannot
// hold, nesting, long unbroken words, and unseen characters anywhere, the tool included. Also the
// oracle the tests check the page against: the leaves of a record, walked here apart from the
// page's own walk.
import fc from 'fast-check';
import { isLosslessNumber, LosslessNumber } from 'lossless-json';

// Characters that change what is read without being seen, and words that pass for others.
export const kHidden = ['\u202E', '\u202C', '\u200B', '\u200E', '\u2066', '\u2069', '\u061C', '\uFEFF', '\u00AD', '\u180E', '\u2060', '\u{E0041}'];
const kLookAlike = ['bancо', 'раypal', 'ЕS12', 'аpple'];
const kKnown = [
  'title', 'summary', 'detail', 'status', 'kind', 'tool', 'arguments', 'fields', 'content', 'command', 'files', 'to', 'cc', 'bcc', 'from',
  'reply_to', 'recipients', 'subject', 'body', 'body_html', 'path', 'op', 'diff', 'email', 'name',
];
// The console's bookkeeping, as the page leaves it out (and as a test would not know it otherwise).
export const kBookkeeping = ['id', 'draft_id', 'request_id', 'state', 'revision', 'session_id', 'created_at', 'updated_at', 'expires_at', 'edited', 'has_review', 'reviewable'];

const word = fc.stringMatching(/^[a-záéñ0-9]{1,8}$/);
const withHidden = fc.tuple(word, fc.constantFrom(...kHidden), word).map(([a, hidden, b]) => `${a}${hidden}${b}`);
const longWord = fc.integer({ min: 120, max: 320 }).map((length) => 'x'.repeat(length - 6) + 'QZXFIN');

export const name = fc.oneof(
  { weight: 4, arbitrary: fc.constantFrom(...kKnown) },
  { weight: 1, arbitrary: fc.constantFrom(...kKnown).map((known) => known.toUpperCase()) },
  { weight: 1, arbitrary: fc.constantFrom(...kKnown).map((known) => known.charAt(0).toUpperCase() + known.slice(1)) },
  { weight: 3, arbitrary: word },
  { weight: 1, arbitrary: fc.constantFrom('a.b', 'con.punto', 'barra\\', '', ' ', 'constructor', '__proto__', 'toString') },
  { weight: 1, arbitrary: withHidden },
  { weight: 1, arbitrary: fc.constantFrom(...kLookAlike) },
);

export const text = fc.oneof(
  { weight: 4, arbitrary: fc.array(word, { minLength: 1, maxLength: 6 }).map((words) => words.join(' ')) },
  { weight: 1, arbitrary: fc.constant('') },
  { weight: 1, arbitrary: longWord },
  { weight: 1, arbitrary: withHidden },
  { weight: 1, arbitrary: fc.constantFrom(...kLookAlike) },
  { weight: 1, arbitrary: fc.array(word, { minLength: 2, maxLength: 4 }).map((lines) => lines.join('\n')) },
  { weight: 1, arbitrary: fc.string({ maxLength: 12 }) },
);

// A number a double cannot hold: an integer past 2^53, given by its digits.
export const exact = fc.bigInt({ min: 2n ** 53n + 1n, max: 10n ** 24n }).map((big) => new LosslessNumber(big.toString()));

const leaf = fc.oneof(
  { weight: 5, arbitrary: text },
  { weight: 1, arbitrary: fc.integer({ min: -1000, max: 100_000 }) },
  { weight: 1, arbitrary: fc.double({ noNaN: true, noDefaultInfinity: true, min: -1e6, max: 1e6 }) },
  { weight: 1, arbitrary: fc.boolean() },
  { weight: 1, arbitrary: fc.constant(null) },
  { weight: 1, arbitrary: exact },
  { weight: 1, arbitrary: fc.constantFrom([], {}) },
);

const { value } = fc.letrec((tie) => ({
  value: fc.oneof({ depthSize: 'small', withCrossShrink: true }, leaf, tie('list'), tie('object')),
  list: fc.array(tie('value'), { maxLength: 3 }),
  object: fc.dictionary(name, tie('value'), { maxKeys: 3 }),
}));

export { value };

const kKinds = ['email', 'command', 'file_change', 'files', 'action', 'message', 'desconocido'];

// A record's own members: its kind and tool (either may be missing), its title, summary and detail,
// any other members, `content` as a text, a list or an object, and a member given both at the top and
// inside `content`.
export const record = fc.record({
  kind: fc.option(fc.constantFrom(...kKinds), { nil: undefined }),
  tool: fc.option(fc.oneof(fc.constantFrom('shell', 'email', 'calendario.crear'), longWord, withHidden), { nil: undefined }),
  heading: fc.dictionary(fc.constantFrom('title', 'summary', 'detail'), text, { maxKeys: 3 }),
  members: fc.dictionary(name, value, { maxKeys: 5 }),
  content: fc.option(fc.oneof(text, fc.array(value, { maxLength: 3 }), fc.dictionary(name, value, { maxKeys: 4 })), { nil: undefined }),
  twice: fc.option(fc.tuple(fc.constantFrom(...kKnown), value, value), { nil: undefined }),
}).map(({ kind, tool, heading, members, content, twice }) => {
  const out: Record<string, unknown> = { ...members, ...heading };
  if (kind !== undefined) out.kind = kind;
  if (tool !== undefined) out.tool = tool;
  if (content !== undefined) out.content = content;
  if (twice) {
    const [known, top, inner] = twice;
    out[known] = top;
    out.content = { ...(isObject(out.content) ? out.content : {}), [known]: inner };
  }
  for (const bookkept of kBookkeeping) delete out[bookkept];
  return out;
});

// A short plain record a card draws whole: a tool, up to three short arguments, maybe a title.
export const plainDraft = fc.record({
  tool: fc.constantFrom('calendario.crear', 'crm.actualizar', 'hojas.fila'),
  arguments: fc.dictionary(word, fc.oneof(word, fc.integer({ min: 0, max: 9999 }), fc.boolean()), { minKeys: 1, maxKeys: 3 }),
  title: fc.option(fc.array(word, { minLength: 1, maxLength: 4 }).map((words) => words.join(' ')), { nil: undefined }),
}).map(({ tool, arguments: args, title }) => ({ kind: 'action', tool, arguments: args, ...(title === undefined ? {} : { title }) }));

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !isLosslessNumber(value);
}

// ---- the oracle

const segment = (name: string | number) => (typeof name === 'number' ? String(name) : name.replace(/[\\.]/g, '\\$&'));

// The leaves of a record as paths (names joined by ".", a "." or "\" inside a name after a "\"),
// each with its value: texts, numbers, yes-or-no, nulls, and empty lists and objects. Bookkeeping
// at the top is left out.
export function leavesOf(record: Record<string, unknown>): { path: string; value: unknown }[] {
  const out: { path: string; value: unknown }[] = [];
  const walk = (at: string, item: unknown) => {
    const entries: [string | number, unknown][] = Array.isArray(item) ? item.map((inner, n) => [n, inner]) : isObject(item) ? Object.entries(item) : [];
    if (entries.length === 0) {
      out.push({ path: at, value: item });
      return;
    }
    for (const [key, inner] of entries) walk(`${at}.${segment(key)}`, inner);
  };
  for (const [key, item] of Object.entries(record)) if (!kBookkeeping.includes(key)) walk(segment(key), item);
  return out;
}

// Whether `path` is drawn under `root`: an element carries it, or the path of a member holding it.
export function drawnFor(root: Element, path: string): Element | undefined {
  const drawn = new Map<string, Element>();
  for (const element of Array.from(root.querySelectorAll('[data-member]'))) {
    if (!element.hasAttribute('data-cut')) drawn.set(element.getAttribute('data-member') as string, element);
  }
  for (let end = path.length; end >= 0; end = lastDot(path, end)) {
    const found = drawn.get(path.slice(0, end));
    if (found) return found;
    if (end === 0) break;
  }
  return undefined;
}

// Where the path's last segment before `end` starts, less its dot (-1 at the first): a "." after
// an odd run of "\" is part of a name.
function lastDot(path: string, end: number): number {
  for (let at = end - 1; at >= 0; --at) {
    if (path[at] !== '.') continue;
    let slashes = 0;
    for (let back = at - 1; back >= 0 && path[back] === '\\'; --back) slashes += 1;
    if (slashes % 2 === 0) return at;
  }
  return -1;
}

// Text nodes under `root` that hold a character that is not seen (one of those generated, or any
// format character): an approval surface writes each one out.
export function rawHidden(root: Element): string[] {
  const walker = root.ownerDocument.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const found: string[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (/[\p{Cf}\u180E]/u.test(node.textContent ?? '')) found.push(node.textContent ?? '');
  }
  return found;
}

// The seed a property runs with: VELDRO_SEED to replay one, else a new one, printed either way.
export function seedOf(what: string): number {
  const given = process.env.VELDRO_SEED;
  const seed = given !== undefined ? Number(given) : Math.floor(Math.random() * 2 ** 31);
  console.log(`${what}: seed ${seed} (VELDRO_SEED=${seed} replays it)`);
  return seed;
}
