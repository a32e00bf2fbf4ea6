// Replies of overlapping console requests, in every order they can come back: a reply counts only
// when no reply to a later-started request of the same resource was applied, an older failure
// never undoes a newer answer, and an approval decided here stays away until a refresh started
// after the decision answers. The fake console's records answer, with the route under test held.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../../tests/bridge';
import { advance, freshBridge } from '../../../tests/jsdom';
import { answerRecords, consoleRecords, Hold, notchApp, type Records, type SentRequest } from '../../../tests/notch';
import { kSession, kWorker, nativeProps } from '../../../tests/workspace';
import { createConsoleClient } from '../client';
import type { Notices, NoticeStatus } from '../contract';
import { DesktopBridge } from '../desktop';
import { FoldersSession, type FoldersView } from '../folders';
import { NoticeController } from '../notices';
import { heartbeatAction } from '../heartbeat';
import { kRefreshCollapsedMs, type ViewHost } from '../notch_app';
import { setNotifyPreference } from '../storage';
import { createStore } from '../store';
import { kDesktopActivityMs } from './data';
import { NotchModel } from './model';

const host: ViewHost = {
  openChat() {}, openPanel() {}, openDelivery() {}, collapse() {}, openConversation: () => false,
  ensureConversation: () => Promise.reject(new Error('none')), say() {}, note() {}, updateChanged() {},
};

let bridge: Bridge;
let records: Records;
let sent: (key?: string) => SentRequest[];
let model: NotchModel | undefined;
let feedbacks: string[];
const onFeedback = (event: Event) => feedbacks.push((event as CustomEvent<{ action: string }>).detail.action);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  localStorage.clear();
  nativeProps();
  bridge = freshBridge();
  records = { ...consoleRecords(), 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, []] };
  sent = answerRecords(bridge, records);
  feedbacks = [];
  window.addEventListener('veldro-ui-feedback', onFeedback);
});

afterEach(() => {
  model?.stop();
  model?.app.end();
  model = undefined;
  window.removeEventListener('veldro-ui-feedback', onFeedback);
  vi.useRealTimers();
});

// The notch's model and services over the records, with `held` waiting for the test's answers.
async function started(held: string, change: Records = {}): Promise<{ m: NotchModel; hold: Hold }> {
  const hold = new Hold();
  Object.assign(records, change, { [held]: hold });
  model = new NotchModel(notchApp(host));
  model.start();
  model.app.start();
  await advance(100);
  return { m: model, hold };
}

const task = (state: string, extra: object = {}) => ({ id: 'tk-1', session_id: kSession, state, prompt: 'Informe', ...extra });
const request = (id: string) => ({ id, state: 'pending', title: `Permiso ${id}`, created_at: '2026-01-05T08:00:00Z' });
const kActivity = `GET /hosted/desktop/sessions/${kSession}/activity`;

interface Resource {
  name: string;
  key: string;
  // Starts the first request, when the start did not.
  first?: (m: NotchModel) => unknown;
  // Starts a second request of the resource while the first one waits.
  again: (m: NotchModel) => unknown;
  older: unknown;
  newer: unknown;
  // What the page shows of the resource, and what it shows once the newer answer is applied.
  shown: (m: NotchModel) => unknown;
  expected: unknown;
  // What it shows once the older answer is applied.
  earlier: unknown;
}

