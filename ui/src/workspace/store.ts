// The notch application's shared state: the console snapshot of the worker's tasks, what the
// employee is doing right now, and the accepted desktop state. Views read and extend it; the
// heartbeat, the notices and the desktop watch read it.
import { nearestNumber } from './json';

export interface Task {
  id: string;
  state: string;
  session_id?: string;
  created_at?: number; // milliseconds since the epoch
  updated_at?: number;
  result?: string;
  prompt?: string;
  // The console's failure word of a failed task ("runtime_timeout", ...).
  failure?: string;
}

export interface Snapshot {
  at: number; // when the page received it (milliseconds since the epoch)
  tasks: Task[];
}

export interface Activity {
  sending: boolean;
  uploading: boolean;
  submitting: boolean;
  composerLocked: boolean;
  installingUpdate: boolean;
}

export interface State {
  connected: boolean;
  snapshot?: Snapshot;
  activity: Activity;
  desktopActive: boolean;
  desktopAwaiting: boolean;
  // The conversation of the accepted desktop state.
  desktopSession?: string;
  // The conversation open in the focused chat view, if any.
  focusedConversation?: string;
  selectedConversation?: string;
}

export interface Store {
  get(): State;
  // A quiet change tells no listener: for what no view shows.
  set(change: Partial<State>, options?: { quiet?: boolean }): void;
  subscribe(listener: (state: State) => void): () => void;
}

export function createStore(initial: Partial<State> = {}): Store {
  let state: State = {
    connected: false,
    activity: { sending: false, uploading: false, submitting: false, composerLocked: false, installingUpdate: false },
    desktopActive: false,
    desktopAwaiting: false,
    ...initial,
  };
  const listeners = new Set<(state: State) => void>();
  return {
    get: () => state,
    set(change, options) {
      state = { ...state, ...change };
      if (options?.quiet) return;
      for (const listener of [...listeners]) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const kActiveStates: ReadonlySet<string> = new Set(['queued', 'assigned', 'running']);

export function isActiveTask(task: Task): boolean {
  return kActiveStates.has(task.state);
}

// A time given as seconds or milliseconds since the epoch, or as a date text. A number written with
// more digits than a double holds is read to its nearest double: a time needs no more.
export function timeOf(value: unknown): number | undefined {
  const number = nearestNumber(value);
  if (number !== undefined) return number < 1e12 ? number * 1000 : number;
  if (typeof value === 'string') {
    const parsed = Date.parse(value);
    return Number.isFinite(parsed) ? parsed : undefined;
  }
  return undefined;
}

// A task's id as the task list reads it: any text (the console's own form).
export function isTaskId(value: unknown): value is string {
  return typeof value === 'string';
}

// The console's task list, read defensively: an entry without an id or a state is left out.
export function readTasks(body: unknown): Task[] {
  let list: unknown = body;
  if (!Array.isArray(list) && typeof body === 'object' && body !== null) {
    const record = body as Record<string, unknown>;
    list = Array.isArray(record.tasks) ? record.tasks : record.items;
  }
  if (!Array.isArray(list)) return [];
  const tasks: Task[] = [];
  for (const entry of list) {
    if (typeof entry !== 'object' || entry === null) continue;
    const record = entry as Record<string, unknown>;
    const id = record.id ?? record.task_id;
    if (!isTaskId(id) || typeof record.state !== 'string') continue;
    tasks.push({
      id,
      state: record.state,
      session_id: typeof record.session_id === 'string' ? record.session_id : undefined,
      created_at: timeOf(record.created_at),
      updated_at: timeOf(record.updated_at),
      result: typeof record.result === 'string' ? record.result : undefined,
      prompt: typeof record.prompt === 'string' ? record.prompt : undefined,
      failure: typeof record.failure === 'string' ? record.failure : undefined,
    });
  }
  return tasks;
}

// A fresh task list from the console. At rest it is the list the notch already holds: then only
// the snapshot's time moves (what "signed in" reads), and no view is woken for nothing.
export function recordTasks(store: Store, tasks: Task[], at: number): void {
  const { connected, snapshot } = store.get();
  if (connected && snapshot && JSON.stringify(snapshot.tasks) === JSON.stringify(tasks)) {
    store.set({ snapshot: { at, tasks: snapshot.tasks } }, { quiet: true });
    return;
  }
  store.set({ connected: true, snapshot: { at, tasks } });
}

// The console answered the task list with the very reply the snapshot came from: only its time
// moves, and no view is told.
export function touchTasks(store: Store, at: number): void {
  const { snapshot } = store.get();
  if (snapshot) store.set({ snapshot: { at, tasks: snapshot.tasks } }, { quiet: true });
}

// Queued, assigned or running tasks, plus one while the employee is sending, uploading,
// submitting, has the composer locked or computer control is active.
export function activityCount(state: State): number {
  const tasks = state.snapshot?.tasks.filter(isActiveTask).length ?? 0;
  const { sending, uploading, submitting, composerLocked } = state.activity;
  return tasks + (sending || uploading || submitting || composerLocked || state.desktopActive ? 1 : 0);
}

// Connected, with a snapshot less than 10 s old.
export function signedIn(state: State, now: number): boolean {
  return state.connected && state.snapshot !== undefined && now - state.snapshot.at < 10_000;
}
