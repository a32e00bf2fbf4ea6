// The drop intake view: what was dropped, what was skipped, suggestions by content, and the
// request that uploads the files (three at a time) and sends them to the agent.
import { useState } from 'preact/hooks';
import { failureFeedback, feedback } from '../feedback';
import { idempotencyKey, submitTask } from './actions';
import { Btn } from './cards';
import type { ViewContext } from './context';
import { inTurns, kMaxFiles, kRequestMax, kUploadsAtOnce, suggestions, uploadOne } from './drop';
import { counted, fill } from './texts';

export function DropView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang } = ctx;
  const result = model.intake;
  const [request, setRequest] = useState('');
  const [progress, setProgress] = useState<{ done: number; total: number } | undefined>(undefined);
  const [failed, setFailed] = useState(false);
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
  const send = async (text: string) => {
    const prompt = text.trim().slice(0, kRequestMax);
    if (!prompt || progress) return;
    setFailed(false);
    const files = intake.files.slice(0, kMaxFiles);
    setProgress({ done: 0, total: files.length });
    const store = model.app.store;
    store.set({ activity: { ...store.get().activity, uploading: true } });
    feedback('uploading');
    try {
      const onChat = model.shell.state.drop?.onChat === true;
      const selected = model.state.selectedConversation;
      const session = onChat && selected ? selected : await model.createConversation(prompt);
      const key = idempotencyKey('drop');
      let done = 0;
      const ids = await inTurns(files, kUploadsAtOnce, async (file, at) => {
        const id = await uploadOne(model.app.client, session, { name: file.name, type: file.type, bytes: await file.read() }, `${key}-${at}`);
        setProgress({ done: ++done, total: files.length });
        return id;
      });
      feedback('uploaded');
      const { outcome } = await submitTask(model.app.client, session, prompt, key, { attachments: ids });
      if (outcome !== 'sent') throw new Error(outcome);
      model.intake = undefined;
      model.select(session);
      model.shell.setView('chat');
    } catch (error) {
      failureFeedback(error);
      setFailed(true);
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
          <Btn key={key} label={t[key]} gesture="files" disabled={progress !== undefined} onClick={() => void send(t[key])} />
        ))}
      </div>
      <form class="wl-drop-form" onSubmit={(event) => { event.preventDefault(); void send(request); }}>
        <input
          type="text" maxLength={kRequestMax} value={request} placeholder={t.dropPlaceholder}
          onInput={(event) => setRequest((event.target as HTMLInputElement).value)}
        />
        <Btn label={t.dropSend} primary disabled={!request.trim() || progress !== undefined} onClick={() => void send(request)} />
        <Btn label={t.dropCancel} onClick={() => { model.intake = undefined; model.shell.collapse(); }} />
      </form>
      {progress ? <p class="wl-soft" role="status">{fill(t.dropUploading, progress)}</p> : null}
      {failed ? <p class="wl-alert" role="alert">{t.dropError}</p> : null}
    </div>
  );
}
