// The review dialog, loaded on first review: the full content of one approval (an email, a
// command, a file change or generic fields) in preview or edit mode, and the decisions on it. It
// never approves content it could not load, nor any that is not drawn in view: the record is read
// whole (record.ts, by approval/drawn.ts), the members its kind knows are drawn under their labels
// and every other one as its JSON text (record_view.tsx, a file per surface beside it), each element
// carrying its member's path for the gate at the press (approval/in_view.ts).
import './review.css';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleError, type Posting } from '../../client';
import { failureFeedback, feedback } from '../../feedback';
import { visibleInterval } from '../../interval';
import { copyText, promptText } from '../actions';
import { decide, decisionIntent } from '../approval/press';
import { marked } from '../approval/deceptive';
import { coverage, useGate } from '../approval/in_view';
import { walkRecord } from '../approval/drawn';
import { Said, Template } from '../approval/said';
import { Btn, ConfirmBtn } from '../cards';
import type { ViewContext } from '../context';
import { focusAfterDecision } from '../focus';
import { byteSize, duration } from '../format';
import { followingRevision, revisionOf, type Approval, type Revision } from '../records';
import { addressProblem, memberLabel, peopleText, type PeopleRow } from '../recipients';
import { fill, type NotchTexts } from '../texts';
import { emailHtml, hasRecipient, messageText } from './email';
import { longTexts, pieces, rowCount, rowEnds, useSlices } from './frames';
import { memberAttributes } from './parts';
import { draftUpdate, editedFrom, editedRecord, readDraftReview, readReview, shown, type Other, type ReviewContent } from './record';
import { ContentView } from './record_view';

export const kNoteMax = 2000;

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
