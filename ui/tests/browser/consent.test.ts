// The built consent view in real Chromium under the application's policy: its steps, the
// durations, the seven commands with their presentation, the 2 s status poll, keys and swipe, a
// company name with markup, and failures that never show the native sentence.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, type TestPage } from './harness';
import { kShots } from './workspace_page';

const kFailed = 'No se pudo completar el permiso. Comprueba los ajustes o cancela para empezar de nuevo.';
const view = (over: Record<string, unknown> = {}) => ({
  company: 'Acme', platform: 'macos', supported: true, accessibility: true, screen_capture: true, active: false, ...over,
});

const suite = useBrowser();

// The view opened for presentation 5, its pairing check answered with `first`.
async function consent(first: Record<string, unknown> = view(), options: { presentation?: unknown } = { presentation: 5 }) {
  const t = await suite.open('/desktop-consent', options);
  await t.advance();
  await t.settle('desktop_pair_pending', true, first);
  return t;
}

const line = (t: TestPage) => t.text('.desktop-status');

// The window routes the page has asked for so far: a last navigation of the test's own reaches
// the harness after every one the page started before it.
async function routesSoFar(t: TestPage): Promise<string[]> {
  const marker = `marker-${t.windowRoutes.length}`;
  await t.page.evaluate((route) => window.location.assign(`/__veldro-window__/${route}`), marker);
  await expect.poll(() => t.windowRoutes.includes(marker)).toBe(true);
  return t.windowRoutes.filter((route) => !route.startsWith('marker-'));
}

// The page's clock moved on until the routes asked for so far satisfy `done`: the page asks after
// a frame on that clock, and a change of the viewport reaches it with the browser's own next
// frame, in real time.
async function routesWhen(t: TestPage, done: (routes: string[]) => boolean): Promise<string[]> {
  let routes: string[] = [];
  await expect.poll(async () => {
    await t.advance(50);
    routes = await routesSoFar(t);
    return done(routes);
  }, { timeout: 10000 }).toBe(true);
  return routes;
}

it('shows the steps of a request that still lacks both permissions', async () => {
  const t = await consent(view({ accessibility: false, screen_capture: false }));
  // The view asks for its window's height by a navigation the harness aborts; a title read while
  // one is under way reads empty, so the read waits for the title it checks.
  await expect.poll(() => t.page.title(), { timeout: 10000 }).toBe('VeldroBot · Permiso local');
  expect(await t.page.isVisible('#desktop-consent[role=dialog]')).toBe(true);
  const steps = await t.page.$$eval('.desktop-step', (items) =>
    items.map((item) => [(item as HTMLElement).dataset.state, item.querySelector('.desktop-state')?.textContent]));
  expect(steps).toEqual([['todo', 'Pendiente'], ['todo', 'Pendiente'], ['todo', 'Al pulsar Permitir']]);
  expect(await line(t)).toBe(
    'Falta Grabación de pantalla y Accesibilidad en Ajustes del Sistema. Ábrelo, actívalo para VeldroBot y vuelve: se comprobará solo.');
  expect(await t.page.isDisabled('[data-action=allow]')).toBe(true);
  const font = await t.page.evaluate(() => getComputedStyle(document.getElementById('desktop-heading') as Element).fontFamily);
  expect(font).toContain('Inter Tight');
});

it('shows a company name with markup as plain text', async () => {
  const t = await consent(view({ company: '<img src=x onerror="window.__owned=1">Acme <b>Co</b>' }));
  expect(await t.text('.desktop-company')).toBe('<img src=x onerror="window.__owned=1">Acme <b>Co</b>');
  expect(await t.page.evaluate(() => (window as { __owned?: number }).__owned)).toBeUndefined();
  expect(await t.page.$$('.desktop-company *')).toHaveLength(0);
});

it('carries the presentation in each of the seven commands', async () => {
  const t = await consent(view({ screen_capture: false }));
  await t.page.click('[data-action=refresh]');
  await t.advance();
  await t.settle('desktop_permission_status', true, view({ screen_capture: false }));
  await t.page.click('[data-action=permissions]');
  await t.advance();
  await t.settle('desktop_permissions', true, view({ screen_capture: false }));
  await t.page.click('[data-action=restart]');
  await t.advance();
  await t.page.click('[data-action=refresh]');
  await t.advance();
  await t.settle('desktop_permission_status', true, view());
  await t.page.click('[data-action=allow]');
  await t.advance();
  await t.settle('desktop_consent', true);
  await t.advance(120);
  await t.settle('desktop_return', false, 'Abre el permiso dentro de tu ruvo de VeldroBot.');
  await t.page.click('[data-action=stop]');
  await t.advance(120);
  const calls = await t.calls();
  expect([...new Set(calls.map((c) => c.cmd))].sort()).toEqual([
    'desktop_consent', 'desktop_pair_pending', 'desktop_permission_status', 'desktop_permissions', 'desktop_restart',
    'desktop_return', 'desktop_stop',
  ]);
  for (const call of calls) expect(call.args.presentation, call.cmd).toBe(5);
  expect(await line(t)).toBe(kFailed); // the failed return: never the native sentence
});

