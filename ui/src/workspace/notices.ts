// Delivery notices from the page's side: the picker that chooses which finished task to offer,
// and the controller that reads and changes the notices state and offers one delivery at a time.
import { LatestWins } from '../shared/latest';
import { pageHidden } from '../shared/native';
import type { DeliveryRef, Notices, NoticeStatus } from './contract';
import { kSessionId, kTaskId } from './properties';
import { language, notifyPreference, setNotifyPreference } from './storage';
import type { State, Task } from './store';

export const kOfferEveryMs = 10_000;
const kKnownTasks = 2048;
const kCandidates = 32;

export type NoticeKind = 'ready' | 'attention';

export interface Candidate {
  reference: DeliveryRef;
  kind: NoticeKind;
}

function kindOf(task: Task): NoticeKind | undefined {
  if (task.state === 'completed' && typeof task.result === 'string' && task.result.trim() !== '') return 'ready';
  return task.state === 'failed' ? 'attention' : undefined;
}

// One per worker, new each time notices are enabled.
export class NoticePicker {
  private readonly states = new Map<string, string>();
  private candidates: (Candidate & { session: string })[] = [];
  private newest: number | undefined;
  private lastOffer: number | undefined;
  private started = false;

  constructor(private readonly workerId: string) {}

  pick(tasks: readonly Task[], seen: ReadonlySet<string>, openConversation: string | undefined, now: number): Candidate | undefined {
    const newestBefore = this.newest;
    if (this.started) {
      for (const task of tasks) {
        const kind = kindOf(task);
        if (!kind || !task.session_id || this.candidates.some((c) => c.reference.task_id === task.id)) continue;
        const known = this.states.get(task.id);
        const fresh = known === undefined && task.created_at !== undefined && newestBefore !== undefined && task.created_at > newestBefore;
        if ((known !== undefined && known !== 'completed' && known !== 'failed') || fresh) {
          this.candidates.push({
            reference: { worker_id: this.workerId, session_id: task.session_id, task_id: task.id },
            kind,
            session: task.session_id,
          });
        }
      }
      this.candidates = this.candidates.slice(-kCandidates);
    }
    this.started = true;
    for (const task of tasks) {
      this.states.delete(task.id);
      this.states.set(task.id, task.state);
      if (task.created_at !== undefined && (this.newest === undefined || task.created_at > this.newest)) this.newest = task.created_at;
    }
    while (this.states.size > kKnownTasks) this.states.delete(this.states.keys().next().value as string);

    const listed = new Map(tasks.map((task) => [task.id, task]));
    this.candidates = this.candidates.filter((c) => {
      const task = listed.get(c.reference.task_id);
      return !seen.has(c.reference.task_id) && c.session !== openConversation && task !== undefined && kindOf(task) === c.kind;
    });
    if (this.lastOffer !== undefined && now - this.lastOffer < kOfferEveryMs) return undefined;
    const offer = this.candidates.shift();
    if (!offer) return undefined;
    this.lastOffer = now;
    return { reference: offer.reference, kind: offer.kind };
  }
}

export interface NoticeView {
  status?: NoticeStatus;
  shownOn: boolean;
  error: boolean;
  blocked: boolean;
}

export interface NoticeInputs {
  state(): State;
  seen(): ReadonlySet<string>;
  onReview(reference: DeliveryRef): void;
}

// The notices of one start of the notch application for the signed-in worker.
export class NoticeController {
  private status: NoticeStatus | undefined;
  private shownOff = true;
  private error = false;
  private changing = false;
  private offering = false;
  private autoTried = false;
  private picker: NoticePicker | undefined;
  private ended = false;
  // Reads and changes of the state overlap: only the latest-started reply counts.
  private readonly replies = new LatestWins();
  private readonly listeners = new Set<(view: NoticeView) => void>();
  private readonly onFocus = () => this.refreshIfBlocked();

