// The notch views of the built workspace page in real Chromium under the application's policy,
// fed by the fake console's records (testing/console_views.json), with the window following
// every layout the page reports as the native side does. Each main view is screenshot at its
// layout size into a folder outside the repository.
import { expect, it } from 'vitest';
import { useBrowser } from './harness';
import { fixtureAnswers, fixtureNotch, kNonce, kWorker, settle, shot, step, until, type Workspace, type WorkspaceOptions } from './workspace_page';

const suite = useBrowser();

const notch = (options: WorkspaceOptions = {}) => fixtureNotch(suite.open, options);

// Walks through many views take long when the other browser tests run beside them.
const kTimeoutMs = 120_000;
const kWorkspaceHeights: Record<string, number> = { card: 168, workspace: 308 };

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
}, kTimeoutMs);

// At rest with nothing new: a connector notice that was there before the page could first read
// the connections opens nothing (here the first read fails), so the notch stays a pill.
it('stays collapsed beside a connector notice older than its first reading', async () => {
  const w = await notch({
    answers: {
      'GET /hosted/tasks': [200, []],
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, []],
      'GET /hosted/connectors/connections': [503, { error: 'unavailable' }],
    },
  });
  await settle(w);
  await w.answer('GET /hosted/connectors/connections', 200, [{ id: 'cn-hojas', slug: 'hojas', name: 'Hojas', status: 'expired' }]);
  await step(w.t, 6000);
  await settle(w);
  expect(await w.requests()).toContain('GET /hosted/connectors/connections');
  expect(layouts(w).filter((layout) => !/^(peek|compact)/.test(layout))).toEqual([]);
  expect(w.t.page.viewportSize()).toEqual({ width: 96, height: 32 });
}, kTimeoutMs);

it('shows the menu and deep views, a delivery, the palette and the finished card, each at its layout size', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  const open = async (detail: Record<string, string>) => {
    await page.evaluate((d) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: d })), detail);
    // The view chunks load on first use.
    await settle(w, 8);
  };
  await open({ session: 'ss-33333333333333333333333333333333' });
  expect(await page.getAttribute('.notch', 'data-view')).toBe('chat');
  // The delivery's Markdown table, as the page renders it.
  expect(await page.locator('.wl-view table th').first().textContent()).toBe('Proveedor');
  await shot(w, 'chat-delivery');
  for (const panel of ['conversations', 'tasks', 'activity', 'mods', 'settings', 'customize', 'files', 'knowledge', 'connections', 'team', 'desktop']) {
    await open({ panel });
    expect(await page.getAttribute('.notch', 'data-view')).toBe(panel);
    const size = page.viewportSize();
    const last = layouts(w).at(-1) ?? '';
    expect(size?.height).toBe(/^fit-/.test(last) ? Number(last.replace(/^fit-(\d+).*$/, '$1')) : kWorkspaceHeights[last.replace(/-instant$/, '')]);
    await shot(w, panel);
  }
  await page.keyboard.press('Control+k');
  await settle(w);
  await shot(w, 'palette');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await settle(w);
  // A task that finishes while the notch is collapsed opens the finished card.
  const tasks = fixtureAnswers()['GET /hosted/tasks'][1] as { id: string; state: string; result?: string }[];
  await w.answer('GET /hosted/tasks', 200, tasks.map((task) => (task.state === 'running' ? { ...task, state: 'completed', result: 'Informe listo: 12 proveedores revisados.' } : task)));
  await settle(w, 70);
  expect(await page.getAttribute('.notch', 'data-view')).toBe('finished');
  await shot(w, 'finished');
}, kTimeoutMs);