const kResources: Resource[] = [
  {
    name: 'the worker\'s tasks', key: 'GET /hosted/tasks', again: () => advance(kRefreshCollapsedMs),
    older: [task('running')], newer: [task('completed', { result: 'Listo.' })], shown: (m) => m.tasks.map((t) => t.state), expected: ['completed'], earlier: ['running'],
  },
  {
    name: 'the approvals of the console refresh', key: 'GET /hosted/native-permissions', again: (m) => void m.data.refreshNow(),
    older: [request('np-1')], newer: [], shown: (m) => m.approvals().map((item) => item.id), expected: [], earlier: ['np-1'],
  },
  {
    name: 'the worker policy', key: 'GET /hosted/worker-policy', again: () => window.dispatchEvent(new Event('focus')),
    older: { can_coordinate: false }, newer: { can_coordinate: true }, shown: (m) => m.console.policy.canCoordinate, expected: true, earlier: false,
  },
  {
    name: 'the routines', key: 'GET /hosted/routines', again: (m) => void m.data.loadRoutines(),
    older: [{ id: 'rt-1', name: 'Ventas', pinned: true }], newer: [],
    shown: (m) => [m.console.routinesLoaded, m.console.routines.map((r) => r.id)], expected: [true, []], earlier: [true, ['rt-1']],
  },
  {
    name: 'the home layout', key: 'GET /hosted/routines/home', again: (m) => void m.data.loadHome(),
    older: { cards: ['agent'] }, newer: { cards: ['tasks'] }, shown: (m) => [m.console.homeLoaded, m.console.home.cards], expected: [true, ['tasks']], earlier: [true, ['agent']],
  },
  {
    name: 'the steps of an active desktop session', key: kActivity,
    first: (m) => m.app.store.set({ desktopActive: true, desktopSession: kSession }), again: () => advance(kDesktopActivityMs),
    older: { active: true, steps: [{ action: 'click', state: 'running' }] }, newer: { active: true, steps: [{ action: 'type_text', state: 'running' }] },
    shown: (m) => m.console.desktop?.steps.map((s) => s.action), expected: ['type_text'], earlier: ['click'],
  },
];

describe('replies of overlapping requests', () => {
  describe.each(kResources)('$name', (resource) => {
    // Two requests waiting: the first started is the older.
    async function overlapping(): Promise<{ m: NotchModel; hold: Hold; older: number; newer: number }> {
      const { m, hold } = await started(resource.key);
      await resource.first?.(m);
      await advance(0);
      const older = hold.count - 1;
      await resource.again(m);
      await advance(0);
      expect(hold.count).toBe(older + 2);
      return { m, hold, older, newer: older + 1 };
    }

    it.each([
      ['the older first, then the newer', ['older', 'newer']],
      ['the newer first, then the older', ['newer', 'older']],
    ])('%s: the newer answer is what shows', async (_name, order) => {
      const { m, hold, older, newer } = await overlapping();
      for (const which of order) {
        hold.answer(which === 'older' ? older : newer, 200, which === 'older' ? resource.older : resource.newer);
        await advance(0);
      }
      expect(resource.shown(m)).toEqual(resource.expected);
    });

    // The older answer is dropped whole: a later read answering as the older did is a change
    // from what shows, not a repeat of it.
    it('a later read answering as the dropped older one did: that answer shows', async () => {
      const { m, hold, older, newer } = await overlapping();
      hold.answer(newer, 200, resource.newer);
      await advance(0);
      hold.answer(older, 200, resource.older);
      await advance(0);
      expect(resource.shown(m)).toEqual(resource.expected);
      await resource.again(m);
      await advance(0);
      hold.answer(hold.count - 1, 200, resource.older);
      await advance(0);
      expect(resource.shown(m)).toEqual(resource.earlier);
    });

    it('the older failing after the newer answered leaves the newer answer', async () => {
      const { m, hold, older, newer } = await overlapping();
      hold.answer(newer, 200, resource.newer);
      await advance(0);
      hold.fail(older);
      await advance(0);
      expect(resource.shown(m)).toEqual(resource.expected);
    });
  });

  it('a finished task does not flip back to running: its feedback and its card come once', async () => {
    const { m, hold } = await started('GET /hosted/tasks');
    hold.answer(0, 200, [task('running')]);
    await advance(0);
    await advance(kRefreshCollapsedMs);
    await advance(kRefreshCollapsedMs);
    hold.answer(2, 200, [task('completed', { result: 'Listo.' })]);
    await advance(0);
    expect(m.shell.state).toMatchObject({ open: true, view: 'finished' });
    m.shell.collapse();
    hold.answer(1, 200, [task('running')]);
    await advance(0);
    await advance(kRefreshCollapsedMs);
    hold.answer(3, 200, [task('completed', { result: 'Listo.' })]);
    await advance(0);
    expect(m.tasks.map((t) => t.state)).toEqual(['completed']);
    expect(feedbacks.filter((action) => action === 'tool_finished')).toHaveLength(1);
    expect(m.shell.state.open).toBe(false);
  });

  it.each([
    ['an older request that timed out after a newer answer', true, 'older'],
    ['the newest request timing out', false, 'newer'],
  ])('%s: connected %s', async (_name, connected, late) => {
    const { m, hold } = await started('GET /hosted/tasks');
    await advance(kRefreshCollapsedMs);
    // Each read is given up after 8 s; the one not left to time out answers.
    hold.answer(late === 'older' ? 1 : 0, 200, [task('running')]);
    await advance(8100);
    expect(m.state.connected).toBe(connected);
  });
});

