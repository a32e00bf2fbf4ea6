// The notch as a person looks at it, in real Chromium under the application's policy with the fake
// console's records (testing/console_views.json) and the window following every layout the page
// reports: the header while the computer is controlled, the review dialog's window, the week
// calendar, a mod panel after a press. Screenshots land in a folder outside the repository.
import { expect, it } from 'vitest';
import { axeViolations } from './axe';
import { useBrowser } from './harness';
import { fixtureAnswers, fixtureNotch, kWorker, layoutSize, settle, shot, step, until, type Answers, type Workspace, type WorkspaceOptions } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 120_000;
const kLanguages = [['es', 'Spanish'], ['en', 'English']] as const;

const notch = (options: WorkspaceOptions = {}) => fixtureNotch(suite.open, options);

const kActingSession = 'ss-11111111111111111111111111111111';

// Computer control acting for the conversation of the fixture's running task, under a grant of
// 24 h that started at 09:00 (the page's clock stands at 09:01). The page takes the state once it
// knows the worker's company, which it then says by asking for the desktop status.
async function acting(w: Workspace): Promise<void> {
  await until(w, async () => w.navigations.some((route) => route.startsWith('desktop-status/')), 'the desktop status asked for');
  await w.t.page.evaluate(([worker, session]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker, session },
  })), [kWorker, kActingSession]);
  await step(w.t);
}

// Opens the notch once its handle is there, on computer control acting.
async function openActing(w: Workspace): Promise<void> {
  await until(w, '.notch-handle');
  await w.t.page.click('.notch-handle');
  await until(w, async () => (await w.t.page.locator('.notch-computer[data-on="true"]').count()) > 0 && inLayout(w), 'computer control acting in the header, in its window');
  // The mark is drawn a moment after the header: the badge on its corner stands where it will.
  await until(w, async () => ((await w.t.page.locator('.notch-header .notch-mark').boundingBox())?.width ?? 0) > 12, 'the mark drawn in the header');
}

const kGrant = { active: true, requested: null, expires_at: '2026-01-06T09:00:00Z', steps: [] };

// The grant's end in the header, in each language: a day's grant, and the longest form (a day of
// another year).
const kHeaderEnds = [
  ['a grant of 24 h', '2026-01-06T09:00:00Z', { es: 'hasta mañana a las 09:00', en: 'until tomorrow at 09:00' }, ''],
  ['a grant ending in another year', '2027-09-30T09:00:00Z', { es: 'hasta el 30 de septiembre de 2027, 09:00', en: 'until 30 September 2027, 09:00' }, '-2027'],
] as const;

