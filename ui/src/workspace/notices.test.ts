// Delivery notices from the page: which finished task is offered when, and how the notices state
// is read, turned on and off.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, setNativeVisible } from '../../tests/jsdom';
import { kSession, kWorker } from '../../tests/workspace';
import type { DeliveryRef, Notices, NoticeStatus } from './contract';
import { NoticeController, NoticePicker } from './notices';
import { createStore, type Task } from './store';

const task = (id: string, state: string, created_at = 0, result = 'Informe listo', session_id = kSession): Task =>
  ({ id, state, created_at, result, session_id });

describe('picker', () => {
  it('records on its first call, then offers each newly finished task, one per 10 s, oldest first', () => {
    const picker = new NoticePicker(kWorker);
    let now = 100_000;
    const running = [task('t1', 'running', 1), task('t2', 'running', 2), task('t3', 'queued', 3)];
    expect(picker.pick([...running, task('t0', 'completed', 0)], new Set(), undefined, now)).toBeUndefined();
    const done = [task('t1', 'completed', 1), task('t2', 'failed', 2), task('t3', 'completed', 3), task('t0', 'completed', 0)];
    const offers: (string | undefined)[] = [];
    for (let second = 0; second <= 25; ++second, now += 1000) {
      const offer = picker.pick(done, new Set(), undefined, now);
      if (offer) offers.push(`${second}:${offer.reference.task_id}:${offer.kind}`);
    }
    expect(offers).toEqual(['0:t1:ready', '10:t2:attention', '20:t3:ready']);
  });

  it('offers new tasks created after the newest seen, and drops seen, focused and no longer qualifying ones', () => {
    const picker = new NoticePicker(kWorker);
    picker.pick([task('t1', 'running', 10)], new Set(), undefined, 0);
    const later = [
      task('t1', 'completed', 10, '   '), // blank result: no delivery
      task('old', 'completed', 5), // created before the newest seen
      task('same', 'completed', 10), // created with it, not after
      task('t4', 'completed', 11, 'ok', `ss-${'f'.repeat(32)}`),
      task('t5', 'completed', 12),
      task('t6', 'completed', 13),
    ];
    const offer = picker.pick(later, new Set(['t5']), `ss-${'f'.repeat(32)}`, 0);
    expect(offer?.reference).toEqual({ worker_id: kWorker, session_id: kSession, task_id: 't6' });
    expect(picker.pick([], new Set(), undefined, 20_000)).toBeUndefined();
  });
});

describe('controller', () => {
  const kOn: NoticeStatus = { supported: true, enabled: true, authorization: 'authorized' };
  const kOff: NoticeStatus = { supported: true, enabled: false, authorization: 'authorized' };
  let calls: { op: string; enabled?: boolean | null; task?: string }[];
  let answer: { configure: () => Promise<NoticeStatus>; offer: () => Promise<'submitted'> };
  let reviews: DeliveryRef[];
  const store = createStore();

  const notices: Notices = {
    configure: (_worker, enabled, onReview) => {
      calls.push({ op: 'configure', enabled });
      reviewChannel = onReview;
      return answer.configure();
    },
    offer: (reference) => {
      calls.push({ op: 'offer', task: reference.task_id });
      return answer.offer();
    },
  };
  let reviewChannel: (ref: DeliveryRef) => void = () => {};

  function controller(): NoticeController {
    const made = new NoticeController(notices, kWorker, {
      state: () => store.get(),
      seen: () => new Set(),
      onReview: (reference) => reviews.push(reference),
    });
    made.start();
    return made;
  }

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    setNativeVisible(true);
    calls = [];
    reviews = [];
    answer = { configure: () => Promise.resolve(kOff), offer: () => Promise.resolve('submitted') };
    localStorage.clear();
    store.set({ connected: true, snapshot: { at: Date.now(), tasks: [task('t1', 'running', 1)] } });
  });
  afterEach(() => vi.useRealTimers());

  it('reads the state at start without changing it, and turns notices on once when the employee asked for them', async () => {
    localStorage.setItem(`veldro-notify:${kWorker}`, '1');
    answer.configure = () => Promise.resolve(calls.length > 1 ? kOn : kOff);
    const made = controller();
    await advance();
    expect(calls).toEqual([{ op: 'configure', enabled: null }, { op: 'configure', enabled: true }]);
    expect(made.view().shownOn).toBe(true);
  });

  it('a state of not_determined never turns notices on by itself', async () => {
    localStorage.setItem(`veldro-notify:${kWorker}`, '1');
    answer.configure = () => Promise.resolve({ supported: true, enabled: false, authorization: 'not_determined' });
    controller();
    await advance();
    expect(calls).toEqual([{ op: 'configure', enabled: null }]);
  });

  it('offers a finished delivery while visible, and a failed offer turns notices off', async () => {
    answer.configure = () => Promise.resolve(kOn);
    const made = controller();
    await advance();
    made.change(true);
    await advance();
    made.tick();
    store.set({ snapshot: { at: Date.now(), tasks: [task('t1', 'completed', 1)] } });
    setNativeVisible(false);
    made.tick();
    expect(calls.filter((call) => call.op === 'offer')).toEqual([]);
    setNativeVisible(true);
    answer.offer = () => Promise.reject(new Error('Esta función aún no está disponible.'));
    made.tick();
    await advance();
    expect(calls.slice(2)).toEqual([{ op: 'offer', task: 't1' }, { op: 'configure', enabled: false }]);
    expect(made.view()).toMatchObject({ shownOn: false, error: true });
  });

  it('turning off stores the preference, shows off at once, and a stale snapshot offers nothing', async () => {
    answer.configure = () => Promise.resolve(kOn);
    const made = controller();
    await advance();
    made.change(false);
    expect(localStorage.getItem(`veldro-notify:${kWorker}`)).toBeNull();
    expect(made.view().shownOn).toBe(false);
    made.change(true); // one change at a time: ignored
    await advance();
    made.change(true);
    await advance();
    expect(localStorage.getItem(`veldro-notify:${kWorker}`)).toBe('1');
    store.set({ snapshot: { at: Date.now() - 10_000, tasks: [task('t1', 'completed', 1)] } });
    made.tick();
    expect(calls.filter((call) => call.op === 'offer')).toEqual([]);
  });

  it('blocked: denied with the preference on reads again when the window gains focus', async () => {
    localStorage.setItem(`veldro-notify:${kWorker}`, '1');
    answer.configure = () => Promise.resolve({ supported: true, enabled: false, authorization: 'denied' });
    const made = controller();
    await advance();
    expect(made.view().blocked).toBe(true);
    window.dispatchEvent(new Event('focus'));
    await advance();
    expect(calls).toEqual([{ op: 'configure', enabled: null }, { op: 'configure', enabled: null }]);
    made.end();
  });

  it('a review of the signed-in worker opens the delivery; after the end nothing does', async () => {
    const made = controller();
    await advance();
    const reference = { worker_id: kWorker, session_id: kSession, task_id: `tk-${'1'.repeat(32)}` };
    reviewChannel({ ...reference, worker_id: `wk-${'9'.repeat(32)}` });
    reviewChannel(reference);
    made.end();
    reviewChannel(reference);
    expect(reviews).toEqual([reference]);
    expect(calls.at(-1)).toEqual({ op: 'configure', enabled: false });
  });
});
