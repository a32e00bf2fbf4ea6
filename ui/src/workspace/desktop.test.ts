// Computer control and shared folders from the page: the desktop state it accepts, pairing and
// stopping, the folders view's routes, and every console route these flows build checked against
// the native side's cases.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import cases from '../../../src/workspace_routes_cases.json';
import { advance, freshBridge } from '../../tests/jsdom';
import type { Bridge } from '../../tests/bridge';
import {
  answerConsole, jsonReply, kNativeProps, kNonce, kWorker, nativeProps, recordNavigations, routes, type ConsoleAnswers,
} from '../../tests/workspace';
import { notchApp } from '../../tests/notch';
import { forwardingHost } from './app';
import { createConsoleClient } from './client';
import { DesktopBridge, kCompanyDisabled, kPairingFailed, kPolicyOff } from './desktop';
import { FoldersSession, folderLink, kAddFailed, kConnectingBoundMs, kOpenTheApp, sharingLost, type FoldersView } from './folders';
import { createStore } from './store';

// The ids of the shared cases, so that the routes built here can be looked up there.
const kSession = 'ss-0123456789abcdef0123456789abcdef';
const kCompany = 'Compañía';
const kCode = 'P'.repeat(48);
const kFolder = `lf-${'1'.repeat(32)}`;

let bridge: Bridge;
let seen: string[];
let answers: ConsoleAnswers;
const sent: { method: string; path: string }[][] = [];

const json = jsonReply;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  nativeProps();
  seen = recordNavigations();
  bridge = freshBridge();
  answers = {
    '/hosted/me': () => json({ role: 'worker', subject_id: kWorker, company_id: kCompany }),
    '/hosted/desktop/policy': () => json({ enabled: true }),
    '/hosted/desktop/pairings': () => json({ pairing_code: kCode, expires_at: Date.now() / 1000 + 300 }),
    '/hosted/desktop/files': () => json({ enabled: true, folders: [] }),
    '/hosted/desktop/files/pairings': () => json({ pairing_code: 'F'.repeat(40) }),
  };
  sent.push(answerConsole(bridge, () => answers));
});

afterEach(() => vi.useRealTimers());

function desktop(selected: string | undefined = kSession) {
  const store = createStore({ selectedConversation: selected });
  const said: (string | undefined)[] = [];
  const notes: (string | undefined)[] = [];
  const bridgeUnderTest = new DesktopBridge(createConsoleClient(() => {}), store, kWorker, {
    ensureConversation: async () => kSession,
    say: (text) => said.push(text),
    note: (text) => notes.push(text),
  });
  return { store, said, notes, desktop: bridgeUnderTest };
}

const detail = (change: object = {}) => ({
  active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: kCompany, worker: kWorker, session: kSession, ...change,
});

describe('desktop state', () => {
  it('asks for the state once the identity is known, then takes only newer states of this worker, company and origin', async () => {
    const { desktop: d, store } = desktop();
    const feedback: unknown[] = [];
    window.addEventListener('veldro-ui-feedback', (event) => feedback.push((event as CustomEvent).detail));
    expect(d.accept(detail())).toBeUndefined(); // before the identity is known
    d.start();
    await advance();
    expect(routes(seen)).toEqual([`desktop-status/${kNonce}`]);
    const dispatch = (value: object) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', { detail: value }));
    dispatch(detail({ revision: 2 }));
    expect(store.get().desktopActive).toBe(true);
    dispatch(detail({ revision: 2, active: false }));
    dispatch(detail({ revision: 3, active: false, company: 'Otra' }));
    dispatch(detail({ revision: 3, active: false, origin: 'https://other.example.com' }));
    dispatch(detail({ revision: 3, active: false, worker: `wk-${'e'.repeat(32)}` }));
    dispatch(detail({ revision: 3, active: false, extra: 1 }));
    expect(store.get().desktopActive).toBe(true);
    dispatch(detail({ revision: 4, active: false }));
    expect(store.get().desktopActive).toBe(false);
    expect(feedback).toEqual([{ action: 'connected', animate: true, gesture: 'desktop' }, { action: 'cancelled', animate: true }]);
    d.stop();
  });

  it('an identity lookup that failed is tried again when a state arrives, and the state is then asked for again', async () => {
    answers['/hosted/me'] = () => json({}, 503);
    const { desktop: d, store } = desktop();
    d.start();
    await advance();
    expect(routes(seen)).toEqual([]);
    answers['/hosted/me'] = () => json({ role: 'worker', subject_id: kWorker, company_id: kCompany });
    const dispatch = (value: object) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', { detail: value }));
    dispatch(detail({ revision: 2 }));
    expect(store.get().desktopActive).toBe(false);
    await advance();
    expect(routes(seen)).toEqual([`desktop-status/${kNonce}`]);
    dispatch(detail({ revision: 2 }));
    expect(store.get().desktopActive).toBe(true);
    d.stop();
  });
});

