// The page's timed work on a fake clock: the visibility-aware interval, the activity heartbeat, the
// console refresh and the bootstrap with its retries.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, freshBridge, setNativeVisible } from '../../tests/jsdom';
import type { Bridge } from '../../tests/bridge';
import {
  answerConsole, jsonReply, kNativeProps, kNonce, kWorker, nativeProps, recordNavigations, routes, type ConsoleAnswers,
} from '../../tests/workspace';
import { Bootstrap, compatible, retryDelayMs, type Accepted } from './bootstrap';
import { startHeartbeat } from './heartbeat';
import { visibleInterval } from './interval';
import { resetLayout } from './layout';
import { kNavigationGapMs, spacedNavigator } from './navigation';
import { createConsoleClient, type ConsoleClient } from './client';
import { NotchData } from './notch/data';
import { activityCount, createStore, recordTasks, type State, type Task } from './store';

let seen: string[];
let bridge: Bridge;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  nativeProps();
  setNativeVisible(true);
  seen = recordNavigations();
  bridge = freshBridge();
  resetLayout();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('visibility-aware interval', () => {
  it('ticks at once and every period while visible, stops while hidden and ticks at once when shown', async () => {
    const ticks: number[] = [];
    const interval = visibleInterval(() => ticks.push(Date.now()), 1000);
    await advance(2500);
    expect(ticks).toHaveLength(3);
    setNativeVisible(false);
    await advance(5000);
    expect(ticks).toHaveLength(3);
    setNativeVisible(true);
    expect(ticks).toHaveLength(4);
    setNativeVisible(true); // already running: no extra tick
    await advance(1000);
    expect(ticks).toHaveLength(5);
    interval.stop();
    await advance(5000);
    expect(ticks).toHaveLength(5);
  });

  it('can start without the immediate call, and does not start while hidden', async () => {
    let ticks = 0;
    visibleInterval(() => ++ticks, 1000, { immediate: false }).stop();
    expect(ticks).toBe(0);
    setNativeVisible(false);
    const hidden = visibleInterval(() => ++ticks, 1000);
    await advance(3000);
    expect(ticks).toBe(0);
    hidden.stop();
  });
});

describe('activity heartbeat', () => {
  const updates = () => routes(seen).filter((route) => route.startsWith('update/')).map((route) => route.split('/')[2]);

  it('sends busy or idle every 10 s while signed in, and signed-out once when it stops', async () => {
    const store = createStore();
    const snapshot = (states: string[]) =>
      store.set({ connected: true, snapshot: { at: Date.now(), tasks: states.map((state, at) => ({ id: `t${at}`, state })) } });
    snapshot(['running', 'completed']);
    const heartbeat = startHeartbeat(store);
    expect(routes(seen)).toEqual([`update/${kNonce}/busy`]);
    await advance(9000);
    snapshot(['completed']);
    await advance(1000);
    await advance(9000);
    snapshot(['completed']);
    store.set({ activity: { ...store.get().activity, uploading: true } });
    await advance(1000);
    await advance(10_000); // the snapshot is now 10 s old
    heartbeat.stop();
    heartbeat.stop();
    await advance(30_000);
    expect(updates()).toEqual(['busy', 'idle', 'busy', 'signed-out', 'signed-out']);
  });

  it('counts a desktop session as activity and sends nothing while the notch is hidden', async () => {
    const store = createStore({ connected: true, desktopActive: true, snapshot: { at: Date.now(), tasks: [] } });
    setNativeVisible(false);
    const heartbeat = startHeartbeat(store);
    await advance(30_000);
    expect(updates()).toEqual([]);
    store.set({ snapshot: { at: Date.now(), tasks: [] } });
    setNativeVisible(true);
    expect(updates()).toEqual(['busy']);
    heartbeat.stop();
  });

  it('sends nothing without the update routes', async () => {
    nativeProps({ ...kNativeProps, __VELDRO_UPDATE_VERSION: undefined });
    const heartbeat = startHeartbeat(createStore());
    await advance(20_000);
    heartbeat.stop();
    expect(seen).toEqual([]);
  });
});

describe('activity count', () => {
  const idle = { sending: false, uploading: false, submitting: false, composerLocked: false, installingUpdate: false };
  const tasks = (...states: string[]) => ({ at: 0, tasks: states.map((state, at) => ({ id: `t${at}`, state })) });

  it.each([
    ['nothing', {}, 0],
    ['finished tasks only', { snapshot: tasks('completed', 'failed', 'cancelled') }, 0],
    ['queued, assigned and running tasks', { snapshot: tasks('queued', 'assigned', 'running', 'completed') }, 3],
    ['a message being sent', { activity: { ...idle, sending: true } }, 1],
    ['files uploading', { activity: { ...idle, uploading: true } }, 1],
    ['a submission pending', { activity: { ...idle, submitting: true } }, 1],
    ['the composer locked', { activity: { ...idle, composerLocked: true } }, 1],
    ['a desktop session', { desktopActive: true }, 1],
    ['an update installing, which is no activity of the employee', { activity: { ...idle, installingUpdate: true } }, 0],
    ['a running task while sending and uploading', { snapshot: tasks('running'), activity: { ...idle, sending: true, uploading: true } }, 2],
  ] as [string, Partial<State>, number][])('%s counts %d', (_name, state, count) => {
    expect(activityCount(createStore(state).get())).toBe(count);
  });
});

