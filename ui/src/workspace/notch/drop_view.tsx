// The drop intake view: what was dropped, what was skipped, suggestions by content, and the
// request that uploads the files (three at a time) and sends them to the agent.
import { useState } from 'preact/hooks';
import type { Posting } from '../client';
import { failureFeedback, feedback } from '../feedback';
import { idempotencyKey, submitTask, type SubmitOutcome } from './actions';
import { Btn } from './cards';
import type { ViewContext } from './context';
import { inTurns, kMaxFiles, kRequestMax, kUploadsAtOnce, suggestions, uploadOne, type Intake } from './drop';
import { counted, fill } from './texts';

// What the sending of a drop made so far, kept with its intake: a press after a failure or an
// unknown outcome goes on in the same conversation, uploads only the files not uploaded yet (with
// the same keys) and sends the request with the key its message keeps.
interface DropSending {
  session?: string;
  uploadKey: string;
  ids: (string | undefined)[];
}

const kDropSendings = new WeakMap<Intake, DropSending>();
const kDropIntent = ['drop'];

function dropSending(intake: Intake): DropSending {
  let sending = kDropSendings.get(intake);
  if (sending === undefined) {
    sending = { uploadKey: idempotencyKey('drop'), ids: [] };
    kDropSendings.set(intake, sending);
  }
  return sending;
}

export function DropView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang } = ctx;
  const result = model.intake;
  const [request, setRequest] = useState('');
  const [progress, setProgress] = useState<{ done: number; total: number } | undefined>(undefined);
  const [failed, setFailed] = useState<SubmitOutcome | undefined>(undefined);
  if (!result) return <div class="wl-drop-body wl-stack"><p class="wl-soft">{t.homeLoading}</p></div>;
  if ('error' in result) {
    return (
      <div class="wl-drop-body wl-stack">
        <p class="wl-alert" role="alert">{t[result.error]}</p>
        <div class="wl-actions"><Btn label={t.close} onClick={() => model.shell.setView(model.defaultView())} /></div>
      </div>
    );
  }
  const { intake } = result;
  const listed = [...intake.folders.map((name) => fill(t.dropFolder, { name })), ...intake.files.map((file) => file.name)];
  const skipped = [
    intake.hidden ? counted(t, 'dropHidden', intake.hidden, lang) : '',
    intake.large ? fill(t.dropLarge, { count: intake.large }) : '',
    intake.unreadable ? counted(t, 'dropUnreadable', intake.unreadable, lang) : '',
  ].filter(Boolean);
  // One sending of the drop at a time, whichever suggestion, key or button starts it.
  const busy = model.app.client.posting(kDropIntent);
  const send = (text: string) => model.app.client.post(kDropIntent, (posting) => sendWith(posting, text));
  const sendWith = async (posting: Posting, text: string) => {
    const prompt = text.trim().slice(0, kRequestMax);
    if (!prompt) return;
    setFailed(undefined);
    const files = intake.files.slice(0, kMaxFiles);
    const sending = dropSending(intake);
    setProgress({ done: sending.ids.filter(Boolean).length, total: files.length });
    const store = model.app.store;
    store.set({ activity: { ...store.get().activity, uploading: true } });
    feedback('uploading');
    try {
      const onChat = model.shell.state.drop?.onChat === true;
      const selected = model.state.selectedConversation;
      sending.session ??= onChat && selected ? selected : await model.createConversation(posting, prompt);
      const session = sending.session;
      const ids = await inTurns(files, kUploadsAtOnce, async (file, at) => {
        const id = sending.ids[at] ?? await uploadOne(posting, session, { name: file.name, type: file.type, bytes: await file.read() }, `${sending.uploadKey}-${at}`);
        sending.ids[at] = id;
        setProgress({ done: sending.ids.filter(Boolean).length, total: files.length });
        return id;
      });
      feedback('uploaded');
      const outcome = await model.sendMessage(session, prompt, 'drop', async (key, message) => (await submitTask(message, session, prompt, key, { attachments: ids })).outcome, ids);
      if (outcome !== 'sent') {
        setFailed(outcome ?? 'unknown');
        return;
      }
      model.intake = undefined;
      model.select(session);
      model.shell.setView('chat');
    } catch (error) {
      failureFeedback(error);
      setFailed('failed');
    } finally {
      store.set({ activity: { ...store.get().activity, uploading: false } });
      setProgress(undefined);
    }
  };
  return (
    <div class="wl-drop-body wl-stack">
      <p class="wl-eyebrow">
        {t.dropListed} · {intake.files.length === 1 ? t.dropOne : fill(t.dropCount, { count: intake.files.length })}
      </p>
      <ul class="wl-drop-list">
        {listed.slice(0, 4).map((name, at) => <li key={at}>{name}</li>)}
        {listed.length > 4 ? <li class="wl-soft">{fill(t.dropMore, { count: listed.length - 4 })}</li> : null}
      </ul>
      {skipped.length ? <p class="wl-soft">{t.dropSkipped} {skipped.join(' · ')}</p> : null}
      <p class="wl-soft">{t.dropQuestion}</p>
      <div class="wl-actions" aria-label={t.dropActions}>
        {suggestions(intake).map((key) => (
          <Btn key={key} label={t[key]} gesture="files" disabled={busy} onClick={() => void send(t[key])} />
        ))}
      </div>
      <form class="wl-drop-form" onSubmit={(event) => { event.preventDefault(); void send(request); }}>
        <input
          type="text" maxLength={kRequestMax} value={request} placeholder={t.dropPlaceholder}
          onInput={(event) => setRequest((event.target as HTMLInputElement).value)}
        />
        <Btn label={t.dropSend} primary disabled={!request.trim() || busy} onClick={() => void send(request)} />
        <Btn label={t.dropCancel} onClick={() => { model.intake = undefined; model.shell.collapse(); }} />
      </form>
      {progress ? <p class="wl-soft" role="status">{fill(t.dropUploading, progress)}</p> : null}
      {failed ? <p class="wl-alert" role="alert">{failed === 'unknown' ? t.submitUnknown : t.dropError}</p> : null}
    </div>
  );
}
