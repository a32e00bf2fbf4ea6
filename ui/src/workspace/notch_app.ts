// The notch application's services, from the console's acceptance of the access until the page
// closes: the console snapshot, the activity heartbeat, notices, the desktop state, the shortcut
// restore and the native events. The views plug in through `ViewHost`.
import { LatestWins } from '../shared/latest';
import { isAccelerator, kDefaultAccelerator } from './accelerator';
import type { ConsoleClient, Posting } from './client';
import type { DeliveryRef, Handshake } from './contract';
import { DesktopBridge } from './desktop';
import { feedback } from './feedback';
import { own } from './lookup';
import { startHeartbeat } from './heartbeat';
import type { Identity } from './identity';
import { visibleInterval, type Interval } from './interval';
import { quietly, shortcutRoute } from './navigation';
import { ReplyMemory } from './poll';
import { NoticeController } from './notices';
import { currentUpdateStatus } from './payloads';
import { kShortcutKey, read, seenDeliveries } from './storage';
import { activityCount, createStore, readTasks, recordTasks, touchTasks, type Store } from './store';
import { workspaceAddress } from './properties';
import { UpdateIntent } from './updates';

export const kRefreshOpenMs = 2500;
export const kRefreshCollapsedMs = 6000;
const kTasksPath = '/hosted/tasks';

export type PanelView =
  | 'overview' | 'activity' | 'chat' | 'files' | 'knowledge' | 'connections' | 'team' | 'tasks' | 'desktop'
  | 'conversations' | 'mods' | 'settings' | 'customize';

export type PanelRequest = { session: string } | { ask: string } | { panel: PanelView };

const kPanels: Record<string, PanelView> = {
  home: 'overview', feed: 'activity', chat: 'chat', files: 'files', knowledge: 'knowledge', connections: 'connections',
  team: 'team', routines: 'tasks', runtime: 'chat', desktop: 'desktop', conversations: 'conversations', tasks: 'tasks',
  activity: 'activity', mods: 'mods', settings: 'settings', customize: 'customize',
};

// First match wins: a session, then an ask, then a known panel; anything else is ignored.
export function panelRequest(detail: unknown): PanelRequest | undefined {
  if (typeof detail !== 'object' || detail === null) return undefined;
  const { session, ask, panel } = detail as Record<string, unknown>;
  if (typeof session === 'string') return { session };
  if (typeof ask === 'string') return { ask };
  const known = typeof panel === 'string' ? own(kPanels, panel) : undefined;
  if (known) return { panel: known };
  return undefined;
}

// What the notch views do for the services.
export interface ViewHost {
  openChat(): void;
  openPanel(request: PanelRequest): void;
  openDelivery(): void;
  collapse(): void;
  // Opens that delivery's conversation; false when the page does not know it.
  openConversation(sessionId: string): boolean;
  // The selected conversation, or one made within `posting`.
  ensureConversation(posting: Posting): Promise<string>;
  say(text: string | undefined): void;
  note(text: string | undefined): void;
  updateChanged(): void;
}

export interface NotchAppOptions {
  client: ConsoleClient;
  identity: Identity;
  handshake?: Handshake;
  host: ViewHost;
}

export class NotchApp {
  readonly store: Store = createStore();
  readonly workerId: string;
  readonly accessExpiresAt?: number;
  readonly notices?: NoticeController;
  readonly desktop: DesktopBridge;
  readonly intent: UpdateIntent;
  private heartbeat?: { stop(): void };
  private refresh?: Interval;
  private readonly taskReads = new LatestWins();
  private readonly replies = new ReplyMemory();
  private open = false;
  private ended = false;
  private readonly cleanups: (() => void)[] = [];