describe('desktop pairing and stop', () => {
  it('"Usar este ordenador" checks policy and identity, creates a pairing and asks for the consent view', async () => {
    const { desktop: d } = desktop();
    expect(await d.useThisComputer()).toBe(true);
    expect(routes(seen)).toEqual([`desktop-pair/${kNonce}/${kCode}/Q29tcGHDscOtYQ/${kWorker}/${kSession}`]);
    expect(bridge.calls.at(-1)?.args.body).toBe('{"name":"Veldro"}');
  });

  it.each([
    ['a policy that is off', { '/hosted/desktop/policy': () => json({ enabled: false }) }, kPolicyOff],
    ['another worker', { '/hosted/me': () => json({ role: 'worker', subject_id: `wk-${'e'.repeat(32)}`, company_id: 'x' }) }, kPairingFailed],
    ['an expired pairing', { '/hosted/desktop/pairings': () => json({ pairing_code: kCode, expires_at: Date.now() / 1000 - 1 }) }, kPairingFailed],
    ['a failed pairing', { '/hosted/desktop/pairings': () => json({}, 500) }, kPairingFailed],
  ])('with %s it says why and asks for nothing', async (_name, change, text) => {
    Object.assign(answers, change);
    const { desktop: d, said } = desktop();
    expect(await d.useThisComputer()).toBe(false);
    expect(said.at(-1)).toBe(text);
    expect(seen).toEqual([]);
  });

  it('when the conversation changes meanwhile nothing is asked', async () => {
    const { desktop: d, store, said } = desktop();
    answers['/hosted/desktop/pairings'] = () => {
      store.set({ selectedConversation: `ss-${'9'.repeat(32)}` });
      return json({ pairing_code: kCode, expires_at: Date.now() / 1000 + 300 });
    };
    expect(await d.useThisComputer()).toBe(false);
    expect(said.at(-1)).toBe(kPairingFailed);
  });

  it.each([
    ['computer control acting', {}, true],
    ['no computer control', { desktopActive: false }, false],
    ['an update installing', { activity: { sending: false, uploading: false, submitting: false, composerLocked: false, installingUpdate: true } }, false],
  ])('"Revisar permiso" with %s asks for the consent view of the acting conversation: %s', async (_name, change, asks) => {
    const { desktop: d, store } = desktop(`ss-${'9'.repeat(32)}`);
    store.set({ desktopActive: true, desktopSession: kSession, ...change });
    expect(await d.reviewGrant()).toBe(asks);
    expect(routes(seen)).toEqual(asks ? [`desktop-pair/${kNonce}/${kCode}/Q29tcGHDscOtYQ/${kWorker}/${kSession}`] : []);
  });

  it('"Revisar permiso" asks nothing when control ends meanwhile', async () => {
    const { desktop: d, store, said } = desktop();
    store.set({ desktopActive: true, desktopSession: kSession });
    answers['/hosted/desktop/pairings'] = () => {
      store.set({ desktopActive: false });
      return json({ pairing_code: kCode, expires_at: Date.now() / 1000 + 300 });
    };
    expect(await d.reviewGrant()).toBe(false);
    expect(said.at(-1)).toBe(kPairingFailed);
    expect(seen).toEqual([]);
  });

  it('asks when the agent requests consent for a running conversation, once; a company that disabled it gets a note', async () => {
    let requested = 'consent';
    answers[`/hosted/desktop/sessions/${kSession}/activity`] = () => json({ requested });
    nativeProps({ ...kNativeProps });
    const { desktop: d, store, notes } = desktop();
    d.start();
    store.set({ snapshot: { at: Date.now(), tasks: [{ id: 't', state: 'running', session_id: kSession }] } });
    await advance(2000);
    await advance(2000);
    expect(routes(seen).filter((route) => route.startsWith('desktop-pair/'))).toHaveLength(1);
    requested = 'company_disabled';
    await advance(2000);
    expect(notes).toEqual([kCompanyDisabled]);
    store.set({ snapshot: { at: Date.now(), tasks: [] } });
    const before = bridge.calls.length;
    await advance(10_000);
    expect(bridge.calls).toHaveLength(before);
    d.stop();
  });

  it('"Usar este ordenador" waits while the update status says an update is installing', async () => {
    const status = (phase: string) => {
      Object.defineProperty(window, '__VELDRO_UPDATE_STATE', {
        value: { phase, current_version: '0.1.21', version: '0.1.22', percent: phase === 'ready' ? 100 : null, code: null, notes: null },
        configurable: true,
      });
      window.dispatchEvent(new Event('veldro-native-update'));
    };
    status('installing');
    const app = notchApp(forwardingHost({ current: { ensureConversation: async () => kSession } }));
    app.store.set({ selectedConversation: kSession });
    app.start();
    expect(await app.desktop.useThisComputer()).toBe(false);
    expect(seen.filter((route) => route.includes('desktop-pair/'))).toEqual([]);
    status('error');
    expect(await app.desktop.useThisComputer()).toBe(true);
    app.end();
  });

  it('watches a running conversation for requests only while the desktop routes are enabled', async () => {
    answers[`/hosted/desktop/sessions/${kSession}/activity`] = () => json({ requested: 'consent' });
    nativeProps({ ...kNativeProps, __VELDRO_LOCAL_DESKTOP_VERSION: 1 });
    const { desktop: d, store } = desktop();
    d.start();
    store.set({ snapshot: { at: Date.now(), tasks: [{ id: 't', state: 'running', session_id: kSession }] } });
    await advance(10_000);
    expect(bridge.calls).toEqual([]);
    d.stop();
  });

  it('stop posts the console stop and navigates; done when either worked', async () => {
    answers[`/hosted/desktop/sessions/${kSession}/stop`] = () => json({});
    const { desktop: d, said } = desktop();
    expect(await d.stopControl(kSession)).toBe(true);
    expect(routes(seen)).toEqual([`desktop-stop/${kNonce}`]);
    nativeProps({ ...kNativeProps, __VELDRO_LOCAL_DESKTOP_VERSION: 1 });
    answers[`/hosted/desktop/sessions/${kSession}/stop`] = () => json({}, 500);
    expect(await d.stopControl(kSession)).toBe(false);
    expect(said).toEqual([kPairingFailed]);
  });
});