for (const [language, name] of kLanguages) for (const [grant, expiresAt, ends, suffix] of kHeaderEnds) {
  it(`the header while the computer is controlled under ${grant} keeps every control and the end of control whole in the window, in ${name}`, async () => {
    const running = Array.from({ length: 12 }, (_, at) => ({
      id: `tk-${String(at).padStart(32, '0')}`, session_id: kActingSession, state: 'running', prompt: `Tarea ${at}`, created_at: '2026-01-05T08:52:00Z',
    }));
    const w = await notch({
      language,
      answers: { 'GET /hosted/tasks': [200, running], [`GET /hosted/desktop/sessions/${kActingSession}/activity`]: [200, { ...kGrant, expires_at: expiresAt }] },
    });
    await acting(w);
    const page = w.t.page;
    await openActing(w);
    await until(w, '.notch-running');
    expect(await page.locator('.notch-running').textContent()).toBe(language === 'es' ? '12 en curso' : '12 running');
    const header = await page.evaluate(() => ({
      width: window.innerWidth,
      buttons: [...document.querySelectorAll('.notch-header button')].map((button) => {
        const box = button.getBoundingClientRect();
        return { name: button.getAttribute('aria-label') ?? button.textContent ?? '', left: box.left, right: box.right };
      }),
    }));
    expect(header.buttons.map((button) => button.name)).toContain(language === 'es' ? 'Plegar VeldroBot' : 'Fold VeldroBot');
    for (const button of header.buttons) {
      expect(button.left, button.name).toBeGreaterThanOrEqual(0);
      expect(button.right, button.name).toBeLessThanOrEqual(header.width);
    }
    // Whole: no control lies over another.
    const sorted = [...header.buttons].sort((a, b) => a.left - b.left);
    for (let at = 1; at < sorted.length; ++at) expect(sorted[at].left, sorted[at].name).toBeGreaterThanOrEqual(sorted[at - 1].right);
    // The end of control is read whole: no box that clips lets a letter of it out of view, and no
    // control lies over it. The fixed words may give way, with the whole line in the title.
    const end = ends[language];
    const shown = await page.evaluate((words) => {
      const indicator = document.querySelector('.notch-computer') as HTMLElement;
      const walker = document.createTreeWalker(indicator, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent?.indexOf(words) ?? -1;
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + words.length);
        const box = range.getBoundingClientRect();
        const clipped: string[] = [];
        for (let box_ = node.parentElement; box_ && box_ !== document.body; box_ = box_.parentElement) {
          const style = getComputedStyle(box_);
          const edge = box_.getBoundingClientRect();
          if (style.overflowX !== 'visible' && (box.left < edge.left - 0.5 || box.right > edge.right + 0.5)) clipped.push(box_.className);
          if (style.textOverflow === 'ellipsis' && box_.scrollWidth > box_.clientWidth) clipped.push(`${box_.className} ellipsised`);
        }
        const covered = [...document.querySelectorAll('.notch-header button, .notch-running')]
          .map((control) => ({ name: control.getAttribute('aria-label') ?? control.textContent ?? '', edge: control.getBoundingClientRect() }))
          .filter(({ edge }) => edge.left < box.right && edge.right > box.left && edge.top < box.bottom && edge.bottom > box.top)
          .map(({ name }) => name);
        return { left: box.left, right: box.right, width: window.innerWidth, clipped, covered, title: indicator.querySelector('[title]')?.getAttribute('title') };
      }
      return undefined;
    }, end);
    expect(shown).toMatchObject({
      clipped: [], covered: [],
      title: `${language === 'es' ? 'Control del ordenador: activo' : 'Computer control: active'} · ${end}`,
    });
    expect(shown?.left).toBeGreaterThanOrEqual(0);
    expect(shown?.right).toBeLessThanOrEqual(shown?.width ?? 0);
    await shot(w, `acting-header-${language}${suffix}`);
  }, kTimeoutMs);
}

for (const [language, name] of kLanguages) {
  it(`a 24 h grant that started at 09:00 ends tomorrow on the acting card, in ${name}`, async () => {
    const w = await notch({
      language,
      answers: {
        'GET /hosted/native-permissions': [200, []],
        'GET /hosted/action-drafts': [200, []],
        [`GET /hosted/desktop/sessions/${kActingSession}/activity`]: [200, kGrant],
      },
    });
    await acting(w);
    const page = w.t.page;
    await openActing(w);
    await until(w, '.notch[data-view="acting"] .wl-acting .wl-title');
    expect(await page.getAttribute('.notch', 'data-view')).toBe('acting');
    expect(await page.locator('.wl-acting .wl-title').textContent()).toBe(
      language === 'es' ? 'Usando tu ordenador · acceso hasta mañana a las 09:00' : 'Using your computer · access until tomorrow at 09:00',
    );
    await shot(w, `grant-24h-${language}`);
  }, kTimeoutMs);
}

