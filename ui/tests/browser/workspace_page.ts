// The built workspace page in real Chromium as the native side shows it: the initialisation
// script's properties, a console answering each workspace request from a table (by method and
// path, or by path alone), the navigations to /__veldro-window__/ recorded and stopped as the
// native guard does, and, when asked, the window resized to each layout the page reports.
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import type { TestPage } from './harness';

export const kNonce = '0123456789abcdef0123456789abcdef';
export const kWorker = `wk-${'a'.repeat(32)}`;
export const kConsole = 'https://console.example.com';
export const kHandshake = {
  protocol: 3, ui_version: '0.1.21', origin: `${kConsole}/`, nonce: kNonce, share_supported: true, notifications_supported: true,
};
export const kCompatible = {
  protocol_version: 1, api_version: '2.4.0', client_protocol_min: 1, client_protocol_max: 1, capabilities: ['workspace.http.v1'],
};

// [status, JSON body], keyed by "METHOD /path" or by "/path" for every method.
export type Answers = Record<string, [number, unknown]>;

// The console records of the fake console's script (testing/console_views.json) as answers.
export function fixtureAnswers(): Answers {
  const script = JSON.parse(readFileSync(resolve(__dirname, '../../../testing/console_views.json'), 'utf8')) as {
    routes: { method: string; path: string; replies: { status: number; json: unknown }[] }[];
  };
  const answers: Answers = {};
  for (const route of script.routes) {
    const reply = route.replies[route.replies.length - 1];
    answers[`${route.method} ${route.path}`] = [reply.status, reply.json];
  }
  return answers;
}

// Window size of each layout name the page may send (fit-N: 656 x N).
export function layoutSize(route: string): { width: number; height: number } | undefined {
  const name = route.replace(/-instant$/, '');
  const fit = /^fit-(\d+)$/.exec(name);
  if (fit) return { width: 656, height: Math.min(560, Math.max(168, Number(fit[1]))) };
  const sizes: Record<string, [number, number]> = {
    peek: [96, 32], compact: [256, 32], notice: [256, 32], expand: [656, 240], card: [656, 168], workspace: [656, 308], review: [800, 620],
  };
  const size = sizes[name];
  return size ? { width: size[0], height: size[1] } : undefined;
}

export const kNativeProps: Record<string, unknown> = {
  __VELDRO_NATIVE_NONCE: kNonce,
  __VELDRO_NATIVE_VISIBLE: true,
  __VELDRO_NATIVE_CONTROL_VERSION: 3,
  __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: 1,
  __VELDRO_UPDATE_VERSION: 1,
  __VELDRO_LOCAL_DESKTOP_VERSION: 2,
  __VELDRO_NOTCH_FIT_VERSION: 1,
  __VELDRO_WORKSPACE_ADDRESS: `${kConsole}/#/wimble-notch`,
  __VELDRO_INITIAL_ACCESS: 'native-owned-access',
};

// The initialisation script's properties, and the console answering each workspace request.
export function defineNative(page: Page, answers: Answers, props: Record<string, unknown>) {
  return page.addInitScript(([table, defined]) => {
    for (const [name, value] of Object.entries(defined)) {
      Object.defineProperty(window, name, {
        value, writable: false, configurable: name === '__VELDRO_INITIAL_ACCESS' || name === '__VELDRO_NATIVE_VISIBLE' || name === '__VELDRO_UPDATE_STATE',
      });
    }
    const state = window as unknown as {
      __answers: Record<string, [number, unknown]>;
      __sent: { method: string; path: string; body: string | null }[];
      __VELDRO_IPC__: { invoke(c: string, a: unknown): Promise<unknown> };
    };
    state.__answers = table;
    state.__sent = [];
    const ipc = state.__VELDRO_IPC__;
    const invoke = ipc.invoke.bind(ipc);
    Object.defineProperty(window, '__VELDRO_IPC__', {
      value: Object.freeze({
        ...ipc,
        invoke(cmd: string, args: { path?: string; method?: string; body?: string | null }) {
          const answer = invoke(cmd, args);
          if (cmd === 'workspace_request' && args.path) {
            const path = args.path.split('?')[0];
            state.__sent.push({ method: args.method ?? 'GET', path: args.path, body: args.body ?? null });
            const found = state.__answers[`${args.method} ${path}`] ?? state.__answers[path];
            const [status, body] = found ?? [404, { error: 'not found' }];
            const bytes = new TextEncoder().encode(JSON.stringify(body));
            (window as unknown as { __bridge: { settle(c: string, o: boolean, v: unknown): void } }).__bridge.settle(cmd, true, {
              status, content_type: 'application/json', bytes,
            });
          }
          return answer;
        },
      }),
      configurable: true,
    });
  }, [answers, props] as const);
}

export interface WorkspaceOptions {
  answers?: Answers;
  handshake?: unknown;
  props?: Record<string, unknown>;
  // The window follows each layout the page reports, as the native side does.
  followLayouts?: boolean;
  rules?: Record<string, [boolean, unknown]>;
  touch?: boolean;
  // The page language, as the settings view stores it.
  language?: 'es' | 'en';
}