// The window follows its content within 168..560: no large empty area under a short view, and
// the window comes down again when the content shrinks (here, another mod on the home card).
it('sizes the open notch to its content, down as well as up', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  // Room left under the content of the view's measured containers, in pixels.
  const empty = () => page.evaluate(() => Math.min(...[...document.querySelectorAll<HTMLElement>(
    '.wl-view .wl-stack, .wl-view .wl-deep-body, .wl-view .wl-convs-list')].map((element) => {
    const box = element.getBoundingClientRect();
    const bottom = Math.max(box.top, ...[...element.children].map((child) => child.getBoundingClientRect().bottom));
    return box.bottom - bottom;
  })));
  const open = async (panel: string) => {
    await page.evaluate((p) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: p } })), panel);
    await settle(w, 8);
  };
  await page.click('.notch-handle');
  await settle(w);
  for (const panel of ['files', 'knowledge', 'team', 'connections', 'settings', 'activity', 'customize']) {
    await open(panel);
    const height = page.viewportSize()?.height ?? 0;
    // Only the card's own height may leave more room than the padding under the content.
    if (height > 168) expect(await empty(), panel).toBeLessThanOrEqual(24);
  }
  await open('files');
  expect(page.viewportSize()?.height).toBe(168);
  expect(layouts(w).at(-1)).toMatch(/^card(-instant)?$/);
  // A long list grows the window to its ceiling; when rows go while the view stays, it comes down.
  await w.answer('GET /hosted/knowledge', 200, Array.from({ length: 20 }, (_, i) => ({ id: `kn-${i}`, name: `Fuente ${i}` })));
  await open('knowledge');
  expect(page.viewportSize()?.height).toBe(560);
  await page.evaluate(() => [...document.querySelectorAll('.wl-view .wl-deep-body li')].slice(4).forEach((row) => row.remove()));
  await settle(w);
  const height = page.viewportSize()?.height ?? 0;
  expect(height).toBeLessThan(560);
  expect(height).toBeGreaterThan(168);
  expect(await empty()).toBeLessThanOrEqual(24);
}, kTimeoutMs);

// At rest nothing in the document is written: the views' clock ticks every second while open
// (every 15 s collapsed) and the console is read every 2.5 s (6 s), yet with nothing new no text
// or element changes, so no layout, fit measurement or screen-reader announcement follows.
it('writes nothing into the document at rest, collapsed or open', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  const watchFor = async (seconds: number) => {
    await page.evaluate(() => {
      const seen: string[] = [];
      const observer = new MutationObserver((records) => {
        for (const r of records) seen.push(`${r.type} in ${(r.target.parentElement ?? r.target as Element).className}: "${r.oldValue ?? ''}"`);
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
      (window as unknown as { __writes: () => string[] }).__writes = () => {
        observer.disconnect();
        return seen;
      };
    });
    for (let waited = 0; waited < seconds * 1000; waited += 500) await step(w.t, 500);
    return page.evaluate(() => (window as unknown as { __writes: () => string[] }).__writes());
  };
  expect(await watchFor(30)).toEqual([]);
  await page.click('.notch-handle');
  await settle(w, 30);
  expect(await page.getAttribute('.notch', 'data-open')).toBe('true');
  expect(await watchFor(30)).toEqual([]);
}, kTimeoutMs);

it('the palette: Control-K opens it instantly, arrows move, Enter runs, Escape closes it and then the notch', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  await page.keyboard.press('Control+k');
  await settle(w);
  expect(await page.locator('.wl-palette').count()).toBe(1);
  expect(layouts(w).at(-1)).toMatch(/^(card|fit-\d+)-instant$/);
  const chosen = () => page.locator('.wl-palette .wl-chosen').textContent();
  expect(await chosen()).toBe('Pedir a tu agente');
  await page.keyboard.press('ArrowDown');
  expect(await chosen()).toBe('Pídele un mod');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  // Up from the first entry wraps to the last.
  expect(await chosen()).not.toBe('Pedir a tu agente');
  await page.keyboard.type('ajustes');
  expect(await chosen()).toBe('Ajustes');
  await page.keyboard.press('Enter');
  await settle(w);
  expect(await page.locator('.wl-palette').count()).toBe(0);
  expect(await page.getAttribute('.notch', 'data-view')).toBe('settings');
  await page.keyboard.press('Control+k');
  await settle(w);
  await page.keyboard.press('Escape');
  await settle(w);
  expect(await page.locator('.wl-palette').count()).toBe(0);
  expect(await page.getAttribute('.notch', 'data-open')).toBe('true');
  await page.keyboard.press('Escape');
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-open')).toBe('false');
  expect(layouts(w).at(-1)).toBe('compact-instant');
}, kTimeoutMs);

