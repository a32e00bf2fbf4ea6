// The chat view: the conversation's chip, the log of its tasks with the deliveries' actions, and
// the composer that sends a task.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { LatestWins } from '../../shared/latest';
import { shareAvailable } from '../contract';
import { failureFeedback, feedback } from '../feedback';
import { readTasks, type Task } from '../store';
import { copyText, promptText, savePanel, saveReply, shareReply, submitTask } from './actions';
import { Btn, stuckText } from './cards';
import { cancelIntent } from './model';
import type { ViewContext } from './context';
import { replyPanel } from './panel';
import { isBag } from './records';
import { PanelView, ReplyText } from './reply_view';

export const kNotReadyMs = 45_000;
const kComposerIntent = ['composer'];
const kPage = 20;

// A queued or assigned task still waiting 45 s after it was created: its runtime is not ready.
export function runtimeLate(task: Task, now: number): boolean {
  return task.created_at !== undefined && now - task.created_at >= kNotReadyMs;
}

function sortByCreation(tasks: Task[]): Task[] {
  return tasks.sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}

// One page of the conversation's tasks and the cursor of the older ones.
async function taskPage(ctx: ViewContext, session: string, after?: string): Promise<{ tasks: Task[]; next?: string }> {
  const query = after ? `after=${encodeURIComponent(after)}` : 'newest=1';
  const body = await ctx.model.app.client.get(`/hosted/task-page?session_id=${session}&limit=${kPage}&${query}`);
  const next = isBag(body) && typeof body.next === 'string' && /^[A-Za-z0-9_-]{1,128}$/.test(body.next) ? body.next : undefined;
  // Only this conversation's tasks: a record of another one is left out.
  return { tasks: readTasks(body).filter((task) => task.session_id === session), next };
}

function Delivery({ ctx, task }: { ctx: ViewContext; task: Task }) {
  const { model, t } = ctx;
  const text = task.result ?? '';
  const found = replyPanel(text);
  const [panelOpen, setPanelOpen] = useState(false);
  const [line, setLine] = useState<string | undefined>(undefined);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  const wanted = () => alive.current;
  const save = async () => {
    try {
      await saveReply(text, wanted);
    } catch {
      // attention feedback given
    }
  };
  const share = async () => {
    if (await shareReply(text, wanted)) setLine(t.shareOpened);
  };
  // One save of the panel at a time; its key is made from the panel itself.
  const panelIntent = ['panel-save', task.id];
  const storePanel = async () => {
    const session = task.session_id;
    if (!found || !session) return;
    const ok = await model.app.client.post(panelIntent, (posting) => savePanel(posting, model.app.workerId, session, task.id, found));
    if (ok !== undefined) setLine(ok ? t.panelSaved : t.panelUnconfirmed);
  };
  return (
    <div class="wl-delivery">
      <ReplyText text={found ? found.rest : text} t={t} />
      {found && panelOpen ? <PanelView panel={found.panel} /> : null}
      <div class="wl-delivery-actions">
        <Btn label={t.copy} gesture="copy" onClick={() => void copyText(text).then((ok) => setLine(ok ? undefined : t.copyFailed))} />
        <Btn label={t.saveReply} gesture="save" onClick={() => void save()} />
        <Btn label={t.shareText} disabled={!shareAvailable()} onClick={() => void share()} />
        {found ? <Btn label={panelOpen ? t.closePanel : t.openPanel} onClick={() => setPanelOpen(!panelOpen)} /> : null}
        {found && panelOpen ? <Btn label={t.savePanel} gesture="save" disabled={model.app.client.posting(panelIntent)} onClick={() => void storePanel()} /> : null}
      </div>
      {line ? <p class="wl-soft" role="status">{line}</p> : null}
    </div>
  );
}

