// The review's record read whole into what the dialog draws (ReviewContent): the kind decides which
// members show under their labels, every other member is kept to draw as its JSON text, and a text
// past its display bound is kept cut with its real length. The record as an edit leaves it, and the
// update of an edited draft, are made here too, from the same reading.
import { isLosslessNumber } from '../../json';
import { utf8Length } from '../../properties';
import { timeOf } from '../../store';
import {
  boundedText, childKey, holdsExact, isBag, jsonText, kRemoved, RecordReader, sentMembers, valueAt, withValue, type Member, type Segment,
} from '../approval/drawn';
import { valueText } from '../approval/said';
import { kSubjectMax, revisionOf, type Revision } from '../records';
import { editedRecipients, takePeople, type PeopleRow, type ShownRecipients } from '../recipients';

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

// Same kind of JSON value: a number stays a number (one kept as its text too), a list a list, an
// object an object.
export function sameKind(a: unknown, b: unknown): boolean {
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
export function editedFrom(read: ReviewContent, edit: ReviewContent): boolean {
  return edit.subject !== read.subject || edit.to !== read.to || edit.body !== read.body || edit.command !== read.command ||
    edit.fields.some(([, value], at) => value !== read.fields[at]?.[1]);
}
