// The notch views' model: the shell, the console data and the notch application's state brought
// together, with what the views derive from them (busy, the default view, approvals, the mark's
// mood and badge) and what reacts to their changes (task transitions, growing approvals,
// connector notices).
import type { Mood } from '../../shared/mark';
import { nativeVisible } from '../../shared/native';
import { continueConnector } from '../connector';
import { dialogUp, holdWhilePicking, onDialogs } from '../dialogs';
import { failureFeedback, feedback } from '../feedback';
import { own } from '../lookup';
import type { NotchApp, PanelRequest, PanelView } from '../notch_app';
import { workspaceAddress } from '../properties';
import { isSendingsKey, keepSendings, keptSendings, markDeliverySeen } from '../storage';
import { activityCount, isActiveTask, timeOf, type State, type Task } from '../store';
import type { Posting } from '../client';
import { failedSending, submitTask, type SubmitOutcome } from './actions';
import { approvalItems, DecisionGuard } from './approval/press';
import { NotchData, type ConsoleData } from './data';
import type { IntakeResult } from './drop';
import type { ViewName } from './layout';
import type { Approval, ConnectorLink, Routine } from './records';
import { Sendings, type Intent, type SendingsStore } from './sendings';
import { NotchShell } from './shell';

export const kStepFreshMs = 30_000;
export const kActivityFreshMs = 10_000;

export type Badge = 'approval' | 'done' | 'error' | 'working' | 'update' | undefined;

export type ConnectorNoticeKind = 'awaiting' | 'connected' | 'expired' | 'failed';

export interface ConnectorNotice {
  kind: ConnectorNoticeKind;
  connection: ConnectorLink;
}

const kNoticeOf: Record<string, ConnectorNoticeKind> = { pending: 'awaiting', awaiting: 'awaiting', expired: 'expired', failed: 'failed', error: 'failed' };

const kPanelViews: Record<PanelView, ViewName> = {
  overview: 'overview', activity: 'activity', chat: 'chat', files: 'files', knowledge: 'knowledge', connections: 'connections',
  team: 'team', tasks: 'tasks', desktop: 'desktop', conversations: 'conversations', mods: 'mods', settings: 'settings',
  customize: 'customize',
};

export const runIntent = (routineId: string): Intent => ['run', routineId];
export const cancelIntent = (taskId: string): Intent => ['task-cancel', taskId];
export const connectIntent = (slug: string): Intent => ['connect', slug];

// A message into a conversation, with the files it carries.
function messageIntent(session: string, prompt: string, attachments: readonly string[] = []): Intent {
  return ['task', session, prompt, ...attachments];
}

// The page's storage of the worker's sendings on this workspace; none without a valid address.
function sendingsStore(workerId: string): SendingsStore | undefined {
  let origin: string;
  try {
    origin = workspaceAddress().origin;
  } catch {
    return undefined;
  }
  return {
    read: () => keptSendings(origin, workerId),
    write: (items) => keepSendings(origin, workerId, items),
    // Another notch page of the worker kept or settled a sending.
    watch: (changed) => {
      const heard = (event: StorageEvent) => {
        if (isSendingsKey(event.key, origin, workerId)) changed();
      };
      window.addEventListener('storage', heard);
      return () => window.removeEventListener('storage', heard);
    },
  };
}

function delivered(task: Task): boolean {
  return task.state === 'completed' && typeof task.result === 'string' && task.result.trim() !== '';
}

export class NotchModel {
  readonly shell: NotchShell;
  readonly data: NotchData;
  readonly guard = new DecisionGuard();
  // The composer's text, and a request to focus it.
  draft = '';
  focusRevision = 0;
  composerFocused = false;
  computerLine: string | undefined;
  // The mod the mod view shows.
  modId: string | undefined;
  watchNote: string | undefined;
  lastActionFailed = false;
  offerRevision = 0;
  // What was dropped, once gathered.
  intake: IntakeResult | undefined;
  // The update notice shows (and whether it is a signature or failure notice).
  updateNotice: 'plain' | 'warning' | undefined;
  // "Usar este ordenador" was pressed: the computer view stays, saying the permission is being
  // prepared, until the consent view is shown (the notch page is hidden under it), and comes back
  // when it closes; no approval card takes its place meanwhile. `awaited`: the native side said
  // the pairing awaits consent.
  private computerAsk: { shown: boolean; awaited: boolean } | undefined;
  private readonly listeners = new Set<() => void>();
  // Tasks whose "Reintentar" is being sent: a second press sends nothing.
  private readonly retries = new Set<string>();
  // Late queued tasks cancelled and sent again: not retried again while the task list still
  // shows them queued.
  private readonly retried = new Set<string>();
  // Sendings under way or of unknown outcome, with their idempotency keys.
  readonly sendings: Sendings;
  private knownStates: Map<string, string> | undefined;
  private approvalCount: number | undefined;
  private unreadCount = 0;
  private connectorStates: Map<string, string> | undefined;
  private justConnected = new Set<string>();
  private dismissed = new Set<string>();
  private connectorOpened: string | undefined;
  private lastNotice: string | undefined;
  private readonly cleanups: (() => void)[] = [];