export interface Workspace {
  t: TestPage;
  // Routes navigated so far: what follows /__veldro-window__/.
  navigations: string[];
  answer(key: string, status: number, body: unknown): Promise<void>;
  // Console requests sent so far, as "METHOD /path?query".
  requests(): Promise<string[]>;
  bodies(key: string): Promise<unknown[]>;
}

export async function openWorkspace(
  open: (path: string, options: Parameters<typeof TestPage.open>[2]) => Promise<TestPage>, options: WorkspaceOptions = {},
): Promise<Workspace> {
  const navigations: string[] = [];
  let page: Page | undefined;
  const answers: Answers = {
    '/hosted/compatibility': [200, kCompatible],
    '/hosted/me': [200, { role: 'worker', subject_id: kWorker, company_id: 'Acme' }],
    '/hosted/tasks': [200, []],
    ...options.answers,
  };
  const t = await open('/native-workspace.html#/wimble-notch', {
    rules: {
      workspace_handshake: [true, options.handshake ?? kHandshake],
      workspace_notifications: [true, { supported: true, enabled: false, authorization: 'authorized' }],
      ...options.rules,
    },
    navigatesWhileLoading: true,
    touch: options.touch,
    before: async (fresh) => {
      page = fresh;
      // Every navigation the page asks for, as the renderer starts it, then stopped on the way.
      const cdp = await fresh.context().newCDPSession(fresh);
      await cdp.send('Page.enable');
      cdp.on('Page.frameRequestedNavigation', ({ url }) => {
        if (!url.startsWith(`${kConsole}/`)) return;
        const route = url.replace(/^.*\/__veldro-window__\//, '');
        navigations.push(route);
        const size = options.followLayouts ? layoutSize(route) : undefined;
        if (size) void page?.setViewportSize(size);
      });
      await fresh.route(`${kConsole}/**`, (route) => route.abort('aborted'));
      await defineNative(fresh, answers, { ...kNativeProps, ...options.props });
      if (options.language) await fresh.addInitScript((lang) => localStorage.setItem('veldro-central.lang', lang), options.language);
    },
  });
  await step(t);
  return {
    t,
    navigations,
    answer: (key, status, body) => t.page.evaluate(([k, s, b]) => {
      (window as unknown as { __answers: Answers }).__answers[k as string] = [s as number, b];
    }, [key, status, body] as const),
    requests: () => t.page.evaluate(() => (window as unknown as { __sent: { method: string; path: string }[] }).__sent.map((r) => `${r.method} ${r.path}`)),
    bodies: (key) => t.page.evaluate((k) => (window as unknown as { __sent: { method: string; path: string; body: string | null }[] }).__sent
      .filter((r) => `${r.method} ${r.path.split('?')[0]}` === k).map((r) => (r.body === null ? null : JSON.parse(r.body))), key),
  };
}

// Moves the page's clock on (queued navigations leave 16 ms apart), then lets the recorded
// navigations and the window's resizing arrive.
export async function step(t: TestPage, ms = 100): Promise<void> {
  await t.advance(ms);
  await new Promise((done) => setTimeout(done, 50));
}

// The notch fed by the fake console's script (with the changes of `options.answers`), its window
// following every layout the page reports.
export function fixtureNotch(
  open: (path: string, options: Parameters<typeof TestPage.open>[2]) => Promise<TestPage>, options: WorkspaceOptions = {},
): Promise<Workspace> {
  return openWorkspace(open, { followLayouts: true, ...options, answers: { ...fixtureAnswers(), ...options.answers } });
}

// Lets the console refresh, the layout navigation, the resize and the fit measurement settle.
export async function settle(w: Workspace, rounds = 4): Promise<void> {
  for (let round = 0; round < rounds; ++round) await step(w.t, 100);
}

// Turns the page's clock, a turn at a time, until `ready` holds: a selector that matches, or a test
// of the page. A loaded machine needs more turns than an idle one, so no fixed number is right;
// what never comes fails the case, naming what was waited for.
export async function until(w: Workspace, ready: string | (() => Promise<boolean>), what = typeof ready === 'string' ? ready : 'the page'): Promise<void> {
  const holds = typeof ready === 'string' ? async () => (await w.t.page.locator(ready).count()) > 0 : ready;
  for (let turn = 0; turn < kTurnsMax; ++turn) {
    if (await holds()) return;
    await step(w.t, 100);
  }
  if (!(await holds())) throw new Error(`${what} never came in ${kTurnsMax} turns of the page's clock`);
}

// 30 s of the page's time: every wait of a case ends well within it.
const kTurnsMax = 300;

// Screenshots of the notch go to a folder outside the repository.
export const kShots = process.env.VELDRO_SCREENSHOT_DIR ?? join(tmpdir(), 'veldro-notch-views');

export async function shot(w: Workspace, name: string): Promise<void> {
  mkdirSync(kShots, { recursive: true });
  await w.t.page.screenshot({ path: join(kShots, `${name}.png`) });
}
