// The approval rule as a property in real Chromium under the application's policy, for a sample of
// generated records (tests/approval_records.ts) at the window's largest and smallest heights, 656 x
// 560 and 656 x 168: when an approving press (the card's key, the review's Control-Enter) acts, every
// leaf of the record has an element drawn for it that a person can scroll to and read whole inside
// the window, as the tests find it (not as the page does); otherwise the controls are off and nothing
// is posted. A short plain draft is approved on its card. The seed is printed; VELDRO_SEED replays it.
// The records travel as JSON, so a number a double cannot hold reaches the page as its fake console
// writes it (the jsdom property gives the page such numbers as the transport does).
import fc from 'fast-check';
import { stringify } from 'lossless-json';
import { expect, it } from 'vitest';
import { kSettleMs } from '../../src/workspace/notch/approval/in_view';
import { leavesOf, plainDraft, record, seedOf } from '../approval_records';
import { useBrowser } from './harness';
import { openWorkspace, step, until, type Workspace } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 600_000;
const kSample = Number(process.env.VELDRO_BROWSER_RUNS ?? 10);

type Shape = 'draft' | 'request with review' | 'request as listed';

// The record as it crosses the fake console: JSON.
const asSent = (body: Record<string, unknown>) => JSON.parse(stringify(body) ?? '{}') as Record<string, unknown>;

// The record the page is given for item `n`, and the answers that list it.
function item(n: number, body: Record<string, unknown>, shape: Shape): { acted: Record<string, unknown>; answers: [string, unknown][] } {
  const draftId = `ad-p${n}`;
  const requestId = `np-p${n}`;
  if (shape === 'draft') {
    const acted = { ...body, tool: typeof body.tool === 'string' && body.tool !== '' ? body.tool : 'herramienta' };
    const draft = { ...acted, id: draftId, state: 'pending', revision: 1 };
    return {
      acted,
      answers: [['GET /hosted/native-permissions', []], ['GET /hosted/action-drafts', [draft]], [`GET /hosted/action-drafts/${draftId}`, draft],
        [`POST /hosted/action-drafts/${draftId}/decide`, { state: 'decided' }]],
    };
  }
  const listed = shape === 'request with review'
    ? { id: requestId, state: 'pending', title: 'Permiso', has_review: true }
    : { ...body, id: requestId, state: 'pending', title: typeof body.title === 'string' && body.title.trim() !== '' ? body.title : 'Permiso', has_review: false };
  const acted = shape === 'request with review' ? body : { ...listed };
  return {
    acted,
    answers: [['GET /hosted/native-permissions', [listed]], ['GET /hosted/action-drafts', []], [`GET /hosted/native-permissions/${requestId}/review`, body],
      [`POST /hosted/native-permissions/${requestId}/decide`, { state: 'decided' }]],
  };
}

// The leaves (by path) that have no element drawn for them under `root` that, scrolled to as a
// person would, lies whole across the window and inside every box that clips it, its top in the
// window. Found in the page with rules of the tests' own.
function unseen(w: Workspace, root: string, paths: string[]): Promise<string[]> {
  return w.t.page.evaluate(([selector, wanted]) => {
    const within = document.querySelector(selector);
    if (!within) return wanted;
    const drawn = new Map<string, Element>();
    for (const element of within.querySelectorAll('[data-member]')) if (!element.hasAttribute('data-cut')) drawn.set(element.getAttribute('data-member') as string, element);
    const holders = (path: string) => {
      const out = [path];
      for (let at = path.length - 1; at >= 0; --at) {
        if (path[at] !== '.') continue;
        let slashes = 0;
        for (let back = at - 1; back >= 0 && path[back] === '\\'; --back) slashes += 1;
        if (slashes % 2 === 0) out.push(path.slice(0, at));
      }
      return out;
    };
    const readable = (element: Element) => {
      for (let box = element.parentElement; box && box !== document.body; box = box.parentElement) {
        const style = getComputedStyle(box);
        if (style.overflowY !== 'auto' && style.overflowY !== 'scroll') continue;
        const edge = box.getBoundingClientRect();
        const at = element.getBoundingClientRect();
        if (at.top < edge.top || at.bottom > edge.bottom) box.scrollTop += at.top - edge.top;
      }
      const at = element.getBoundingClientRect();
      if (getComputedStyle(element).visibility !== 'visible' || element.getClientRects().length === 0) return false;
      if (at.left < -0.5 || at.right > window.innerWidth + 0.5 || at.top < -0.5 || at.top >= window.innerHeight) return false;
      if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible') return false;
      for (let box = element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
        const style = getComputedStyle(box);
        const edge = box.getBoundingClientRect();
        if (style.overflowX !== 'visible' && (at.left < edge.left - 0.5 || at.right > edge.right + 0.5 || box.scrollWidth > box.clientWidth + 1)) return false;
        if (style.overflowY === 'hidden' && (at.top < edge.top - 0.5 || at.bottom > edge.bottom + 0.5)) return false;
      }
      return true;
    };
    return wanted.filter((path) => !holders(path).some((holder) => {
      const element = drawn.get(holder);
      return element !== undefined && readable(element);
    }));
  }, [root, paths] as const);
}