  constructor(readonly app: NotchApp) {
    this.data = new NotchData(app.client, app.store);
    this.sendings = new Sendings(app.client, sendingsStore(app.workerId), () => this.changed());
    this.shell = new NotchShell({
      busy: () => this.busy(),
      defaultView: () => this.defaultView(),
      held: (view) => this.held(view),
      stopControl: () => void this.stopControl(),
    });
  }

  start(): void {
    this.cleanups.push(
      this.app.store.subscribe((state) => {
        this.followComputerAsk(state);
        this.followTasks(state);
        this.followApprovals();
        this.changed();
      }),
      this.data.subscribe((data) => {
        this.followRoutines(data.routines);
        this.followApprovals();
        this.followConnectors(data);
        this.changed();
      }),
      this.shell.subscribe((state) => {
        this.data.setOpen(state.open);
        this.app.setOpen(state.open);
        this.changed();
      }),
      this.followDialogs(),
      // A post that starts or ends turns its controls off or on again.
      this.app.client.watchPosts(() => this.changed()),
      holdWhilePicking(),
      this.followConsentView(),
    );
    this.data.start();
  }

  stop(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.sendings.stop();
    this.data.stop();
    this.shell.dispose();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get state(): State {
    return this.app.store.get();
  }

  get console(): ConsoleData {
    return this.data.data;
  }

  get tasks(): Task[] {
    return this.state.snapshot?.tasks ?? [];
  }

  approvals(): Approval[] {
    return approvalItems(this.console.requests, this.console.drafts);
  }

  // Native requests, drafts and the desktop consent request.
  pendingApprovals(): number {
    return this.console.requests.length + this.console.drafts.length + (this.state.desktopAwaiting ? 1 : 0);
  }

  connectorNotice(): ConnectorNotice | undefined {
    for (const connection of this.console.connections) {
      if (this.dismissed.has(`${connection.id}:${connection.status}`)) continue;
      if (connection.status === 'connected' && this.justConnected.has(connection.id)) return { kind: 'connected', connection };
      const kind = own(kNoticeOf, connection.status);
      if (kind) return { kind, connection };
    }
    return undefined;
  }

  dismissConnector(connection: ConnectorLink): void {
    this.dismissed.add(`${connection.id}:${connection.status}`);
    this.justConnected.delete(connection.id);
    this.followConnectorNotice();
    this.changed();
  }

  acting(): boolean {
    return this.state.desktopActive;
  }

  // Queued, assigned or running tasks, pending approvals, computer control, sending or uploading.
  busy(): boolean {
    const state = this.state;
    if (this.tasks.some(isActiveTask) || this.pendingApprovals() > 0 || state.desktopActive) return true;
    if (this.connectorNotice()?.kind === 'awaiting') return true;
    return state.activity.sending || state.activity.uploading;
  }

  runningCount(): number {
    return this.tasks.filter(isActiveTask).length;
  }

  defaultView(): ViewName {
    if (this.pendingApprovals() > 0) return 'approval';
    if (this.acting()) return 'acting';
    const { conversations, routines, home } = this.console;
    const work = this.tasks.length > 0 || routines.some((r) => r.pinned) || conversations.length > 0 || !home.cards.includes('agent');
    return work ? 'overview' : 'empty';
  }

  held(view: ViewName): boolean {
    if (dialogUp()) return true;
    if (view === 'approval') return this.pendingApprovals() > 0;
    // Until the consent view shows or goes, its line and cancel stay in sight.
    if (view === 'desktop') return this.preparingComputer();
    if (view !== 'acting') return false;
    const { desktop, desktopReadAt } = this.console;
    const now = Date.now();
    const newest = desktop?.steps.reduce((at, step) => Math.max(at, step.at ?? 0), 0) ?? 0;
    return desktopReadAt !== undefined && now - desktopReadAt < kActivityFreshMs && now - newest < kStepFreshMs;
  }

  mood(): Mood {
    if (this.lastActionFailed) return 'attention';
    if (this.connectorNotice()?.kind === 'connected') return 'success';
    if (this.pendingApprovals() > 0) return 'awaiting';
    const { sending, uploading } = this.state.activity;
    if (sending || uploading || this.acting()) return 'working';
    if (this.updateNotice === 'plain') return 'notice';
    return this.state.connected ? 'idle' : 'sleep';
  }

  badge(): Badge {
    if (!this.state.connected) return undefined;
    const shell = this.shell.state;
    if (this.pendingApprovals() > 0) return 'approval';
    if ((shell.open && shell.view === 'finished') || this.connectorNotice()?.kind === 'connected') return 'done';
    if (shell.open && shell.view === 'failed') return 'error';
    if (this.runningCount() > 0 || this.acting() || this.state.activity.sending) return 'working';
    if (this.updateNotice) return 'update';
    return undefined;
  }

  setUpdateNotice(notice: 'plain' | 'warning' | undefined): void {
    if (notice === this.updateNotice) return;
    this.updateNotice = notice;
    this.changed();
  }

  setActionFailed(failed: boolean): void {
    if (failed === this.lastActionFailed) return;
    this.lastActionFailed = failed;
    this.changed();
  }

  // ---- conversations

  select(sessionId: string | undefined): void {
    this.app.store.set({ selectedConversation: sessionId });
  }

  knows(sessionId: string): boolean {
    return this.console.conversations.some((c) => c.id === sessionId) || this.tasks.some((task) => task.session_id === sessionId);
  }

  openConversation(sessionId: string): boolean {
    if (!this.knows(sessionId)) return false;
    this.select(sessionId);
    return true;
  }

  // The selected conversation, or a new one made within `posting`.
  async ensureConversation(posting: Posting, title = ''): Promise<string> {
    const selected = this.state.selectedConversation;
    if (selected) return selected;
    return this.createConversation(posting, title);
  }

  // A new conversation, as part of the post that needs it.
  async createConversation(posting: Posting, title: string): Promise<string> {
    const reply = await posting.write<{ id?: unknown; session_id?: unknown }>('POST', '/hosted/sessions', { title: title.slice(0, 120) });
    const id = reply?.id ?? reply?.session_id;
    if (typeof id !== 'string') throw new Error('the console gave no conversation');
    this.data.addConversation({ id, title: title.slice(0, 120), createdAt: Date.now() });
    this.select(id);
    return id;
  }

  // Sends a message with `post` unless the same one is under way (then nothing is sent and the
  // outcome is undefined). A retry of a message whose outcome is unknown (the same text into the
  // same conversation, with the same files) reuses its key, from whichever view and whatever was
  // sent meanwhile; any other gets a new one. An unknown outcome keeps the key until the message
  // shows in the conversation's tasks; any other outcome settles it.
  sendMessage(
    session: string, prompt: string, prefix: string, post: (key: string, posting: Posting) => Promise<SubmitOutcome>, attachments: readonly string[] = [],
  ): Promise<SubmitOutcome | undefined> {
    return this.sendings.run(messageIntent(session, prompt, attachments), prefix, post, [...this.listed(session, prompt)]);
  }

  isUnconfirmed(session: string | undefined, prompt: string): boolean {
    return session !== undefined && this.sendings.unconfirmed(messageIntent(session, prompt));
  }

  isSending(session: string | undefined, prompt: string): boolean {
    return session !== undefined && this.sendings.sending(messageIntent(session, prompt));
  }

  // The message's key is held by this page only: a reload would forget it.
  isUnkept(session: string | undefined, prompt: string): boolean {
    return session !== undefined && this.sendings.unkept(messageIntent(session, prompt));
  }

  // The texts of the conversation's messages (without files) whose outcome is unknown.
  unconfirmedTexts(session: string | undefined): string[] {
    if (session === undefined) return [];
    return this.sendings.unsettled().flatMap(({ intent }) => (intent.length === 3 && intent[0] === 'task' && intent[1] === session ? [intent[2]] : []));
  }

  // "Volver a ejecutar" on a mod and "Ejecutar ahora" on a routine: one run per intent, with the
  // key of the last one while its outcome is unknown; undefined when one is under way. A run of
  // unknown outcome ends once the routine lists a later run than the one it listed when the run was
  // sent (followRoutines): its routines are read again before the press acts, so that a press after
  // such a run makes a new run with a new key.
  async runRoutine(routineId: string): Promise<SubmitOutcome | undefined> {
    const intent = runIntent(routineId);
    if (this.sendings.sending(intent)) return undefined;
    if (this.sendings.unconfirmed(intent)) {
      await this.data.loadRoutines();
      this.followRoutines(this.console.routines);
    }
    const last = this.console.routines.find((routine) => routine.id === routineId)?.lastTaskId;
    return this.sendings.run(intent, 'run', async (key, posting) => {
      try {
        await posting.write('POST', `/hosted/routines/${routineId}/run`, { idempotency_key: key });
      } catch (error) {
        failureFeedback(error);
        return failedSending(error);
      }
      feedback('processing', 'work');
      void this.data.loadRoutines();
      return 'sent';
    }, last === undefined ? [] : [last]);
  }

  // A run of unknown outcome whose routine lists a run other than the one it listed before the
  // sending (by the run's task) was ended by that later run: the intent is settled.
  private followRoutines(routines: readonly Routine[]): void {
    for (const { intent, listed } of this.sendings.unsettled()) {
      const [kind, id] = intent;
      if (kind !== 'run') continue;
      const last = routines.find((routine) => routine.id === id)?.lastTaskId;
      if (last !== undefined && !listed.includes(last)) this.sendings.settled(intent);
    }
  }

  // "Conectar" of a connector and "Volver a intentar" of its notice: one link asked for at a time,
  // and opened once.
  async connect(slug: string): Promise<void> {
    await this.app.client.post(connectIntent(slug), async (posting) => {
      try {
        const reply = await posting.write<{ link?: unknown; expires_at?: unknown }>('POST', `/hosted/connectors/${slug}/connect`);
        feedback('connecting');
        continueConnector(reply?.link, timeOf(reply?.expires_at));
        void this.data.refreshNow();
      } catch (error) {
        failureFeedback(error);
      }
    });
  }

  // A delegation of unknown outcome that the team list shows (the same text, under an id it did
  // not list before the sending) arrived.
  followDelegations(delegations: readonly { id: string; title: string }[]): void {
    for (const { intent, listed } of this.sendings.unsettled()) {
      const [kind, , text] = intent;
      if (kind === 'delegation' && delegations.some((d) => d.title === text && !listed.includes(d.id))) this.sendings.settled(intent);
    }
  }

  // The tasks of the conversation with this text.
  private listed(session: string, prompt: string): ReadonlySet<string> {
    return new Set(this.tasks.filter((task) => task.session_id === session && task.prompt === prompt).map((task) => task.id));
  }

  // An unconfirmed message that shows in its conversation's tasks arrived.
  private followUnconfirmed(tasks: readonly Task[]): void {
    for (const { intent, listed } of this.sendings.unsettled()) {
      const [kind, session, prompt] = intent;
      if (kind !== 'task') continue;
      if (tasks.some((task) => task.session_id === session && task.prompt === prompt && !listed.includes(task.id))) this.sendings.settled(intent);
    }
  }

  retrying(taskId: string): boolean {
    return this.retries.has(taskId) || this.retried.has(taskId);
  }

  // Sends a message again, with the key its sending keeps while its outcome is unknown. While the
  // same message is under way from elsewhere, its outcome is not known here.
  async resend(session: string, prompt: string): Promise<SubmitOutcome> {
    const outcome = await this.sendMessage(session, prompt, 'task', async (key, posting) => (await submitTask(posting, session, prompt, key)).outcome);
    return outcome ?? 'unknown';
  }

  // "Reintentar" of a queued task whose runtime is late: cancelled, then sent again; once
  // cancelled, it is not retried again until the task list no longer shows it queued.
  async retryQueued(task: Task): Promise<void> {
    const { id, session_id: session, prompt } = task;
    if (this.retried.has(id) || !session || !prompt) return;
    await this.retryTask(id, async () => {
      if (!(await this.cancelTask(id))) return;
      this.retried.add(id);
      await this.resend(session, prompt);
    });
  }

  // "Cancelar" of a task, and the cancel of a late task's retry: one under way at a time. True
  // when the console took it.
  async cancelTask(id: string): Promise<boolean> {
    const cancelled = await this.app.client.post(cancelIntent(id), async (posting) => {
      try {
        await posting.write('POST', `/hosted/tasks/${id}/cancel`);
      } catch (error) {
        failureFeedback(error);
        return false;
      }
      return true;
    });
    return cancelled === true;
  }

  // A retried task the list shows in another state than queued leaves the retried ones (one it
  // no longer lists stays: an older page of the conversation may still show it queued).
  private followRetried(tasks: readonly Task[]): void {
    for (const task of tasks) if (this.retried.has(task.id) && task.state !== 'queued' && task.state !== 'assigned') this.retried.delete(task.id);
  }

  // Runs a retry of the task unless one is already under way.
  async retryTask(taskId: string, work: () => Promise<void>): Promise<void> {
    if (this.retries.has(taskId)) return;
    this.retries.add(taskId);
    this.changed();
    try {
      await work();
    } finally {
      this.retries.delete(taskId);
      this.changed();
    }
  }

  // The newest delivery, in its conversation.
  openDelivery(): void {
    const latest = this.tasks
      .filter((task) => delivered(task) && task.session_id)
      .sort((a, b) => (b.updated_at ?? b.created_at ?? 0) - (a.updated_at ?? a.created_at ?? 0))[0];
    if (latest?.session_id) this.select(latest.session_id);
    else feedback('attention');
    this.shell.open('chat');
  }

  openPanel(request: PanelRequest): void {
    if ('session' in request) {
      if (this.openConversation(request.session)) this.shell.open('chat');
      return;
    }
    if ('ask' in request) {
      this.shell.open('chat');
      if (this.draft === '') this.draft = request.ask;
      ++this.focusRevision;
      this.changed();
      return;
    }
    this.shell.open(kPanelViews[request.panel]);
  }

  // A delivery the employee has seen.
  acknowledge(taskId: string): void {
    try {
      markDeliverySeen(workspaceAddress().origin, this.app.workerId, taskId);
    } catch {
      // without an address nothing is remembered
    }
    this.changed();
  }

  async stopControl(): Promise<boolean> {
    return this.app.desktop.stopControl(this.state.desktopSession);
  }

  // A stop of computer control is under way: every stop control is off.
  stopping(): boolean {
    return this.app.desktop.stopping();
  }

  // The computer view's permission is being prepared.
  preparingComputer(): boolean {
    return this.computerAsk !== undefined && !this.computerAsk.shown;
  }

  // "Cancelar" beside the line: the permission being prepared is not wanted any more.
  cancelComputerAsk(): void {
    this.app.desktop.cancelAsk();
    this.endComputerAsk(false);
  }

  // "Usar este ordenador" in the computer view: the ask, and its end when it failed.
  async useThisComputer(): Promise<void> {
    // A press while the permission is being prepared adds nothing to it.
    if (this.app.desktop.pairing()) return;
    this.computerAsk = { shown: false, awaited: false };
    this.changed();
    const asked = await this.app.desktop.useThisComputer();
    if (!asked) this.endComputerAsk(false);
  }

  private endComputerAsk(back: boolean): void {
    if (this.computerAsk === undefined) return;
    this.computerAsk = undefined;
    if (back) this.shell.open('desktop');
    this.changed();
  }

  // The consent view covers the notch page, which the native side then says is not visible; once
  // the view closes the page is visible again and the computer view comes back.
  private followConsentView(): () => void {
    const heard = () => {
      const ask = this.computerAsk;
      if (ask === undefined) return;
      if (!nativeVisible()) {
        ask.shown = true;
        this.changed();
      } else if (ask.shown) {
        this.endComputerAsk(true);
      }
    };
    window.addEventListener('veldro-native-visibility', heard);
    return () => window.removeEventListener('veldro-native-visibility', heard);
  }

  // The pairing that awaited consent ended without the view (it failed), or control began.
  private followComputerAsk(state: State): void {
    const ask = this.computerAsk;
    if (ask === undefined) return;
    if (state.desktopAwaiting) ask.awaited = true;
    else if (!ask.shown && (state.desktopActive || ask.awaited)) this.endComputerAsk(false);
  }

  say(text: string | undefined): void {
    this.computerLine = text;
    this.changed();
  }

  note(text: string | undefined): void {
    this.watchNote = text;
    this.changed();
  }

  // ---- reactions

  // A native dialog opened from the notch holds it open (`held`); once the last one closes the
  // notch shows the view it was opened from, with a fresh minute before it folds.
  private followDialogs(): () => void {
    let from: ViewName | undefined;
    return onDialogs((up) => {
      if (up) {
        from = this.shell.state.open ? this.shell.state.view : undefined;
        return;
      }
      this.shell.afterDialog(from);
      from = undefined;
    });
  }

  // Task transitions: the mark's feedback (one per refresh), the alert card while collapsed, and
  // an offer reaction when unseen deliveries and failures grow.
  private followTasks(state: State): void {
    const tasks = state.snapshot?.tasks;
    if (!tasks) return;
    this.followUnconfirmed(tasks);
    this.followRetried(tasks);
    const known = this.knownStates;
    this.knownStates = new Map(tasks.map((task) => [task.id, task.state]));
    if (!known) return;
    let failed: Task | undefined;
    let completed: Task | undefined;
    let started = false;
    for (const task of tasks) {
      const before = known.get(task.id);
      if (before === undefined || before === task.state) continue;
      if (task.state === 'failed' && before !== 'failed' && before !== 'completed') failed ??= task;
      else if (task.state === 'completed' && isActiveTask({ id: '', state: before })) completed ??= task;
      else if (task.state === 'running') started = true;
    }
    if (failed) feedback('attention', 'recover');
    else if (completed) feedback('tool_finished', 'acknowledge');
    else if (started) feedback('tool_started', 'work');
    const seen = this.seenDeliveries();
    const alert = failed ?? completed;
    if (alert && !seen.has(alert.id) && !this.shell.state.open) this.shell.alertTask(alert === failed ? 'failed' : 'finished', alert.id);
    const unread = tasks.filter((task) => (delivered(task) || task.state === 'failed') && !seen.has(task.id)).length;
    if (unread > this.unreadCount) ++this.offerRevision;
    this.unreadCount = unread;
  }

  private followApprovals(): void {
    if (!this.console.conversationsLoaded) return;
    const count = this.pendingApprovals();
    const before = this.approvalCount;
    this.approvalCount = count;
    // The consent request asked from the computer view is shown by the consent view itself.
    if (before !== undefined && count > before && this.computerAsk === undefined) this.shell.open('approval');
  }

  private followConnectors(data: ConsoleData): void {
    if (!data.connectionsLoaded) return;
    const before = this.connectorStates;
    this.connectorStates = new Map(data.connections.map((c) => [c.id, c.status]));
    if (!before) {
      // The first read is the baseline: what was already there opens nothing (the list before it
      // is only empty, not read).
      const notice = this.connectorNotice();
      this.lastNotice = notice ? `${notice.connection.id}:${notice.kind}` : '';
      return;
    }
    for (const connection of data.connections) {
      const was = before.get(connection.id);
      if (connection.status === 'connected' && was !== undefined && was !== 'connected') {
        this.justConnected.add(connection.id);
        feedback('connected', 'linked');
      }
    }
    this.followConnectorNotice();
  }

  // A notice other than "pending" appearing while collapsed opens the approval view; when the
  // notice that opened it goes, the notch collapses or shows the default view.
  private followConnectorNotice(): void {
    if (this.lastNotice === undefined) return;
    const notice = this.connectorNotice();
    const key = notice ? `${notice.connection.id}:${notice.kind}` : '';
    const appeared = notice !== undefined && notice.kind !== 'awaiting' && key !== this.lastNotice;
    this.lastNotice = key;
    const shell = this.shell.state;
    if (appeared && !shell.open) {
      this.connectorOpened = key;
      this.shell.open('approval', { auto: 'connector' });
      return;
    }
    if (this.connectorOpened !== undefined && key !== this.connectorOpened) {
      this.connectorOpened = undefined;
      if (shell.auto !== 'connector') return;
      if (this.pendingApprovals() === 0 && !this.shell.pointerIsOver) this.shell.collapse();
      else this.shell.setView(this.defaultView());
    }
  }

  private seenDeliveries(): ReadonlySet<string> {
    return this.app.seen();
  }

  activity(): number {
    return activityCount(this.state);
  }
}