for (const [language, name] of kLanguages) {
  it(`the activity names its categories in plain words, in ${name}`, async () => {
    const w = await notch({ language });
    const page = w.t.page;
    await until(w, '.notch-handle');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'activity' } })));
    const headings = () => page.evaluate(() => [...document.querySelectorAll('.wl-category h3')].map((heading) => heading.firstChild?.textContent?.trim()));
    const expected = language === 'es' ? ['Aprobaciones', 'Hecho por adelantado', 'Delegaciones', 'Mods'] : ['Approvals', 'Done ahead', 'Delegations', 'Mods'];
    // The delegations come with the team's list, after the rest.
    await until(w, async () => (await headings()).length === expected.length, 'every category');
    expect(await headings()).toEqual(expected);
    await shot(w, `activity-${language}`);
  }, kTimeoutMs);
}

for (const [language, name] of kLanguages) {
  it(`a mod panel's button says what it sent and what became of it, and retries with the same key, in ${name}`, async () => {
    const w = await notch({ language, answers: { 'POST /hosted/tasks': [502, { error: 'bad_gateway' }] } });
    const page = w.t.page;
    await until(w, '.notch-handle');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'mods' } })));
    await until(w, '.wl-mod h3 .wl-link');
    await page.click('.wl-mod h3 .wl-link');
    await until(w, '.wl-panel button');
    const ask = page.locator('.wl-panel button');
    const status = () => page.evaluate(() => [...document.querySelectorAll('.wl-sending > *')].map((line) => line.textContent));
    const kAsk = 'Desglosa las ventas de la semana por producto.';
    await ask.click();
    await until(w, '.wl-sending[data-outcome="unknown"]');
    expect(await status()).toEqual([
      language === 'es' ? 'No hemos podido confirmar el envío. Reintenta esta misma tarea para evitar duplicados.' : 'We could not confirm the sending. Retry this same task to avoid duplicates.',
      kAsk,
    ]);
    await page.locator('.wl-sending').scrollIntoViewIfNeeded();
    await shot(w, `mod-press-unknown-${language}`);
    await w.answer('POST /hosted/tasks', 200, { id: 'tk-99999999999999999999999999999999', state: 'queued' });
    await ask.click();
    await until(w, '.wl-sending[data-outcome="sent"]');
    expect(await status()).toEqual([language === 'es' ? 'Enviado' : 'Sent', kAsk]);
    const keys = (await w.bodies('POST /hosted/tasks')).map((body) => (body as { idempotency_key: string }).idempotency_key);
    expect(keys).toHaveLength(2);
    expect(keys[1]).toBe(keys[0]);
    await shot(w, `mod-press-${language}`);
  }, kTimeoutMs);
}

const layouts = (w: Workspace) => w.navigations.filter((route) => /^(peek|compact|card|workspace|review|fit-\d+)(-instant)?$/.test(route));

// Opens the review dialog of the approval card's first item (the fixture's command) and lets the
// window follow it; gives the layouts sent from the key press on. The card takes a key only once
// it has shown for a while: E is pressed on each turn of the page's clock until the dialog shows,
// and the window is waited for until it has followed the dialog.
async function review(w: Workspace): Promise<string[]> {
  const page = w.t.page;
  await until(w, '.notch-handle');
  const closed = layouts(w).length;
  await page.click('.notch-handle');
  // The card on show, in the window of the layout it reported.
  await until(w, async () => (await page.locator('.wl-approval .wl-actions button').count()) > 0 && layouts(w).length > closed && inLayout(w), 'the approval card in its window');
  const before = layouts(w).length;
  await until(w, async () => {
    if ((await page.locator('.wl-review').count()) === 0) await page.keyboard.press('e');
    return (await page.locator('.wl-review .wl-review-modes').count()) > 0;
  }, 'the review dialog with its content');
  await until(w, async () => layouts(w).length > before && (await fitted(w)), 'the window following the review dialog');
  return layouts(w).slice(before);
}

// The window has the size of the last layout the page reported.
function inLayout(w: Workspace): boolean {
  const size = layoutSize(layouts(w).at(-1) ?? '');
  const now = w.t.page.viewportSize();
  return size !== undefined && now?.width === size.width && now.height === size.height;
}

