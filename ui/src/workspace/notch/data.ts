// The console data behind the notch views, beyond the task snapshot the notch application keeps:
// conversations, approvals and connector links on the console refresh, the worker policy every
// 15 s and on focus, mods, the home layout and runtimes on demand, and the steps of an active
// desktop session every 1.5 s. Reads of one resource overlap: only the latest-started reply
// counts, and approvals decided here stay away, and conversations added here stay, until a refresh
// started after the decision or the addition answers.
import { LatestWins } from '../../shared/latest';
import type { ConsoleClient } from '../client';
import { visibleInterval, type Interval } from '../interval';
import { ReplyMemory } from '../poll';
import { kRefreshCollapsedMs, kRefreshOpenMs } from '../notch_app';
import type { Store } from '../store';
import {
  kDefaultHome, readConnections, readConversations, readDesktopActivity, readDrafts, readHome, readPolicy, readRequests,
  readRoutines, readRuntimes, type ActionDraft, type Approval, type ConnectorLink, type Conversation, type DesktopActivity, type HomeLayout,
  type NativeRequest, type Routine, type Runtime, type WorkerPolicy,
} from './records';

export const kPolicyMs = 15_000;
export const kDesktopActivityMs = 1500;
const kSessionsPath = '/hosted/sessions';
const kRequestsPath = '/hosted/native-permissions';
const kDraftsPath = '/hosted/action-drafts';
const kConnectionsPath = '/hosted/connectors/connections';
const kPolicyPath = '/hosted/worker-policy';
const kHomeIntent = ['home'];

export interface ConsoleData {
  conversations: Conversation[];
  conversationsLoaded: boolean;
  requests: NativeRequest[];
  drafts: ActionDraft[];
  connections: ConnectorLink[];
  // The connections were read at least once (until then the list is only empty).
  connectionsLoaded: boolean;
  policy: WorkerPolicy;
  routines: Routine[];
  routinesLoaded: boolean;
  home: HomeLayout;
  homeLoaded: boolean;
  runtimes: Runtime[];
  desktop?: DesktopActivity;
  // When the desktop activity was last read.
  desktopReadAt?: number;
}

export class NotchData {
  private value: ConsoleData = {
    conversations: [], conversationsLoaded: false, requests: [], drafts: [], connections: [], connectionsLoaded: false,
    policy: { canSubmit: true, canCoordinate: false }, routines: [], routinesLoaded: false, home: kDefaultHome, homeLoaded: false,
    runtimes: [],
  };
  private readonly listeners = new Set<(data: ConsoleData) => void>();
  private refresh?: Interval;
  private policyTimer?: Interval;
  private desktopTimer?: Interval;
  private desktopSession?: string;
  private open = false;
  private stopped = false;
  private readonly onFocus = () => void this.readPolicy();
  private readonly refreshes = new LatestWins();
  private readonly replies = new ReplyMemory();
  private readonly policyReads = new LatestWins();
  private readonly routineReads = new LatestWins();
  private readonly homeReads = new LatestWins();
  // Approvals decided here ("request:id", "draft:id"), with the last refresh started before the
  // decision: what that refresh or an older one still lists was read before the decision.
  private readonly decided = new Map<string, number>();
  // Conversations added here, with the last refresh started before each was added.
  private readonly added = new Map<string, { conversation: Conversation; at: number }>();
  // The earliest expiry among the approvals shown (Infinity: none).
  private nextExpiry = Infinity;
  private unsubscribe?: () => void;

  constructor(private readonly client: ConsoleClient, private readonly store: Store) {}

  get data(): ConsoleData {
    return this.value;
  }

  subscribe(listener: (data: ConsoleData) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.startRefresh();
    this.policyTimer = visibleInterval(() => void this.readPolicy(), kPolicyMs);
    window.addEventListener('focus', this.onFocus);
    void this.loadRoutines();
    void this.loadHome();
    void this.loadRuntimes();
    this.unsubscribe = this.store.subscribe((state) => this.followDesktop(state.desktopActive ? state.desktopSession : undefined));
    this.followDesktop(this.store.get().desktopActive ? this.store.get().desktopSession : undefined);
  }

