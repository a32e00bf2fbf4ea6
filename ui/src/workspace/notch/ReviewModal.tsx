// The review dialog, loaded on first review: the full content of one approval (an email, a
// command, a file change or generic fields) in preview or edit mode, and the decisions on it. It
// never approves content it could not load.
import './review.css';
import DOMPurify from 'dompurify';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleError } from '../client';
import { failureFeedback, feedback } from '../feedback';
import { utf8Length } from '../properties';
import { copyText, promptText } from './actions';
import { decide } from './approvals';
import { Btn, ConfirmBtn } from './cards';
import { focusAfterDecision } from './focus';
import { flagIfMisleading, safeLink } from './content';
import type { ViewContext } from './context';
import { byteSize, duration, toolName } from './format';
import { isBag, text, type Approval } from './records';
import {
  addressProblem, editedRecipients, emailPeople, memberLabel, peopleOrUnread, receiving, shownList, shownRecipients, type AddressProblem, type EmailPeople,
} from './recipients';
import { fill, type NotchTexts } from './texts';

export const kNoteMax = 2000;

export type ReviewKind = 'email' | 'command' | 'files' | 'generic';

export interface DiffLine {
  op: '+' | '-' | ' ';
  text: string;
}

export interface ReviewContent {
  kind: ReviewKind;
  tool: string;
  subject: string;
  // The recipients the page reads, as one address list (what the employee may edit), and the
  // others as their JSON texts, shown marked and kept as they are.
  to: string;
  unread: string[];
  // An e-mail's other members that name people, and those the page does not read: all shown.
  people: EmailPeople;
  body: string;
  bodyHtml?: string;
  command: string;
  files: { path: string; lines: DiffLine[] }[];
  // The fields with their values as they came: a number stays a number, a list a list.
  fields: [string, unknown][];
  expiresAt?: number;
  revision: number;
  // A draft's content members as they came (its record's shape is the console's): saving sends
  // them back with only the edits in place.
  draft?: Record<string, unknown>;
}

// The members of a draft that its review shows and may edit.
const kDraftMembers = ['subject', 'to', 'body', 'body_html', 'arguments', 'fields'];