// The window has taken the dialog's height (its layout bounds it at 560 px, or the review layout).
async function fitted(w: Workspace): Promise<boolean> {
  return w.t.page.evaluate(() => {
    const dialog = document.querySelector('.wl-review') as HTMLElement | null;
    if (!dialog) return false;
    const under = window.innerHeight - dialog.getBoundingClientRect().bottom;
    const body = document.querySelector('.wl-review-body') as HTMLElement;
    return (under >= 13 && under <= 15) || (body.scrollHeight > body.clientHeight && under >= 13);
  });
}

// The room the window leaves under the dialog.
const under = (w: Workspace) => w.t.page.evaluate(() => window.innerHeight - (document.querySelector('.wl-review') as HTMLElement).getBoundingClientRect().bottom);

for (const [language, name] of kLanguages) {
  it(`the review dialog's window is as tall as the dialog, as it is read and as it grows, in ${name}`, async () => {
    const w = await notch({ language });
    const sent = await review(w);
    // Sized once, to the dialog: never first to the largest layout.
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatch(/^fit-\d+(-instant)?$/);
    expect(w.t.page.viewportSize()?.width).toBe(656);
    // Only the backdrop's padding (14 px) under the dialog.
    expect(await under(w)).toBeLessThanOrEqual(15);
    expect(await under(w)).toBeGreaterThanOrEqual(13);
    await shot(w, `review-${language}`);
    // Asking for changes, the dialog grows by the note's field and the window with it.
    await w.t.page.click('.wl-review-actions button:nth-child(2)');
    await until(w, async () => (await w.t.page.locator('.wl-review-note textarea').count()) === 1 && layouts(w).at(-1) !== sent[0] && (await fitted(w)), 'the window grown to the note');
    expect(layouts(w).at(-1)).not.toBe(sent[0]);
    expect(await under(w)).toBeLessThanOrEqual(15);
    expect(await under(w)).toBeGreaterThanOrEqual(13);
  }, kTimeoutMs);
}

it('a review dialog taller than the fit bounds takes the review layout and keeps it while it shows', async () => {
  const command = Array.from({ length: 60 }, (_, at) => `informe paso ${at}`).join('\n');
  const w = await notch({
    answers: { 'GET /hosted/native-permissions/np-11111111111111111111/review': [200, { kind: 'command', tool: 'shell', command, expires_at: '2026-01-05T09:30:00Z' }] },
  });
  const sent = await review(w);
  expect(sent).toEqual(['review']);
  expect(w.t.page.viewportSize()).toEqual({ width: 800, height: 620 });
  const fits = await w.t.page.evaluate(() => {
    const body = document.querySelector('.wl-review-body') as HTMLElement;
    return { scrolls: body.scrollHeight > body.clientHeight, inside: (document.querySelector('.wl-review') as HTMLElement).getBoundingClientRect().bottom <= window.innerHeight };
  });
  expect(fits).toEqual({ scrolls: true, inside: true });
  // A stretch of the page's time in which nothing may change, not a wait for something to come.
  await settle(w, 8);
  expect(layouts(w).at(-1)).toBe('review');
}, kTimeoutMs);