it('the review dialog: E opens it in a window fitted to it, it loads the full content, approves and closes back to the card', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  await page.click('.notch-handle');
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-view')).toBe('approval');
  // Too soon after the item appeared: nothing.
  await page.keyboard.press('e');
  await settle(w, 1);
  expect(await page.locator('.wl-review').count()).toBe(0);
  await step(w.t, 700);
  await page.keyboard.press('e');
  // It asks for its content: a loaded machine takes more turns of the page's clock.
  await until(w, '.wl-review .wl-command', "the review's content");
  expect(await page.locator('.wl-review').count()).toBe(1);
  expect(await w.requests()).toContain('GET /hosted/native-permissions/np-11111111111111111111/review');
  expect(await page.locator('.wl-review .wl-command').textContent()).toContain('informe adjuntar --trimestre 4');
  await shot(w, 'review');
  // A short command: the dialog is as tall as its content, its actions right under it, and the
  // window as tall as the dialog: no room left under it.
  const dialog = await page.evaluate(() => {
    const box = (document.querySelector('.wl-review') as HTMLElement).getBoundingClientRect();
    const body = document.querySelector('.wl-review-body') as HTMLElement;
    const last = (body.lastElementChild as HTMLElement).getBoundingClientRect();
    const actions = (document.querySelector('.wl-review-actions') as HTMLElement).getBoundingClientRect();
    return { height: box.height, gap: actions.top - last.bottom, under: window.innerHeight - box.bottom };
  });
  expect(dialog.height).toBeLessThan(400);
  expect(dialog.gap).toBeLessThan(40);
  expect(dialog.under).toBeLessThanOrEqual(15);
  expect(layouts(w).at(-1)).toMatch(/^fit-\d+(-instant)?$/);
  expect(page.viewportSize()?.width).toBe(656);
  await page.keyboard.press('Control+Enter');
  await settle(w);
  expect(await w.bodies('POST /hosted/native-permissions/np-11111111111111111111/decide')).toEqual([{ decision: 'approve' }]);
  expect(await page.locator('.wl-review-outcome').textContent()).toContain('Aprobado. Se ejecutará en cuanto tu agente lo recoja.');
  await page.keyboard.press('Escape');
  await settle(w);
  expect(await page.locator('.wl-review').count()).toBe(0);
  expect(layouts(w).at(-1)).toMatch(/^(card|fit-\d+)(-instant)?$/);
}, kTimeoutMs);

it('a review message on the notices channel opens that delivery\'s conversation in the chat; a stranger\'s is ignored', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  const [configure] = await w.t.argsOf('workspace_notifications');
  const channel = (configure.review as { __channel__: number }).__channel__;
  const send = (value: unknown) => page.evaluate(([c, v]) => {
    (window as unknown as { __bridge: { send(c: number, v: unknown): void } }).__bridge.send(c as number, v);
  }, [channel, value] as const);
  const session = 'ss-11111111111111111111111111111111';
  const message = { worker_id: kWorker, session_id: session, task_id: `tk-${'1'.repeat(32)}`, nonce: kNonce };
  await send({ ...message, nonce: 'f'.repeat(32) });
  await send({ ...message, worker_id: `wk-${'b'.repeat(32)}` });
  await send({ ...message, extra: 1 });
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-open')).toBe('false');
  await send(message);
  await settle(w);
  expect(await page.getAttribute('.notch', 'data-open')).toBe('true');
  expect(await page.getAttribute('.notch', 'data-view')).toBe('chat');
  expect(layouts(w).at(-1)).toMatch(/^(workspace|fit-\d+)(-instant)?$/);
  expect(await page.locator('.wl-chip').first().textContent()).toContain('Informe trimestral de compras');
}, kTimeoutMs);

