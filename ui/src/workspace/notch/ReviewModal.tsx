// The review dialog, loaded on first review: the full content of one approval (an email, a
// command, a file change or generic fields) in preview or edit mode, and the decisions on it. It
// never approves content it could not load.
import './review.css';
import DOMPurify from 'dompurify';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleError, type Posting } from '../client';
import { failureFeedback, feedback } from '../feedback';
import { isLosslessNumber, readJson, writeJson } from '../json';
import { utf8Length } from '../properties';
import { timeOf } from '../store';
import { copyText, promptText } from './actions';
import { decide, decisionIntent } from './approvals';
import { Btn, ConfirmBtn } from './cards';
import { focusAfterDecision } from './focus';
import { flagIfMisleading, safeLink } from './content';
import type { ViewContext } from './context';
import { byteSize, duration, toolName } from './format';
import { deception, revealHidden } from './deceptive';
import { useInView, scrolledInView } from './in_view';
import { boundedText, consoleOwned, jsonText, otherMembers, unshownMembers } from './members';
import { followingRevision, isBag, kSubjectMax, revisionOf, text, type Approval, type Revision } from './records';
import {
  addressProblem, editedRecipients, emailPeople, memberLabel, receiving, shownList, shownRecipients, type AddressProblem, type EmailPeople,
} from './recipients';
import { fill, type NotchTexts } from './texts';

export const kNoteMax = 2000;

export type ReviewKind = 'email' | 'command' | 'files' | 'generic';

export interface DiffLine {
  op: '+' | '-' | ' ';
  text: string;
}

// One entry of a file change: what happens to which path, with its members the page does not
// read as JSON texts.
export interface FileChange {
  path: string;
  op?: string;
  to?: string;
  content?: string;
  lines: DiffLine[];
  others: [string, string][];
}

export interface ReviewContent {
  kind: ReviewKind;
  tool: string;
  subject: string;
  // The recipients the page reads, as one address list (what the employee may edit), and the
  // others as their JSON texts, shown marked and kept as they are.
  to: string;
  unread: string[];
  // An e-mail's other members that name people.
  people: EmailPeople;
  body: string;
  bodyHtml?: string;
  command: string;
  files: FileChange[];
  // The fields with their values as they came: a number stays a number, a list a list.
  fields: [string, unknown][];
  // Every other member the record would send, by name with its JSON text: shown marked.
  others: [string, string][];
  // The texts shown cut at a display bound, by where they stand: [characters shown, real length].
  cut: Record<string, [number, number]>;
  // The record's size as it came, in UTF-8 bytes.
  size: number;
  expiresAt?: number;
  revision: Revision;
  // A draft's members as they came, but those the console keeps: saving sends them back with only
  // the edits in place.
  draft?: Record<string, unknown>;
}

// The display bounds of a review's texts.
const kBounds = { tool: 120, subject: kSubjectMax, body: 200_000, body_html: 400_000, command: 32_000, path: 1000, content: 200_000, diff: 200_000, member: 100_000 };

// A field's value as the review shows it.
export function shown(value: unknown): string {
  return typeof value === 'string' ? value : jsonText(value);
}

// Where a record keeps its fields: "fields", else "arguments".
function fieldsMember(record: Record<string, unknown>): 'fields' | 'arguments' | undefined {
  return isBag(record.fields) ? 'fields' : isBag(record.arguments) ? 'arguments' : undefined;
}

function diffLines(value: unknown): DiffLine[] {
  const lines = typeof value === 'string' ? value.split('\n') : Array.isArray(value) && value.every((line) => typeof line === 'string') ? value as string[] : [];
  return lines.map((line) => ({ op: line.startsWith('+') ? '+' : line.startsWith('-') ? '-' : ' ', text: line.slice(1) }));
}

