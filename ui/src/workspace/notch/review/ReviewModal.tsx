// The review dialog, loaded on first review: the full content of one approval (an email, a
// command, a file change or generic fields) in preview or edit mode, and the decisions on it. It
// never approves content it could not load, nor any that is not drawn in view: the record is read
// whole (members.ts), the members its kind knows are drawn under their labels and every other one
// as its JSON text, each element carrying its member's path for the gate at the press (in_view.ts).
import './review.css';
import DOMPurify from 'dompurify';
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleError, type Posting } from '../client';
import { failureFeedback, feedback } from '../feedback';
import { visibleInterval } from '../interval';
import { isLosslessNumber, readJson, writeJson } from '../json';
import { utf8Length } from '../properties';
import { timeOf } from '../store';
import { copyText, promptText } from './actions';
import { decide, decisionIntent } from './approvals';
import { Btn, ConfirmBtn } from './cards';
import { focusAfterDecision } from './focus';
import { flagIfMisleading, safeLink } from './content';
import type { ViewContext } from './context';
import { byteSize, duration } from './format';
import { marked } from './deceptive';
import { coverage, useGate } from './in_view';
import {
  boundedText, childKey, holdsExact, isBag, jsonText, kRemoved, RecordReader, sentMembers, valueAt, walkRecord, withValue, type Member, type Segment,
} from './members';
import { followingRevision, kSubjectMax, revisionOf, type Approval, type Revision } from './records';
import {
  addressProblem, editedRecipients, memberLabel, peopleText, receiving, takePeople, type AddressProblem, type PeopleRow,
  type ShownRecipients,
} from './recipients';
import { ExactMark, Said, SaidMark, saidText, Shown, Template, valueText } from './said';
import { still } from './still';
import { fill, type NotchTexts } from './texts';

export const kNoteMax = 2000;

export type ReviewKind = 'email' | 'command' | 'files' | 'generic';

export interface DiffLine {
  // '' for a line that starts with neither "+", "-" nor a space: shown whole.
  op: '+' | '-' | ' ' | '';
  text: string;
}

// A member a view draws under its label: where the record holds it, and its text as shown (cut at
// its bound, the cut kept in `ReviewContent.cut` under its key).
export interface Taken {
  key: string;
  path: Segment[];
  text: string;
}

// One entry of a file change: what happens to which path, with its members the page does not
// read drawn as JSON texts.
export interface FileChange {
  key: string;
  path?: Taken;
  op?: Taken;
  to?: Taken;
  content?: Taken;
  diff?: { key: string; lines: DiffLine[] };
  others: Other[];
}

// A member drawn as it came: its JSON text (cut at its bound), read once when the record loads.
export interface Other {
  key: string;
  name: string;
  text: string;
  exact: boolean;
}

export interface ReviewContent {
  kind: ReviewKind;
  // The `kind` member, when the dialog's title names what it says.
  kindKey?: string;
  tool: string;
  // Where the tool came from; none when it is the listing's (the record names none).
  toolKey?: string;
  // The record's own title, summary and detail.
  heading: { label: 'titleLabel' | 'summaryLabel' | 'detailLabel'; taken: Taken }[];
  subject: string;
  subjectTaken?: Taken;
  // The recipients the page reads, as one address list (what the employee may edit), and the
  // others as their JSON texts, shown marked and kept as they are.
  to: string;
  unread: string[];
  toMember?: Member;
  toShown?: ShownRecipients;
  // An e-mail's other members that name people.
  people: PeopleRow[];
  body: string;
  bodyTaken?: Taken;
  bodyHtml?: string;
  bodyHtmlTaken?: Taken;
  command: string;
  commandTaken?: Taken;
  files: FileChange[];
  // The fields with their values as they came: a number stays a number, a list a list.
  fields: [string, unknown][];
  fieldsMember?: Member;
  // Every other member the record would send, drawn as it came, marked.
  others: Other[];
  // The texts shown cut at a display bound, by their member's key: [characters shown, real length].
  cut: Map<string, [number, number]>;
  // The record's size as it came, in UTF-8 bytes.
  size: number;
  expiresAt?: number;
  revision: Revision;
  // The record as it came: what the approval acts on, and what an edit changes.
  record: Record<string, unknown>;
}

// The display bounds of a review's texts.
const kBounds = { tool: 1000, subject: kSubjectMax, body: 200_000, body_html: 400_000, command: 32_000, path: 1000, content: 200_000, diff: 200_000, member: 100_000 };

// A field's value as the review shows it.
export function shown(value: unknown): string {
  return valueText(value);
}

const isText = (value: unknown) => typeof value === 'string';

function diffLines(value: unknown): DiffLine[] | undefined {
  const lines = typeof value === 'string' ? value.split('\n') : Array.isArray(value) && value.length > 0 && value.every(isText) ? value as string[] : undefined;
  return lines?.map((line) => {
    const op = line[0];
    return op === '+' || op === '-' || op === ' ' ? { op, text: line.slice(1) } : { op: '', text: line };
  });
}

// The kinds of record the dialog draws under labels of their own; every other kind is generic,
// and its `kind` member drawn as it came.
const kRequestKinds: Record<string, ReviewKind> = { email: 'email', command: 'command', file_change: 'files', files: 'files' };
const kDraftKinds: Record<string, ReviewKind> = { email: 'email', action: 'generic' };

// The console's review record, read whole: the kind decides which members show under their labels
// (found at the top, or inside `content`), and every other member shows as its JSON text. `draft`:
// the record is a draft's, whose kinds are an e-mail or an action.
export function readReview(body: unknown, tool = '', draft = false): ReviewContent | undefined {
  if (!isBag(body)) return undefined;
  const reader = new RecordReader(body);
  const kinds = draft ? kDraftKinds : kRequestKinds;
  const kindMember = reader.take('kind', (value) => typeof value === 'string' && Object.hasOwn(kinds, value));
  const kind: ReviewKind = kindMember ? kinds[kindMember.value as string] : 'generic';
  const cut: ReviewContent['cut'] = new Map();
  const take = (name: string, max: number): Taken | undefined => {
    const found = reader.take(name, isText);
    if (!found) return undefined;
    const read = boundedText(found.value, max) as NonNullable<ReturnType<typeof boundedText>>;
    if (read.cut) cut.set(found.key, [read.text.length, read.length]);
    return { key: found.key, path: found.path, text: read.text };
  };
  const toolTaken = take('tool', kBounds.tool);
  const heading: ReviewContent['heading'] = [];
  for (const [name, label] of [['title', 'titleLabel'], ['summary', 'summaryLabel'], ['detail', 'detailLabel']] as const) {
    const found = take(name, kBounds.member);
    if (found) heading.push({ label, taken: found });
  }
  const content: ReviewContent = {
    kind, kindKey: kindMember?.key, tool: toolTaken?.text ?? tool, toolKey: toolTaken?.key, heading, subject: '', to: '', unread: [], people: [], body: '',
    command: '', files: [], fields: [], others: [], cut, size: utf8Length(jsonText(body)), revision: revisionOf(body.revision) ?? 0,
    record: body,
  };
  if (kind === 'email') {
    const people = takePeople(reader);
    const to = people.find(({ member }) => member === 'to');
    content.people = people.filter((row) => row !== to);
    if (to) {
      content.toMember = { key: to.key, path: to.path, name: 'to', value: to.value };
      content.toShown = to.shown;
      content.to = to.shown.read.join(', ');
      content.unread = to.shown.unread;
    }
    content.subjectTaken = take('subject', kBounds.subject);
    content.subject = content.subjectTaken?.text ?? '';
    content.bodyTaken = take('body', kBounds.body);
    content.body = content.bodyTaken?.text ?? '';
    content.bodyHtmlTaken = take('body_html', kBounds.body_html);
    content.bodyHtml = content.bodyHtmlTaken?.text;
  } else if (kind === 'command') {
    content.commandTaken = take('command', kBounds.command);
    content.command = content.commandTaken?.text ?? '';
  } else if (kind === 'files') {
    // (an empty one is drawn as it came, with the members the view does not read)
    const files = reader.take('files', (value) => (Array.isArray(value) && value.length > 0) || (isBag(value) && Object.keys(value).length > 0));
    if (files) content.files = (Array.isArray(files.value) ? files.value.map((file, at) => [childKey(files.key, at), file] as const) : [[files.key, files.value] as const])
      .map(([key, file]) => readFile(key, file, cut));
  } else {
    const filled = (value: unknown) => isBag(value) && Object.keys(value).length > 0;
    const fields = reader.take('fields', filled) ?? reader.take('arguments', filled);
    if (fields) {
      content.fieldsMember = fields;
      content.fields = Object.entries(fields.value as Record<string, unknown>);
    }
  }
  content.others = reader.rest().map((member) => other(member.key, member.name, member.value, cut));
  content.expiresAt = timeOf(body.expires_at);
  return content;
}