describe('durations', () => {
  it.each([
    ['1 hora', 'hour', 3600, false],
    ['24 horas', 'day', 86400, false],
    ['Nunca caduca', 'never', 86400, true],
  ])('%s sends %s with %d seconds', async (label, duration, seconds, hint) => {
    const t = await consent();
    await t.page.click(`label.desktop-duration:has-text("${label}")`);
    expect(await t.page.isVisible('text=Puedes retirarlo cuando quieras desde el notch')).toBe(hint);
    await t.page.click('[data-action=allow]');
    await t.advance();
    expect(await t.argsOf('desktop_consent')).toEqual([
      { approved: true, mode: 'standard', duration, durationSeconds: seconds, presentation: 5 },
    ]);
    await t.settle('desktop_consent', true);
    expect(await line(t)).toBe('Permiso activo. Usa Detener para finalizarlo.');
    await t.advance(120);
    await t.settle('desktop_return', true);
    expect(await t.page.isHidden('#desktop-consent')).toBe(true);
  });
});

it('polls the permissions every 2 s until they are ready', async () => {
  const t = await consent(view({ accessibility: false }));
  await t.advance(1999);
  expect(await t.argsOf('desktop_permission_status')).toEqual([]);
  await t.advance(1);
  expect(await t.argsOf('desktop_permission_status')).toEqual([{ presentation: 5 }]);
  await t.settle('desktop_permission_status', true, view());
  expect(await line(t)).toBe('Los permisos del sistema están listos. Elige cuánto tiempo y pulsa Permitir.');
  await t.advance(6000);
  expect(await t.argsOf('desktop_permission_status')).toHaveLength(1);
});

describe('keys and swipe', () => {
  it('Control+Enter on a focused duration grants at once; a plain Enter does not', async () => {
    const t = await consent();
    await t.page.focus('input[value=day]');
    await t.page.keyboard.press('Enter');
    await t.advance();
    expect(await t.argsOf('desktop_consent')).toEqual([]);
    await t.page.keyboard.press('Control+Enter');
    await t.advance();
    expect(await t.argsOf('desktop_consent')).toHaveLength(1);
    await t.settle('desktop_consent', true);
    expect(await t.argsOf('desktop_return')).toHaveLength(1); // an instant leave
  });

  it('Escape stops with an instant leave, even while a command runs', async () => {
    const t = await consent(view({ accessibility: false }));
    await t.page.click('[data-action=refresh]');
    await t.page.keyboard.press('Escape');
    await t.advance();
    expect(await t.argsOf('desktop_stop')).toEqual([{ presentation: 5 }]);
    await t.settle('desktop_stop', true);
    expect(await t.page.isHidden('#desktop-consent')).toBe(true);
  });

  async function swipe(t: TestPage, from: { x: number; y: number }, dy: number) {
    await t.page.mouse.move(from.x, from.y);
    await t.page.mouse.down();
    await t.page.mouse.move(from.x, from.y + dy, { steps: 8 });
    await t.page.mouse.up();
    await t.advance(120);
  }

  it('an upward swipe on the header stops; downward, or from the back button, nothing', async () => {
    const t = await consent();
    const heading = await t.page.locator('#desktop-heading').boundingBox();
    const back = await t.page.locator('[data-action=stop]').boundingBox();
    if (!heading || !back) throw new Error('the header is not laid out');
    const on = (box: { x: number; y: number; width: number; height: number }) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
    await swipe(t, on(heading), 80);
    await swipe(t, on(back), -80);
    expect(await t.argsOf('desktop_stop')).toEqual([]);
    await swipe(t, on(heading), -80);
    expect(await t.argsOf('desktop_stop')).toEqual([{ presentation: 5 }]);
  });
});

it('without a trusted presentation every command fails on the page', async () => {
  const t = await suite.open('/desktop-consent');
  await t.advance();
  expect(await t.calls()).toEqual([]);
  expect(await line(t)).toBe(kFailed);
});