describe('console client', () => {
  it('calls its sign-out hook on the first 401 only', async () => {
    let status = 401;
    answerConsole(bridge, () => ({ '/hosted/me': () => jsonReply({}, status) }));
    const signOuts: number[] = [];
    const client = createConsoleClient(() => signOuts.push(Date.now()));
    await expect(client.get('/hosted/me')).rejects.toMatchObject({ status: 401 });
    await expect(client.get('/hosted/me')).rejects.toMatchObject({ status: 401 });
    status = 403;
    await expect(client.get('/hosted/me')).rejects.toMatchObject({ status: 403 });
    expect(signOuts).toHaveLength(1);
    // Another client reports its own first 401.
    status = 401;
    await expect(createConsoleClient(() => signOuts.push(Date.now())).get('/hosted/me')).rejects.toMatchObject({ status: 401 });
    expect(signOuts).toHaveLength(2);
  });
});

// At rest the console answers the same every few seconds: what did not change wakes no view.
describe('console refresh', () => {
  it('tells the views only about records that changed', async () => {
    const answers: Record<string, unknown> = {
      '/hosted/sessions': [{ id: 'ss-1', title: 'Informe' }],
      '/hosted/native-permissions': [],
      '/hosted/action-drafts': [],
      '/hosted/connectors/connections': [{ id: 'cn-1', name: 'Correo', status: 'connected' }],
    };
    const client = { raw: async (path: string) => new TextEncoder().encode(JSON.stringify(answers[path] ?? [])) } as unknown as ConsoleClient;
    const data = new NotchData(client, createStore());
    const told: string[][] = [];
    let last = data.data;
    data.subscribe((now) => {
      told.push(Object.keys(now).filter((key) => now[key as keyof typeof now] !== last[key as keyof typeof last]));
      last = now;
    });
    await data.refreshNow();
    const first = told.length;
    await data.refreshNow();
    expect(told).toHaveLength(first);
    answers['/hosted/connectors/connections'] = [{ id: 'cn-1', name: 'Correo', status: 'expired' }];
    await data.refreshNow();
    expect(told.slice(first)).toEqual([['connections']]);
  });

  it('moves the time of a snapshot holding the same tasks without telling anyone', () => {
    const store = createStore();
    let told = 0;
    store.subscribe(() => ++told);
    const tasks = (state: string): Task[] => [{ id: 't1', state, session_id: 's1' }];
    recordTasks(store, tasks('running'), 1000);
    recordTasks(store, tasks('running'), 7000);
    expect([told, store.get().snapshot?.at]).toEqual([1, 7000]);
    recordTasks(store, tasks('completed'), 13_000);
    expect([told, store.get().snapshot?.tasks[0].state]).toEqual([2, 'completed']);
    store.set({ connected: false });
    recordTasks(store, tasks('completed'), 19_000);
    expect([told, store.get().connected]).toEqual([4, true]);
  });
});

