// Every notch view of the built workspace page in real Chromium, in both languages, checked with
// axe-core: no violation of impact serious or critical and nothing outside the landmarks. The views are reached as a person reaches them, with the fake console's
// records (testing/console_views.json), and once more with 40 of each record the views list, in
// the tallest window and in the card's.
import { expect, it } from 'vitest';
import { axeViolations, type Violation } from './axe';
import { useBrowser } from './harness';
import { fixtureAnswers, fixtureNotch, kWorker, settle, step, type Answers, type Workspace, type WorkspaceOptions } from './workspace_page';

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

// Computer control starts acting for the fixture's running conversation.
async function acting(w: Workspace): Promise<void> {
  await w.t.page.evaluate(([worker, session]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker, session },
  })), [kWorker, kActingSession]);
  await settle(w, 20);
}

// The views reached from others: from which, by which button.
const kReachedFromOthers = [
  ['tasks', '.wl-calendar-bar button:last-child', 'routines'],
  ['settings', '.wl-settings .wl-setting:nth-of-type(4) button:nth-child(2)', 'runtimes'],
  ['settings', '.wl-settings .wl-setting:nth-of-type(4) button:nth-child(3)', 'folders'],
  ['mods', '.wl-mod h3 .wl-link', 'mod'],
] as const;

async function reach(w: Workspace, from: string, button: string, name: string): Promise<void> {
  await panel(w, { panel: from });
  await w.t.page.click(button);
  await settle(w, 8);
  expect(await view(w)).toBe(name);
}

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
      // The edit mode shows once the review's content has come; on a loaded machine that can take
      // more turns of the page's clock than the settle gave it.
      const edit = page.locator('.wl-review-modes button:nth-child(2)');
      for (let turns = 0; turns < 50 && (await edit.count()) === 0; ++turns) await step(w.t, 100);
      await edit.click();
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
    for (const [from, button, name] of kReachedFromOthers) {
      await reach(w, from, button, name);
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
    await acting(w);
    await page.click('.notch-handle');
    await settle(w);
    expect(await view(w)).toBe('acting');
    await check(w, 'acting', found);
    await panel(w, { panel: 'desktop' });
    await check(w, 'desktop acting', found);
    expect(found).toEqual({});
  }, kTimeoutMs);
}

// ---- long lists

const kLong = 40;

// An id like `id`, told apart by `at`.
function idAt(id: string, at: number): string {
  const [prefix, rest] = [id.slice(0, 3), id.slice(3)];
  return rest.length >= 6 ? `${prefix}${rest.slice(0, -6)}${String(at).padStart(6, '0')}` : `${id}0${String(at).padStart(4, '0')}`;
}

