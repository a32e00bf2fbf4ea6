// Every notch view of the built workspace page in real Chromium, in both languages, checked with
// axe-core: no violation of impact serious or critical and nothing outside the landmarks. The views are reached as a person reaches them, with the fake console's
// records (testing/console_views.json).
import { expect, it } from 'vitest';
import { axeViolations, type Violation } from './axe';
import { useBrowser } from './harness';
import { fixtureAnswers, fixtureNotch, kWorker, settle, type Workspace, type WorkspaceOptions } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 240_000;

const notch = (options: WorkspaceOptions = {}) => fixtureNotch(suite.open, options);

// What axe finds on the view on show, by the view's name.
async function check(w: Workspace, name: string, found: Record<string, Violation[]>): Promise<void> {
  const violations = await axeViolations(w.t.page);
  if (violations.length > 0) found[name] = violations;
}

const panel = async (w: Workspace, detail: Record<string, string>) => {
  await w.t.page.evaluate((d) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: d })), detail);
  // The view chunks load on first use.
  await settle(w, 8);
};

const view = (w: Workspace) => w.t.page.getAttribute('.notch', 'data-view');

const kActingSession = 'ss-11111111111111111111111111111111';

for (const language of ['es', 'en'] as const) {
  it(`every view passes axe in ${language === 'es' ? 'Spanish' : 'English'}`, async () => {
    const found: Record<string, Violation[]> = {};
    const w = await notch({ language });
    await settle(w);
    const page = w.t.page;
    await check(w, 'pill', found);
    await page.click('.notch-handle');
    await settle(w);
    expect(await view(w)).toBe('approval');
    await check(w, 'approval', found);
    // The "!" badge leads to what waits: a target of at least 24 x 24 px.
    const badge = await page.locator('button.notch-badge').boundingBox();
    expect(badge?.width).toBeGreaterThanOrEqual(24);
    expect(badge?.height).toBeGreaterThanOrEqual(24);
    // The review of each pending item (a command, an e-mail, an action's fields), read and edited.
    for (const kind of ['command', 'email', 'fields']) {
      await settle(w, 7);
      await page.keyboard.press('e');
      await settle(w);
      expect(await page.locator('.wl-review').count()).toBe(1);
      await check(w, `review of the ${kind}`, found);
      await page.click('.wl-review-modes button:nth-child(2)');
      await settle(w);
      await check(w, `review of the ${kind}, editing`, found);
      await page.keyboard.press('Escape');
      await settle(w);
      expect(await page.locator('.wl-review').count()).toBe(0);
      await page.click('.wl-approval .wl-arrow');
      await settle(w);
    }
    await page.keyboard.press('Control+k');
    await settle(w);
    await check(w, 'palette', found);
    await page.keyboard.press('Escape');
    await settle(w);
    await page.click('.notch-more');
    await settle(w);
    await check(w, 'menu', found);
    await panel(w, { session: 'ss-33333333333333333333333333333333' });
    expect(await view(w)).toBe('chat');
    await check(w, 'chat', found);
    for (const name of ['home', 'conversations', 'tasks', 'activity', 'mods', 'settings', 'customize', 'files', 'knowledge', 'connections', 'team', 'desktop']) {
      await panel(w, { panel: name });
      await check(w, name, found);
    }
    // The views reached from others.
    for (const [from, button, name] of [
      ['tasks', '.wl-calendar-bar button:last-child', 'routines'],
      ['settings', '.wl-settings .wl-setting:nth-of-type(4) button:nth-child(2)', 'runtimes'],
      ['settings', '.wl-settings .wl-setting:nth-of-type(4) button:nth-child(3)', 'folders'],
      ['mods', '.wl-mod h3 .wl-link', 'mod'],
    ] as const) {
      await panel(w, { panel: from });
      await page.click(button);
      await settle(w, 8);
      expect(await view(w)).toBe(name);
      await check(w, name, found);
    }
    // Files dropped on the notch: the drop intake.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['hola'], 'nota.txt', { type: 'text/plain' }));
      window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await settle(w);
    expect(await view(w)).toBe('drop');
    await check(w, 'drop', found);
    // A task finishing, then one failing, while the notch is collapsed: the alert cards.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await settle(w);
    const tasks = fixtureAnswers()['GET /hosted/tasks'][1] as { id: string; state: string; result?: string }[];
    const finished = tasks.map((task) => (task.state === 'running' ? { ...task, state: 'completed', result: 'Informe listo.' } : task));
    await w.answer('GET /hosted/tasks', 200, finished);
    await settle(w, 70);
    expect(await view(w)).toBe('finished');
    await check(w, 'finished', found);
    await page.keyboard.press('Escape');
    await settle(w);
    await w.answer('GET /hosted/tasks', 200, finished.map((task) => (task.state === 'queued' ? { ...task, state: 'failed' } : task)));
    await settle(w, 70);
    expect(await view(w)).toBe('failed');
    await check(w, 'failed', found);
    expect(found).toEqual({});
  }, kTimeoutMs);

  it(`the empty view and computer control acting pass axe in ${language === 'es' ? 'Spanish' : 'English'}`, async () => {
    const found: Record<string, Violation[]> = {};
    const w = await notch({
      language,
      answers: {
        'GET /hosted/tasks': [200, []],
        'GET /hosted/sessions': [200, []],
        'GET /hosted/routines': [200, []],
        'GET /hosted/native-permissions': [200, []],
        'GET /hosted/action-drafts': [200, []],
        'GET /hosted/connectors/connections': [200, []],
      },
    });
    await settle(w);
    const page = w.t.page;
    await page.click('.notch-handle');
    await settle(w);
    expect(await view(w)).toBe('empty');
    await check(w, 'empty', found);
    await page.click('.notch-fold');
    await settle(w);
    await page.evaluate(([worker, session]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
      detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker, session },
    })), [kWorker, kActingSession]);
    await settle(w, 20);
    await page.click('.notch-handle');
    await settle(w);
    expect(await view(w)).toBe('acting');
    await check(w, 'acting', found);
    await panel(w, { panel: 'desktop' });
    await check(w, 'desktop acting', found);
    expect(found).toEqual({});
  }, kTimeoutMs);
}