// What fits on the dark notch: whole palette rows with the choice kept in view and no heading
// without its entries, week entries with their states whole, the collapsed pill's badge beside its
// mark, and selects of the dark scheme.
it('fits its contents: palette rows, week entries, the pill badge and the selects', async () => {
  const w = await notch();
  await settle(w);
  const page = w.t.page;
  // The badge beside the mark of the collapsed pill, not over it.
  const apart = await page.evaluate(() => {
    const mark = document.querySelector('.notch-pill .zelk-companion')?.getBoundingClientRect();
    const badge = document.querySelector('.notch-pill .notch-badge')?.getBoundingClientRect();
    return !!mark && !!badge && (badge.left >= mark.right || badge.right <= mark.left);
  });
  expect(apart).toBe(true);

  await page.click('.notch-handle');
  await settle(w);
  await page.keyboard.press('Control+k');
  await settle(w);
  // Every row shown whole, wherever the arrows take the choice.
  const rowsWhole = () => page.evaluate(() => {
    const list = document.querySelector('.wl-palette-results') as HTMLElement;
    const box = list.getBoundingClientRect();
    const seen = [...list.querySelectorAll('.wl-palette-entry')].map((row) => row.getBoundingClientRect())
      .filter((row) => row.bottom > box.top + 0.5 && row.top < box.bottom - 0.5);
    const chosen = (list.querySelector('.wl-chosen') as HTMLElement).getBoundingClientRect();
    const rows = [...list.querySelectorAll('.wl-palette-row')].filter((row) => {
      const at = row.getBoundingClientRect();
      return at.bottom > box.top + 0.5 && at.top < box.bottom - 0.5;
    });
    return {
      cut: seen.filter((row) => row.top < box.top - 0.5 || row.bottom > box.bottom + 0.5).length,
      chosenShown: chosen.top >= box.top - 0.5 && chosen.bottom <= box.bottom + 0.5,
      shown: seen.length,
      // A heading as the list's last row would leave its group's entries cut off at the bottom.
      endsOnHeading: rows.at(-1)?.classList.contains('wl-palette-group') ?? false,
      // The room the palette leaves unused under its list (it reaches 8 px above the window's
      // bottom at most): less than a heading and an entry (19 + 24 px).
      full: window.innerHeight - 8 - (document.querySelector('.wl-palette') as HTMLElement).getBoundingClientRect().bottom < 43,
    };
  });
  const first = await rowsWhole();
  expect(first).toMatchObject({ cut: 0, chosenShown: true, endsOnHeading: false, full: true });
  expect(first.shown).toBeGreaterThanOrEqual(2);
  // Whatever room the window leaves the list.
  const size = page.viewportSize() as { width: number; height: number };
  for (let height = 168; height <= 320; height += 4) {
    await page.setViewportSize({ width: size.width, height });
    await step(w.t, 20);
    expect(await rowsWhole(), `in a window ${height} px high`).toMatchObject({ cut: 0, chosenShown: true, endsOnHeading: false, full: true });
  }
  // Scrolled by the wheel, the list moves within the window and rests on whole rows, never on a
  // lone heading, down to its last entry. A scroll is looked at once it has come to rest (its
  // animation runs in real time) and the page's clock has passed the rest that stands for its end.
  const scrolled = async () => {
    const at = () => page.evaluate(() => (document.querySelector('.wl-palette-results') as HTMLElement).scrollTop);
    let still = 0;
    for (let last = -1, waited = 0; still < 3 && waited < 5000; waited += 50) {
      await new Promise((done) => setTimeout(done, 50));
      const now = await at();
      still = now === last ? still + 1 : 0;
      last = now;
    }
    await step(w.t, 200);
  };
  for (const height of [168, size.height]) {
    await page.setViewportSize({ width: size.width, height });
    await step(w.t, 20);
    const box = await page.locator('.wl-palette-results').boundingBox() as { x: number; y: number; width: number; height: number };
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    let last = false;
    for (let turn = 1; turn <= 20 && !last; ++turn) {
      await page.mouse.wheel(0, 30);
      await scrolled();
      const rows = await rowsWhole();
      expect(rows, `in a window ${height} px high after ${turn} turns of the wheel`).toMatchObject({ cut: 0, endsOnHeading: false });
      last = await page.evaluate(() => {
        const list = document.querySelector('.wl-palette-results') as HTMLElement;
        const end = (list.lastElementChild?.lastElementChild as HTMLElement).getBoundingClientRect();
        return end.bottom <= list.getBoundingClientRect().bottom + 0.5 && list.getBoundingClientRect().bottom <= window.innerHeight;
      });
    }
    expect(last, `the last entry reached in a window ${height} px high`).toBe(true);
    await page.mouse.wheel(0, -2000);
    await scrolled();
  }
  await page.setViewportSize(size);
  await step(w.t, 20);
  for (let down = 1; down <= 8; ++down) {
    await page.keyboard.press('ArrowDown');
    await step(w.t, 50);
    expect(await rowsWhole(), `after ${down} down`).toMatchObject({ cut: 0, chosenShown: true, endsOnHeading: false, full: true });
  }
  await page.keyboard.press('Escape');
  await settle(w);

  const open = async (panel: string) => {
    await page.evaluate((p) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: p } })), panel);
    await settle(w, 8);
  };
  // The week's entries keep their states whole, inside their day; a label longer than its day
  // ends in an ellipsis.
  await open('tasks');
  const entries = await page.evaluate(() => {
    const rows = [...document.querySelectorAll<HTMLElement>('.wl-day li')].filter((row) => row.querySelector('.wl-link'));
    const style = rows[0] ? getComputedStyle(rows[0].querySelector('.wl-link') as HTMLElement) : undefined;
    // The text's own width against the room it has.
    const cut = (element: Element, room: DOMRect) => {
      const text = document.createRange();
      text.selectNodeContents(element);
      const box = text.getBoundingClientRect();
      return box.width > element.getBoundingClientRect().width + 0.5 || box.right > room.right + 0.5;
    };
    return {
      count: rows.length,
      statesCut: rows.filter((row) => cut(row.querySelector('.wl-soft') as HTMLElement, row.getBoundingClientRect()))
        .map((row) => row.textContent),
      labelsCut: rows.filter((row) => cut(row.querySelector('.wl-link') as HTMLElement, row.getBoundingClientRect())).length,
      overflow: style?.textOverflow, wrap: style?.whiteSpace,
    };
  });
  expect(entries.count).toBeGreaterThan(6);
  expect(entries).toMatchObject({ statesCut: [], overflow: 'ellipsis', wrap: 'nowrap' });
  // The fixture's longest labels do not fit their day.
  expect(entries.labelsCut).toBeGreaterThan(0);

  // Check boxes are the page's own, in the dark scheme: no system drawing, a dark box, the accent
  // when checked.
  await open('customize');
  const boxes = await page.evaluate(() => [...document.querySelectorAll<HTMLInputElement>('.wl-customize input[type=checkbox]')]
    .map((box) => ({ appearance: getComputedStyle(box).appearance, background: getComputedStyle(box).backgroundColor, checked: box.checked })));
  expect(boxes.length).toBeGreaterThan(2);
  for (const box of boxes) {
    expect(box.appearance).toBe('none');
    expect(box.background).toBe(box.checked ? 'rgb(37, 99, 235)' : 'rgb(15, 19, 28)');
  }

  // The selects are drawn by the page in the dark scheme, not by the system.
  await open('chat');
  const select = await page.evaluate(() => {
    const style = getComputedStyle(document.querySelector('.wl-composer select') as Element);
    return { appearance: style.appearance, scheme: style.colorScheme, background: style.backgroundColor };
  });
  expect(select).toEqual({ appearance: 'none', scheme: 'dark', background: 'rgb(12, 16, 24)' });
}, kTimeoutMs);