function Entry({ ctx, task }: { ctx: ViewContext; task: Task }) {
  const { model, t, now } = ctx;
  const retry = () => model.retryQueued(task);
  const cancel = async () => {
    if (await model.cancelTask(task.id)) feedback('cancelled');
  };
  let agent;
  if (task.state === 'queued' || task.state === 'assigned') {
    agent = runtimeLate(task, now) ? (
      <div class="wl-agent">
        <p class="wl-alert">{t.runtimeNotReady}</p>
        <div class="wl-actions">
          <Btn label={t.retry} gesture="recover" disabled={model.retrying(task.id)} onClick={() => void retry()} />
          <Btn label={t.cancelRequest} disabled={model.app.client.posting(cancelIntent(task.id))} onClick={() => void cancel()} />
        </div>
      </div>
    ) : <p class="wl-agent wl-soft wl-pending">{task.state === 'queued' ? t.preparingTask : t.preparing}</p>;
  } else if (task.state === 'running') {
    agent = <p class="wl-agent wl-soft wl-pending">{t.inProgress}</p>;
  } else if (task.state === 'completed') {
    agent = <div class="wl-agent"><Delivery ctx={ctx} task={task} /></div>;
  } else if (task.state === 'failed') {
    agent = (
      <div class="wl-agent">
        <p class="wl-alert">{stuckText(t, task) ?? t.stopped}</p>
        {task.result ? (
          <>
            <p class="wl-soft">{t.partial}</p>
            <Delivery ctx={ctx} task={task} />
          </>
        ) : null}
      </div>
    );
  } else {
    agent = <p class="wl-agent wl-soft">{task.state === 'cancelled' ? t.fb_cancelled : task.state}</p>;
  }
  return (
    <li class="wl-entry" data-state={task.state}>
      {task.prompt ? <p class="wl-you">{task.prompt}</p> : null}
      {agent}
    </li>
  );
}

function Composer({ ctx, session }: { ctx: ViewContext; session: string | undefined }) {
  const { model, t } = ctx;
  const field = useRef<HTMLTextAreaElement>(null);
  const [, redraw] = useState(0);
  const [forbidden, setForbidden] = useState(false);
  const [runtime, setRuntime] = useState<string>('');
  const state = model.state;
  const locked = state.activity.composerLocked;
  const prompt = promptText(model.draft);
  // A sending whose outcome is unknown is retried with its own key, so that it cannot duplicate.
  const unknown = session !== undefined && model.isUnconfirmed(session, prompt);
  // A reworded text is another message: the earlier one's unknown outcome is still said.
  const earlier = model.unconfirmedTexts(session).filter((text) => text !== prompt);
  useEffect(() => {
    if (model.focusRevision > 0) field.current?.focus();
  }, [model.focusRevision]);
  // One sending from the composer at a time, whatever presses and keys come meanwhile.
  const send = async () => {
    if (!prompt || locked) return;
    const store = model.app.store;
    const set = (on: boolean) => store.set({ activity: { ...store.get().activity, sending: on, composerLocked: on, submitting: on } });
    await model.app.client.post(kComposerIntent, async (posting) => {
      set(true);
      try {
        const target = session ?? (await model.createConversation(posting, prompt));
        const outcome = await model.sendMessage(target, prompt, 'task', async (key, sending) =>
          (await submitTask(sending, target, prompt, key, runtime ? { runtime_id: runtime } : {})).outcome);
        if (outcome === 'sent') model.draft = '';
        setForbidden(outcome === 'forbidden');
      } catch (error) {
        failureFeedback(error);
      } finally {
        set(false);
        redraw((n) => n + 1);
      }
    });
  };
  return (
    <div class="wl-composer">
      {forbidden || unknown ? <p class="wl-alert" role="alert">{forbidden ? t.submitForbidden : t.submitUnknown}</p> : null}
      {unknown && model.isUnkept(session, prompt) ? <p class="wl-alert">{t.keyNotKept}</p> : null}
      {!forbidden && !unknown && earlier.length > 0 ? (
        <div class="wl-alert" role="alert">
          <p>{t.earlierUnconfirmed}</p>
          {earlier.map((text) => <blockquote key={text}>{text}</blockquote>)}
        </div>
      ) : null}
      {!state.connected ? <p class="wl-soft">{t.offline}</p> : null}
      <textarea
        ref={field}
        rows={2}
        value={model.draft}
        placeholder={t.placeholder}
        disabled={locked}
        data-zelk-gesture="write"
        onInput={(event) => {
          model.draft = (event.target as HTMLTextAreaElement).value;
          redraw((n) => n + 1);
        }}
        onFocus={() => {
          model.composerFocused = true;
          model.changed();
        }}
        onBlur={() => {
          model.composerFocused = false;
          model.changed();
        }}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
            event.preventDefault();
            void send();
          }
        }}
      />
      <div class="wl-composer-bar">
        <Btn label={t.attach} gesture="files" onClick={() => model.shell.setView('files')} />
        {model.console.runtimes.length > 1 ? (
          <select
            aria-label={t.runtime}
            value={runtime}
            onChange={(event) => {
              setRuntime((event.target as HTMLSelectElement).value);
              feedback('runtime_selected');
            }}
          >
            <option value="">{t.runtime}</option>
            {model.console.runtimes.map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
          </select>
        ) : null}
        <Btn
          label={unknown ? t.resend : t.send} primary gesture="gather" keyHint="⌘↵" disabled={locked || !model.draft.trim() || model.app.client.posting(kComposerIntent)}
          onClick={() => void send()}
        />
      </div>
    </div>
  );
}

