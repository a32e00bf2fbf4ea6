// An HTML e-mail whose preview holds what is wider than the window (a table of many columns, a long
// line of preformatted text), in real Chromium at the window's largest width: the preview keeps to
// the width, so the e-mail can be read whole and sent; nothing asks for a wider window.
import { expect, it } from 'vitest';
import { kSettleMs } from '../../src/workspace/notch/approval/in_view';
import { useBrowser } from './harness';
import { fixtureNotch, step, until, type Answers, type Workspace } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 120_000;
const kDraftId = 'ad-eeeeeeeeeeeeeeeeeeee';

const kMonths = ['Enero', 'Febrero', 'Marzo', 'Abril', 'Mayo', 'Junio', 'Julio', 'Agosto', 'Septiembre'];
const kTable = `<table><tr><th>Proveedor</th>${kMonths.map((month) => `<th>${month}</th>`).join('')}</tr>`
  + `<tr><td>Suministros${'DelNorte'.repeat(4)}</td>${kMonths.map(() => '<td>ES1234567890123456789012</td>').join('')}</tr></table>`;
const kPre = `<pre>${'referencia-de-pago-'.repeat(12)}000017</pre>`;

const sending = (html: string): Answers => {
  const draft = {
    id: kDraftId, kind: 'email', state: 'pending', tool: 'email', revision: 1, to: ['tesoreria@example.com'], subject: 'Pagos del trimestre',
    body: 'Resumen de pagos del trimestre.', body_html: html,
  };
  return {
    'GET /hosted/native-permissions': [200, []],
    'GET /hosted/action-drafts': [200, [draft]],
    [`GET /hosted/action-drafts/${kDraftId}`]: [200, draft],
    [`POST /hosted/action-drafts/${kDraftId}/decide`]: [200, { state: 'approved' }],
  };
};

const decisions = async (w: Workspace) => (await w.requests()).filter((request) => request.endsWith('/decide')).length;

it.each([
  ['a table of ten columns', `<p>Resumen de pagos del trimestre.</p>${kTable}`],
  ['a long line of preformatted text', `<p>Resumen de pagos del trimestre.</p>${kPre}`],
])('an HTML e-mail holding %s keeps to the window and is sent', async (_name, html) => {
  const w = await fixtureNotch(suite.open, { answers: sending(html), followLayouts: false });
  const page = w.t.page;
  await page.setViewportSize({ width: 656, height: 560 });
  await until(w, '.notch-handle');
  await page.click('.notch-handle');
  await until(w, '.wl-approval .wl-actions button.wl-primary', 'the approval card');
  await step(w.t, 700);
  await page.keyboard.press('e');
  await until(w, '.wl-review-record', 'the review');
  await step(w.t, kSettleMs + 100);
  const right = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.wl-review *')].map((element) => element.getBoundingClientRect().right)));
  expect(right).toBeLessThanOrEqual(656);
  expect(await page.locator('.wl-review-actions button.wl-primary').isEnabled()).toBe(true);
  await page.evaluate(() => (document.querySelector('.wl-review') as HTMLElement).focus());
  await page.keyboard.press('Control+Enter');
  await step(w.t);
  expect(await decisions(w)).toBe(1);
}, kTimeoutMs);