// A member drawn as its JSON text, within the bound of such texts.
function other(key: string, name: string, value: unknown, cut: ReviewContent['cut']): Other {
  const json = jsonText(value);
  const read = boundedText(json, kBounds.member) as NonNullable<ReturnType<typeof boundedText>>;
  if (read.cut) cut.set(key, [read.text.length, read.length]);
  return { key, name, text: read.text, exact: holdsExact(value) };
}

// One entry of `files`: its path, what happens to it, its new content or its lines, and every other
// member as its JSON text; an entry that is not an object, as its JSON text.
function readFile(key: string, file: unknown, cut: ReviewContent['cut']): FileChange {
  // (an entry that holds nothing is drawn as it came too)
  if (!isBag(file) || Object.keys(file).length === 0) return { key, others: [other(key, '', file, cut)] };
  const taken = (name: string, max: number): Taken | undefined => {
    if (typeof file[name] !== 'string') return undefined;
    const memberKey = childKey(key, name);
    const read = boundedText(file[name], max) as NonNullable<ReturnType<typeof boundedText>>;
    if (read.cut) cut.set(memberKey, [read.text.length, read.length]);
    return { key: memberKey, path: [], text: read.text };
  };
  const change: FileChange = {
    key, path: taken('path', kBounds.path), op: taken('op', 40), to: taken('to', kBounds.path), content: taken('content', kBounds.content), others: [],
  };
  const diffKey = childKey(key, 'diff');
  const diffSource = typeof file.diff === 'string' ? boundedText(file.diff, kBounds.diff) : undefined;
  if (diffSource?.cut) cut.set(diffKey, [diffSource.text.length, diffSource.length]);
  const lines = diffLines(diffSource ? diffSource.text : file.diff);
  if (lines) change.diff = { key: diffKey, lines };
  const read = new Set(['path', 'op', 'to', 'content'].filter((name) => typeof file[name] === 'string'));
  if (lines) read.add('diff');
  change.others = Object.entries(file).filter(([name]) => !read.has(name)).map(([name, value]) => other(childKey(key, name), name, value, cut));
  return change;
}

// A request without full content is reviewed as it was listed; a draft's review is its record.
export function readDraftReview(body: unknown, tool: string): ReviewContent | undefined {
  return readReview(body, tool, true);
}

// Whether an e-mail names anyone who receives it, as it stands (with the employee's edit).
function hasRecipient(content: ReviewContent): boolean {
  const names = (row: PeopleRow) => row.shown.read.length + row.shown.unread.length > 0;
  return content.to.trim() !== '' || content.unread.length > 0 || content.people.some((row) => receiving(row.member) && names(row));
}

// Same kind of JSON value: a number stays a number (one kept as its text too), a list a list, an
// object an object.
function sameKind(a: unknown, b: unknown): boolean {
  const kind = (value: unknown) => (value === null ? 'null' : Array.isArray(value) ? 'array' : isLosslessNumber(value) ? 'number' : typeof value);
  return kind(a) === kind(b);
}

// The record as the edit leaves it: every member as it came (the same values, so a number kept as
// its text goes back byte for byte), with the edits in place where each was read, each edited field
// of the kind it came as and the recipients in their own forms; nothing when a value is not of its
// field's kind or the recipients do not read as addresses.
export function editedRecord(read: ReviewContent, edit: ReviewContent): Record<string, unknown> | undefined {
  let record = read.record;
  const pathOf = (taken: Taken | undefined, name: string, beside?: Taken) => taken?.path ?? [...(beside?.path.slice(0, -1) ?? []), name];
  if (edit.subject !== read.subject) record = withValue(record, pathOf(read.subjectTaken, 'subject'), edit.subject);
  if (edit.to !== read.to) {
    const path = read.toMember?.path ?? ['to'];
    const to = editedRecipients(valueAt(record, path), edit.to);
    if (to === undefined) return undefined;
    record = withValue(record, path, to);
  }
  if (edit.body !== read.body) {
    record = withValue(record, pathOf(read.bodyTaken, 'body', read.bodyHtmlTaken), edit.body);
    // The HTML would no longer show what the employee wrote.
    if (read.bodyHtmlTaken) record = withValue(record, read.bodyHtmlTaken.path, kRemoved);
  }
  if (edit.command !== read.command) record = withValue(record, pathOf(read.commandTaken, 'command'), edit.command);
  if (read.fieldsMember) {
    const before = new Map(read.fields);
    for (const [name, value] of edit.fields) {
      if (value === before.get(name)) continue;
      if (!sameKind(value, before.get(name))) return undefined;
      record = withValue(record, [...read.fieldsMember.path, name], value);
    }
  }
  return record;
}

// The update of an edited draft: every member but the console's bookkeeping, as the edit leaves it.
export function draftUpdate(read: ReviewContent, edit: ReviewContent): Record<string, unknown> | undefined {
  const record = editedRecord(read, edit);
  return record && { revision: read.revision, ...sentMembers(record) };
}

// Whether the edit changed anything the employee can change.
function editedFrom(read: ReviewContent, edit: ReviewContent): boolean {
  return edit.subject !== read.subject || edit.to !== read.to || edit.body !== read.body || edit.command !== read.command ||
    edit.fields.some(([, value], at) => value !== read.fields[at]?.[1]);
}

// Elements that only show something fetched from elsewhere, and the attributes that fetch.
const kRemoteElements = 'img, picture, video, audio, image, embed, object, iframe, frame';
const kRemoteAttributes: ReadonlySet<string> = new Set(['src', 'srcset', 'poster', 'background', 'data', 'lowsrc', 'dynsrc', 'href', 'xlink:href']);

// Whether an attribute's value, read as CSS (as SVG reads its paint, filter, mask, clip and
// marker attributes), names a resource: a url() or an image set, also behind escapes or comments.
export function namesResource(value: string): boolean {
  const css = value
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, '')
    .replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?/g, (_, hex: string) => String.fromCodePoint(Math.min(Number.parseInt(hex, 16), 0x10ffff) || 0xfffd))
    .replace(/\\(.)/g, '$1')
    .replace(/\s+/g, '')
    .toLowerCase();
  return css.includes('url(') || css.includes('image-set(');
}

