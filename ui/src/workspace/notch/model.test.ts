// The notch views' model on the fake console's records and the fake clock: what opens the notch by
// itself (growing approvals, connector notices, finished and failed tasks) and the default view.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../../tests/bridge';
import { advance, freshBridge } from '../../../tests/jsdom';
import { answerRecords, consoleRecords, Hold, notchApp, type Records } from '../../../tests/notch';
import { nativeProps } from '../../../tests/workspace';
import type { ViewHost } from '../notch_app';
import { kRefreshCollapsedMs } from '../notch_app';
import { NotchModel } from './model';

const host: ViewHost = {
  openChat() {}, openPanel() {}, openDelivery() {}, collapse() {}, openConversation: () => false,
  ensureConversation: () => Promise.reject(new Error('none')), say() {}, note() {}, updateChanged() {},
};

let bridge: Bridge;
let records: Records;
let model: NotchModel | undefined;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  localStorage.clear();
  nativeProps();
  bridge = freshBridge();
  records = consoleRecords();
  answerRecords(bridge, records);
});

afterEach(() => {
  model?.stop();
  model = undefined;
  vi.useRealTimers();
});

// The model over the records (changed by `change`), after its first console refresh.
async function started(change: Records = {}): Promise<NotchModel> {
  Object.assign(records, change);
  model = new NotchModel(notchApp(host));
  model.start();
  await advance(100);
  return model;
}

const refresh = () => advance(kRefreshCollapsedMs);
const request = (id: string) => ({ id, state: 'pending', title: `Permiso ${id}`, created_at: '2026-01-05T08:00:00Z' });
const connection = (status: string) => ({ id: 'cn-hojas', slug: 'hojas', name: 'Hojas', status });
const noApprovals: Records = { 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, []] };

describe('opening by itself', () => {
  it('an expired connector already there at the first read opens nothing; one that fails later opens the approval view', async () => {
    const m = await started({ ...noApprovals, 'GET /hosted/connectors/connections': [200, [connection('expired')]] });
    await refresh();
    expect(m.shell.state.open).toBe(false);
    records['GET /hosted/connectors/connections'] = [200, [connection('failed')]];
    await refresh();
    expect(m.shell.state).toMatchObject({ open: true, view: 'approval', auto: 'connector' });
  });

  it.each([
    ['one more approval', true, ['np-1', 'np-2']],
    ['as many approvals', false, ['np-1']],
    ['fewer approvals', false, []],
  ])('after a collapse, %s on the next refresh: opens %s', async (_name, opens, ids) => {
    const m = await started({ ...noApprovals, 'GET /hosted/native-permissions': [200, [request('np-1')]] });
    m.shell.collapse();
    records['GET /hosted/native-permissions'] = [200, ids.map(request)];
    await refresh();
    expect(m.shell.state.open).toBe(opens);
    if (opens) expect(m.shell.state.view).toBe('approval');
  });

  it.each([
    ['collapsed', 'finished', false],
    ['open on the home view', 'overview', true],
  ])('a task that finishes while the notch is %s shows %s', async (_name, view, open) => {
    const m = await started(noApprovals);
    const task = { id: 'tk-1', state: 'running', session_id: 'ss-1' };
    m.app.store.set({ snapshot: { at: Date.now(), tasks: [task] } });
    if (open) m.shell.open('overview');
    m.app.store.set({ snapshot: { at: Date.now(), tasks: [{ ...task, state: 'completed', result: 'Listo.' }] } });
    expect(m.shell.state).toMatchObject({ open: true, view });
    expect(m.shell.state.alert).toEqual(open ? undefined : { kind: 'finished', taskId: 'tk-1' });
  });
});

describe('approvals and the clock', () => {
  const at = (time: string) => Date.parse(`2026-01-05T${time}Z`);
  const expiring = (time: string) => ({ ...request('np-1'), expires_at: `2026-01-05T${time}Z` });
  const draft = (time: string) => ({ id: 'ad-1', kind: 'action', state: 'pending', tool: 'crm', revision: 1, expires_at: `2026-01-05T${time}Z` });

  it.each([
    ['a request', { 'GET /hosted/native-permissions': [200, [expiring('09:00:30')]], 'GET /hosted/action-drafts': [200, []] }],
    ['a draft', { 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [draft('09:00:30')]] }],
  ] as [string, Records][])('%s is pending until the instant of its expiry, not at it', async (_name, change) => {
    const m = await started(change);
    m.data.expire(at('09:00:29.999'));
    expect(m.pendingApprovals()).toBe(1);
    m.data.expire(at('09:00:30'));
    expect(m.pendingApprovals()).toBe(0);
    expect(m.busy()).toBe(false);
  });

  it('a request that expires while its refresh is on the way neither shows nor opens the notch', async () => {
    const m = await started(noApprovals);
    const held = new Hold();
    records['GET /hosted/native-permissions'] = held;
    await refresh();
    expect(held.count).toBe(1);
    await advance(2000);
    held.answer(0, 200, [expiring('09:00:07')]);
    await advance(0);
    expect(m.pendingApprovals()).toBe(0);
    expect(m.shell.state.open).toBe(false);
  });
});

describe('default view', () => {
  it.each([
    ['pending approvals, also while acting', 'approval', {}, { desktopActive: true }],
    ['computer control acting', 'acting', noApprovals, { desktopActive: true }],
    ['work and nothing else', 'overview', noApprovals, {}],
    ['nothing at all', 'empty', { ...noApprovals, 'GET /hosted/sessions': [200, []], 'GET /hosted/routines': [200, []] }, {}],
  ] as [string, string, Records, object][])('%s: %s', async (_name, view, change, state) => {
    const m = await started(change);
    m.app.store.set(state);
    expect(m.defaultView()).toBe(view);
  });
});