  constructor(private readonly options: NotchAppOptions) {
    this.workerId = options.identity.subjectId;
    this.accessExpiresAt = options.identity.accessExpiresAt;
    const host = options.host;
    this.desktop = new DesktopBridge(options.client, this.store, this.workerId, {
      ensureConversation: (posting) => host.ensureConversation(posting),
      say: (text) => host.say(text),
      note: (text) => host.note(text),
    });
    this.intent = new UpdateIntent(() => activityCount(this.store.get()));
    const notices = window.__VELDRO_WORKSPACE_NOTIFICATIONS;
    if (notices) {
      this.notices = new NoticeController(notices, this.workerId, {
        state: () => this.store.get(),
        seen: () => this.seen(),
        onReview: (reference) => this.review(reference),
      });
    }
  }

  get client(): ConsoleClient {
    return this.options.client;
  }

  start(): void {
    const host = this.options.host;
    this.listen('veldro-open-chat', () => host.openChat());
    this.listen('veldro-open-panel', (event) => {
      const request = panelRequest((event as CustomEvent).detail);
      if (request) host.openPanel(request);
    });
    this.listen('veldro-open-delivery', () => host.openDelivery());
    this.listen('veldro-collapse-notch', () => host.collapse());
    this.listen('veldro-native-update', () => {
      this.followUpdate();
      this.intent.follow();
      host.updateChanged();
    });
    this.followUpdate();
    this.listen('veldro-native-visibility', () => this.notices?.tick());
    this.cleanups.push(this.store.subscribe(() => {
      this.notices?.tick();
      this.intent.follow();
    }));
    this.notices?.start();
    this.heartbeat = startHeartbeat(this.store);
    this.desktop.start();
    const stored = read(kShortcutKey);
    if (isAccelerator(stored) && stored !== kDefaultAccelerator) quietly(() => shortcutRoute(stored));
    this.startRefresh();
  }

  // The notch is open or collapsed: the console refresh runs every 2.5 s or every 6 s.
  setOpen(open: boolean): void {
    if (open === this.open || this.ended) return;
    this.open = open;
    this.startRefresh();
  }

  // While the page stays open: notices off and "signed-out" once.
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.refresh?.stop();
    this.heartbeat?.stop();
    this.notices?.end();
    this.desktop.stop();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  // The worker's tasks. Reads overlap (a slow console, a period shorter than the time limit): a
  // reply, or a failure, counts only when no later-started read was applied already.
  // The same bytes as the list applied last only move the snapshot's time, quietly.
  async refreshTasks(): Promise<void> {
    const ticket = this.taskReads.start();
    let bytes;
    try {
      bytes = await this.options.client.raw(kTasksPath);
    } catch {
      if (this.ended || !this.taskReads.take(ticket)) return;
      this.replies.forget(kTasksPath);
      this.store.set({ connected: false });
      return;
    }
    if (this.ended || !this.taskReads.take(ticket)) return;
    const now = Date.now();
    try {
      const applied = this.replies.apply(kTasksPath, bytes, (body) => recordTasks(this.store, readTasks(body), now));
      if (applied === 'unchanged') touchTasks(this.store, now);
    } catch {
      this.store.set({ connected: false });
    }
  }

  // Whether an update is installing, from the update status's phase.
  private followUpdate(): void {
    const installing = currentUpdateStatus()?.phase === 'installing';
    const activity = this.store.get().activity;
    if (activity.installingUpdate !== installing) this.store.set({ activity: { ...activity, installingUpdate: installing } });
  }

  private startRefresh(): void {
    this.refresh?.stop();
    this.refresh = visibleInterval(() => void this.refreshTasks(), this.open ? kRefreshOpenMs : kRefreshCollapsedMs);
  }

  // Deliveries already seen in this workspace.
  seen(): ReadonlySet<string> {
    try {
      return seenDeliveries(workspaceAddress().origin, this.workerId);
    } catch {
      return new Set();
    }
  }

  private review(reference: DeliveryRef): void {
    if (this.ended) return;
    const host = this.options.host;
    if (host.openConversation(reference.session_id)) host.openChat();
    else feedback('attention');
  }

  private listen(name: string, handler: (event: Event) => void): void {
    window.addEventListener(name, handler);
    this.cleanups.push(() => window.removeEventListener(name, handler));
  }
}