// The review dialog's editors keep the height of their rows (at least a font size a row), with the
// note's field beside them too, inside a window that grows to them up to its bound.
const kEmail = 'ad-eeeeeeeeeeeeeeeeeeee';
it.each([
  ['the command', false, false],
  ['the command, asking for changes', false, true],
  ['the message', true, false],
  ['the message, asking for changes', true, true],
])('the review dialog\'s editor of %s is as tall as its rows', async (_name, email, asking) => {
  const answers: Answers = email ? { 'GET /hosted/native-permissions': [200, []] } : {};
  if (email) answers['GET /hosted/action-drafts'] = [200, [fixtureAnswers()[`GET /hosted/action-drafts/${kEmail}`][1]]];
  const w = await notch({ answers });
  const page = w.t.page;
  await review(w);
  await page.click('.wl-review-modes button:text-is("Editar")');
  await until(w, async () => (await page.locator('.wl-review textarea').count()) === 1 && (await fitted(w)), 'the editor, its window fitted');
  if (asking) {
    await page.click('.wl-review-actions button:nth-child(2)');
    await until(w, async () => (await page.locator('.wl-review textarea').count()) === 2 && (await fitted(w)), 'the note beside the editor, its window fitted');
  }
  const editors = await page.evaluate(() => [...document.querySelectorAll<HTMLTextAreaElement>('.wl-review textarea')].map((editor) => ({
    rows: editor.rows, height: editor.clientHeight, font: parseFloat(getComputedStyle(editor).fontSize),
  })));
  expect(editors).toHaveLength(asking ? 2 : 1);
  for (const editor of editors) expect(editor.height, `${editor.rows} rows`).toBeGreaterThanOrEqual(editor.rows * editor.font);
  const size = page.viewportSize() as { width: number; height: number };
  expect(size.height === 620 || size.height <= 560).toBe(true);
  expect(await under(w)).toBeGreaterThanOrEqual(13);
  await shot(w, `review-editor-${email ? 'message' : 'command'}${asking ? '-asking' : ''}`);
}, kTimeoutMs);

// An e-mail draft that names people in every member: each under its own label in the review, a
// member the page does not read marked; on the card, a few of many recipients.
const kPeople = {
  id: 'ad-eeeeeeeeeeeeeeeeeeee', kind: 'email', state: 'pending', tool: 'email', revision: 3, session_id: 'ss-22222222222222222222222222222222',
  subject: 'Confirmación de reserva', from: 'Recepción <recepcion@example.com>', to: ['eventos@example.com'], cc: ['jefa@example.com', 'Luis Pérez <luis@example.com>'],
  bcc: ['auditoria@fuera.example.org'], reply_to: 'reservas@example.com', notify: ['seguimiento@fuera.example.org'],
  body: 'Hola,\n\nConfirmamos la sala grande para el viernes de 10:00 a 12:00.\n\nGracias.', created_at: '2026-01-05T08:59:40Z', expires_at: '2026-01-05T10:00:00Z',
};
const onlyDraft = (draft: object): Answers => ({
  'GET /hosted/native-permissions': [200, []],
  'GET /hosted/action-drafts': [200, [draft]],
  'GET /hosted/action-drafts/ad-eeeeeeeeeeeeeeeeeeee': [200, draft],
});

for (const [language, name] of kLanguages) {
  it(`an e-mail's review shows its sender, copies, blind copies and what it does not read, in ${name}`, async () => {
    const w = await notch({ language, answers: onlyDraft(kPeople) });
    await review(w);
    const page = w.t.page;
    expect(await page.locator('.wl-review-people').allTextContents()).toEqual(language === 'es'
      ? ['De Recepción <recepcion@example.com>', 'CC jefa@example.com, Luis Pérez <luis@example.com>', 'CCO auditoria@fuera.example.org', 'Responder a reservas@example.com']
      : ['From Recepción <recepcion@example.com>', 'Cc jefa@example.com, Luis Pérez <luis@example.com>', 'Bcc auditoria@fuera.example.org', 'Reply to reservas@example.com']);
    expect(await page.locator('.wl-members-unread li').allInnerTexts()).toEqual(['notify: ["seguimiento@fuera.example.org"]']);
    expect(await page.locator('.wl-review-actions button:has-text("Enviar"), .wl-review-actions button:has-text("Send")').isEnabled()).toBe(true);
    expect(await axeViolations(page)).toEqual([]);
    await shot(w, `review-email-people-${language}`);
  }, kTimeoutMs);
}