  stop(): void {
    this.stopped = true;
    this.refresh?.stop();
    this.policyTimer?.stop();
    this.desktopTimer?.stop();
    this.unsubscribe?.();
    window.removeEventListener('focus', this.onFocus);
  }

  setOpen(open: boolean): void {
    if (open === this.open || this.stopped) return;
    this.open = open;
    this.startRefresh();
  }

  // The console refresh: conversations, approvals and connector links, applied together. A route
  // answering the bytes applied last changes nothing and is not parsed again.
  async refreshNow(): Promise<void> {
    const ticket = this.refreshes.start();
    const [sessions, requests, drafts, connections] = await Promise.allSettled(
      [kSessionsPath, kRequestsPath, kDraftsPath, kConnectionsPath].map((path) => this.client.raw(path)),
    );
    if (!this.refreshes.take(ticket)) return;
    // The clock as the replies are applied: what expired while they were on their way is out.
    const now = Date.now();
    const undecided = <T extends { id: string }>(kind: string, path: string, items: T[]) => {
      const kept = items.filter((item) => !this.decidedBefore(`${kind}:${item.id}`, ticket));
      // What is left out here counts again on a later read of the same bytes.
      if (kept.length !== items.length) this.replies.forget(path);
      return kept;
    };
    const change: Partial<ConsoleData> = {};
    const take = (path: string, reply: PromiseSettledResult<Uint8Array | undefined>, use: (body: unknown) => void) => {
      if (reply.status !== 'fulfilled') return;
      try {
        this.replies.apply(path, reply.value, use);
      } catch {
        // a body that does not parse leaves that record as it was
      }
    };
    take(kSessionsPath, sessions, (body) => Object.assign(change, { conversations: this.withAdded(readConversations(body), ticket), conversationsLoaded: true }));
    take(kRequestsPath, requests, (body) => { change.requests = undecided('request', kRequestsPath, readRequests(body, now)); });
    take(kDraftsPath, drafts, (body) => { change.drafts = undecided('draft', kDraftsPath, readDrafts(body, now)); });
    take(kConnectionsPath, connections, (body) => Object.assign(change, { connections: readConnections(body), connectionsLoaded: true }));
    this.set(change);
  }

  // Approvals whose expiry has passed leave what is shown, however often the console repeats the
  // bytes that listed them (a later read of other bytes leaves them out by itself). Called on the
  // views' clock.
  expire(now: number): void {
    if (now < this.nextExpiry) return;
    const live = <T extends Approval>(items: T[]) => items.filter((item) => item.expiresAt === undefined || item.expiresAt > now);
    this.set({ requests: live(this.value.requests), drafts: live(this.value.drafts) });
  }

  async loadRoutines(): Promise<void> {
    const ticket = this.routineReads.start();
    try {
      const routines = readRoutines(await this.client.get('/hosted/routines'));
      if (this.routineReads.take(ticket)) this.set({ routines, routinesLoaded: true });
    } catch {
      if (this.routineReads.take(ticket)) this.set({ routinesLoaded: true });
    }
  }

  async loadHome(): Promise<void> {
    const ticket = this.homeReads.start();
    try {
      const home = readHome(await this.client.get('/hosted/routines/home'));
      if (this.homeReads.take(ticket)) this.set({ home, homeLoaded: true });
    } catch {
      if (this.homeReads.take(ticket)) this.set({ homeLoaded: true });
    }
  }

  // A saved layout is newer than every read started before the console confirmed it. One save at
  // a time: false when one is under way already.
  async saveHome(home: HomeLayout): Promise<boolean> {
    const saved = await this.client.post(kHomeIntent, async (posting) => {
      await posting.write('PUT', '/hosted/routines/home', { cards: home.cards, mods: home.mods });
      this.homeReads.supersede();
      this.set({ home, homeLoaded: true });
      return true;
    });
    return saved === true;
  }

  savingHome(): boolean {
    return this.client.posting(kHomeIntent);
  }

  async loadRuntimes(): Promise<void> {
    try {
      this.set({ runtimes: readRuntimes(await this.client.get('/hosted/runtimes')) });
    } catch {
      // the picker stays empty: the console chooses the runtime
    }
  }