// An email's HTML body: sanitised; everything it would fetch from elsewhere blocked and shown by
// the image marker (an element that only shows such a resource is replaced by it, an attribute
// that fetches or names a resource by url() is removed with the marker put before its element);
// links (and image-map areas) whose text names another address flagged, every link opening as a
// new window.
export function emailHtml(html: string, t: NotchTexts): string {
  const fragment = DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true, FORBID_ATTR: ['style', 'class', 'id'], FORBID_TAGS: ['style', 'form', 'input', 'button'] }) ?? document.createDocumentFragment();
  // The marker stands before what it replaces, or before the drawing that holds it: text inside
  // an SVG drawing is not shown.
  const mark = (element: Element) => (element.closest('svg') ?? element).before(document.createTextNode(t.blockedImage));
  for (const element of Array.from(fragment.querySelectorAll(kRemoteElements))) {
    mark(element);
    element.remove();
  }
  for (const element of Array.from(fragment.querySelectorAll('*'))) {
    const link = element.localName === 'a' || element.localName === 'area';
    const fetching = Array.from(element.attributes).filter((a) => !(link && a.name === 'href') && (kRemoteAttributes.has(a.name) || namesResource(a.value)));
    for (const attribute of fetching) element.removeAttribute(attribute.name);
    if (fetching.length > 0) mark(element);
    // A link's ping is a request of its own when it is followed.
    element.removeAttribute('ping');
  }
  for (const link of Array.from(fragment.querySelectorAll('a, area'))) {
    const href = safeLink(link.getAttribute('href') ?? '');
    if (!href) {
      link.replaceWith(...Array.from(link.childNodes));
      continue;
    }
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer');
    const label = link.localName === 'area' ? link.getAttribute('alt') ?? '' : link.textContent ?? '';
    flagIfMisleading(link, label, href, (host) => fill(t.linkMismatch, { href: host }));
  }
  // Its text as every text of a review is drawn (said.tsx): unseen characters written out, and a
  // text that reads as something else flagged.
  const walker = document.createTreeWalker(fragment, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node as Text);
  for (const node of texts) {
    const read = marked(node.data);
    if (!read.deception) continue;
    node.data = read.shown;
    const flag = document.createElement('span');
    flag.className = 'wl-flag';
    flag.setAttribute('data-deceptive', '');
    flag.textContent = ` ⚠ ${t.deceptiveText}`;
    node.after(flag);
  }
  const holder = document.createElement('div');
  holder.append(fragment);
  return holder.innerHTML;
}

// `unsent`: the employee's version, not sent (`unknown`: its sending has no known outcome; `gone`:
// the request was no longer pending, so the version went nowhere). `unconfirmed`: a decision that
// had no answer, or a 5xx, may or may not have been taken.
type Outcome =
  | 'approved' | 'saved' | 'changed' | 'gone' | 'refused' | 'failed' | 'unconfirmed' | 'sent' | 'rejected'
  | { unsent: string; unknown: boolean; gone?: boolean };

// An edited value the page itself refuses before sending anything.
class RefusedValue extends Error {}
// Typed recipients that do not read as addresses: said beside "Para", nothing sent.
class RefusedRecipients extends Error {}

// After these the item is decided and the dialog only closes.
const isFinal = (outcome: Outcome | undefined) =>
  outcome === 'approved' || outcome === 'sent' || outcome === 'rejected' || outcome === 'gone' || typeof outcome === 'object';

function outcomeOf(error: unknown): Outcome {
  if (error instanceof RefusedValue) return 'refused';
  if (error instanceof ConsoleError) {
    if (error.status === 409) return 'changed';
    if (error.status === 404 || error.status === 410) return 'gone';
    if (error.status === 400 || error.status === 422) return 'refused';
    return error.status >= 500 ? 'unconfirmed' : 'failed';
  }
  return 'unconfirmed';
}

// Block elements: each stands as a paragraph of its own in an HTML body's text.
const kParagraphs = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'table', 'ul', 'ol', 'section', 'article', 'header', 'footer', 'hr']);
const kLines = new Set(['li', 'tr', 'dt', 'dd']);
const kUnseen = new Set(['script', 'style', 'template', 'noscript', 'head', 'title']);

// The text of an HTML body as the employee reads it: paragraphs apart by a blank line, line
// breaks kept. The HTML is parsed into an inert document, which loads and runs nothing.
export function htmlText(html: string): string {
  const body = new DOMParser().parseFromString(html, 'text/html').body;
  let out = '';
  const walk = (node: Node, pre: boolean) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out += pre ? node.textContent ?? '' : (node.textContent ?? '').replace(/\s+/g, ' ');
      return;
    }
    if (!(node instanceof Element)) return;
    const name = node.localName;
    if (kUnseen.has(name)) return;
    if (name === 'br') {
      out += '\n';
      return;
    }
    const apart = kParagraphs.has(name) ? '\n\n' : kLines.has(name) ? '\n' : '';
    out += apart;
    for (const child of Array.from(node.childNodes)) walk(child, pre || name === 'pre');
    out += apart;
  };
  walk(body, false);
  return out.replace(/[ \t]*\n[ \t]*/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
}

// The message as the editor shows it: its text, or the text of its HTML when it has no text.
export function messageText(content: ReviewContent): string {
  return content.body !== '' || content.bodyHtml === undefined ? content.body : htmlText(content.bodyHtml);
}

// The people of an e-mail other than its "to", as the version sent in the chat shows them: "CC
// a@x.com, ⚠ 7", and "name: JSON" for a member the page does not read.
function peopleLines(t: NotchTexts, people: PeopleRow[], others: Other[] = []): { label: string; text: string }[] {
  return [
    ...people.map((row) => ({ label: memberLabel(t, row.member), text: peopleText(row) })),
    ...others.map(({ name, text: json }) => ({ label: name, text: json })),
  ];
}

// The employee's version of a native request, as the text sent in the chat: every person it
// names, as the review showed them.
function versionText(content: ReviewContent, t: NotchTexts): string {
  switch (content.kind) {
    case 'email': {
      const others = peopleLines(t, content.people, content.others).map(({ label, text }) => `${label}: ${text}\n`).join('');
      return `${content.subject}\n${[content.to, ...content.unread].filter(Boolean).join(', ')}\n${others}\n${messageText(content)}`;
    }
    case 'command': return content.command;
    default: return content.fields.map(([key, value]) => `${key}: ${shown(value)}`).join('\n');
  }
}

// The time left before the item expires, ticking every second while the notch is shown; it tells
// the dialog when the item has expired. A component of its own, so that the clock's tick draws this
// line and nothing else of the dialog.
function Countdown({ expiresAt, t, onExpired }: { expiresAt: number; t: NotchTexts; onExpired: () => void }) {
  const [now, setNow] = useState(() => Date.now());
  const told = useRef(onExpired);
  told.current = onExpired;
  useEffect(() => {
    const clock = visibleInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= expiresAt) told.current();
    }, 1000, { immediate: false });
    return () => clock.stop();
  }, [expiresAt]);
  const expired = expiresAt <= now;
  return <span class={expired ? 'wl-alert' : 'wl-soft'} data-clock="">{expired ? t.expired : fill(t.expiresIn, { time: duration(expiresAt - now) })}</span>;
}