// A field's value as the review shows it.
export function shown(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// Where a record keeps its fields: "fields", else "arguments".
function fieldsMember(record: Record<string, unknown>): 'fields' | 'arguments' | undefined {
  return isBag(record.fields) ? 'fields' : isBag(record.arguments) ? 'arguments' : undefined;
}

function diffLines(value: unknown): DiffLine[] {
  if (typeof value === 'string') {
    return value.split('\n').map((line) => ({ op: line.startsWith('+') ? '+' : line.startsWith('-') ? '-' : ' ', text: line.slice(1) }));
  }
  return [];
}

// The console's review record, read defensively; the kind decides which fields matter.
export function readReview(body: unknown, tool = ''): ReviewContent | undefined {
  if (!isBag(body)) return undefined;
  const record = isBag(body.content) ? { ...body, ...body.content } : body;
  const raw = text(record.kind, 40);
  const kind: ReviewKind = raw === 'email' ? 'email' : raw === 'command' ? 'command' : raw === 'file_change' || raw === 'files' ? 'files' : 'generic';
  const recipients = shownRecipients(record.to);
  const people: EmailPeople = kind === 'email' ? emailPeople(record) : { members: [], unread: [] };
  const files = Array.isArray(record.files)
    ? record.files.filter(isBag).map((file) => ({ path: text(file.path, 1000) ?? '', lines: diffLines(file.diff) })).filter((file) => file.path)
    : [];
  const member = fieldsMember(record);
  const fields = Object.entries(member ? (record[member] as Record<string, unknown>) : {});
  const expires = typeof record.expires_at === 'number' ? (record.expires_at < 1e12 ? record.expires_at * 1000 : record.expires_at) : typeof record.expires_at === 'string' ? Date.parse(record.expires_at) : undefined;
  return {
    kind, tool: text(record.tool, 120) ?? tool, subject: text(record.subject, 1000) ?? '', to: recipients.read.join(', '),
    unread: recipients.unread, people: { ...people, members: people.members.filter(({ member }) => member !== 'to') }, body: text(record.body, 200_000) ?? '',
    bodyHtml: text(record.body_html, 400_000), command: text(record.command, 32_000) ?? '', files, fields,
    expiresAt: Number.isFinite(expires) ? expires : undefined, revision: typeof record.revision === 'number' ? record.revision : 0,
  };
}

// A draft's review: an email or generic fields, with its content members kept as they came (an
// email's members that name people or that the page does not read among them).
export function readDraftReview(body: unknown, tool: string): ReviewContent | undefined {
  if (!isBag(body)) return undefined;
  const email = body.kind === 'email';
  const content = readReview({ ...body, content: undefined, kind: email ? 'email' : 'generic' }, tool);
  const kept = (name: string) => kDraftMembers.includes(name) || (email && peopleOrUnread(name));
  if (content) content.draft = Object.fromEntries(Object.keys(body).filter(kept).map((name) => [name, body[name]]));
  return content;
}

// Whether an e-mail names anyone who receives it, as it stands (with the employee's edit).
function hasRecipient(content: ReviewContent): boolean {
  return content.to.trim() !== '' || content.unread.length > 0 || content.people.members.some(({ member }) => receiving(member));
}

// Same kind of JSON value: a number stays a number, a list a list, an object an object.
function sameKind(a: unknown, b: unknown): boolean {
  const kind = (value: unknown) => (value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value);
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
function peopleLines(t: NotchTexts, people: EmailPeople): { label: string; text: string }[] {
  return [
    ...people.members.map(({ member, shown }) => ({ label: memberLabel(t, member), text: shownList(shown).join(', ') })),
    ...people.unread.map(([name, json]) => ({ label: name, text: json })),
  ];
}

// The employee's version of a native request, as the text sent in the chat: every person it
// names, as the review showed them.
function versionText(content: ReviewContent, t: NotchTexts): string {
  switch (content.kind) {
    case 'email': {
      const others = peopleLines(t, content.people).map(({ label, text }) => `${label}: ${text}\n`).join('');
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
  const [busy, setBusy] = useState(false);
  // A save or an approval was refused for the typed recipients: what is wrong shows beside them.
  const [toChecked, setToChecked] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const noteBlock = useRef<HTMLDivElement>(null);
  const client = model.app.client;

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
  const size = content ? utf8Length(JSON.stringify({ ...content, draft: undefined })) : 0;
  // The full content's own expiry, or the one its listing gave: the item ends either way.
  const expiresAt = content?.expiresAt ?? item.expiresAt;
  // Once expired, nothing more can be decided or changed: the dialog only closes.
  const expired = expiresAt !== undefined && expiresAt <= now;
  const editMode = editing && !expired;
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
  const run = async (work: () => Promise<Outcome>) => {
    if (busy || !loaded) return;
    setBusy(true);
    try {
      finish(await work());
    } catch (error) {
      failureFeedback(error);
      if (error instanceof RefusedRecipients) {
        setToChecked(true);
        setEditing(true);
        return;
      }
      finish(outcomeOf(error));
    } finally {
      setBusy(false);
    }
  };
  // A draft's edits are saved first; the revision that comes back is the one decided on.
  const saveDraft = async (): Promise<number> => {
    if (!edit || !loaded) return loaded?.revision ?? 0;
    if (edit.to !== loaded.to && addressProblem(edit.to)) throw new RefusedRecipients();
    const update = draftUpdate(loaded, edit);
    if (!update) throw new RefusedValue();
    const reply = await client.json<Record<string, unknown>>('PUT', `/hosted/action-drafts/${item.id}`, update);
    const revision = typeof reply?.revision === 'number' ? reply.revision : loaded.revision + 1;
    const { revision: _sent, ...members } = update;
    setLoaded({ ...edit, revision, draft: members });
    setEdit(undefined);
    feedback('saved');
    return revision;
  };
  const primary = () => (expired || unsendable ? undefined : run(async () => {
    if (!loaded) return 'failed';
    if (item.kind === 'draft') {
      const revision = await saveDraft();
      await decide(client, { ...item, revision }, 'approve');
      feedback('accepted', 'handoff');
      return 'approved';
    }
    if (!edited || !edit) {
      await decide(client, item, 'approve');
      feedback('accepted', 'handoff');
      return 'approved';
    }
    // The agent's request is rejected and the employee's version goes to the chat, as the
    // composer sends it: trimmed, so that the same text pasted there is the same message, whose
    // key the model keeps while its outcome is unknown.
    const version = promptText(versionText(edit, t));
    try {
      await decide(client, item, 'reject');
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
    if (!session || busy) return;
    setBusy(true);
    try {
      const sent = await model.resend(session, version);
      setOutcome(sent === 'sent' ? 'sent' : { unsent: version, unknown: sent === 'unknown', gone: sent !== 'unknown' });
    } finally {
      setBusy(false);
    }
  };
  const reject = () => run(async () => {
    await decide(client, item, 'reject');
    feedback('dismissed');
    return 'rejected';
  });
  const askChanges = () => run(async () => {
    await decide(client, item, 'reject', { note: note.trim().slice(0, kNoteMax), changes: true });
    feedback('submitted', 'handoff');
    return 'sent';
  });
  const save = () => run(async () => {
    await saveDraft();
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
        <div class="wl-review-body">
          {!loaded && !failed ? <p class="wl-soft" role="status">{t.reviewLoading}</p> : null}
          {failed ? (
            <p class="wl-alert" role="alert">{t.reviewLoadFailed} <button type="button" class="wl-link" onClick={() => setRound(round + 1)}>{t.retry}</button></p>
          ) : null}
          {content ? (
            <>
              <div class="wl-review-modes">
                <Btn label={t.preview} pressed={!editMode} onClick={() => setEditing(false)} />
                {content.kind !== 'files' && !expired ? <Btn label={t.edit} pressed={editMode} gesture="write" onClick={() => setEditing(true)} /> : null}
              </div>
              <ContentView
                content={content} original={loaded} editing={editMode} change={change} html={html} t={t}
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
                {unsendable ? <p>{t.noRecipients}</p> : null}
                <Btn label={t.reject} disabled={!loaded || busy} onClick={() => void reject()} />
                <Btn label={t.askChanges} disabled={!loaded || busy} onClick={() => setAsking(!asking)} />
                {item.kind === 'draft' && edited ? <Btn label={t.save} gesture="save" disabled={busy} onClick={() => void save()} /> : null}
                <ConfirmBtn
                  label={primaryLabel} primary keyHint="⌘↵" gesture="handoff" disabled={!loaded || busy || unsendable} identity={() => loaded}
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
  const [text, setText] = useState(() => (typeof value === 'string' ? value : list ? (value as string[]).join('\n') : JSON.stringify(value, null, 2)));
  const typed = (next: string) => {
    setText(next);
    if (list) on(next.split('\n').map((line) => line.trim()).filter(Boolean));
    else if (typeof original === 'number') on(next.trim() !== '' && Number.isFinite(Number(next)) ? Number(next) : next);
    else if (typeof original === 'string') on(next);
    else {
      try {
        const parsed: unknown = JSON.parse(next);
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
  if (typeof original === 'number') return <input type="number" aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
  const rows = typeof original === 'string' ? (original.length > 60 ? 3 : 1) : 4;
  return rows > 1
    ? <textarea rows={rows} aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={label} value={text} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
}

function ContentView({ content, original, editing, change, html, t, problem }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void; html: string;
  t: NotchTexts; problem?: AddressProblem;
}) {
  // An editor outside a label is named by `name`.
  const input = (value: string, on: (value: string) => void, rows = 1, name?: string) => rows > 1
    ? <textarea rows={rows} aria-label={name} value={value} onInput={(event) => on((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={name} value={value} onInput={(event) => on((event.target as HTMLInputElement).value)} />;
  switch (content.kind) {
    case 'email': {
      // The sender before "Para", the other people after it, each under its own label.
      const row = ({ label, text }: { label: string; text: string }) => (
        <p class="wl-review-people" key={label}><span class="wl-review-label">{label}</span> <span>{text}</span></p>
      );
      const rows = (sender: boolean) => peopleLines(t, { members: content.people.members.filter(({ member }) => (member === 'from') === sender), unread: [] }).map(row);
      return (
        <div class="wl-review-email">
          {rows(true)}
          <label>{t.to} {editing ? input(content.to, (to) => change({ to })) : <span>{content.to}</span>}</label>
          {problem ? <p class="wl-field-error" role="alert">{'open' in problem ? t.recipientsOpen : fill(t.recipientNotAddress, { part: problem.part })}</p> : null}
          {content.unread.length > 0 ? (
            <div class="wl-recipients-unread">
              <p>⚠ {t.recipientsUnread}</p>
              <ul>{content.unread.map((recipient, at) => <li key={at}><code>{recipient}</code></li>)}</ul>
            </div>
          ) : null}
          {rows(false)}
          {content.people.unread.length > 0 ? (
            <div class="wl-members-unread">
              <p>⚠ {t.membersUnread}</p>
              <ul>{content.people.unread.map(([name, json]) => <li key={name}><code>{name}: {json}</code></li>)}</ul>
            </div>
          ) : null}
          <label>{t.subject} {editing ? input(content.subject, (subject) => change({ subject })) : <span>{content.subject || t.noSubject}</span>}</label>
          {editing ? input(messageText(content), (body) => change({ body, bodyHtml: undefined }), 10, t.body)
          : html ? <div class="wl-email-html" dangerouslySetInnerHTML={{ __html: html }} />
          : <pre class="wl-email-text">{content.body}</pre>}
          {editing && original?.bodyHtml !== undefined ? <p class="wl-hint">{t.plainTextHint}</p> : null}
        </div>
      );
    }
    case 'command':
      return editing ? input(content.command, (command) => change({ command }), 6, t.command) : <pre class="wl-command">{content.command}</pre>;
    case 'files':
      return (
        <div class="wl-review-files">
          {content.files.map((file) => (
            <section key={file.path}>
              <h4>{file.path}</h4>
              <pre class="wl-diff">{file.lines.map((line, at) => <span key={at} data-op={line.op === '+' ? 'add' : line.op === '-' ? 'remove' : 'keep'}>{line.op}{line.text}{'\n'}</span>)}</pre>
            </section>
          ))}
        </div>
      );
    default:
      return (
        <dl class="wl-facts">
          {content.fields.map(([key, value], at) => (
            <div class="wl-fact" key={key}>
              <dt>{key}</dt>
              <dd>
                {editing ? (
                  <FieldEditor
                    key={content.revision} label={key} original={original?.fields[at]?.[1] ?? value} value={value}
                    on={(next) => change({ fields: content.fields.map((field, i) => (i === at ? [key, next] : field)) })} />
                ) : shown(value)}
              </dd>
            </div>
          ))}
        </dl>
      );
  }
}