  constructor(private readonly notices: Notices, private readonly workerId: string, private readonly inputs: NoticeInputs) {}

  start(): void {
    window.addEventListener('focus', this.onFocus);
    this.read();
  }

  // While the page stays open: notices off; the result does not matter.
  end(): void {
    if (this.ended) return;
    this.ended = true;
    window.removeEventListener('focus', this.onFocus);
    this.notices.configure(this.workerId, false, () => {}).catch(() => {});
  }

  view(): NoticeView {
    return { status: this.status, shownOn: !this.shownOff && this.status?.enabled === true, error: this.error, blocked: this.blocked() };
  }

  subscribe(listener: (view: NoticeView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  blocked(): boolean {
    return this.status?.supported === true && this.status.authorization === 'denied' && notifyPreference(this.workerId);
  }

  // The "Avisarme de entregas" switch.
  change(on: boolean): void {
    if (this.ended || this.changing) return;
    this.changing = true;
    setNotifyPreference(this.workerId, on);
    if (!on) this.shownOff = true;
    this.publish();
    const ticket = this.replies.start();
    this.notices.configure(this.workerId, on, this.review()).then(
      (status) => {
        if (this.ended) return;
        this.changing = false;
        if (!this.replies.take(ticket)) return;
        this.status = status;
        this.error = false;
        this.shownOff = !status.enabled;
        if (status.enabled) this.picker = new NoticePicker(this.workerId);
        this.publish();
        this.tick();
      },
      () => {
        if (this.ended) return;
        this.changing = false;
        if (!this.replies.take(ticket)) return;
        this.error = true;
        this.shownOff = true;
        this.publish();
      },
    );
  }

  // Called whenever the console data, the state or the clock changes.
  tick(now: number = Date.now()): void {
    if (this.ended) return;
    this.maybeTurnOn();
    const state = this.inputs.state();
    const snapshot = state.snapshot;
    if (!this.status?.enabled || this.offering || !this.picker || !state.connected || !snapshot) return;
    if (snapshot.at - now > 2000 || now - snapshot.at >= 10_000 || pageHidden()) return;
    const candidate = this.picker.pick(snapshot.tasks, this.inputs.seen(), state.focusedConversation, now);
    if (!candidate) return;
    this.offering = true;
    this.notices.offer(candidate.reference, language()).then(
      () => {
        this.offering = false;
      },
      () => {
        this.offering = false;
        if (this.ended) return;
        this.error = true;
        this.shownOff = true;
        this.picker = undefined;
        this.publish();
        this.notices.configure(this.workerId, false, this.review()).catch(() => {});
      },
    );
  }

  private review(): (reference: DeliveryRef) => void {
    return (reference) => {
      if (this.ended || reference.worker_id !== this.workerId) return;
      if (!kSessionId.test(reference.session_id) || !kTaskId.test(reference.task_id)) return;
      this.inputs.onReview(reference);
    };
  }

  private read(): void {
    this.shownOff = true;
    this.publish();
    const ticket = this.replies.start();
    this.notices.configure(this.workerId, null, this.review()).then(
      (status) => {
        if (this.ended || !this.replies.take(ticket)) return;
        this.status = status;
        this.publish();
        this.tick();
      },
      () => {
        if (this.ended || !this.replies.take(ticket)) return;
        this.error = true;
        this.publish();
      },
    );
  }

  // Once per start: authorized but off while the employee asked for notices turns them on.
  private maybeTurnOn(): void {
    const status = this.status;
    if (this.autoTried || this.changing || !status) return;
    this.autoTried = true;
    if (status.supported && status.authorization === 'authorized' && !status.enabled && notifyPreference(this.workerId)) {
      this.change(true);
    }
  }

  private refreshIfBlocked(): void {
    if (this.ended || this.changing || !this.blocked()) return;
    this.autoTried = false;
    this.read();
  }

  private publish(): void {
    const view = this.view();
    for (const listener of [...this.listeners]) listener(view);
  }
}