// A touch screen: the finger drags "Aprobar" to the right, in small moves, as a person does; the
// browser must leave the horizontal movement to the page instead of cancelling the pointer.
it('a swipe right by touch on "Aprobar" approves', async () => {
  const draft = { id: 'ad-1', kind: 'action', state: 'pending', tool: 'crm.actualizar', revision: 1, arguments: { id: 7 } };
  const w = await notch({
    touch: true,
    answers: {
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [draft]],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    },
  });
  await settle(w);
  const page = w.t.page;
  await page.click('.notch-handle');
  await settle(w);
  await step(w.t, 700);
  const box = await page.locator('.wl-approval .wl-primary').boundingBox();
  if (!box) throw new Error('no "Aprobar"');
  const cdp = await page.context().newCDPSession(page);
  const y = box.y + box.height / 2;
  const from = box.x + box.width / 3;
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: from, y }] });
  for (let moved = 8; moved <= 96; moved += 8) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: from + moved, y }] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await settle(w);
  expect(await w.bodies('POST /hosted/action-drafts/ad-1/decide')).toEqual([{ decision: 'approve', revision: 1 }]);
}, kTimeoutMs);

// The notch with one pending e-mail draft and nothing else to approve.
async function emailOnly(email: Record<string, unknown>): Promise<Workspace> {
  const w = await notch({
    answers: {
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [email]],
      [`GET /hosted/action-drafts/${email.id as string}`]: [200, email],
    },
  });
  await settle(w);
  return w;
}

