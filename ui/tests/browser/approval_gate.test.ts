// The gate at the approving press in real Chromium, where layout is real: a review opened in the
// card's small window shows its controls as not ready (not out of view) while the window follows
// it, and is then approved; what is drawn but sideways past the window, or cut by its own box, turns
// the controls off with the line that says why, and Control-Enter posts nothing; laid out again, it
// is approved.
import { expect, it } from 'vitest';
import { kSettleMs } from '../../src/workspace/notch/approval/in_view';
import { useBrowser } from './harness';
import { fixtureNotch, step, until, type Answers, type Workspace } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 120_000;
const kDraftId = 'ad-eeeeeeeeeeeeeeeeeeee';

const kDraft = {
  id: kDraftId, kind: 'action', state: 'pending', tool: 'crm.actualizar', revision: 1,
  arguments: { cliente: 'Banco Sur', importe: 9000, concepto: 'Factura 17', cuenta: 'ES12 3456 7890 1234 5678 9012', nota: 'x'.repeat(70) },
};
const kAnswers: Answers = {
  'GET /hosted/native-permissions': [200, []],
  'GET /hosted/action-drafts': [200, [kDraft]],
  [`GET /hosted/action-drafts/${kDraftId}`]: [200, kDraft],
  [`POST /hosted/action-drafts/${kDraftId}/decide`]: [200, { state: 'approved' }],
};

const decisions = async (w: Workspace) => (await w.requests()).filter((request) => request.endsWith('/decide')).length;
const approve = '.wl-review-actions button.wl-primary';

// The review of the draft, opened from its card.
async function reviewing(followLayouts: boolean): Promise<Workspace> {
  const w = await fixtureNotch(suite.open, { answers: kAnswers, followLayouts });
  if (!followLayouts) await w.t.page.setViewportSize({ width: 656, height: 560 });
  const page = w.t.page;
  await until(w, '.notch-handle');
  await page.click('.notch-handle');
  await until(w, '.wl-approval .wl-actions button.wl-primary', 'the approval card');
  await step(w.t, 700);
  return w;
}

it('a review opened in the card\'s window is not said to be out of view while the window follows it, and is then approved', async () => {
  const w = await reviewing(true);
  const page = w.t.page;
  // Every line the controls say, from the moment the review opens.
  await page.evaluate(() => {
    const said: string[] = [];
    (window as unknown as { __said: string[] }).__said = said;
    new MutationObserver(() => {
      const line = document.querySelector('.wl-review-actions p')?.textContent;
      if (line && !said.includes(line)) said.push(line);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  expect(page.viewportSize()?.height).toBeLessThan(300);
  await page.keyboard.press('e');
  await until(w, async () => (await page.locator('.wl-review-modes').count()) > 0 && (page.viewportSize()?.height ?? 0) > 300, 'the review in a window fitted to it');
  await step(w.t, kSettleMs + 100);
  expect(await page.evaluate(() => (window as unknown as { __said: string[] }).__said)).toEqual([]);
  expect(await page.locator(approve).isEnabled()).toBe(true);
  await page.evaluate(() => (document.querySelector('.wl-review') as HTMLElement).focus());
  await page.keyboard.press('Control+Enter');
  await step(w.t);
  expect(await decisions(w)).toBe(1);
}, kTimeoutMs);

// Ways a drawn member can stop being readable whole in the window, made by hand with the element's
// own style (the page's own styles keep every member within the width).
const kBreaks: [string, string][] = [
  ['wider than the window', 'width: 2000px; flex: none'],
  ['pushed sideways past the window', 'position: relative; left: 700px'],
  ['a line that does not wrap, scrolling the review sideways', 'white-space: pre; overflow-wrap: normal; word-break: normal'],
  ['cut by its own box', 'display: block; height: 2px; overflow: hidden'],
];

for (const [name, style] of kBreaks) {
  it(`a member drawn ${name} turns "Aprobar" off, saying why, and Control-Enter posts nothing; laid out again, it is approved`, async () => {
    const w = await reviewing(false);
    const page = w.t.page;
    await page.keyboard.press('e');
    await until(w, '.wl-review-modes', 'the review');
    await step(w.t, kSettleMs + 100);
    expect(await page.locator(approve).isEnabled()).toBe(true);
    const member = '[data-member="arguments.nota"]';
    await page.evaluate(([selector, css]) => {
      const element = document.querySelector(selector) as HTMLElement;
      // A word too long for the width, so that a line that does not wrap runs past it.
      element.textContent = 'y'.repeat(400);
      element.style.cssText = css;
    }, [member, style] as const);
    await step(w.t, kSettleMs + 100);
    expect(await page.locator(approve).isEnabled()).toBe(false);
    expect(await page.locator('.wl-review-actions p').innerText()).toBe(
      'Lo que aprobarías no cabe entero en la ventana, así que no se puede aprobar aquí. Puedes «Rechazar» o «Editar».');
    await page.evaluate(() => (document.querySelector('.wl-review') as HTMLElement).focus());
    await page.keyboard.press('Control+Enter');
    await step(w.t);
    expect(await decisions(w)).toBe(0);
    await page.evaluate((selector) => {
      (document.querySelector(selector) as HTMLElement).style.cssText = '';
    }, member);
    await step(w.t, kSettleMs + 100);
    expect(await page.locator(approve).isEnabled()).toBe(true);
    await page.keyboard.press('Control+Enter');
    await step(w.t);
    expect(await decisions(w)).toBe(1);
  }, kTimeoutMs);
}