describe('bootstrap', () => {
  const kCompatible = { protocol_version: 1, api_version: '2.4.0', client_protocol_min: 1, client_protocol_max: 3, capabilities: ['workspace.http.v1', 'tasks.v2'] };
  const json = jsonReply;
  let answers: ConsoleAnswers;

  beforeEach(() => {
    answers = { '/hosted/compatibility': () => json(kCompatible), '/hosted/me': () => json({ role: 'worker', subject_id: kWorker }) };
    answerConsole(bridge, () => answers);
  });

  const started: Bootstrap[] = [];
  afterEach(() => {
    for (const bootstrap of started.splice(0)) bootstrap.stop();
  });

  function boot() {
    const accepted: Accepted[] = [];
    const signedOut: number[] = [];
    const bootstrap = new Bootstrap((result) => accepted.push(result), () => signedOut.push(Date.now()));
    started.push(bootstrap);
    bootstrap.start();
    return { bootstrap, accepted, signedOut };
  }
  const requested = () => bridge.calls.map((call) => call.args.path);

  it('reports peek at once, checks compatibility and identity, then confirms the access', async () => {
    const { accepted, bootstrap } = boot();
    expect(routes(seen)).toEqual(['peek-instant']);
    await advance();
    expect(requested()).toEqual(['/hosted/compatibility', '/hosted/me']);
    expect(routes(seen)).toEqual(['peek-instant', 'confirm-access']);
    expect(accepted.map((result) => result.identity.subjectId)).toEqual([kWorker]);
    expect(bootstrap.current().phase).toBe('done');
    expect('__VELDRO_INITIAL_ACCESS' in window).toBe(false);
  });

  it('retries a failure after 2, 4, 8, 16, then 30 s', async () => {
    answers['/hosted/compatibility'] = () => json({}, 503);
    const { bootstrap } = boot();
    const attempts: number[] = [];
    const start = Date.now();
    let before = 0;
    for (let second = 0; second <= 100; ++second) {
      await advance(second === 0 ? 0 : 1000);
      if (bridge.calls.length > before) attempts.push((Date.now() - start) / 1000);
      before = bridge.calls.length;
    }
    expect(attempts).toEqual([0, 2, 6, 14, 30, 60, 90]);
    expect(bootstrap.current()).toMatchObject({ phase: 'failed', retryable: true, error: 'workspace-backend-unavailable' });
    expect([0, 1, 2, 3, 4, 5, 9].map(retryDelayMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('waits for the notch to be shown before retrying, and retries at once on the button', async () => {
    answers['/hosted/me'] = () => json({}, 500);
    const { bootstrap } = boot();
    await advance();
    setNativeVisible(false);
    await advance(60_000);
    expect(bridge.calls).toHaveLength(2);
    setNativeVisible(true);
    await advance();
    expect(bridge.calls).toHaveLength(4);
    bootstrap.retryNow();
    await advance();
    expect(bridge.calls).toHaveLength(6);
  });

  it('a 401 of the compatibility check signs out once and stops retrying', async () => {
    answers['/hosted/compatibility'] = () => json({}, 401);
    const { signedOut, bootstrap } = boot();
    await advance(120_000);
    expect(signedOut).toHaveLength(1);
    expect(routes(seen)).toEqual(['peek-instant', 'sign-out']);
    expect(bridge.calls).toHaveLength(1);
    expect(bootstrap.current()).toMatchObject({ phase: 'failed', retryable: false });
  });

  it('an identity that is not a worker drops the access: no retry', async () => {
    answers['/hosted/me'] = () => json({ role: 'admin', subject_id: 'u-1' });
    const { bootstrap } = boot();
    await advance(120_000);
    expect(bootstrap.current()).toMatchObject({ phase: 'failed', retryable: false, error: 'worker-access-required' });
    expect(bridge.calls).toHaveLength(2);
  });

  it('an incompatible console opens the details at expand and the corner closes them to peek', async () => {
    answers['/hosted/compatibility'] = () => json({ ...kCompatible, capabilities: ['tasks.v2'] });
    const { bootstrap } = boot();
    await advance(120_000);
    expect(bootstrap.current()).toMatchObject({ phase: 'incompatible', retryable: false, detailsOpen: true });
    bootstrap.setDetailsOpen(false);
    expect(routes(seen)).toEqual(['peek-instant', 'expand-instant', 'peek-instant']);
    expect(bridge.calls).toHaveLength(1);
  });

  it('without the initial access the attempt fails for good', async () => {
    nativeProps({ ...kNativeProps, __VELDRO_INITIAL_ACCESS: '' });
    const { bootstrap } = boot();
    await advance(60_000);
    expect(bootstrap.current()).toMatchObject({ phase: 'failed', retryable: false, error: 'native-access-required' });
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['protocol 2', { protocol_version: 2 }],
    ['an api version of two numbers', { api_version: '2.4' }],
    ['a minimum protocol of 2', { client_protocol_min: 2, client_protocol_max: 2 }],
    ['a maximum under the minimum', { client_protocol_max: 0 }],
    ['65 capabilities', { capabilities: ['workspace.http.v1', ...Array.from({ length: 64 }, (_, at) => `c${at}`)] }],
    ['a repeated capability', { capabilities: ['workspace.http.v1', 'workspace.http.v1'] }],
    ['an uppercase capability', { capabilities: ['workspace.http.v1', 'Tasks'] }],
    ['an extra key', { extra: 1 }],
  ])('a compatibility answer with %s is incompatible', (_name, change) => {
    expect(compatible(kCompatible)).toBe(true);
    expect(compatible({ ...kCompatible, ...change })).toBe(false);
  });
});

describe('navigations', () => {
  it('leave at once, one at a time, the next a task later', async () => {
    const assigned: [string, number][] = [];
    const navigate = spacedNavigator((url) => assigned.push([url, Date.now()]));
    const start = Date.now();
    navigate('a');
    navigate('b');
    navigate('c');
    expect(assigned).toEqual([['a', start]]);
    await advance(kNavigationGapMs * 3);
    expect(assigned.map(([url, at]) => [url, at - start])).toEqual([['a', 0], ['b', kNavigationGapMs], ['c', 2 * kNavigationGapMs]]);
    await advance(1000);
    navigate('d');
    expect(assigned.at(-1)).toEqual(['d', Date.now()]);
  });
});