it('a home layout saved here stays when a read started before the save answers after it', async () => {
  const { m, hold } = await started('GET /hosted/routines/home');
  hold.answer(0, 200, { cards: ['agent'] });
  await advance(0);
  void m.data.loadHome();
  await m.data.saveHome({ cards: ['tasks', 'agent'], mods: null });
  hold.answer(1, 200, { cards: ['agent'] });
  await advance(0);
  expect(m.console.home.cards).toEqual(['tasks', 'agent']);
});

describe('an approval decided here', () => {
  const refreshed = (m: NotchModel) => m.approvals().map((item) => item.id);

  it.each([
    ['a refresh started before the decision, answering after it', ['np-2'], false, 'before', ['np-1', 'np-2']],
    ['a refresh started after the decision, still listing it', ['np-1', 'np-2'], true, 'after', ['np-1', 'np-2']],
    ['a refresh started after the decision, without it', ['np-2'], false, 'after', ['np-2']],
  ] as [string, string[], boolean, string, string[]][])('%s: shows %j, the collapsed notch opens: %s', async (_name, shown, opens, when, listed) => {
    const { m, hold } = await started('GET /hosted/native-permissions');
    hold.answer(0, 200, [request('np-1'), request('np-2')]);
    await advance(0);
    if (when === 'before') void m.data.refreshNow();
    m.data.forgetApproval('request', 'np-1');
    m.shell.collapse();
    if (when === 'after') void m.data.refreshNow();
    await advance(0);
    hold.answer(1, 200, listed.map(request));
    await advance(0);
    expect(refreshed(m)).toEqual(shown);
    expect(m.shell.state.open).toBe(opens);
  });

  it('stays away while older refreshes answer in any order, and comes back only through a newer one', async () => {
    const { m, hold } = await started('GET /hosted/native-permissions');
    hold.answer(0, 200, [request('np-1')]);
    await advance(0);
    void m.data.refreshNow();
    void m.data.refreshNow();
    m.data.forgetApproval('request', 'np-1');
    m.shell.collapse();
    hold.answer(2, 200, [request('np-1')]);
    await advance(0);
    hold.answer(1, 200, [request('np-1')]);
    await advance(0);
    expect([refreshed(m), m.shell.state.open]).toEqual([[], false]);
    void m.data.refreshNow();
    await advance(0);
    hold.answer(3, 200, [request('np-1'), request('np-3')]);
    await advance(0);
    expect([refreshed(m), m.shell.state.open]).toEqual([['np-1', 'np-3'], true]);
  });
});