// E on the approval card, once its item has been shown long enough.
async function reviewShown(w: Workspace): Promise<void> {
  await step(w.t, 700);
  await w.t.page.keyboard.press('e');
  await settle(w);
}

// What an HTML e-mail names elsewhere is never fetched: the content policy would report any
// attempt as an error of the page.
it('the review of an HTML e-mail fetches nothing it names, SVG paint and filters included', async () => {
  const html = '<p>Hola</p><img src="https://tracker.example.org/p.gif">' +
    '<svg width="20" height="20"><rect width="20" height="20" fill="url(https://x.example/f.svg#p)" filter="url(https://x.example/f.svg#f)" ' +
    'mask="url(https://x.example/m.svg#m)" clip-path="url(https://x.example/c.svg#c)"></rect>' +
    '<path d="M0 0L9 9" marker-start="url(https://x.example/a.svg#s)" marker-end="url(https://x.example/a.svg#e)"></path></svg>';
  const w = await emailOnly({ id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 1, subject: 'Hola', to: ['ana@example.com'], body_html: html });
  const page = w.t.page;
  await page.click('.notch-handle');
  await settle(w);
  await reviewShown(w);
  expect(await page.locator('.wl-email-html').textContent()).toBe('Hola[imagen bloqueada][imagen bloqueada][imagen bloqueada]');
  // Long enough for a fetch the page started to be refused and reported.
  await new Promise((done) => setTimeout(done, 500));
}, kTimeoutMs);

// Every recipient of an e-mail shows in the review dialog, one of a form the page does not read
// as its text, marked, and an edit into a list that does not read says what is wrong beside them:
// in both languages, inside the dialog's window.
it.each(['es', 'en'])('the review of an e-mail shows every recipient, one of an unknown form marked (%s)', async (lang) => {
  const w = await emailOnly({
    id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 1, subject: 'Confirmación de reserva',
    to: ['recepcion@example.com', { address: 'compras@example.com', display: 'Compras' }], body: 'Hola,\n\nConfirmamos la sala grande.',
  });
  const page = w.t.page;
  if (lang === 'en') {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'settings' } })));
    await settle(w, 8);
    await page.click('button:text-is("EN")');
    await settle(w);
    await page.keyboard.press('Escape');
    await settle(w);
  }
  await page.click('.notch-handle');
  await settle(w);
  const card = await page.locator('.wl-approval .wl-soft').textContent();
  expect(card).toBe(`${lang === 'en' ? 'To' : 'Para'} recepcion@example.com, ⚠ {"address":"compras@example.com","display":"Compras"}`);
  await reviewShown(w);
  expect(await page.locator('.wl-review-email label span').first().textContent()).toBe('recepcion@example.com');
  const unread = page.locator('.wl-recipients-unread');
  expect(await unread.locator('li').allTextContents()).toEqual(['{"address":"compras@example.com","display":"Compras"}']);
  const inside = (selector: string) => page.evaluate((s) => {
    const box = (document.querySelector(s) as HTMLElement).getBoundingClientRect();
    return box.width > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
  }, selector);
  expect(await inside('.wl-recipients-unread')).toBe(true);
  await shot(w, `review-recipients-${lang}`);
  await page.click(`.wl-review-modes button:text-is("${lang === 'en' ? 'Edit' : 'Editar'}")`);
  await settle(w, 1);
  await page.fill('.wl-review-email input', 'recepcion@example.com; compras@');
  await page.click(`.wl-review-actions button:has-text("${lang === 'en' ? 'Send' : 'Enviar'}")`);
  await settle(w);
  expect(await page.locator('.wl-field-error').textContent()).toBe(lang === 'en' ? '“compras@” is not an email address.' : '«compras@» no es una dirección de correo.');
  expect(await inside('.wl-field-error')).toBe(true);
  expect(await w.bodies('POST /hosted/action-drafts/ad-1/decide')).toEqual([]);
  await shot(w, `review-recipients-edit-${lang}`);
}, kTimeoutMs);