// Hands the fake console an answer as JSON text, parsed in the page as the console's reply would
// be: the harness's own passing of objects drops a member named "__proto__".
function answerAsJson(w: Workspace, key: string, body: unknown): Promise<void> {
  return w.t.page.evaluate(([k, text]) => {
    (window as unknown as { __answers: Record<string, [number, unknown]> }).__answers[k] = [200, JSON.parse(text)];
  }, [key, JSON.stringify(body)] as const);
}

// Why the reviews of a run were refused.
const refusals: string[] = [];

const decisions = async (w: Workspace) => (await w.requests()).filter((request) => request.endsWith('/decide')).length;
const primaryOn = (w: Workspace, selector: string) => w.t.page.locator(selector).isEnabled();

// One record, shown in the open notch: approved where the page offers it, else refused with the
// controls off; then decided either way, so that the next one comes.
async function one(w: Workspace, n: number, body: Record<string, unknown>, shape: Shape, said: string): Promise<'card' | 'review' | 'refused'> {
  const page = w.t.page;
  const { acted, answers } = item(n, asSent(body), shape);
  for (const [key, answer] of answers) await answerAsJson(w, key, answer);
  const before = await decisions(w);
  await until(w, async () => (await page.locator('.wl-approval .wl-actions button.wl-primary').count()) > 0, `the card of ${said}`);
  // Past the card's guard against a decision meant for what was there before, and the moment its
  // controls take to say that what they approve is out of view.
  await step(w.t, 700);
  await step(w.t, kSettleMs + 100);
  const paths = leavesOf(acted).map(({ path }) => path);
  const approve = '.wl-approval .wl-actions button.wl-primary:has-text("Aprobar")';
  const onCard = (await page.locator(approve).count()) > 0;
  let where: 'card' | 'review' = 'card';
  let missing: string[];
  if (onCard) {
    missing = await unseen(w, '.wl-approval', paths);
    const on = await primaryOn(w, approve);
    await page.keyboard.press('s');
    await step(w.t);
    const posted = (await decisions(w)) > before;
    expect(posted, `${said}: the card's key acts as its button shows`).toBe(on);
    if (posted) {
      expect(missing, `${said}: approved on the card with all of it in view`).toEqual([]);
      return 'card';
    }
  }
  where = 'review';
  await page.keyboard.press('e');
  await until(w, '.wl-review-modes', `the review of ${said}`);
  await step(w.t, kSettleMs + 100);
  missing = await unseen(w, '.wl-review', paths);
  const on = await primaryOn(w, '.wl-review-actions button.wl-primary');
  await page.evaluate(() => (document.querySelector('.wl-review') as HTMLElement).focus());
  await page.keyboard.press('Control+Enter');
  await step(w.t);
  const posted = (await decisions(w)) > before;
  expect(posted, `${said}: Control-Enter acts as the button shows`).toBe(on);
  if (posted) {
    expect(missing, `${said}: approved in the review with all of it in view`).toEqual([]);
    await page.keyboard.press('Escape');
    await step(w.t);
    return where;
  }
  // Off: the line says why, and the item is rejected to make way for the next.
  expect(await page.locator('.wl-review-actions p').count(), `${said}: the review says why it is off`).toBe(1);
  refusals.push(await page.locator('.wl-review-actions p').innerText());
  await page.locator('.wl-review-actions button:has-text("Rechazar")').click();
  await step(w.t);
  await page.keyboard.press('Escape');
  await step(w.t);
  return 'refused';
}

async function openNotch(height: number): Promise<Workspace> {
  const w = await openWorkspace(suite.open, {
    followLayouts: false,
    answers: { 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, []], 'GET /hosted/sessions': [200, []] },
  });
  await w.t.page.setViewportSize({ width: 656, height });
  await until(w, '.notch-handle');
  await w.t.page.click('.notch-handle');
  await step(w.t);
  return w;
}

for (const height of [560, 168]) {
  it(`generated records in a window 656 x ${height}: what is approved is laid out in view, or nothing is posted`, async () => {
    const seed = seedOf(`approval rule, Chromium ${height}`);
    const samples = fc.sample(fc.tuple(record, fc.constantFrom<Shape>('draft', 'request with review', 'request as listed')), { seed, numRuns: kSample });
    const w = await openNotch(height);
    const seen: string[] = [];
    for (const [n, [body, shape]] of samples.entries()) {
      const said = `record ${n} of seed ${seed} (${shape}) ${stringify(body)?.slice(0, 300)}`;
      seen.push(await one(w, n, body, shape, said));
    }
    console.log(`Chromium ${height}: ${seen.join(', ')}; refused: ${[...new Set(refusals.splice(0))].join(' | ')}`);
  }, kTimeoutMs);
}

it('generated short plain drafts are approved on their card in a window 656 x 560', async () => {
  const seed = seedOf('plain drafts, Chromium');
  const samples = fc.sample(plainDraft, { seed, numRuns: 4 });
  const w = await openNotch(560);
  for (const [n, body] of samples.entries()) expect(await one(w, 100 + n, body, 'draft', `plain draft ${n} of seed ${seed}`)).toBe('card');
}, kTimeoutMs);