describe('replies of the services\' own requests', () => {
  const client = () => createConsoleClient(() => {});

  it.each([['older first', [0, 1]], ['newer first', [1, 0]]])('the folders view\'s console copy, %s: the newer shows', async (_name, order) => {
    const hold = new Hold();
    records['GET /hosted/desktop/files'] = hold;
    let view: FoldersView = {};
    const folders = new FoldersSession(client(), kWorker, (next) => (view = next));
    folders.open();
    // A native folder state reads the console's copy again.
    window.dispatchEvent(new CustomEvent('veldro-local-folders', {
      detail: { worker: kWorker, online: true, paired: true, picking: false, enabled: null, error: null, platform: 'linux', folders: [] },
    }));
    await advance(0);
    expect(hold.count).toBe(2);
    const bodies = [{ enabled: false, folders: [] }, { enabled: true, folders: [] }];
    for (const at of order) {
      hold.answer(at, 200, bodies[at]);
      await advance(0);
    }
    folders.close();
    expect(view.console).toEqual(bodies[1]);
  });

  it.each([
    ['the older first: it was the newest then, and asks', [0, 1], 1],
    ['the newer first: the older no longer asks', [1, 0], 0],
  ] as [string, number[], number][])('the request watch of a running conversation, the older asking for consent, %s', async (_name, order, pairings) => {
    const hold = new Hold();
    records[kActivity] = hold;
    const store = createStore({ selectedConversation: kSession, snapshot: { at: Date.now(), tasks: [task('running')] } });
    const desktop = new DesktopBridge(client(), store, kWorker, { ensureConversation: async () => kSession, say() {}, note() {} });
    desktop.start();
    await advance(4000);
    const bodies = [{ requested: 'consent' }, { requested: null }];
    for (const at of order) {
      hold.answer(at, 200, bodies[at]);
      await advance(0);
    }
    await advance(0);
    desktop.stop();
    expect(sent('POST /hosted/desktop/pairings')).toHaveLength(pairings);
  });

  describe('the notices state read again on focus', () => {
    const kDenied: NoticeStatus = { supported: true, enabled: false, authorization: 'denied' };
    const kAllowed: NoticeStatus = { supported: true, enabled: false, authorization: 'authorized' };
    let answers: { resolve(status: NoticeStatus): void; reject(error: unknown): void }[];
    const notices: Notices = {
      configure: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
      offer: () => Promise.resolve('submitted'),
    };

    // Blocked after the first read, then two reads on focus, both waiting.
    async function blockedTwice(): Promise<NoticeController> {
      answers = [];
      setNotifyPreference(kWorker, true);
      const controller = new NoticeController(notices, kWorker, { state: () => createStore().get(), seen: () => new Set(), onReview() {} });
      controller.start();
      answers[0].resolve(kDenied);
      await advance(0);
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
      expect(answers).toHaveLength(3);
      return controller;
    }

    it.each([
      ['the older answering denied after the newer answered allowed', (older: (typeof answers)[0]) => older.resolve(kDenied)],
      ['the older failing after the newer answered allowed', (older: (typeof answers)[0]) => older.reject('No se pudo.')],
    ])('%s: neither blocked nor failed', async (_name, late) => {
      const controller = await blockedTwice();
      answers[2].resolve(kAllowed);
      await advance(0);
      late(answers[1]);
      await advance(0);
      expect(controller.view()).toMatchObject({ blocked: false, error: false });
      controller.end();
    });
  });
});

