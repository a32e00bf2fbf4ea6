// The built workspace page in real Chromium under the application's policy, with the native
// side's properties defined before it runs: the handshake, the bootstrap until the access is
// confirmed, the heartbeat, sign-out, a refused handshake and an incompatible console. Navigations
// to /__veldro-window__/ are recorded and stopped, as the native guard does, so the page stays.
import type { Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { useBrowser, type TestPage } from './harness';

const kNonce = '0123456789abcdef0123456789abcdef';
const kWorker = `wk-${'a'.repeat(32)}`;
const kConsole = 'https://console.example.com';
const kHandshake = {
  protocol: 3, ui_version: '0.1.21', origin: `${kConsole}/`, nonce: kNonce, share_supported: true, notifications_supported: true,
};
const kCompatible = { protocol_version: 1, api_version: '2.4.0', client_protocol_min: 1, client_protocol_max: 1, capabilities: ['workspace.http.v1'] };
const kUpdate = { phase: 'available', current_version: '0.1.21', version: '0.2.0', percent: null, code: null, notes: null };

type Answers = Record<string, [number, unknown]>;

const suite = useBrowser();

interface Workspace {
  t: TestPage;
  // Routes navigated so far: what follows /__veldro-window__/.
  navigations: string[];
  answer(path: string, status: number, body: unknown): Promise<void>;
}

// The native initialisation script's properties, and a console that answers each workspace
// request by path from a table the test can change.
function native(page: Page, answers: Answers, props: Record<string, unknown>) {
  return page.addInitScript(([table, defined]) => {
    for (const [name, value] of Object.entries(defined)) {
      Object.defineProperty(window, name, { value, writable: false, configurable: name === '__VELDRO_INITIAL_ACCESS' || name === '__VELDRO_NATIVE_VISIBLE' });
    }
    const state = window as unknown as { __answers: Record<string, [number, unknown]>; __VELDRO_IPC__: { invoke(c: string, a: unknown): Promise<unknown> } };
    state.__answers = table;
    const ipc = state.__VELDRO_IPC__;
    const invoke = ipc.invoke.bind(ipc);
    Object.defineProperty(window, '__VELDRO_IPC__', {
      value: Object.freeze({
        ...ipc,
        invoke(cmd: string, args: { path?: string }) {
          const answer = invoke(cmd, args);
          const found = cmd === 'workspace_request' && args.path ? state.__answers[args.path.split('?')[0]] : undefined;
          if (found) {
            const bytes = Array.from(new TextEncoder().encode(JSON.stringify(found[1])));
            (window as unknown as { __bridge: { settle(c: string, o: boolean, v: unknown): void } }).__bridge.settle(cmd, true, {
              status: found[0], content_type: 'application/json', bytes,
            });
          }
          return answer;
        },
      }),
      configurable: true,
    });
  }, [answers, props] as const);
}

async function workspace(options: { answers?: Answers; handshake?: unknown; props?: Record<string, unknown> } = {}): Promise<Workspace> {
  const navigations: string[] = [];
  const answers: Answers = {
    '/hosted/compatibility': [200, kCompatible],
    '/hosted/me': [200, { role: 'worker', subject_id: kWorker, company_id: 'Acme' }],
    '/hosted/tasks': [200, []],
    ...options.answers,
  };
  const props = {
    __VELDRO_NATIVE_NONCE: kNonce,
    __VELDRO_NATIVE_VISIBLE: true,
    __VELDRO_NATIVE_CONTROL_VERSION: 3,
    __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: 1,
    __VELDRO_UPDATE_VERSION: 1,
    __VELDRO_LOCAL_DESKTOP_VERSION: 2,
    __VELDRO_NOTCH_FIT_VERSION: 1,
    __VELDRO_WORKSPACE_ADDRESS: `${kConsole}/#/wimble-notch`,
    __VELDRO_INITIAL_ACCESS: 'native-owned-access',
    ...options.props,
  };
  const t = await suite.open('/native-workspace.html#/wimble-notch', {
    rules: {
      workspace_handshake: [true, options.handshake ?? kHandshake],
      workspace_notifications: [true, { supported: true, enabled: false, authorization: 'authorized' }],
    },
    navigatesWhileLoading: true,
    before: async (page) => {
      // Every navigation the page asks for, as the renderer starts it, then stopped on the way.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Page.enable');
      cdp.on('Page.frameRequestedNavigation', ({ url }) => {
        if (url.startsWith(`${kConsole}/`)) navigations.push(url.replace(/^.*\/__veldro-window__\//, ''));
      });
      await page.route(`${kConsole}/**`, (route) => route.abort('aborted'));
      await native(page, answers, props);
    },
  });
  await step(t);
  return {
    t,
    navigations,
    answer: (path, status, body) => t.page.evaluate(([p, s, b]) => {
      (window as unknown as { __answers: Answers }).__answers[p as string] = [s as number, b];
    }, [path, status, body] as const),
  };
}

// Moves the page's clock on (queued navigations leave 16 ms apart), then lets the recorded
// navigations arrive.
async function step(t: TestPage, ms = 100): Promise<void> {
  await t.advance(ms);
  await new Promise((done) => setTimeout(done, 50));
}

const requests = async (t: TestPage) => (await t.argsOf('workspace_request')).map((args) => `${args.method} ${args.path}`);

it('hand-shakes, reports its first layout, checks the console and confirms the access, and the page stays', async () => {
  const { t, navigations } = await workspace();
  expect(await t.page.title()).toBe('VeldroBot · Ruvo');
  expect(await t.argsOf('workspace_handshake')).toEqual([{ protocol: 3, uiVersion: '0.1.21' }]);
  expect(navigations.slice(0, 2)).toEqual(['peek-instant', 'confirm-access']);
  expect((await requests(t)).slice(0, 3)).toEqual(['GET /hosted/compatibility', 'GET /hosted/me', 'GET /hosted/me']);
  expect((await t.argsOf('workspace_request'))[0]).toMatchObject({ nonce: kNonce, accept: 'application/json', body: null });
  const frozen = await t.page.evaluate(() =>
    ['__VELDRO_WORKSPACE_REQUEST', '__VELDRO_WORKSPACE_SAVE', '__VELDRO_WORKSPACE_NOTIFICATIONS', '__VELDRO_WORKSPACE_SHARE'].map((name) => {
      const property = Object.getOwnPropertyDescriptor(window, name);
      return [property?.writable, property?.configurable];
    }));
  expect(frozen).toEqual(Array(4).fill([false, false]));
  expect(await t.page.evaluate(() => '__VELDRO_INITIAL_ACCESS' in window)).toBe(false);
  expect(t.page.url()).toMatch(/\/native-workspace\.html#\/wimble-notch$/);
  expect(await t.page.locator('.ws-notch').count()).toBe(1);
  // The notch application asks for notices, the desktop state and sends its first heartbeat.
  expect((await t.argsOf('workspace_notifications'))[0]).toMatchObject({ nonce: kNonce, workerId: kWorker, enabled: null });
  expect(navigations).toContain(`desktop-status/${kNonce}`);
  expect(navigations.filter((route) => route.startsWith('update/'))).toHaveLength(1);
});

it('sends busy or idle every 10 s, and signed-out once when a 401 ends the notch application', async () => {
  const { t, navigations, answer } = await workspace({ answers: { '/hosted/tasks': [200, [{ id: 't1', state: 'running' }]] } });
  const updates = () => navigations.filter((route) => route.startsWith('update/')).map((route) => route.split('/')[2]);
  await step(t, 10_000);
  await answer('/hosted/tasks', 200, [{ id: 't1', state: 'completed', result: 'ok' }]);
  await step(t, 10_000);
  expect(updates().slice(1)).toEqual(['busy', 'idle']);
  await answer('/hosted/tasks', 401, {});
  await step(t, 6000);
  await step(t, 30_000);
  expect(updates().slice(3)).toEqual(['signed-out']);
  expect(navigations.filter((route) => route === 'sign-out')).toHaveLength(1);
  expect((await t.argsOf('workspace_notifications')).map((args) => args.enabled)).toEqual([null, false]);
});

it('after a refused handshake defines nothing and its first request needs the handshake', async () => {
  const { t, navigations } = await workspace({ handshake: { ...kHandshake, extra: true } });
  expect(await t.page.evaluate(() => typeof (window as { __VELDRO_WORKSPACE_REQUEST?: unknown }).__VELDRO_WORKSPACE_REQUEST)).toBe('undefined');
  expect(await t.argsOf('workspace_request')).toEqual([]);
  expect(navigations).toEqual(['peek-instant']);
  expect(await t.text('.ws-boot [role=status]')).toBe('Conectar VeldroBot');
  expect(await t.text('.ws-corner')).toBe('Reintentar conexión');
  await step(t, 2000);
  expect(navigations).toEqual(['peek-instant']);
});

it('an incompatible console shows the update details at expand; the update row checks and closes to peek', async () => {
  const { t, navigations } = await workspace({
    answers: { '/hosted/compatibility': [404, {}] },
    props: { __VELDRO_UPDATE_STATE: { ...kUpdate, phase: 'idle', version: null } },
  });
  expect(navigations).toEqual(['peek-instant', 'expand-instant']);
  expect(await t.text('.ws-boot-details h1')).toBe('Actualiza VeldroBot');
  expect(await t.text('.ws-update-status')).toBe('Busca una nueva versión');
  await t.page.click('.ws-update-row button');
  await step(t);
  expect(navigations.at(-1)).toBe(`update/${kNonce}/check`);
  await t.page.click('.ws-corner');
  await step(t);
  expect(navigations.at(-1)).toBe('peek-instant');
  expect(await t.text('.ws-corner')).toBe('Revisar actualización');
  await step(t, 120_000);
  expect(await requests(t)).toEqual(['GET /hosted/compatibility']);
});

it('an update state of another shape shows no update row', async () => {
  const { t } = await workspace({
    answers: { '/hosted/compatibility': [404, {}] },
    props: { __VELDRO_UPDATE_STATE: { ...kUpdate, percent: 101 } },
  });
  expect(await t.page.locator('.ws-boot-details').count()).toBe(1);
  expect(await t.page.locator('.ws-update-row').count()).toBe(0);
});