describe('folders view', () => {
  function folders() {
    const views: unknown[] = [];
    const session = new FoldersSession(createConsoleClient(() => {}), kWorker, (view) => views.push(view));
    return { session, views };
  }
  const state = (change: object = {}) => ({
    worker: kWorker, online: true, paired: true, picking: false, enabled: true, error: null, platform: 'linux', folders: [], ...change,
  });

  it('asks for the native state, and says to open the app when none came within 1.5 s', async () => {
    const { session } = folders();
    session.open();
    expect(routes(seen)).toEqual([`folders-status/${kNonce}/${kWorker}`]);
    await advance(1499);
    expect(session.current().message).toBeUndefined();
    await advance(1);
    expect(session.current().message).toBe(kOpenTheApp);
    session.close();
  });

  it('takes valid folder events only, shows "Añadir carpeta" once one came and adds through a pairing', async () => {
    const { session } = folders();
    session.open();
    window.dispatchEvent(new CustomEvent('veldro-local-folders', { detail: state({ folders: Array(65).fill({ id: kFolder, name: 'a', state: 'ready' }) }) }));
    expect(session.addShown()).toBe(false);
    window.dispatchEvent(new CustomEvent('veldro-local-folders', { detail: state({ picking: true }) }));
    expect(session.addShown()).toBe(true);
    expect(session.addDisabled()).toBe(true);
    await advance(1500);
    expect(session.current().message).toBeUndefined();
    expect(await session.add()).toBe(true);
    session.remove(kFolder);
    session.settings('files');
    expect(routes(seen).slice(1)).toEqual([
      `folders-add/${kNonce}/${kWorker}/${'F'.repeat(40)}/es`, `folders-remove/${kNonce}/${kWorker}/${kFolder}`, `folders-settings/${kNonce}/files`,
    ]);
    answers['/hosted/desktop/files/pairings'] = () => json({}, 503);
    expect(await session.add()).toBe(false);
    expect(session.current().message).toBe(kAddFailed);
    session.close();
  });

  it.each([
    // computer online, console lists it online, first exchange under way: what the folder shows
    [true, true, false, 'online'],
    [true, false, false, 'connecting'],
    [false, true, false, 'connecting'],
    [false, false, true, 'connecting'],
    [false, false, false, 'offline'],
  ])('a folder with the computer online %s, listed online %s, connecting %s reads %s', (computer, listed, connecting, link) => {
    const view: FoldersView = {
      native: state({ online: computer, folders: [{ id: kFolder, name: 'a', state: 'ready' }] }) as FoldersView['native'],
      console: { enabled: true, folders: [{ id: kFolder, online: listed }, { id: `lf-${'2'.repeat(32)}`, online: true }] },
      connecting,
    };
    expect(folderLink(view, kFolder)).toBe(link);
  });

  it('a folder just shared reads connecting until the computer hears from the relay, and offline only past the bound', async () => {
    const { session } = folders();
    session.open();
    const dispatch = (change: object) => window.dispatchEvent(new CustomEvent('veldro-local-folders', { detail: state(change) }));
    const other = `lf-${'2'.repeat(32)}`;
    const one = [{ id: kFolder, name: 'a', state: 'ready' }];
    const two = [...one, { id: other, name: 'b', state: 'ready' }];
    dispatch({ online: false, folders: [] });
    await advance(kConnectingBoundMs);
    expect(folderLink(session.current(), kFolder)).toBe('offline');
    dispatch({ online: false, folders: one }); // shared: the computer starts its exchange
    expect(folderLink(session.current(), kFolder)).toBe('connecting');
    dispatch({ online: false, folders: one, picking: true }); // nothing new: still under way
    await advance(kConnectingBoundMs - 1);
    expect(folderLink(session.current(), kFolder)).toBe('connecting');
    await advance(1);
    expect(folderLink(session.current(), kFolder)).toBe('offline');
    dispatch({ online: false, folders: one }); // nothing new: still offline
    expect(folderLink(session.current(), kFolder)).toBe('offline');
    // Another folder shared: connecting again; the computer hears from the relay in time, and the
    // folders read connecting until the console lists them, then available.
    dispatch({ online: false, folders: two });
    expect(folderLink(session.current(), other)).toBe('connecting');
    dispatch({ online: true, folders: two });
    await advance();
    expect(folderLink(session.current(), other)).toBe('connecting');
    answers['/hosted/desktop/files'] = () => json({ enabled: true, folders: [{ id: other, online: true }] });
    dispatch({ online: true, folders: two, picking: true });
    await advance();
    expect(folderLink(session.current(), other)).toBe('online');
    // The answer ended the wait: a later failure reads offline at once.
    answers['/hosted/desktop/files'] = () => json({ enabled: true, folders: [] });
    dispatch({ online: false, folders: two });
    await advance();
    expect(folderLink(session.current(), other)).toBe('offline');
    session.close();
  });

  it('a refused pairing leaves the folders not shared, whatever the console still lists, until an add pairs again', async () => {
    const { session } = folders();
    session.open();
    const dispatch = (change: object) => window.dispatchEvent(new CustomEvent('veldro-local-folders', { detail: state(change) }));
    const one = [{ id: kFolder, name: 'a', state: 'ready' }];
    answers['/hosted/desktop/files'] = () => json({ enabled: true, folders: [{ id: kFolder, online: true }] });
    dispatch({ online: false, paired: false, folders: one });
    await advance();
    expect(folderLink(session.current(), kFolder)).toBe('unpaired');
    expect(sharingLost(session.current())).toBe(true);
    expect(session.addShown()).toBe(true);
    // Nothing shared and no pairing: nothing to set up again.
    dispatch({ online: false, paired: false, folders: [] });
    expect(sharingLost(session.current())).toBe(false);
    dispatch({ online: true, paired: true, folders: one });
    await advance();
    expect(sharingLost(session.current())).toBe(false);
    expect(folderLink(session.current(), kFolder)).toBe('online');
    session.close();
  });

  it('without the folder routes says at once to open the app', async () => {
    nativeProps({ ...kNativeProps, __VELDRO_NATIVE_NONCE: undefined });
    const { session } = folders();
    session.open();
    await advance();
    expect(session.current().message).toBe(kOpenTheApp);
    expect(seen).toEqual([]);
    session.close();
  });
});

// Runs last: every console route the flows above sent.
it('every console route these flows built is one the native side accepts', () => {
  expect(sent.flat().length).toBeGreaterThan(0);
  for (const { method, path } of sent.flat()) {
    expect(cases.some((c) => c.method === method && c.path === path && c.native && c.page), `${method} ${path}`).toBe(true);
  }
});