// At rest the console answers every refresh with the same bytes: nothing is parsed again and no
// view is told; a record that changes is parsed and shown.
describe('replies at rest', () => {
  async function resting(): Promise<{ m: NotchModel; changes: () => number; parses: () => number }> {
    // Nothing held: every route answers from the records.
    const { m } = await started('GET /hosted/none');
    await advance(20_000);
    let changes = 0;
    m.subscribe(() => ++changes);
    // Parses of console replies: the bridge stand-in's own copies of each call's arguments aside.
    const parse = vi.spyOn(JSON, 'parse');
    const parses = () => parse.mock.calls.filter(([text]) => !String(text).startsWith('{"nonce":')).length;
    return { m, changes: () => changes, parses };
  }

  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['collapsed', false],
    ['open', true],
  ])('%s: a minute of unchanged replies parses nothing and tells no view', async (_name, open) => {
    const { m, changes, parses } = await resting();
    if (open) {
      m.shell.open('overview');
      await advance(0);
    }
    const afterOpen = changes();
    // Inside the open notch's idle time, so that it stays open.
    await advance(40_000);
    expect(sent('GET /hosted/tasks').length).toBeGreaterThan(open ? 20 : 10);
    expect([changes() - afterOpen, parses()]).toEqual([0, 0]);
    // Each unchanged answer still counts as a fresh one: the heartbeat says signed in.
    expect(heartbeatAction(m.app.store, Date.now())).not.toBe('signed-out');
  });

  it.each([
    ['a task list', 'GET /hosted/tasks', (m: NotchModel) => m.tasks.map((t) => t.id), [{ id: 'tk-new', state: 'completed', session_id: kSession, result: 'Listo.' }], ['tk-new']],
    ['a connector', 'GET /hosted/connectors/connections', (m: NotchModel) => m.console.connections.map((c) => c.id), [{ id: 'cn-new', slug: 'mail', name: 'Correo', status: 'connected' }], ['cn-new']],
    ['the policy', 'GET /hosted/worker-policy', (m: NotchModel) => m.console.policy.canSubmit, { can_submit: false, can_coordinate: true }, false],
  ] as [string, string, (m: NotchModel) => unknown, unknown, unknown][])('%s that changes is parsed and shown', async (_name, key, shown, body, expected) => {
    const { m, changes, parses } = await resting();
    records[key] = [200, body];
    // The policy is read every 15 s, the rest on the 6 s refresh.
    await advance(15_000);
    expect(shown(m)).toEqual(expected);
    expect(changes()).toBeGreaterThan(0);
    expect(parses()).toBeGreaterThan(0);
  });

  it('the task list failing, then answering as before: connected again', async () => {
    const { m, hold } = await started('GET /hosted/tasks');
    hold.answer(0, 200, [task('completed')]);
    await advance(kRefreshCollapsedMs);
    hold.fail(1);
    await advance(0);
    expect(m.state.connected).toBe(false);
    await advance(kRefreshCollapsedMs);
    hold.answer(2, 200, [task('completed')]);
    await advance(0);
    expect(m.state.connected).toBe(true);
  });

  it('an approval decided here and left out of a refresh started before: a later refresh listing it alike shows it', async () => {
    const { m, hold } = await started('GET /hosted/native-permissions');
    hold.answer(0, 200, [request('np-1'), request('np-2')]);
    await advance(0);
    void m.data.refreshNow();
    m.data.forgetApproval('request', 'np-1');
    hold.answer(1, 200, [request('np-1'), request('np-2')]);
    await advance(0);
    expect(m.approvals().map((item) => item.id)).toEqual(['np-2']);
    void m.data.refreshNow();
    await advance(0);
    hold.answer(2, 200, [request('np-1'), request('np-2')]);
    await advance(0);
    expect(m.approvals().map((item) => item.id)).toEqual(['np-1', 'np-2']);
  });

  it('a conversation added here: the next refresh answering as before gives the console\'s list again', async () => {
    const { m } = await resting();
    const listed = m.console.conversations.map((c) => c.id);
    m.data.addConversation({ id: 'ss-new', title: 'Nueva' });
    expect(m.console.conversations.map((c) => c.id)).toEqual(['ss-new', ...listed]);
    await m.data.refreshNow();
    expect(m.console.conversations.map((c) => c.id)).toEqual(listed);
  });

  it('the folders view\'s console copy: the same bytes again tell the view nothing', async () => {
    records['GET /hosted/desktop/files'] = [200, { enabled: true, folders: [] }];
    let told = 0;
    const folders = new FoldersSession(createConsoleClient(() => {}), kWorker, () => ++told);
    folders.open();
    await advance(2000);
    const first = told;
    await advance(30_000);
    expect(told).toBe(first);
    records['GET /hosted/desktop/files'] = [200, { enabled: false, folders: [] }];
    await advance(10_000);
    folders.close();
    expect([told, folders.current().console]).toEqual([first + 1, { enabled: false, folders: [] }]);
  });
});
