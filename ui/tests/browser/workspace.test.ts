// The built workspace page in real Chromium under the application's policy, with the native
// side's properties defined before it runs: the handshake, the bootstrap until the access is
// confirmed, the heartbeat, sign-out, a refused handshake and an incompatible console. Navigations
// to /__veldro-window__/ are recorded and stopped, as the native guard does, so the page stays.
import { expect, it } from 'vitest';
import { useBrowser } from './harness';
import { kHandshake, kNonce, kWorker, openWorkspace, step, type WorkspaceOptions } from './workspace_page';

const kUpdate = { phase: 'available', current_version: '0.1.21', version: '0.2.0', percent: null, code: null, notes: null };

const suite = useBrowser();

const workspace = (options: WorkspaceOptions = {}) => openWorkspace(suite.open, options);

const requests = async (t: { argsOf(cmd: string): Promise<Record<string, unknown>[]> }) =>
  (await t.argsOf('workspace_request')).map((args) => `${args.method} ${args.path}`);

it('hand-shakes, reports its first layout, checks the console and confirms the access, and the page stays', async () => {
  const { t, navigations } = await workspace();
  // A stopped navigation can still be settling on a loaded machine: the page must come back to
  // (and stay on) its own document.
  await expect.poll(() => t.page.title(), { timeout: 10000 }).toBe('VeldroBot · Ruvo');
  expect(await t.argsOf('workspace_handshake')).toEqual([{ protocol: 3, uiVersion: '0.1.21' }]);
  expect(navigations.slice(0, 2)).toEqual(['peek-instant', 'confirm-access']);
  expect((await requests(t)).slice(0, 2)).toEqual(['GET /hosted/compatibility', 'GET /hosted/me']);
  // The desktop state listener asks for the identity once more.
  expect((await requests(t)).filter((request) => request === 'GET /hosted/me')).toHaveLength(2);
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
  // The recorded navigations come from the browser on their own time.
  await expect.poll(() => updates().slice(1)).toEqual(['busy', 'idle']);
  await answer('/hosted/tasks', 401, {});
  await step(t, 6000);
  await step(t, 30_000);
  await expect.poll(() => updates().slice(3)).toEqual(['signed-out']);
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