// Lets the page's other work (a frame, a key) go first: what follows runs in a task of its own.
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// The title of a review: what kind of record it is, or the tool that acts.
function titleOf(content: ReviewContent | undefined, t: NotchTexts): string {
  if (!content) return t.review;
  if (content.kind === 'generic') return fill(t.reviewGeneric, { tool: marked(content.tool).shown });
  return { email: t.reviewEmail, command: t.reviewCommand, files: t.reviewFiles }[content.kind];
}

export function ReviewModal({ ctx, item }: { ctx: ViewContext; item: Approval }) {
  const { model, t, lang } = ctx;
  const [loaded, setLoaded] = useState<ReviewContent | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const [round, setRound] = useState(0);
  const [edit, setEdit] = useState<ReviewContent | undefined>(undefined);
  const [editing, setEditing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [note, setNote] = useState('');
  const [question, setQuestion] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | undefined>(undefined);
  const [, setExpiredSeen] = useState(false);
  // A save or an approval was refused for the typed recipients: what is wrong shows beside them.
  const [toChecked, setToChecked] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const noteBlock = useRef<HTMLDivElement>(null);
  const closing = useRef<HTMLButtonElement>(null);
  const client = model.app.client;
  // A decision, an edit's save or the version's sending is under way, from here or the card.
  const busy = client.posting(decisionIntent(item));

  // Focus moves into the dialog and returns where it was, or, when that is gone with the decided
  // item, to the card shown next or the view.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
      focusAfterDecision();
    };
  }, []);

  useEffect(() => {
    let alive = true;
    setLoaded(undefined);
    setFailed(false);
    // A request without full content is reviewed as it was listed.
    if (item.kind === 'request' && !item.reviewable) {
      setLoaded(readReview(item.record, item.tool ?? ''));
      setEdit(undefined);
      return undefined;
    }
    const path = item.kind === 'request' ? `/hosted/native-permissions/${item.id}/review` : `/hosted/action-drafts/${item.id}`;
    client.get(path).then(async (body) => {
      // Reading the reply, reading the record and drawing its first frame each in a task of its
      // own: a record near a megabyte takes tens of milliseconds at each.
      await nextTask();
      if (!alive) return;
      const content = item.kind === 'draft' ? readDraftReview(body, item.tool) : readReview(body, item.tool);
      if (!content) throw new Error('unreadable review');
      await nextTask();
      if (!alive) return;
      setLoaded(content);
      setEdit(undefined);
      feedback('reviewed');
    }).catch((error) => {
      if (!alive) return;
      failureFeedback(error);
      setFailed(true);
    });
    return () => {
      alive = false;
    };
  }, [item.kind, item.id, round]);

  const content = edit ?? loaded;
  const edited = edit !== undefined && loaded !== undefined && editedFrom(loaded, edit);
  const emailDraft = item.kind === 'draft' && content?.kind === 'email';
  const primaryLabel = item.kind === 'request' && edited ? t.editResend : emailDraft ? t.sendEmail : t.approve;
  const hint = item.kind === 'draft' ? (edited ? t.hintDraftEdited : t.hintDraft) : edited ? t.hintRequestEdited : t.hintRequest;
  const size = content?.size ?? 0;
  // A text shown cut at a display bound: not all of it can be seen, so it is neither approved nor
  // edited here.
  const cut = loaded !== undefined && loaded.cut.size > 0;
  // The full content's own expiry, or the one its listing gave: the item ends either way.
  const expiresAt = content?.expiresAt ?? item.expiresAt;
  // Once expired, nothing more can be decided or changed: the dialog only closes.
  const expired = expiresAt !== undefined && expiresAt <= Date.now();
  const editable = content !== undefined && content.kind !== 'files' && !expired && !cut;
  const editMode = editing && editable;
  // An e-mail that names nobody to receive it is not sent.
  const unsendable = content?.kind === 'email' && !hasRecipient(content);
  const html = useMemo(() => (content?.bodyHtml ? emailHtml(content.bodyHtml, t) : ''), [content?.bodyHtml, t]);
  const problem = useMemo(() => (toChecked && content && content.to !== loaded?.to ? addressProblem(content.to) : undefined), [toChecked, content?.to, loaded?.to]);
  // The record the primary action acts on: as it came, or as the edit leaves it.
  const actedOn = useMemo(() => (loaded ? (edit && editedRecord(loaded, edit)) ?? loaded.record : undefined), [loaded, edit]);
  // Asked at every press: each leaf of that record is drawn in view in the dialog.
  const check = () => (!actedOn || !dialog.current ? 'absent' : coverage(dialog.current, walkRecord(actedOn).leaves));
  // A long record is drawn over frames (its rows as they came, its long texts as they stand; an
  // edit draws its texts in its editors, and a key pressed there reads none of them).
  const ends = useMemo(() => rowEnds(loaded), [loaded]);
  const texts = useMemo(() => (editMode ? [] : longTexts(content).map((text) => pieces(text).length)), [editMode, content?.body, content?.command, content?.files]);
  const total = Math.max(1, ends.length, ...texts);
  const frames = useSlices(total, loaded);
  const whole = frames >= total;
  const drawn = useMemo(() => ({}), [actedOn, editMode, asking, outcome, question, whole]);
  const gate = useGate(check, () => [dialog.current, scroller.current], drawn, whole);
  // Edits reach the dialog through one function, the same at every render: the body draws again
  // only when what it shows changed.
  const changing = useRef<(patch: Partial<ReviewContent>) => void>(() => {});
  changing.current = (patch) => setEdit((old) => ({ ...(old ?? (loaded as ReviewContent)), ...patch }));
  const change = useMemo(() => (patch: Partial<ReviewContent>) => changing.current(patch), []);

  const close = () => {
    model.shell.closeReview();
  };
  const tryClose = () => {
    if (edited && !isFinal(outcome) && !expired) setQuestion(true);
    else close();
  };
  const finish = (result: Outcome) => {
    setOutcome(result);
    if (result === 'approved' || result === 'sent' || result === 'rejected' || result === 'gone') model.data.forgetApproval(item.kind, item.id);
  };
  // Decided: the button that closes takes the focus of the one that went.
  useEffect(() => {
    if (isFinal(outcome)) closing.current?.focus();
  }, [isFinal(outcome)]);
  const run = async (work: (posting: Posting) => Promise<Outcome>) => {
    if (!loaded) return;
    await client.post(decisionIntent(item), async (posting) => {
      try {
        finish(await work(posting));
      } catch (error) {
        failureFeedback(error);
        if (error instanceof RefusedRecipients) {
          setToChecked(true);
          setEditing(true);
          return;
        }
        finish(outcomeOf(error));
      }
    });
  };
  // A draft's edits are saved first; the revision that comes back is the one decided on.
  const saveDraft = async (posting: Posting): Promise<Revision> => {
    if (!edit || !loaded) return loaded?.revision ?? 0;
    if (edit.to !== loaded.to && addressProblem(edit.to)) throw new RefusedRecipients();
    const update = draftUpdate(loaded, edit);
    if (!update) throw new RefusedValue();
    const reply = await posting.write<Record<string, unknown>>('PUT', `/hosted/action-drafts/${item.id}`, update);
    const revision = revisionOf(reply?.revision) ?? followingRevision(loaded.revision);
    setLoaded(readDraftReview({ ...(editedRecord(loaded, edit) as Record<string, unknown>), revision }, item.tool ?? ''));
    setEdit(undefined);
    feedback('saved');
    return revision;
  };
  const primary = () => {
    if (expired || unsendable || cut) return undefined;
    // Asked at the press: a window that shrank since the last layout approves nothing unseen.
    if (check() !== undefined) return undefined;
    return approve();
  };
  const approve = () => (run(async (posting) => {
    if (!loaded) return 'failed';
    if (item.kind === 'draft') {
      const revision = await saveDraft(posting);
      await decide(posting, { ...item, revision }, 'approve');
      feedback('accepted', 'handoff');
      return 'approved';
    }
    if (!edited || !edit) {
      await decide(posting, item, 'approve');
      feedback('accepted', 'handoff');
      return 'approved';
    }
    // The agent's request is rejected and the employee's version goes to the chat, as the
    // composer sends it: trimmed, so that the same text pasted there is the same message, whose
    // key the model keeps while its outcome is unknown.
    const version = promptText(versionText(edit, t));
    try {
      await decide(posting, item, 'reject');
    } catch (error) {
      // No longer pending (an earlier reject without an answer may have been taken): the version
      // went nowhere, and stays on screen to send as a message of its own or to copy.
      if (outcomeOf(error) === 'gone') return { unsent: version, unknown: false, gone: true };
      throw error;
    }
    const session = item.sessionId;
    const sent = session ? await model.resend(session, version) : 'failed';
    return sent === 'sent' ? 'sent' : { unsent: version, unknown: sent === 'unknown' };
  }));
  // The version of a request no longer pending, sent as a message of its own in the chat.
  const sendAsNew = async (version: string) => {
    const session = item.sessionId;
    if (!session) return;
    await client.post(decisionIntent(item), async () => {
      const sent = await model.resend(session, version);
      setOutcome(sent === 'sent' ? 'sent' : { unsent: version, unknown: sent === 'unknown', gone: sent !== 'unknown' });
    });
  };
  const reject = () => run(async (posting) => {
    await decide(posting, item, 'reject');
    feedback('dismissed');
    return 'rejected';
  });
  const askChanges = () => run(async (posting) => {
    await decide(posting, item, 'reject', { note: note.trim().slice(0, kNoteMax), changes: true });
    feedback('submitted', 'handoff');
    return 'sent';
  });
  const save = () => run(async (posting) => {
    await saveDraft(posting);
    return 'saved';
  });

  // Escape closes (or cancels the question); Tab stays inside; Command- or Control-Enter approves,
  // or, anywhere in the note's block, sends the request for changes.
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (question) setQuestion(false);
      else tryClose();
      return;
    }
    if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
      event.preventDefault();
      event.stopPropagation();
      if (question || isFinal(outcome)) return;
      if (event.target instanceof Node && noteBlock.current?.contains(event.target)) {
        if (note.trim() && !busy) void askChanges();
      } else {
        void primary();
      }
      return;
    }
    if (event.key === 'Tab' && dialog.current) {
      const focusable = Array.from(dialog.current.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex="0"]'));
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (event.shiftKey && (document.activeElement === first || document.activeElement === dialog.current)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  };

  const title = titleOf(content, t);
  const outcomeText = (value: Outcome): string => {
    if (typeof value === 'object') return value.gone ? t.versionGone : value.unknown ? t.versionUnconfirmed : t.versionNotSent;
    return {
      approved: t.approved, saved: t.fb_saved, changed: t.draftChanged, gone: t.gone, refused: t.valueRefused, failed: t.reviewFailure,
      unconfirmed: t.decisionUnknown,
      sent: t.fb_submitted, rejected: t.fb_dismissed,
    }[value];
  };
  // Why the primary action is off, when it is: a cut text, what it approves out of view (what can
  // be done instead), an e-mail to nobody.
  const refused = gate.state === 'off' && loaded ? (gate.refusal === 'cut' ? t.cutOff : editable ? t.notInView : t.notInViewNoEdit) : undefined;
  const why = cut ? t.cutOff : refused ?? (unsendable ? t.noRecipients : undefined);

  return (
    <div class="wl-review-backdrop">
      <div class="wl-review" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} ref={dialog} onKeyDown={onKey}>
        <header class="wl-review-head">
          <h2 {...(content?.kindKey ? { 'data-member': content.kindKey } : {})}>
            {content?.kind === 'generic' ? (
              <Template text={t.reviewGeneric} name="tool">
                <span class="wl-tool-id" {...memberAttributes(content.cut, content.toolKey)}><Said text={content.tool} t={t} value /></span>
              </Template>
            ) : title}
          </h2>
          {content ? <span class="wl-soft">{byteSize(size, lang)}</span> : null}
          {content && expiresAt !== undefined ? <Countdown expiresAt={expiresAt} t={t} onExpired={() => setExpiredSeen(true)} /> : null}
          <button type="button" class="wl-review-close" aria-label={t.close} onClick={tryClose}>×</button>
        </header>
        <div class="wl-review-body" ref={scroller}>
          {!loaded && !failed ? <p class="wl-soft" role="status">{t.reviewLoading}</p> : null}
          {failed ? (
            <p class="wl-alert" role="alert">{t.reviewLoadFailed} <button type="button" class="wl-link" onClick={() => setRound(round + 1)}>{t.retry}</button></p>
          ) : null}
          {content ? (
            <>
              <div class="wl-review-modes">
                <Btn label={t.preview} pressed={!editMode} onClick={() => setEditing(false)} />
                {editable ? <Btn label={t.edit} pressed={editMode} gesture="write" onClick={() => setEditing(true)} /> : null}
              </div>
              <ContentView content={content} original={loaded} editing={editMode} change={change} html={html} t={t} lang={lang} problem={problem} ends={ends} frames={frames} rows={whole ? rowCount(content) : ends[frames - 1] ?? 0} />
              <p class="wl-hint">{hint}</p>
            </>
          ) : null}
          {asking && !expired ? (
            <div class="wl-review-note" ref={noteBlock}>
              <textarea rows={3} maxLength={kNoteMax} placeholder={t.changesPlaceholder} value={note} onInput={(event) => setNote((event.target as HTMLTextAreaElement).value)} />
              <Btn label={t.sendChanges} primary disabled={!note.trim() || busy} onClick={() => void askChanges()} />
            </div>
          ) : null}
          {outcome ? (
            <div class="wl-review-outcome" role="status">
              <p>{outcomeText(outcome)}</p>
              {typeof outcome === 'object' ? (
                <>
                  <pre class="wl-version">{outcome.unsent}</pre>
                  {outcome.gone && item.sessionId ? (
                    <Btn label={t.sendAsNew} primary gesture="handoff" disabled={busy || model.isSending(item.sessionId, outcome.unsent)} onClick={() => void sendAsNew(outcome.unsent)} />
                  ) : null}
                  <Btn label={t.copy} gesture="copy" onClick={() => void copyText(outcome.unsent)} />
                </>
              ) : null}
              {outcome === 'changed' ? <Btn label={t.seeNewVersion} onClick={() => { setOutcome(undefined); setRound(round + 1); }} /> : null}
            </div>
          ) : null}
        </div>
        {question ? (
          <div class="wl-review-question" role="alertdialog" aria-label={t.discardQuestion}>
            <p>{t.discardQuestion}</p>
            <Btn label={t.keepEditing} primary onClick={() => setQuestion(false)} />
            <Btn label={t.discard} onClick={close} />
          </div>
        ) : (
          <footer class="wl-review-actions">
            {isFinal(outcome) || expired ? (
              <>
                {expired && !isFinal(outcome) ? <p>{t.expiredOnly}</p> : null}
                <Btn label={t.close} primary buttonRef={closing} onClick={close} />
              </>
            ) : (
              <>
                {why ? <p>{why}</p> : null}
                <Btn label={t.reject} disabled={!loaded || busy} onClick={() => void reject()} />
                <Btn label={t.askChanges} disabled={!loaded || busy} onClick={() => setAsking(!asking)} />
                {item.kind === 'draft' && edited ? <Btn label={t.save} gesture="save" disabled={busy} onClick={() => void save()} /> : null}
                <ConfirmBtn
                  label={primaryLabel} primary keyHint="⌘↵" gesture="handoff" disabled={!loaded || busy || unsendable || cut || gate.state !== 'on'}
                  identity={() => loaded} onClick={() => void primary()}
                />
              </>
            )}
          </footer>
        )}
      </div>
    </div>
  );
}


