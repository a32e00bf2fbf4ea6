// Every notch view of the built workspace page in real Chromium, in both languages, checked with
// axe-core: no violation of impact serious or critical and nothing outside the landmarks. The views are reached as a person reaches them, with the fake console's
// records (testing/console_views.json), and once more with 40 of each record the views list, in
// the tallest window and in the card's.
import { expect, it } from 'vitest';
import { axeViolations, type Violation } from './axe';
import { useBrowser } from './harness';
import { fixtureAnswers, fixtureNotch, kWorker, settle, until, type Answers, type Workspace, type WorkspaceOptions } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 240_000;

const notch = (options: WorkspaceOptions = {}) => fixtureNotch(suite.open, options);

// What axe finds on the view on show, by the view's name.
async function check(w: Workspace, name: string, found: Record<string, Violation[]>): Promise<void> {
  const violations = await axeViolations(w.t.page);
  if (violations.length > 0) found[name] = violations;
}

// The view a panel opens on, where its name is not the view's.
const kPanelViews: Record<string, string> = { home: 'overview' };

const panel = async (w: Workspace, detail: Record<string, string>) => {
  await w.t.page.evaluate((d) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: d })), detail);
  // The view chunks load on first use: the view is there once its loading line has gone.
  const name = detail.panel === undefined ? 'chat' : kPanelViews[detail.panel] ?? detail.panel;
  const loading = async () => ['Cargando…', 'Loading…'].includes((await w.t.page.locator('.wl-view').innerText()).trim());
  await until(w, async () => (await view(w)) === name && !(await loading()), `the ${name} view`);
  await settle(w);
};

const view = (w: Workspace) => w.t.page.getAttribute('.notch', 'data-view');

const kActingSession = 'ss-11111111111111111111111111111111';

// Computer control starts acting for the fixture's running conversation. The page takes the state
// once it knows the worker's company, which it then says by asking for the desktop status.
async function acting(w: Workspace): Promise<void> {
  await until(w, async () => w.navigations.some((route) => route.startsWith('desktop-status/')), 'the desktop status asked for');
  await w.t.page.evaluate(([worker, session]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker, session },
  })), [kWorker, kActingSession]);
  await settle(w);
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
  await until(w, async () => (await view(w)) === name, `the ${name} view`);
  await settle(w);
}

for (const language of ['es', 'en'] as const) {
  it(`every view passes axe in ${language === 'es' ? 'Spanish' : 'English'}`, async () => {
    const found: Record<string, Violation[]> = {};
    const w = await notch({ language });
    const page = w.t.page;
    await until(w, '.notch-handle');
    await settle(w);
    await check(w, 'pill', found);
    await page.click('.notch-handle');
    await until(w, '.wl-approval .wl-actions button');
    expect(await view(w)).toBe('approval');
    await check(w, 'approval', found);
    // The "!" badge leads to what waits: a target of at least 24 x 24 px.
    const badge = await page.locator('button.notch-badge').boundingBox();
    expect(badge?.width).toBeGreaterThanOrEqual(24);
    expect(badge?.height).toBeGreaterThanOrEqual(24);
    // The review of each pending item (a command, an e-mail, an action's fields), read and edited.
    for (const kind of ['command', 'email', 'fields']) {
      // The card takes a key only once it has shown for a while: E is pressed on each turn of the
      // page's clock until the dialog shows with its content (the edit mode's button).
      const edit = page.locator('.wl-review-modes button:nth-child(2)');
      await until(w, async () => {
        if ((await page.locator('.wl-review').count()) === 0) await page.keyboard.press('e');
        return (await edit.count()) > 0;
      }, `the review of the ${kind}`);
      await check(w, `review of the ${kind}`, found);
      await edit.click();
      await until(w, '.wl-review textarea, .wl-review input', `the review of the ${kind}, editing`);
      await check(w, `review of the ${kind}, editing`, found);
      await page.keyboard.press('Escape');
      await until(w, async () => (await page.locator('.wl-review').count()) === 0, 'the review closed');
      const shown = await page.locator('.wl-approval .wl-pager').textContent();
      await page.click('.wl-approval .wl-arrow');
      await until(w, async () => (await page.locator('.wl-approval .wl-pager').textContent()) !== shown, 'the next item');
    }
    await page.keyboard.press('Control+k');
    await until(w, () => w.t.page.evaluate(() => document.activeElement?.matches('.wl-palette input') ?? false), 'the palette\'s field focused');
    await check(w, 'palette', found);
    await page.keyboard.press('Escape');
    await until(w, async () => (await page.locator('.wl-palette').count()) === 0, 'the palette closed');
    await page.click('.notch-more');
    await until(w, async () => (await view(w)) === 'menu', 'the menu');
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
    await until(w, async () => (await view(w)) === 'drop', 'the drop intake');
    await check(w, 'drop', found);
    // A task finishing, then one failing, while the notch is collapsed: the alert cards.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await until(w, '.notch-handle');
    const tasks = fixtureAnswers()['GET /hosted/tasks'][1] as { id: string; state: string; result?: string }[];
    const finished = tasks.map((task) => (task.state === 'running' ? { ...task, state: 'completed', result: 'Informe listo.' } : task));
    await w.answer('GET /hosted/tasks', 200, finished);
    await until(w, async () => (await view(w)) === 'finished', 'the finished card');
    await check(w, 'finished', found);
    await page.keyboard.press('Escape');
    await until(w, '.notch-handle');
    await w.answer('GET /hosted/tasks', 200, finished.map((task) => (task.state === 'queued' ? { ...task, state: 'failed' } : task)));
    await until(w, async () => (await view(w)) === 'failed', 'the failed card');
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
    const page = w.t.page;
    await until(w, '.notch-handle');
    await page.click('.notch-handle');
    await until(w, async () => (await view(w)) === 'empty', 'the empty view');
    await settle(w);
    await check(w, 'empty', found);
    await page.click('.notch-fold');
    await acting(w);
    // The handle comes back once the notch has folded: the page's clock turns until it is there.
    await until(w, '.notch-handle');
    await page.click('.notch-handle');
    await until(w, async () => (await view(w)) === 'acting', 'the acting view');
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
    await acting(w);
    await until(w, '.notch-handle');
    await page.click('.notch-handle');
    await until(w, '.wl-approval .wl-actions button');
    expect(await view(w)).toBe('approval');
    await survey('approval');
    await page.keyboard.press('Control+k');
    await until(w, () => w.t.page.evaluate(() => document.activeElement?.matches('.wl-palette input') ?? false), 'the palette\'s field focused');
    await survey('palette');
    await page.keyboard.press('Escape');
    await until(w, async () => (await page.locator('.wl-palette').count()) === 0, 'the palette closed');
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
        await until(w, async () => (await page.locator('.wl-view li').count()) >= kLong, 'the folders listed');
      }
      await survey(name);
    }
    expect(found).toEqual({});
  }, kTimeoutMs);
}