// The console's review record, read defensively, whole: the kind decides which members show under
// their labels, and every other member shows as its JSON text. `draft`: the record is a draft's,
// whose `content` is a member like any other (a request's review keeps its content there).
export function readReview(body: unknown, tool = '', draft = false): ReviewContent | undefined {
  if (!isBag(body)) return undefined;
  const record = !draft && isBag(body.content) ? { ...body, ...body.content } : body;
  const raw = text(record.kind, 40);
  const kind: ReviewKind = raw === 'email' ? 'email' : raw === 'command' ? 'command' : raw === 'file_change' || raw === 'files' ? 'files' : 'generic';
  const cut: Record<string, [number, number]> = {};
  const take = (where: string, value: unknown, max: number): string | undefined => {
    const read = boundedText(value, max);
    if (read?.cut) cut[where] = [read.text.length, read.length];
    return read?.text;
  };
  const recipients = shownRecipients(record.to);
  const member = fieldsMember(record);
  const known = new Set(['tool', ...(draft ? [] : ['content'])]);
  if (kind === 'command') known.add('command');
  if (kind === 'files') known.add('files');
  if (kind === 'generic' && member) known.add(member);
  const people: EmailPeople = kind === 'email' ? emailPeople(record, [...known]) : { members: [], unread: [] };
  const rest = kind === 'email' ? people.unread : unshownMembers(record, known);
  const others = rest.map(([name, json]): [string, string] => [name, take(`others.${name}`, json, kBounds.member) ?? json]);
  const entries = kind === 'files' ? (Array.isArray(record.files) ? record.files : record.files === undefined ? [] : [record.files]) : [];
  const files = entries.map((file, at): FileChange => {
    if (!isBag(file)) return { path: '', lines: [], others: [['', take(`files.${at}`, jsonText(file), kBounds.member) ?? '']] };
    const readable = (name: string) => typeof file[name] === 'string' || (name === 'diff' && diffLines(file.diff).length > 0);
    const others = otherMembers(file, ['path', 'op', 'to', 'content', 'diff'].filter(readable));
    const diff = typeof file.diff === 'string' ? take(`files.${at}.diff`, file.diff, kBounds.diff) : file.diff;
    return {
      path: take(`files.${at}.path`, file.path, kBounds.path) ?? '', op: take(`files.${at}.op`, file.op, 40), to: take(`files.${at}.to`, file.to, kBounds.path),
      content: take(`files.${at}.content`, file.content, kBounds.content), lines: diffLines(diff),
      others: others.map(([name, json]) => [name, take(`files.${at}.${name}`, json, kBounds.member) ?? json]),
    };
  });
  const fields = Object.entries(member && known.has(member) ? (record[member] as Record<string, unknown>) : {});
  const expires = timeOf(record.expires_at);
  return {
    kind, tool: take('tool', record.tool, kBounds.tool) ?? tool, subject: take('subject', record.subject, kBounds.subject) ?? '', to: recipients.read.join(', '),
    unread: recipients.unread, people: { members: people.members.filter(({ member }) => member !== 'to'), unread: [] },
    body: take('body', record.body, kBounds.body) ?? '', bodyHtml: take('body_html', record.body_html, kBounds.body_html),
    command: take('command', record.command, kBounds.command) ?? '', files, fields, others, cut, size: utf8Length(jsonText(body)),
    expiresAt: expires, revision: revisionOf(record.revision) ?? 0,
  };
}

// A draft's review: an email or generic fields, with every member the console does not keep for
// itself kept as it came, for an edit to send back.
export function readDraftReview(body: unknown, tool: string): ReviewContent | undefined {
  if (!isBag(body)) return undefined;
  const content = readReview({ ...body, kind: body.kind === 'email' ? 'email' : 'generic' }, tool, true);
  if (content) {
    content.draft = Object.fromEntries(Object.keys(body).filter((name) => !consoleOwned(name)).map((name) => [name, body[name]]));
  }
  return content;
}

// Whether an e-mail names anyone who receives it, as it stands (with the employee's edit).
function hasRecipient(content: ReviewContent): boolean {
  return content.to.trim() !== '' || content.unread.length > 0 || content.people.members.some(({ member }) => receiving(member));
}