// What marks an element as the drawing of a member: its path, and whether it shows it cut.
function memberAttributes(cut: ReviewContent['cut'], key: string | undefined): Record<string, string> {
  if (key === undefined) return {};
  return cut.has(key) ? { 'data-member': key, 'data-cut': '' } : { 'data-member': key };
}

// A number as the editor reads it: as the console's numbers are read, kept as its text when a
// double cannot hold it; undefined for anything but one JSON number.
function numberOf(typed: string): unknown {
  try {
    const read = readJson(typed);
    return typeof read === 'number' || isLosslessNumber(read) ? read : undefined;
  } catch {
    return undefined;
  }
}

// A text editor: one line for a short text of one line, else a few.
function TextEditor({ value, on, label, member }: { value: string; on: (value: string) => void; label?: string; member?: Record<string, string> }) {
  const rows = value.length > 60 || value.includes('\n') ? Math.min(10, Math.max(3, value.split('\n').length)) : 1;
  return rows > 1
    ? <textarea rows={rows} aria-label={label} value={value} {...member} onInput={(event) => on((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={label} value={value} {...member} onInput={(event) => on((event.target as HTMLInputElement).value)} />;
}

// One field in edit mode, by the kind of value it came with: text, a number, yes or no, a list of
// texts one a line, or anything else as JSON. What does not read as its kind stays the typed text,
// which saving refuses. Each editor is named by its field.
function FieldEditor({ label, original, value, on, member }: { label: string; original: unknown; value: unknown; on: (value: unknown) => void; member: Record<string, string> }) {
  const list = Array.isArray(original) && original.every((item) => typeof item === 'string');
  const number = typeof original === 'number' || isLosslessNumber(original);
  const [text, setText] = useState(() => (typeof value === 'string' ? value : number ? valueText(value) : list ? (value as string[]).join('\n') : writeJson(value, 2) ?? ''));
  const typed = (next: string) => {
    setText(next);
    if (list) on(next.split('\n').map((line) => line.trim()).filter(Boolean));
    else if (number) on(numberOf(next) ?? next);
    else if (typeof original === 'string') on(next);
    else {
      try {
        const parsed = readJson(next);
        on(sameKind(parsed, original) ? parsed : next);
      } catch {
        on(next);
      }
    }
  };
  if (typeof original === 'boolean') {
    return <input type="checkbox" aria-label={label} checked={value === true} {...member} onChange={(event) => on((event.target as HTMLInputElement).checked)} />;
  }
  if (original === null) return <span {...member}>{shown(original)}</span>;
  if (number) return <input type="text" inputMode="decimal" aria-label={label} value={text} {...member} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
  if (typeof original === 'string') return <TextEditor value={text} on={typed} label={label} member={member} />;
  return <textarea rows={4} aria-label={label} value={text} {...member} onInput={(event) => typed((event.target as HTMLTextAreaElement).value)} />;
}

// The mark under a text shown cut at its bound: how much of how much shows.
function CutMark({ cuts, where, t, lang }: { cuts: ReviewContent['cut']; where: string | undefined; t: NotchTexts; lang: string }) {
  const cut = where === undefined ? undefined : cuts.get(where);
  if (!cut) return null;
  const number = new Intl.NumberFormat(lang);
  return <p class="wl-cut" role="note">{fill(t.cutMark, { shown: number.format(cut[0]), total: number.format(cut[1]) })}</p>;
}

// Whether an e-mail's plain text says something else than its HTML (an empty one too): both are
// sent, so both show.
export function plainDiffers(content: ReviewContent): boolean {
  if (content.bodyHtml === undefined || content.bodyTaken === undefined) return false;
  const words = (value: string) => value.replace(/\s+/g, ' ').trim();
  return words(content.body) !== words(htmlText(content.bodyHtml));
}

// The members the view does not draw under a label, as they came, marked: drawn again only when
// they change (never, in an edit). A long list is drawn in slices (`ranges`), each a list of its
// own, so that a slice added lays out only itself.
const OthersList = still(({ others, cuts, heading, t, lang, ranges = [[0, 0, others.length]] }: {
  others: Other[]; cuts: ReviewContent['cut']; heading: string; t: NotchTexts; lang: string; ranges?: Range[];
}) => (
  <div class="wl-members-unread">
    <p>⚠ {heading}</p>
    {ranges.map(([slice, from, to]) => <OthersSlice key={slice} others={others} from={from} to={to} cuts={cuts} t={t} lang={lang} />)}
  </div>
));

const OthersSlice = still(({ others, from, to, cuts, t, lang }: { others: Other[]; from: number; to: number; cuts: ReviewContent['cut']; t: NotchTexts; lang: string }) => (
  <ul>
    {others.slice(from, to).map((one) => <OtherRow key={one.key} one={one} cuts={cuts} t={t} lang={lang} />)}
  </ul>
));

const OtherRow = still(({ one, cuts, t, lang }: { one: Other; cuts: ReviewContent['cut']; t: NotchTexts; lang: string }) => (
  <li {...memberAttributes(cuts, one.key)}>
    <code>{one.name ? <><Said text={one.name} t={t} />: </> : null}<Said text={one.text} t={t} />{one.exact ? <ExactMark t={t} /> : null}</code>
    <CutMark cuts={cuts} where={one.key} t={t} lang={lang} />
  </li>
));

// What one frame draws of a long record, in characters of text (laying text out costs by the
// character, whatever the rows it is in): the rows kSliceChars more, at least one, and each long
// text kPieceChars more, so that no frame's work holds the page. The controls stay not ready until
// all is drawn.
export const kSliceChars = 24_000;
export const kPieceChars = 16_000;

// A slice of a list of rows: the slice's number, then the rows [from, to) of the list.
type Range = [number, number, number];

// The slices of the rows drawn (`rows` of the review's, sliced at `ends`; the last slice takes every
// row after it) that fall in the list of the review's rows [start, start + length), each with its
// rows within that list.
function rangesIn(ends: readonly number[], rows: number, start: number, length: number): Range[] {
  const out: Range[] = [];
  let from = 0;
  [...ends.slice(0, -1), Infinity].forEach((end, slice) => {
    const a = Math.max(from, start);
    const b = Math.min(end, rows, start + length);
    if (a < b) out.push([slice, a - start, b - start]);
    from = end;
  });
  return out;
}

// The rows a review draws: its fields, then its other members, in that order.
function rowCount(content: ReviewContent | undefined): number {
  return content ? content.fields.length + content.others.length : 0;
}

// How many rows are drawn once each frame is: rows in order while the frame's characters last, at
// least one a frame. `sizes`: each row's characters.
export function sliceEnds(sizes: readonly number[], budget = kSliceChars): number[] {
  const ends: number[] = [];
  let used = 0;
  sizes.forEach((size, at) => {
    if (at > (ends.at(-1) ?? 0) && used + size > budget) {
      ends.push(at);
      used = 0;
    }
    used += size;
  });
  if (sizes.length > 0) ends.push(sizes.length);
  return ends;
}

function rowEnds(content: ReviewContent | undefined): number[] {
  if (!content) return [];
  const field = ([name, value]: [string, unknown]) => name.length + (typeof value === 'string' ? value.length : valueText(value).length);
  return sliceEnds([...content.fields.map(field), ...content.others.map((one) => one.name.length + one.text.length)]);
}

// A text as drawn over frames: pieces of about `size` characters, each ending after a line's end
// where one is in its second half (a piece is a block of its own, so that the text reads the same),
// never between the halves of a surrogate pair.
export function pieces(text: string, size = kPieceChars): string[] {
  const out: string[] = [];
  let from = 0;
  while (text.length - from > size) {
    let end = text.lastIndexOf('\n', from + size - 1) + 1;
    if (end <= from + size / 2) {
      end = from + size;
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    }
    out.push(text.slice(from, end));
    from = end;
  }
  out.push(text.slice(from));
  return out;
}

// The texts a review draws a piece a frame (LongText), as shown.
function longTexts(content: ReviewContent | undefined): string[] {
  if (!content) return [];
  const texts = content.kind === 'email' ? [content.body] : content.kind === 'command' ? [content.command] : [];
  for (const file of content.files) if (file.content) texts.push(file.content.text);
  return texts.map((text) => saidText(text));
}

// How many frames of a record are drawn: one more in each frame until `total`, from one again for
// each new `from` (a record loaded).
function useSlices(total: number, from: unknown): number {
  const [slices, setSlices] = useState<{ from: unknown; frames: number }>({ from, frames: 1 });
  const frames = slices.from === from ? slices.frames : 1;
  useEffect(() => {
    if (frames >= total) return undefined;
    const frame = requestAnimationFrame(() => setSlices({ from, frames: frames + 1 }));
    return () => cancelAnimationFrame(frame);
  }, [from, frames, total]);
  return Math.min(frames, total);
}

// A long text (a message, a command, a file's content) in its box, drawn a piece more in each of
// `frames`: its member's path (`member`) marks the box only once the whole text is in it, so that
// the gate never finds a text drawn in part.
function LongText({ text, frames, member, class: kind, t, value = false }: {
  text: string; frames: number; member: Record<string, string>; class: string; t: NotchTexts; value?: boolean;
}) {
  // Marked and cut once a text, not again in each frame that adds a piece.
  const parts = useMemo(() => pieces(saidText(text, value)), [text, value]);
  if (parts.length === 1) return <pre class={kind} {...member}><Said text={text} t={t} value={value} /></pre>;
  const whole = frames >= parts.length;
  const drawn = parts.slice(0, frames);
  return (
    <pre class={kind} {...(whole ? member : {})}>
      {drawn.map((part, at) => <span key={at} class="wl-piece">{part}{whole && at === drawn.length - 1 ? <SaidMark text={text} t={t} value={value} /> : null}</span>)}
    </pre>
  );
}

// One field of a record's fields, as its label and its value (or its editor): drawn again only
// when its own value changes.
const FieldRow = still(({ name, member, value, original, editing, revision, at, onField, t }: {
  name: string; member: string; value: unknown; original: unknown; editing: boolean; revision: Revision; at: number;
  onField: (at: number, name: string, value: unknown) => void; t: NotchTexts;
}) => (
  <div class="wl-fact">
    <dt><Said text={name} t={t} /></dt>
    {editing ? (
      <dd><FieldEditor key={String(revision)} label={name} original={original} value={value} member={{ 'data-member': member }} on={(next) => onField(at, name, next)} /></dd>
    ) : <dd data-member={member}><Shown value={value} t={t} /></dd>}
  </div>
));

// The fields [from, to) of a record, as a list of their own (one slice of a long record's).
const FieldSlice = still(({ fields, from, to, member, original, editing, revision, onField, t }: {
  fields: [string, unknown][]; from: number; to: number; member: string; original: [string, unknown][] | undefined; editing: boolean; revision: Revision;
  onField: (at: number, name: string, value: unknown) => void; t: NotchTexts;
}) => (
  <dl class="wl-facts">
    {fields.slice(from, to).map(([name, value], n) => (
      <FieldRow
        key={name} name={name} member={childKey(member, name)} value={value} original={original?.[from + n]?.[1] ?? value} editing={editing}
        revision={revision} at={from + n} onField={onField} t={t}
      />
    ))}
  </dl>
));

// A row of the record under a label: the label, then the member's value.
function LabelRow({ label, children, member, class: kind = 'wl-review-row' }: { label: string; children: ComponentChildren; member?: Record<string, string>; class?: string }) {
  return <p class={kind}><span class="wl-review-label">{label}</span> <span {...member}>{children}</span></p>;
}

// The recipients of one member as the review draws them: each one under its own path, those the
// page reads first, then the others marked; the member's JSON text when it names nobody.
function Recipients({ shown: list, member, value, t }: { shown: ShownRecipients; member: string; value: unknown; t: NotchTexts }) {
  const keyOf = (at: number | undefined) => (at === undefined ? member : childKey(member, at));
  const parts = [
    ...list.read.map((text, n) => ({ key: keyOf(list.readAt[n]), text })),
    ...list.unread.map((json, n) => ({ key: keyOf(list.unreadAt[n]), text: `⚠ ${json}` })),
  ];
  if (parts.length === 0) return value === undefined ? null : <span data-member={member} class="wl-soft">{jsonText(value)}</span>;
  return <>{parts.map((part, n) => <>{n > 0 ? ', ' : null}<span key={part.key} data-member={part.key}><Said text={part.text} t={t} /></span></>)}</>;
}

// `rows`: how many of its rows are drawn, in slices that end at `ends`; `frames`: how many frames its
// long texts are drawn over.
const ContentView = still(({ content, original, editing, change, html, t, lang, problem, ends, rows, frames }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void; html: string;
  t: NotchTexts; lang: string; problem?: AddressProblem; ends: number[]; rows: number; frames: number;
}) => {
  const at = (key: string | undefined) => memberAttributes(content.cut, key);
  const mark = (where: string | undefined) => <CutMark cuts={content.cut} where={where} t={t} lang={lang} />;
  // The tool that acts, under its label (a generic review names it in its title).
  const tool = content.toolKey && content.kind !== 'generic' ? (
    <>
      <LabelRow label={t.toolLabel} member={at(content.toolKey)} class="wl-review-tool"><Said text={content.tool} t={t} value /></LabelRow>
      {mark(content.toolKey)}
    </>
  ) : null;
  // The record's own title, summary and detail.
  const heading = content.heading.map(({ label, taken }) => (
    <div key={taken.key}>
      <LabelRow label={t[label]} member={at(taken.key)}><Said text={taken.text} t={t} value /></LabelRow>
      {mark(taken.key)}
    </div>
  ));
  // Every member the view does not show under a label, as it came, marked.
  const others = content.others.length > 0 ? (
    <OthersList
      others={content.others} cuts={content.cut} heading={content.kind === 'email' ? t.membersUnread : t.othersUnread} t={t} lang={lang}
      ranges={rangesIn(ends, rows, content.fields.length, content.others.length)}
    />
  ) : null;
  // A field's edit, the same function at every render: only the edited field's row draws again.
  const fields = useRef(content.fields);
  fields.current = content.fields;
  const onField = useMemo(() => (index: number, name: string, next: unknown) => change({ fields: fields.current.map((field, i) => (i === index ? [name, next] : field)) }), [change]);
  switch (content.kind) {
    case 'email': {
      // The sender before "Para", the other people after it, each under its own label.
      const rows = (sender: boolean) => content.people.filter(({ member }) => (member === 'from') === sender).map((row) => (
        <p class="wl-review-people" key={row.member}>
          <span class="wl-review-label">{memberLabel(t, row.member)}</span> <span><Recipients shown={row.shown} member={row.key} value={row.value} t={t} /></span>
        </p>
      ));
      const toKey = content.toMember?.key;
      const bodyKey = content.bodyTaken?.key;
      const htmlKey = content.bodyHtmlTaken?.key;
      const differs = plainDiffers(content);
      // The HTML, while it is sent (an edit of the message drops it), even an empty one.
      const hasHtml = content.bodyHtml !== undefined;
      const htmlShown = hasHtml ? <div class="wl-email-html" {...at(htmlKey)} dangerouslySetInnerHTML={{ __html: html }} /> : null;
      return (
        <div class="wl-review-email wl-review-record">
          {tool}
          {heading}
          {rows(true)}
          <label>{t.to} {editing
            ? <TextEditor value={content.to} on={(to) => change({ to })} member={at(toKey)} />
            : <span>{content.toShown && content.toMember && content.toShown.unread.length === 0
              ? <Recipients shown={content.toShown} member={content.toMember.key} value={content.toMember.value} t={t} />
              : content.toShown && content.toMember ? <Recipients shown={{ ...content.toShown, unread: [], unreadAt: [] }} member={content.toMember.key} value={undefined} t={t} /> : null}</span>}
          </label>
          {problem ? <p class="wl-field-error" role="alert">{'open' in problem ? t.recipientsOpen : fill(t.recipientNotAddress, { part: problem.part })}</p> : null}
          {content.unread.length > 0 && content.toShown && toKey ? (
            <div class="wl-recipients-unread">
              <p>⚠ {t.recipientsUnread}</p>
              <ul>{content.unread.map((recipient, n) => {
                const index = content.toShown?.unreadAt[n];
                return <li key={n} data-member={index === undefined ? toKey : childKey(toKey, index)}><code><Said text={recipient} t={t} /></code></li>;
              })}</ul>
            </div>
          ) : null}
          {rows(false)}
          {others}
          <label>{t.subject} {editing
            ? <TextEditor value={content.subject} on={(subject) => change({ subject })} member={at(content.subjectTaken?.key)} />
            : <span {...at(content.subjectTaken?.key)}>{content.subject ? <Said text={content.subject} t={t} /> : content.subjectTaken ? '""' : t.noSubject}</span>}
          </label>
          {mark(content.subjectTaken?.key)}
          {editing ? <textarea rows={10} aria-label={t.body} value={messageText(content)} {...at(bodyKey)} onInput={(event) => change({ body: (event.target as HTMLTextAreaElement).value, bodyHtml: undefined })} />
          : hasHtml ? (differs || bodyKey === undefined ? htmlShown : <div {...at(bodyKey)}>{htmlShown}</div>)
          : bodyKey !== undefined || content.bodyHtmlTaken === undefined ? <LongText class="wl-email-text" member={at(bodyKey)} text={content.body} frames={frames} t={t} /> : null}
          {!editing ? mark(hasHtml ? htmlKey : bodyKey) : null}
          {!editing && hasHtml && differs ? (
            <>
              <p class="wl-hint">⚠ {t.plainTextAlso}</p>
              <LongText class="wl-email-text wl-email-plain" member={at(bodyKey)} text={content.body} frames={frames} t={t} />
              {mark(bodyKey)}
            </>
          ) : null}
          {editing && original?.bodyHtml !== undefined ? <p class="wl-hint">{t.plainTextHint}</p> : null}
          {/* While the message is not edited its HTML is still sent, so it still shows. */}
          {editing ? htmlShown : null}
        </div>
      );
    }
    case 'command':
      return (
        <div class="wl-review-record">
          {tool}
          {heading}
          {editing ? <textarea rows={6} aria-label={t.command} value={content.command} {...at(content.commandTaken?.key)} onInput={(event) => change({ command: (event.target as HTMLTextAreaElement).value })} />
          : <LongText class="wl-command" member={at(content.commandTaken?.key)} text={content.command} frames={frames} t={t} value />}
          {mark(content.commandTaken?.key)}
          {others}
        </div>
      );
    case 'files':
      return (
        <div class="wl-review-files wl-review-record">
          {tool}
          {heading}
          {content.files.map((file) => (
            <section key={file.key}>
              {file.path ? <h4 {...at(file.path.key)}><Said text={file.path.text} t={t} value /></h4> : null}
              {mark(file.path?.key)}
              {file.op?.text === 'delete' ? <p class="wl-alert" {...at(file.op.key)}>{t.fileDelete}</p> : null}
              {file.op && file.op.text !== 'delete' && file.op.text !== 'move' ? <LabelRow label="op" member={at(file.op.key)} class="wl-review-people"><Said text={file.op.text} t={t} value /></LabelRow> : null}
              {file.to ? (
                <>
                  <p class="wl-review-people"><span class="wl-review-label" {...(file.op?.text === 'move' ? at(file.op.key) : {})}>{t.fileMove}</span> <span {...at(file.to.key)}><Said text={file.to.text} t={t} value /></span></p>
                  {mark(file.to.key)}
                </>
              ) : file.op?.text === 'move' ? <LabelRow label="op" member={at(file.op.key)} class="wl-review-people"><Said text={file.op.text} t={t} value /></LabelRow> : null}
              {file.content ? <><p class="wl-hint">{t.fileContent}</p><LongText class="wl-diff" member={at(file.content.key)} text={file.content.text} frames={frames} t={t} value />{mark(file.content.key)}</> : null}
              {file.diff && file.diff.lines.length > 0 ? (
                <pre class="wl-diff" {...at(file.diff.key)}>
                  {file.diff.lines.map((line, n) => (
                    <span key={n} data-op={line.op === '+' ? 'add' : line.op === '-' ? 'remove' : 'keep'}>{line.op}<Said text={line.text} t={t} />{'\n'}</span>
                  ))}
                </pre>
              ) : null}
              {file.diff ? mark(file.diff.key) : null}
              {file.others.length > 0 ? <OthersList others={file.others} cuts={content.cut} heading={t.othersUnread} t={t} lang={lang} /> : null}
            </section>
          ))}
          {others}
        </div>
      );
    default: {
      const member = content.fieldsMember;
      return (
        <div class="wl-review-record">
          {heading}
          {member ? rangesIn(ends, rows, 0, content.fields.length).map(([slice, from, to]) => (
            <FieldSlice
              key={slice} fields={content.fields} from={from} to={to} member={member.key} original={original?.fields} editing={editing}
              revision={content.revision} onField={onField} t={t}
            />
          )) : null}
          {others}
        </div>
      );
    }
  }
});