  // A conversation the page created or learned of before the next refresh lists it: it stays
  // until a refresh started after it answers.
  addConversation(conversation: Conversation): void {
    if (this.value.conversations.some((known) => known.id === conversation.id)) return;
    this.added.set(conversation.id, { conversation, at: this.refreshes.latest });
    this.replies.forget(kSessionsPath);
    this.set({ conversations: [conversation, ...this.value.conversations] });
  }

  // An approval decided here: gone at once, and kept away from what refreshes started before the
  // decision still list.
  forgetApproval(kind: 'request' | 'draft', id: string): void {
    this.decided.set(`${kind}:${id}`, this.refreshes.latest);
    this.replies.forget(kind === 'request' ? kRequestsPath : kDraftsPath);
    if (kind === 'request') this.set({ requests: this.value.requests.filter((item) => item.id !== id) });
    else this.set({ drafts: this.value.drafts.filter((item) => item.id !== id) });
  }

  // The conversations a refresh lists, with those added here after it started that it does not
  // list yet. Once a refresh started after an addition has answered, the console's word holds.
  private withAdded(listed: Conversation[], ticket: number): Conversation[] {
    const kept: Conversation[] = [];
    for (const [id, { conversation, at }] of this.added) {
      if (ticket > at) this.added.delete(id);
      else if (!listed.some((known) => known.id === id)) kept.push(conversation);
    }
    // What is kept here counts again on a later read of the same bytes.
    if (kept.length > 0) this.replies.forget(kSessionsPath);
    return [...kept, ...listed];
  }

  // Whether the approval was decided here after the refresh of `ticket` started. Once a refresh
  // started after the decision has answered, the console's word holds again.
  private decidedBefore(key: string, ticket: number): boolean {
    const at = this.decided.get(key);
    if (at === undefined) return false;
    if (ticket <= at) return true;
    this.decided.delete(key);
    return false;
  }

  private async readPolicy(): Promise<void> {
    const ticket = this.policyReads.start();
    try {
      const bytes = await this.client.raw(kPolicyPath);
      if (this.policyReads.take(ticket)) this.replies.apply(kPolicyPath, bytes, (body) => this.set({ policy: readPolicy(body) }));
    } catch {
      // the last known policy stays
    }
  }

  private startRefresh(): void {
    this.refresh?.stop();
    this.refresh = visibleInterval(() => void this.refreshNow(), this.open ? kRefreshOpenMs : kRefreshCollapsedMs);
  }

  // Every 1.5 s while a desktop session is active.
  private followDesktop(session: string | undefined): void {
    if (session === this.desktopSession || this.stopped) return;
    this.desktopSession = session;
    this.desktopTimer?.stop();
    this.desktopTimer = undefined;
    if (session === undefined) {
      this.set({ desktop: undefined });
      return;
    }
    const reads = new LatestWins();
    this.desktopTimer = visibleInterval(async () => {
      const ticket = reads.start();
      try {
        const activity = readDesktopActivity(await this.client.get(`/hosted/desktop/sessions/${session}/activity`));
        if (this.desktopSession === session && reads.take(ticket)) this.set({ desktop: activity, desktopReadAt: Date.now() });
      } catch {
        // the steps shown stay until the next read
      }
    }, kDesktopActivityMs);
  }

  // Tells the listeners only when a record changed: at rest the console answers the same each
  // time, and nothing needs to be drawn again.
  private set(change: Partial<ConsoleData>): void {
    if (this.stopped) return;
    const changed = Object.fromEntries(Object.entries(change).filter(
      ([key, value]) => JSON.stringify(value) !== JSON.stringify(this.value[key as keyof ConsoleData]),
    ));
    if (Object.keys(changed).length === 0) return;
    this.value = { ...this.value, ...changed };
    if ('requests' in changed || 'drafts' in changed) {
      this.nextExpiry = Math.min(...[...this.value.requests, ...this.value.drafts].map((item) => item.expiresAt ?? Infinity));
    }
    for (const listener of [...this.listeners]) listener(this.value);
  }
}
