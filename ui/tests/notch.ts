// The notch views mounted in jsdom as the workspace page mounts them, against the fake console's
// records (testing/console_views.json) answered through the bridge stand-in, on the fake clock.
import { h, render } from 'preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { createConsoleClient, type ConsoleClient } from '../src/workspace/client';
import { resetLayout } from '../src/workspace/layout';
import { loadDeepViews, loadMenuViews, loadReviewModal, NotchViews } from '../src/workspace/notch/notch';
import { forwardingHost } from '../src/workspace/app';
import { NotchApp, type ViewHost } from '../src/workspace/notch_app';
import type { Identity } from '../src/workspace/identity';
import type { Bridge } from './bridge';
import { fixtureAnswers, type Answers } from './browser/workspace_page';
import { advance, freshBridge } from './jsdom';
import { bridgeFunctions } from '../src/workspace/contract';
import { readJson } from '../src/workspace/json';
import { answerConsoleBy, jsonReply, kHandshake, kNativeProps, kWorker, nativeProps, recordNavigations, routes } from './workspace';

// Requests of one route kept waiting until the test answers each, in the order it chooses: how
// replies of overlapping requests come back out of order.
export class Hold {
  private readonly arrived: { path: string; settled: boolean; resolve(reply: unknown): void; reject(error: unknown): void }[] = [];

  // How many requests came so far, answered or not.
  get count(): number {
    return this.arrived.length;
  }

  // The path (with its query) of the `at`-th request that came (0: the first).
  path(at: number): string {
    return this.arrived[at].path;
  }

  // Answers the `at`-th request that came with [status, JSON body].
  answer(at: number, status: number, body: unknown): void {
    this.take(at).resolve(jsonReply(body, status));
  }

  // Answers the `at`-th request with 200 and `bytes` as they are (a file's source, a capture).
  answerBytes(at: number, bytes: Uint8Array): void {
    this.take(at).resolve({ status: 200, content_type: 'application/octet-stream', bytes: Uint8Array.from(bytes) });
  }

  // The `at`-th request fails without an answer, as a bridge that gives up does.
  fail(at: number): void {
    this.take(at).reject('No se pudo contactar con tu empresa.');
  }

  wait(path: string): Promise<unknown> {
    return new Promise((resolve, reject) => this.arrived.push({ path, settled: false, resolve, reject }));
  }

  private take(at: number) {
    const request = this.arrived[at];
    if (!request || request.settled) throw new Error(`no unanswered request ${at}`);
    request.settled = true;
    return request;
  }
}

// A reply body given as JSON text, as it goes (a number no double holds exactly keeps its digits).
export class JsonText {
  constructor(readonly text: string) {}
}

// [status, JSON body], or a hold, keyed by "METHOD /path" (the query left out).
export type Records = Record<string, Answers[string] | Hold>;

// The last reply of each route of the fake console's script.
export const consoleRecords = fixtureAnswers;

export interface SentRequest {
  method: string;
  path: string;
  // Read as the page reads the console's JSON; `text` as it went.
  body: unknown;
  text: string | null;
}

export interface MountedNotch {
  root: HTMLElement;
  app: NotchApp;
  bridge: Bridge;
  records: Records;
  // Routes navigated so far: what follows /__veldro-window__/.
  routes(): string[];
  // Console requests sent so far, with their JSON bodies; or those of one "METHOD /path".
  sent(key?: string): SentRequest[];
  unmount(): void;
}

// Answers the page's console requests from `records` (read at each request, so a test may change
// them) and records what was sent.
export function answerRecords(bridge: Bridge, records: Records): (key?: string) => SentRequest[] {
  answerConsoleBy(bridge, (method, path) => {
    const found = records[`${method} ${path.split('?')[0]}`];
    if (!found) return jsonReply({ error: 'not_found' }, 404);
    if (found instanceof Hold) return found.wait(path);
    if (found[1] instanceof JsonText) return { status: found[0], content_type: 'application/json', bytes: new TextEncoder().encode(found[1].text) };
    // Bytes are a file's source, sent as they are.
    if (ArrayBuffer.isView(found[1])) return { status: found[0], content_type: 'application/octet-stream', bytes: Uint8Array.from(found[1] as Uint8Array) };
    return jsonReply(found[1], found[0]);
  });
  return (key) => bridge.calls
    .filter((call) => call.cmd === 'workspace_request')
    .map((call) => {
      const text = call.args.body as string | null;
      return { method: call.args.method as string, path: call.args.path as string, body: text === null ? null : readJson(text), text };
    })
    .filter((request) => key === undefined || `${request.method} ${request.path.split('?')[0]}` === key);
}

// The notch application of the records' worker, on a console client over the bridge stand-in (or
// on `client`).
export function notchApp(host: ViewHost, identity: Partial<Identity> = {}, client: ConsoleClient = createConsoleClient(() => {})): NotchApp {
  return new NotchApp({
    client,
    identity: { role: 'worker', subjectId: kWorker, companyId: 'Acme', ...identity },
    host,
  });
}

// Mounts the notch application's views with the records (changed by `change`) as the console,
// and lets the first refresh arrive. Needs the fake clock.
export async function mountNotch(
  change: Records = {}, props: Record<string, unknown> = kNativeProps, identity: Partial<Identity> = {}, client?: ConsoleClient,
): Promise<MountedNotch> {
  // The view chunks are loaded first: their import takes real time, which the fake clock does not move.
  await Promise.all([loadMenuViews(), loadDeepViews(), loadReviewModal()]);
  nativeProps(props);
  resetLayout();
  const seen = recordNavigations();
  const bridge = freshBridge();
  const records = { ...consoleRecords(), ...change };
  const sent = answerRecords(bridge, records);
  Object.defineProperty(window, '__VELDRO_WORKSPACE_SHARE', { value: bridgeFunctions(kHandshake).share, configurable: true });
  const handlers: { current: Partial<ViewHost> } = { current: {} };
  const app = notchApp(forwardingHost(handlers), identity, client);
  const root = document.createElement('div');
  document.body.append(root);
  render(h(NotchViews, { app, handlers }), root);
  await advance(100);
  return {
    root,
    app,
    bridge,
    records,
    routes: () => routes(seen),
    sent,
    unmount: () => {
      render(null, root);
      root.remove();
    },
  };
}

// Each case of the calling file on the fake clock at 2026-01-05 09:00 UTC with empty storage: the
// notch it mounts (the last one) is unmounted after it.
export function notchPerCase(): (...args: Parameters<typeof mountNotch>) => Promise<MountedNotch> {
  let mounted: MountedNotch | undefined;
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
    localStorage.clear();
  });
  afterEach(() => {
    mounted?.unmount();
    mounted = undefined;
    vi.useRealTimers();
  });
  return async (...args) => {
    mounted = await mountNotch(...args);
    return mounted;
  };
}

// The parts of a mounted notch the cases read: its bar, its open view, the review dialog, and the
// button of a root whose text starts with `label`.
export const notchElement = (m: MountedNotch) => m.root.querySelector('.notch') as HTMLElement;
export const viewElement = (m: MountedNotch) => m.root.querySelector('.wl-view') as HTMLElement;
export const reviewDialog = (m: MountedNotch) => m.root.querySelector('.wl-review') as HTMLElement;
export const buttonIn = (root: Element, label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.startsWith(label)) as HTMLButtonElement;