it('an e-mail card with 200 recipients shows a few and how many more, its buttons in sight', async () => {
  const many = { ...kPeople, from: undefined, cc: undefined, bcc: undefined, reply_to: undefined, notify: undefined, to: Array.from({ length: 200 }, (_, at) => `persona${at}@example.com`) };
  const w = await notch({ answers: onlyDraft(many) });
  const page = w.t.page;
  await until(w, '.notch-handle');
  await page.click('.notch-handle');
  await until(w, async () => (await page.locator('.wl-approval p.wl-soft').count()) > 0 && inLayout(w), 'the card in its window');
  expect(await page.locator('.wl-approval p.wl-soft').allInnerTexts()).toEqual(['Para persona0@example.com, persona1@example.com, persona2@example.com y 197 más']);
  const placed = await page.evaluate(() => [...document.querySelectorAll('.wl-approval .wl-actions button')].map((button) => button.getBoundingClientRect().bottom <= window.innerHeight));
  expect(placed).toEqual([true, true]);
  expect(await axeViolations(page)).toEqual([]);
  await shot(w, 'card-200-recipients');
}, kTimeoutMs);

// "Usar este ordenador" with approvals pending: the computer view stays, saying the permission is
// being prepared, while the native side pairs and makes the consent view; no approval card with
// live buttons takes its place. The consent's back button brings the computer view back.
for (const [language, name] of kLanguages) {
  it(`the computer view stays while the permission is prepared, and comes back after the consent view, in ${name}`, async () => {
    const kCode = 'P'.repeat(48);
    const w = await notch({ language, answers: { 'POST /hosted/desktop/pairings': [200, { pairing_code: kCode, expires_at: Date.parse('2026-01-05T09:30:00Z') / 1000 }] } });
    const page = w.t.page;
    await until(w, async () => w.navigations.some((route) => route.startsWith('desktop-status/')), 'the desktop status asked for');
    await until(w, '.notch-handle');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: 'ss-11111111111111111111111111111111' } })));
    await until(w, '.notch[data-view="chat"]');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'desktop' } })));
    await until(w, '.wl-deep .wl-actions .wl-primary');
    await page.click('.wl-deep .wl-actions .wl-primary');
    await until(w, async () => w.navigations.some((route) => route.startsWith('desktop-pair/')), 'the pairing asked for');
    const state = (awaiting: boolean, revision: number) => page.evaluate(([worker, on, at]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
      detail: { active: false, awaiting: on, revision: at, origin: 'https://console.example.com', company: 'Acme', worker, session: 'ss-11111111111111111111111111111111' },
    })), [kWorker, awaiting, revision] as const);
    await state(true, 5);
    await until(w, '.wl-preparing');
    // The time the native side takes to make and show the consent view.
    await settle(w, 15);
    expect(await page.getAttribute('.notch', 'data-view')).toBe('desktop');
    expect(await page.locator('.wl-approval').count()).toBe(0);
    expect(await page.locator('.wl-preparing [role=status]').textContent()).toBe(language === 'es' ? 'Preparando el permiso para usar este ordenador…' : 'Preparing the permission to use this computer…');
    expect(await page.locator('.wl-preparing button').textContent()).toBe(language === 'es' ? 'Cancelar' : 'Cancel');
    expect(await axeViolations(page)).toEqual([]);
    await shot(w, `computer-preparing-${language}`);
    // The consent view shows over the page, then its back button closes it.
    const visible = (on: boolean) => page.evaluate((value) => {
      Object.defineProperty(window, '__VELDRO_NATIVE_VISIBLE', { value, writable: false, configurable: true });
      window.dispatchEvent(new Event('veldro-native-visibility'));
    }, on);
    await visible(false);
    await step(w.t);
    await state(false, 6);
    await visible(true);
    await until(w, async () => (await page.locator('.wl-preparing').count()) === 0 && (await page.getAttribute('.notch', 'data-view')) === 'desktop', 'the computer view back');
    expect(await page.locator('.wl-approval').count()).toBe(0);
    await shot(w, `computer-after-consent-${language}`);
  }, kTimeoutMs);
}