export function ChatView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const session = model.state.selectedConversation;
  const [history, setHistory] = useState<{ session?: string; tasks: Task[]; next?: string; failed: boolean }>({ tasks: [], failed: false });
  const [atBottom, setAtBottom] = useState(true);
  const log = useRef<HTMLOListElement>(null);
  // Pages of the history overlap (another conversation opened, earlier messages asked for): a
  // page counts only for the conversation still shown, and only the latest-started one.
  const shown = useRef(session);
  shown.current = session;
  const pages = useRef(new LatestWins()).current;
  const load = async (after?: string) => {
    if (!session) return;
    const ticket = pages.start();
    const current = () => shown.current === session && pages.take(ticket);
    try {
      const page = await taskPage(ctx, session, after);
      if (!current()) return;
      setHistory((old) => ({
        session,
        tasks: after && old.session === session ? [...page.tasks, ...old.tasks] : page.tasks,
        next: page.next,
        failed: false,
      }));
    } catch (error) {
      if (!current()) return;
      failureFeedback(error);
      setHistory((old) => ({ ...old, session, failed: true }));
    }
  };
  useEffect(() => {
    setHistory({ session, tasks: [], failed: false });
    model.app.store.set({ focusedConversation: session });
    void load();
    return () => model.app.store.set({ focusedConversation: undefined });
  }, [session]);
  // The log: the pages read, brought up to date by the task snapshot.
  const byId = new Map<string, Task>();
  for (const task of history.session === session ? history.tasks : []) byId.set(task.id, task);
  for (const task of model.tasks) if (task.session_id === session && session) byId.set(task.id, { ...byId.get(task.id), ...task });
  const tasks = sortByCreation([...byId.values()]);
  const newest = tasks[tasks.length - 1];
  useLayoutEffect(() => {
    if (atBottom && log.current) log.current.scrollTop = log.current.scrollHeight;
  }, [tasks.length, newest?.state]);
  // A finished newest task seen at the bottom of the log is a delivery the employee has seen.
  useEffect(() => {
    if (atBottom && model.shell.state.open && newest && (newest.state === 'completed' || newest.state === 'failed')) model.acknowledge(newest.id);
  }, [atBottom, newest?.id, newest?.state]);
  const title = model.console.conversations.find((c) => c.id === session)?.title;
  return (
    <div class="wl-chat">
      <button type="button" class="wl-chip" onClick={() => model.shell.setView('conversations')}>{title || t.newConversation}</button>
      {history.failed ? (
        <p class="wl-alert" role="alert">
          {t.historyFailure} <button type="button" class="wl-link" onClick={() => void load()}>{t.retry}</button>
        </p>
      ) : null}
      {tasks.length === 0 && !history.failed ? (
        <div class="wl-chat-ready">
          <p class="wl-title">{t.chatReadyTitle}</p>
          <p class="wl-soft">{t.chatReadyHint}</p>
        </div>
      ) : (
        <ol
          class="wl-log"
          ref={log}
          onScroll={(event) => {
            const element = event.currentTarget as HTMLElement;
            setAtBottom(element.scrollHeight - element.scrollTop - element.clientHeight < 4);
          }}
        >
          {history.next ? (
            <li><button type="button" class="wl-link" onClick={() => void load(history.next)}>{t.history}</button></li>
          ) : null}
          {tasks.map((task) => <Entry ctx={ctx} task={task} key={task.id} />)}
        </ol>
      )}
      {!atBottom ? (
        <button type="button" class="wl-to-latest" onClick={() => {
          if (log.current) log.current.scrollTop = log.current.scrollHeight;
          setAtBottom(true);
        }}>{t.toLatest}</button>
      ) : null}
      <Composer ctx={ctx} session={session} />
    </div>
  );
}