// Same kind of JSON value: a number stays a number (whether a double holds it or not), a list a
// list, an object an object.
function sameKind(a: unknown, b: unknown): boolean {
  const kind = (value: unknown) => (value === null ? 'null' : Array.isArray(value) ? 'array' : isLosslessNumber(value) ? 'number' : typeof value);
  return kind(a) === kind(b);
}

// The update of an edited draft: its content members as they came, with the edits in place, each
// edited field of the kind it came as and the recipients in their own forms; nothing when a value
// is not of its field's kind or the recipients do not read as addresses.
export function draftUpdate(read: ReviewContent, edit: ReviewContent): Record<string, unknown> | undefined {
  const members: Record<string, unknown> = { ...read.draft };
  if (edit.subject !== read.subject) members.subject = edit.subject;
  if (edit.to !== read.to) {
    members.to = editedRecipients(members.to, edit.to);
    if (members.to === undefined) return undefined;
  }
  if (edit.body !== read.body) {
    members.body = edit.body;
    // The HTML would no longer show what the employee wrote.
    delete members.body_html;
  }
  const member = fieldsMember(members);
  if (member) {
    const values = { ...(members[member] as Record<string, unknown>) };
    for (const [key, value] of edit.fields) {
      if (!sameKind(value, values[key])) return undefined;
      values[key] = value;
    }
    members[member] = values;
  }
  return { revision: read.revision, ...members };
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

// The people of an e-mail other than its "to", as the review shows them: "CC a@x.com, ⚠ 7", and
// "name: JSON" for a member the page does not read.
function peopleLines(t: NotchTexts, people: EmailPeople, others: [string, string][] = []): { label: string; text: string }[] {
  return [
    ...people.members.map(({ member, shown }) => ({ label: memberLabel(t, member), text: shownList(shown).join(', ') })),
    ...others.map(([name, json]) => ({ label: name, text: json })),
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

export function ReviewModal({ ctx, item }: { ctx: ViewContext; item: Approval }) {
  const { model, t, now, lang } = ctx;
  const [loaded, setLoaded] = useState<ReviewContent | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const [round, setRound] = useState(0);
  const [edit, setEdit] = useState<ReviewContent | undefined>(undefined);
  const [editing, setEditing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [note, setNote] = useState('');
  const [question, setQuestion] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | undefined>(undefined);
  // A save or an approval was refused for the typed recipients: what is wrong shows beside them.
  const [toChecked, setToChecked] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const noteBlock = useRef<HTMLDivElement>(null);
  // What is approved is in view: the body that shows it is laid out in the window.
  const seen = () => !scroller.current || scrolledInView(scroller.current);
  const inView = useInView(seen, () => dialog.current);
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
    const path = item.kind === 'request' ? `/hosted/native-permissions/${item.id}/review` : `/hosted/action-drafts/${item.id}`;
    client.get(path).then((body) => {
      if (!alive) return;
      const content = item.kind === 'draft' ? readDraftReview(body, item.tool) : readReview(body, item.tool);
      if (!content) throw new Error('unreadable review');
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
  const edited = edit !== undefined && JSON.stringify(edit) !== JSON.stringify(loaded);
  const emailDraft = item.kind === 'draft' && content?.kind === 'email';
  const primaryLabel = item.kind === 'request' && edited ? t.editResend : emailDraft ? t.sendEmail : t.approve;
  const hint = item.kind === 'draft' ? (edited ? t.hintDraftEdited : t.hintDraft) : edited ? t.hintRequestEdited : t.hintRequest;
  const size = content?.size ?? 0;
  // A text shown cut at a display bound: not all of it can be seen, so it is neither approved nor
  // edited here.
  const cut = loaded !== undefined && Object.keys(loaded.cut).length > 0;
  // The full content's own expiry, or the one its listing gave: the item ends either way.
  const expiresAt = content?.expiresAt ?? item.expiresAt;
  // Once expired, nothing more can be decided or changed: the dialog only closes.
  const expired = expiresAt !== undefined && expiresAt <= now;
  const editMode = editing && !expired && !cut;
  // An e-mail that names nobody to receive it is not sent.
  const unsendable = content?.kind === 'email' && !hasRecipient(content);
  const html = useMemo(() => (content?.bodyHtml ? emailHtml(content.bodyHtml, t) : ''), [content?.bodyHtml, t]);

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
    const { revision: _sent, ...members } = update;
    setLoaded({ ...edit, revision, draft: members });
    setEdit(undefined);
    feedback('saved');
    return revision;
  };
  const primary = () => {
    if (expired || unsendable || cut) return undefined;
    // Asked at the press: a window that shrank since the last layout approves nothing unseen.
    if (!seen()) return undefined;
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

  const title = !content ? t.review
    : content.kind === 'email' ? t.reviewEmail
    : content.kind === 'command' ? t.reviewCommand
    : content.kind === 'files' ? t.reviewFiles
    : fill(t.reviewGeneric, { tool: toolName(content.tool) });
  const change = (patch: Partial<ReviewContent>) => setEdit({ ...(edit ?? (loaded as ReviewContent)), ...patch });
  const outcomeText = (value: Outcome): string => {
    if (typeof value === 'object') return value.gone ? t.versionGone : value.unknown ? t.versionUnconfirmed : t.versionNotSent;
    return {
      approved: t.approved, saved: t.fb_saved, changed: t.draftChanged, gone: t.gone, refused: t.valueRefused, failed: t.reviewFailure,
      unconfirmed: t.decisionUnknown,
      sent: t.fb_submitted, rejected: t.fb_dismissed,
    }[value];
  };

  return (
    <div class="wl-review-backdrop">
      <div class="wl-review" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} ref={dialog} onKeyDown={onKey}>
        <header class="wl-review-head">
          <h2>{title}</h2>
          {content ? <span class="wl-soft">{byteSize(size, lang)}</span> : null}
          {content && expiresAt !== undefined ? <span class={expired ? 'wl-alert' : 'wl-soft'}>{expired ? t.expired : fill(t.expiresIn, { time: duration(expiresAt - now) })}</span> : null}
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
                {content.kind !== 'files' && !expired && !cut ? <Btn label={t.edit} pressed={editMode} gesture="write" onClick={() => setEditing(true)} /> : null}
              </div>
              <ContentView
                content={content} original={loaded} editing={editMode} change={change} html={html} t={t} lang={lang}
                problem={toChecked && content.to !== loaded?.to ? addressProblem(content.to) : undefined}
              />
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
                <Btn label={t.close} primary onClick={close} />
              </>
            ) : (
              <>
                {cut ? <p>{t.cutOff}</p> : !inView && loaded ? <p>{t.notInView}</p> : unsendable ? <p>{t.noRecipients}</p> : null}
                <Btn label={t.reject} disabled={!loaded || busy} onClick={() => void reject()} />
                <Btn label={t.askChanges} disabled={!loaded || busy} onClick={() => setAsking(!asking)} />
                {item.kind === 'draft' && edited ? <Btn label={t.save} gesture="save" disabled={busy} onClick={() => void save()} /> : null}
                <ConfirmBtn
                  label={primaryLabel} primary keyHint="⌘↵" gesture="handoff" disabled={!loaded || busy || unsendable || cut || !inView} identity={() => loaded}
                  onClick={() => void primary()}
                />
              </>
            )}
          </footer>
        )}
      </div>
    </div>
  );
}

// One field in edit mode, by the kind of value it came with: text, a number, yes or no, a list of
// texts one a line, or anything else as JSON. What does not read as its kind stays the typed text,
// which saving refuses. Each editor is named by its field.
function FieldEditor({ label, original, value, on }: { label: string; original: unknown; value: unknown; on: (value: unknown) => void }) {
  const list = Array.isArray(original) && original.every((item) => typeof item === 'string');
  const [text, setText] = useState(() => (typeof value === 'string' ? value : list ? (value as string[]).join('\n') : writeJson(value, 2) ?? ''));
  const typed = (next: string) => {
    setText(next);
    if (list) on(next.split('\n').map((line) => line.trim()).filter(Boolean));
    else if (typeof original === 'string') on(next);
    else {
      try {
        const parsed: unknown = readJson(next);
        on(sameKind(parsed, original) ? parsed : next);
      } catch {
        on(next);
      }
    }
  };
  if (typeof original === 'boolean') {
    return <input type="checkbox" aria-label={label} checked={value === true} onChange={(event) => on((event.target as HTMLInputElement).checked)} />;
  }
  if (original === null) return <>{shown(original)}</>;
  // A number keeps every digit typed: read as the console's numbers are.
  if (typeof original === 'number' || isLosslessNumber(original)) return <input type="number" aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
  const rows = typeof original === 'string' ? (original.length > 60 ? 3 : 1) : 4;
  return rows > 1
    ? <textarea rows={rows} aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
}

// A text that names people or values as the record holds it: unseen characters written out, and
// a text that reads as something else (deceptive.ts) flagged.
function Said({ text, t }: { text: string; t: NotchTexts }) {
  return (
    <>
      {revealHidden(text)}
      {deception(text) ? <span class="wl-flag" data-deceptive=""> ⚠ {t.deceptiveText}</span> : null}
    </>
  );
}

// The mark under a text shown cut at its bound: how much of how much shows.
function CutMark({ content, where, t, lang }: { content: ReviewContent; where: string; t: NotchTexts; lang: string }) {
  const cut = content.cut[where];
  if (!cut) return null;
  const number = new Intl.NumberFormat(lang);
  return <p class="wl-cut" role="note">{fill(t.cutMark, { shown: number.format(cut[0]), total: number.format(cut[1]) })}</p>;
}

// Whether an e-mail's plain text says something else than its HTML: both are sent, so both show.
export function plainDiffers(content: ReviewContent): boolean {
  if (content.bodyHtml === undefined || content.body === '') return false;
  const words = (value: string) => value.replace(/\s+/g, ' ').trim();
  return words(content.body) !== words(htmlText(content.bodyHtml));
}

function ContentView({ content, original, editing, change, html, t, lang, problem }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void; html: string;
  t: NotchTexts; lang: string; problem?: AddressProblem;
}) {
  // An editor outside a label is named by `name`.
  const input = (value: string, on: (value: string) => void, rows = 1, name?: string) => rows > 1
    ? <textarea rows={rows} aria-label={name} value={value} onInput={(event) => on((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={name} value={value} onInput={(event) => on((event.target as HTMLInputElement).value)} />;
  const mark = (where: string) => <CutMark content={content} where={where} t={t} lang={lang} />;
  const row = ({ label, text }: { label: string; text: string }) => (
    <p class="wl-review-people" key={label}><span class="wl-review-label">{label}</span> <span><Said text={text} t={t} /></span></p>
  );
  // The tool that acts, under its label (a generic review names it in its title).
  const tool = content.tool && content.kind !== 'generic' ? (
    <>
      <p class="wl-review-tool"><span class="wl-review-label">{t.toolLabel}</span> <span><Said text={content.tool} t={t} /></span></p>
      {mark('tool')}
    </>
  ) : null;
  // Every member the view does not show under a label, as it came, marked.
  const others = content.others.length > 0 ? (
    <div class="wl-members-unread">
      <p>⚠ {content.kind === 'email' ? t.membersUnread : t.othersUnread}</p>
      <ul>{content.others.map(([name, json]) => <li key={name}><code>{name}: <Said text={json} t={t} /></code>{mark(`others.${name}`)}</li>)}</ul>
    </div>
  ) : null;
  switch (content.kind) {
    case 'email': {
      // The sender before "Para", the other people after it, each under its own label.
      const rows = (sender: boolean) => peopleLines(t, { members: content.people.members.filter(({ member }) => (member === 'from') === sender), unread: [] }).map(row);
      return (
        <div class="wl-review-email wl-review-record">
          {tool}
          {rows(true)}
          <label>{t.to} {editing ? input(content.to, (to) => change({ to })) : <span><Said text={content.to} t={t} /></span>}</label>
          {problem ? <p class="wl-field-error" role="alert">{'open' in problem ? t.recipientsOpen : fill(t.recipientNotAddress, { part: problem.part })}</p> : null}
          {content.unread.length > 0 ? (
            <div class="wl-recipients-unread">
              <p>⚠ {t.recipientsUnread}</p>
              <ul>{content.unread.map((recipient, at) => <li key={at}><code><Said text={recipient} t={t} /></code></li>)}</ul>
            </div>
          ) : null}
          {rows(false)}
          {others}
          <label>{t.subject} {editing ? input(content.subject, (subject) => change({ subject })) : <span>{content.subject ? <Said text={content.subject} t={t} /> : t.noSubject}</span>}</label>
          {mark('subject')}
          {editing ? input(messageText(content), (body) => change({ body, bodyHtml: undefined }), 10, t.body)
          : html ? <div class="wl-email-html" dangerouslySetInnerHTML={{ __html: html }} />
          : <pre class="wl-email-text">{content.body}</pre>}
          {!editing ? mark(html ? 'body_html' : 'body') : null}
          {!editing && html && plainDiffers(content) ? (
            <>
              <p class="wl-hint">⚠ {t.plainTextAlso}</p>
              <pre class="wl-email-text wl-email-plain">{content.body}</pre>
              {mark('body')}
            </>
          ) : null}
          {editing && original?.bodyHtml !== undefined ? <p class="wl-hint">{t.plainTextHint}</p> : null}
        </div>
      );
    }
    case 'command':
      return (
        <div class="wl-review-record">
          {tool}
          {editing ? input(content.command, (command) => change({ command }), 6, t.command) : <pre class="wl-command"><Said text={content.command} t={t} /></pre>}
          {mark('command')}
          {others}
        </div>
      );
    case 'files':
      return (
        <div class="wl-review-files wl-review-record">
          {tool}
          {content.files.map((file, at) => (
            <section key={at}>
              <h4><Said text={file.path} t={t} /></h4>
              {mark(`files.${at}.path`)}
              {file.op === 'delete' ? <p class="wl-alert">{t.fileDelete}</p> : null}
              {file.op !== undefined && file.op !== 'delete' && file.op !== 'move' ? row({ label: 'op', text: file.op }) : null}
              {file.to !== undefined ? <>{row({ label: t.fileMove, text: file.to })}{mark(`files.${at}.to`)}</> : null}
              {file.content !== undefined ? <><p class="wl-hint">{t.fileContent}</p><pre class="wl-diff">{file.content}</pre>{mark(`files.${at}.content`)}</> : null}
              {file.lines.length > 0 ? <pre class="wl-diff">{file.lines.map((line, n) => <span key={n} data-op={line.op === '+' ? 'add' : line.op === '-' ? 'remove' : 'keep'}>{line.op}{line.text}{'\n'}</span>)}</pre> : null}
              {mark(`files.${at}.diff`)}
              {file.others.length > 0 ? (
                <div class="wl-members-unread">
                  <p>⚠ {t.othersUnread}</p>
                  <ul>{file.others.map(([name, json]) => <li key={name}><code>{name ? `${name}: ` : ''}<Said text={json} t={t} /></code>{mark(name ? `files.${at}.${name}` : `files.${at}`)}</li>)}</ul>
                </div>
              ) : null}
            </section>
          ))}
          {others}
        </div>
      );
    default:
      return (
        <div class="wl-review-record">
          <dl class="wl-facts">
            {content.fields.map(([key, value], at) => (
              <div class="wl-fact" key={key}>
                <dt><Said text={key} t={t} /></dt>
                <dd>
                  {editing ? (
                    <FieldEditor
                      key={String(content.revision)} label={key} original={original?.fields[at]?.[1] ?? value} value={value}
                      on={(next) => change({ fields: content.fields.map((field, i) => (i === at ? [key, next] : field)) })} />
                  ) : <Said text={shown(value)} t={t} />}
                </dd>
              </div>
            ))}
          </dl>
          {others}
        </div>
      );
  }
}