it('a failed consent shows the general line, never the native sentence', async () => {
  const t = await consent();
  await t.page.click('[data-action=allow]');
  await t.advance();
  await t.settle('desktop_consent', false, 'La empresa no permite esta autorización.');
  expect(await line(t)).toBe(kFailed);
  expect(await t.page.isVisible('#desktop-consent')).toBe(true);
});

// The window fits the view: the page asks for the height that shows it whole (the native side
// sizes the window to it) and again once it has drawn at that height, and in that window nothing
// stands empty under the actions; a status line that wraps otherwise asks again.
describe('the window that fits the view', () => {
  it.each([
    ['ready', view()],
    ['missing-both', view({ accessibility: false, screen_capture: false })],
    ['linux-missing', view({ platform: 'linux', accessibility: false })],
  ])('%s', async (name, shown) => {
    const t = await consent(shown);
    const asked = (await routesWhen(t, (routes) => routes.length > 0)).at(-1) as string;
    expect(asked).toMatch(/^fit-\d+$/);
    const height = Number(asked.slice(4));
    await t.page.setViewportSize({ width: 656, height });
    await routesWhen(t, (routes) => routes.filter((route) => route === asked).length > 1);
    const fits = await t.page.evaluate(() => {
      const dialog = document.getElementById('desktop-consent') as HTMLElement;
      const actions = (document.querySelector('.desktop-actions') as HTMLElement).getBoundingClientRect();
      const rows = [...dialog.children].filter((row) => getComputedStyle(row).display !== 'none').map((row) => row.getBoundingClientRect());
      // The rows in order, each under the one before by the dialog's gap (8 px) and what rounding leaves.
      const gaps = rows.slice(1).map((row, at) => row.top - rows[at].bottom);
      return { under: window.innerHeight - actions.bottom, scrolls: dialog.scrollHeight > dialog.clientHeight, gaps };
    });
    expect(fits.scrolls).toBe(false);
    expect(fits.under).toBeGreaterThanOrEqual(11);
    expect(fits.under).toBeLessThanOrEqual(13);
    for (const gap of fits.gaps) expect(gap).toBeLessThan(9);
    // Asked for that height, then once more when drawn at it (the native side shows the view on
    // that second request), and nothing after.
    await t.advance(300);
    const routes = await routesSoFar(t);
    expect(routes.filter((route) => route === asked)).toHaveLength(2);
    expect(routes.at(-1)).toBe(asked);
    // A change that leaves both heights as they were asks nothing.
    await t.page.setViewportSize({ width: 660, height });
    await expect.poll(() => t.page.evaluate(() => window.innerWidth)).toBe(660);
    for (let frame = 0; frame < 5; ++frame) await t.advance(50);
    expect(await routesSoFar(t)).toEqual(routes);
    mkdirSync(kShots, { recursive: true });
    await t.page.screenshot({ path: join(kShots, `consent-${name}.png`) });
  });

  it('asks only after the frame that drew the view', async () => {
    const t = await consent(view());
    await expect.poll(() => t.page.evaluate(() => document.readyState)).toBe('complete');
    // The first frame's callbacks run before it is drawn; the request comes with the next one.
    await t.advance(17);
    expect(await routesSoFar(t)).toHaveLength(0);
    await t.advance(17);
    // Waited for rather than flushed with a marker: a navigation of the test's own started before
    // the browser began the page's would cancel the page's.
    await expect.poll(() => t.windowRoutes.filter((route) => !route.startsWith('marker-')).length).toBe(1);
    await t.advance(17);
    expect(await routesSoFar(t)).toHaveLength(1);
  });

  it('asks again when the status line takes another height, and nothing once the view left', async () => {
    const t = await consent(view());
    const first = (await routesWhen(t, (routes) => routes.length > 0)).at(-1);
    await t.page.click('[data-action=refresh]');
    await t.advance();
    await t.settle('desktop_permission_status', true, view({ accessibility: false, screen_capture: false }));
    const again = (await routesWhen(t, (routes) => routes.at(-1) !== first)).at(-1);
    expect(again).toMatch(/^fit-\d+$/);
    expect(Number(again?.slice(4))).toBeGreaterThan(Number(first?.slice(4)));
    // A view that left asks for nothing more while it is taken away.
    const asked = (await routesSoFar(t)).length;
    await t.page.keyboard.press('Escape');
    await t.advance();
    await t.settle('desktop_stop', true);
    expect(await t.page.isHidden('#desktop-consent')).toBe(true);
    await t.advance(300);
    expect(await routesSoFar(t)).toHaveLength(asked);
  });
});