// The fixture's records that the views list, 40 of each (the fixture's own, each told apart by its
// id and a number after its words).
function longAnswers(): Answers {
  const fixture = fixtureAnswers();
  const many = (key: string, vary: (item: Record<string, unknown>, at: number) => Record<string, unknown>, under?: string) => {
    const body = fixture[key][1] as Record<string, unknown> | Record<string, unknown>[];
    const items = (under ? (body as Record<string, unknown>)[under] : body) as Record<string, unknown>[];
    return Array.from({ length: kLong }, (_, at) => vary({ ...items[at % items.length] }, at));
  };
  const named = (field: string) => (item: Record<string, unknown>, at: number) => ({
    ...item, ...(typeof item.id === 'string' ? { id: idAt(item.id, at) } : {}), [field]: `${item[field] as string} ${at + 1}`,
  });
  const session = (at: number) => `ss-${String(at).padStart(32, '0')}`;
  const task = (item: Record<string, unknown>, at: number) => ({ ...named('prompt')(item, at), session_id: session(at) });
  const tasks = many('GET /hosted/tasks', task);
  return {
    'GET /hosted/sessions': [200, many('GET /hosted/sessions', (item, at) => ({ ...named('title')(item, at), id: session(at) }))],
    'GET /hosted/tasks': [200, tasks],
    'GET /hosted/task-page': [200, { items: tasks.map((item) => ({ ...item, session_id: session(0) })) }],
    'GET /hosted/native-permissions': [200, many('GET /hosted/native-permissions', named('title'))],
    'GET /hosted/action-drafts': [200, many('GET /hosted/action-drafts', (item, at) => ({ ...item, id: idAt(item.id as string, at) }))],
    'GET /hosted/routines': [200, many('GET /hosted/routines', (item, at) => ({ ...named('name')(item, at), pinned: true, session_id: session(at) }))],
    'GET /hosted/connectors/connections': [200, many('GET /hosted/connectors/connections', (item, at) => ({ ...named('name')(item, at), status: 'connected' }))],
    'GET /hosted/connectors/catalog': [200, { items: many('GET /hosted/connectors/catalog', (item, at) => ({ ...named('name')(item, at), slug: idAt(item.slug as string, at) }), 'items'), next_cursor: null }],
    'GET /hosted/runtime-connections/me': [200, many('GET /hosted/runtime-connections/me', (item, at) => ({ ...named('name')(item, at), product: idAt(item.product as string, at) }))],
    'GET /hosted/knowledge': [200, many('GET /hosted/knowledge', named('name'))],
    'GET /hosted/team': [200, { members: many('GET /hosted/team', named('name'), 'members') }],
    'GET /hosted/delegations': [200, many('GET /hosted/delegations', named('title'))],
    'GET /hosted/attachments': [200, many('GET /hosted/attachments', named('name'))],
    [`GET /hosted/desktop/sessions/${kActingSession}/activity`]: [200, {
      ...(fixture[`GET /hosted/desktop/sessions/${kActingSession}/activity`][1] as Record<string, unknown>),
      steps: Array.from({ length: kLong }, (_, at) => ({
        effect_id: `ef-${at}`, action: 'click', state: 'completed', at: new Date(Date.parse('2026-01-05T09:00:30Z') - at * 1000).toISOString(),
      })),
    }],
  };
}

// The native folder state with 40 shared folders.
const kLongFolders = {
  worker: kWorker, online: true, paired: true, picking: false, enabled: true, error: null, platform: 'linux',
  folders: Array.from({ length: kLong }, (_, at) => ({ id: `lf-${String(at).padStart(32, '0')}`, name: `Carpeta ${at + 1}`, state: 'ready' })),
};

const kSizes = [560, 168];

for (const language of ['es', 'en'] as const) {
  it(`every view with 40 of each record passes axe at 656 x 560 and 656 x 168 in ${language === 'es' ? 'Spanish' : 'English'}`, async () => {
    const found: Record<string, Violation[]> = {};
    const w = await notch({ language, followLayouts: false, answers: longAnswers() });
    const page = w.t.page;
    const survey = async (name: string) => {
      for (const height of kSizes) {
        await page.setViewportSize({ width: 656, height });
        await settle(w, 2);
        await check(w, `${name} at ${height} px`, found);
      }
    };
    await settle(w);
    await acting(w);
    await page.click('.notch-handle');
    await settle(w);
    expect(await view(w)).toBe('approval');
    await survey('approval');
    await page.keyboard.press('Control+k');
    await settle(w);
    await survey('palette');
    await page.keyboard.press('Escape');
    await settle(w);
    // Knowledge before a conversation is chosen (nothing in its list takes the focus), then after.
    await panel(w, { panel: 'knowledge' });
    await survey('knowledge, no conversation chosen');
    await panel(w, { session: 'ss-00000000000000000000000000000000' });
    expect(await view(w)).toBe('chat');
    await survey('chat');
    for (const name of ['home', 'conversations', 'tasks', 'activity', 'mods', 'customize', 'files', 'knowledge', 'connections', 'team', 'desktop']) {
      await panel(w, { panel: name });
      await survey(name);
    }
    for (const [from, button, name] of kReachedFromOthers) {
      await reach(w, from, button, name);
      if (name === 'folders') {
        await page.evaluate((detail) => window.dispatchEvent(new CustomEvent('veldro-local-folders', { detail })), kLongFolders);
        await settle(w);
        expect(await page.locator('.wl-view li').count()).toBeGreaterThanOrEqual(kLong);
      }
      await survey(name);
    }
    expect(found).toEqual({});
  }, kTimeoutMs);
}
