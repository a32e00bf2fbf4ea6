// Real headless Chromium (Debian's, never a downloaded one) loading ui/dist from a loopback server
// that sends the application's content security policy. The bridge stand-in is installed before
// the page's own scripts; policy violations, page errors and console errors are collected.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { installBridge, type Call } from '../bridge';
import { launch, serveDist, type Site } from './chromium.mjs';

export { kDist, launch, policy, serveDist, type Site } from './chromium.mjs';

export interface OpenOptions {
  // Answers given at once, per command: [ok, value].
  rules?: Record<string, [boolean, unknown]>;
  // Defines the consent view's presentation number before the page runs.
  presentation?: unknown;
  reducedMotion?: boolean;
  // A touch screen: touches reach the page as touch and pointer events.
  touch?: boolean;
  // Runs on the fresh page before it loads (routes, further init scripts).
  before?: (page: Page) => Promise<void>;
  // The page navigates while it loads: the opening then waits for the document, not for the
  // navigation, which Playwright takes over by the page's own (stopped) navigations.
  navigatesWhileLoading?: boolean;
}

// One page of one fresh browser context, with its own fake clock.
export class TestPage {
  readonly problems: string[] = [];
  // What follows /__veldro-window__/ in each navigation the page asked for on its own origin,
  // stopped there as the native side stops it.
  readonly windowRoutes: string[] = [];
  private constructor(readonly context: BrowserContext, readonly page: Page) {}

  static async open(browser: Browser, url: string, options: OpenOptions = {}): Promise<TestPage> {
    const context = await browser.newContext({
      viewport: { width: 656, height: 308 },
      reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
      hasTouch: options.touch === true,
    });
    const page = await context.newPage();
    const tested = new TestPage(context, page);
    page.on('pageerror', (error) => tested.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') tested.problems.push(`console: ${message.text()}`);
    });
    // Time moves only when a test moves it.
    const start = new Date('2026-01-05T09:00:00Z');
    await page.clock.install({ time: start });
    // Ahead of whatever real time passed since the install (no page runs yet).
    await page.clock.pauseAt(new Date(start.getTime() + 60000));
    await page.route((address) => address.hostname === '127.0.0.1' && address.pathname.startsWith('/__veldro-window__/'), (route) => {
      tested.windowRoutes.push(new URL(route.request().url()).pathname.replace('/__veldro-window__/', ''));
      void route.abort('aborted');
    });
    await page.addInitScript(installBridge);
    await page.addInitScript((rules) => {
      const bridge = (window as unknown as { __bridge: { auto(cmd: string, ok: boolean, value: unknown): void } }).__bridge;
      for (const [cmd, [ok, value]] of Object.entries(rules)) bridge.auto(cmd, ok, value);
      // Every breach of the policy is an error of the page.
      document.addEventListener('securitypolicyviolation', (event) => {
        console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
      });
    }, options.rules ?? {});
    await options.before?.(page);
    if ('presentation' in options) {
      await page.addInitScript((value) => {
        Object.defineProperty(window, '__VELDRO_DESKTOP_PRESENTATION', { value, writable: false, configurable: false });
      }, options.presentation);
    }
    if (!options.navigatesWhileLoading) {
      await page.goto(url);
      return tested;
    }
    await page.goto(url, { waitUntil: 'commit' });
    // Real time: the page's own timers are on the paused clock.
    for (let waited = 0; (await page.evaluate(() => document.readyState)) !== 'complete'; waited += 50) {
      if (waited > 10000) throw new Error(`${url} did not load`);
      await new Promise((done) => setTimeout(done, 50));
    }
    return tested;
  }

  async close(): Promise<void> {
    await this.context.close();
  }

  // Lets the page's pending promise work run, then moves its clock on by `ms`.
  async advance(ms = 0): Promise<void> {
    await this.page.evaluate(() => new Promise<void>((done) => queueMicrotask(done)));
    await this.page.clock.runFor(ms);
    await this.page.evaluate(() => new Promise<void>((done) => queueMicrotask(done)));
  }

  calls(): Promise<Call[]> {
    return this.page.evaluate(() => (window as unknown as { __bridge: { calls: Call[] } }).__bridge.calls);
  }

  async names(): Promise<string[]> {
    return (await this.calls()).map((call) => call.cmd);
  }

  async argsOf(cmd: string): Promise<Record<string, unknown>[]> {
    return (await this.calls()).filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  async settle(cmd: string, ok: boolean, value: unknown = null): Promise<void> {
    await this.page.evaluate(
      ([c, o, v]) => (window as unknown as { __bridge: { settle(c: unknown, o: unknown, v: unknown): void } }).__bridge.settle(c, o, v),
      [cmd, ok, value] as const,
    );
    await this.advance();
  }

  async rule(cmd: string, ok?: boolean, value: unknown = null): Promise<void> {
    await this.page.evaluate(
      ([c, o, v]) => (window as unknown as { __bridge: { auto(c: unknown, o: unknown, v: unknown): void } }).__bridge.auto(c, o, v),
      [cmd, ok, value] as const,
    );
  }

  text(selector: string): Promise<string | null> {
    return this.page.locator(selector).textContent();
  }
}

// A test file's browser and site. Each test opens one page; after the test the page is closed
// and the test fails if the page broke the policy, threw, or logged an error.
export function useBrowser() {
  let browser: Browser | undefined;
  let site: Site | undefined;
  let opened: TestPage | undefined;
  beforeAll(async () => {
    [browser, site] = await Promise.all([launch(), serveDist()]);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  afterEach(async () => {
    const problems = opened?.problems ?? [];
    await opened?.close();
    opened = undefined;
    expect(problems).toEqual([]);
  });
  return {
    site: () => site as Site,
    async open(path: string, options: OpenOptions = {}): Promise<TestPage> {
      opened = await TestPage.open(browser as Browser, `${(site as Site).url}${path}`, options);
      return opened;
    },
  };
}
