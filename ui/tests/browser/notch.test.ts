// The notch views of the built workspace page in real Chromium under the application's policy,
// fed by the fake console's records (tests/fixtures/console.json), with the window following
// every layout the page reports as the native side does. Each main view is screenshot at its
// layout size into a folder outside the repository.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { useBrowser } from './harness';
import { fixtureAnswers, kNonce, kWorker, openWorkspace, step, type Workspace, type WorkspaceOptions } from './workspace_page';

const kShots = process.env.VELDRO_SCREENSHOT_DIR ?? join(tmpdir(), 'veldro-notch-views');
const suite = useBrowser();

const notch = (options: WorkspaceOptions = {}) =>
  openWorkspace(suite.open, { followLayouts: true, ...options, answers: { ...fixtureAnswers(), ...options.answers } });

// Lets the console refresh, the layout navigation, the resize and the fit measurement settle.
async function settle(w: Workspace, rounds = 4): Promise<void> {
  for (let round = 0; round < rounds; ++round) await step(w.t, 100);
}

async function shot(w: Workspace, name: string): Promise<void> {
  mkdirSync(kShots, { recursive: true });
  await w.t.page.screenshot({ path: join(kShots, `${name}.png`) });
}

const layouts = (w: Workspace) => w.navigations.filter((route) => /^(peek|compact|card|workspace|review|fit-\d+)(-instant)?$/.test(route));

it('shows every main view with the fake console records, at its layout size', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  expect(layouts(w).at(-1)).toBe('compact');
  expect(page.viewportSize()).toEqual({ width: 256, height: 32 });
  await shot(w, 'pill-compact');
  await page.click('.notch-handle');
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-view')).toBe('approval');
  await shot(w, 'approval');
  await page.click('.notch-tabs button:first-child');
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-view')).toBe('overview');
  await shot(w, 'overview');
  await page.click('.notch-tabs button:nth-child(2)');
  await settle(w);
  await shot(w, 'chat-empty');
  await page.click('.notch-more');
  await settle(w);
  await shot(w, 'menu');
  expect(layouts(w).length).toBeGreaterThan(3);
  void kNonce;
  void kWorker;
});
