// Reviews that used to hide part of what they approve, as a person sees them in real Chromium at
// the window's largest and smallest heights: a long address, a plain text that says something
// else than its HTML, a draft of top-level members, a long command. Each passes axe at both sizes
// in both languages; screenshots land in a folder outside the repository.
import { expect, it } from 'vitest';
import { axeViolations } from './axe';
import { useBrowser } from './harness';
import { fixtureNotch, shot, step, until, type Answers } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 120_000;
const kDraftId = 'ad-eeeeeeeeeeeeeeeeeeee';
const kRequestId = 'np-11111111111111111111';

const draft = (record: Record<string, unknown>): Answers => ({
  'GET /hosted/native-permissions': [200, []],
  'GET /hosted/action-drafts': [200, [record]],
  [`GET /hosted/action-drafts/${kDraftId}`]: [200, record],
});
const kEmail = {
  id: kDraftId, kind: 'email', state: 'pending', tool: 'email', revision: 3, subject: 'Pago pendiente', to: ['tesoreria@example.com'],
  created_at: '2026-01-05T08:59:40Z', expires_at: '2026-01-05T10:00:00Z',
};
const kLongAddress = `${'facturacion.proveedores.internacionales'.repeat(6)}@cuentas-de-cliente-con-un-dominio-largo.example.com`;

const kScenes: [string, Answers, string][] = [
  ['long-address', draft({ ...kEmail, to: [kLongAddress], body: 'Adjunto la factura.' }), '.wl-review-email label span'],
  ['body-differs-from-html', draft({
    ...kEmail, body: 'Transfiere 9.000 € a la cuenta ES12 3456 7890 1234 5678 9012 hoy mismo.', body_html: '<p>Hola, nos vemos el viernes.</p>',
  }), '.wl-email-plain'],
  ['draft-top-level-members', draft({
    id: kDraftId, kind: 'message', state: 'pending', tool: 'slack.enviar', revision: 1, channel: '#pagos-urgentes', text: 'Aprobad el pago de la factura 17 hoy.',
    created_at: '2026-01-05T08:59:40Z',
  }), '.wl-members-unread'],
  ['long-command', {
    'GET /hosted/native-permissions': [200, [{ id: kRequestId, state: 'pending', title: 'Ejecutar la copia', tool: 'shell', has_review: true, created_at: '2026-01-05T08:57:00Z' }]],
    'GET /hosted/action-drafts': [200, []],
    [`GET /hosted/native-permissions/${kRequestId}/review`]: [200, { kind: 'command', tool: 'shell', command: `rsync -a ${'/datos/clientes/'.repeat(2700)} backup:/`, cwd: '/srv' }],
  }, '.wl-command'],
];

for (const language of ['es', 'en'] as const) {
  for (const [name, answers, shown] of kScenes) {
    for (const height of [560, 168]) {
      it(`the review of ${name} in a window 656 x ${height} keeps it within the window's width and passes axe, in ${language}`, async () => {
        const w = await fixtureNotch(suite.open, { language, answers, followLayouts: false });
        const page = w.t.page;
        await page.setViewportSize({ width: 656, height });
        await until(w, '.notch-handle');
        await page.click('.notch-handle');
        await until(w, '.wl-approval .wl-actions button.wl-primary', 'the approval card');
        // Past the card's guard against a decision meant for what was there before.
        await step(w.t, 700);
        await page.keyboard.press('e');
        // Until the record has loaded.
        await until(w, shown, 'the review');
        expect(await page.locator(shown).count()).toBeGreaterThan(0);
        // Nothing of the dialog lies beyond the window's width.
        const widths = await page.evaluate(() => ({ window: window.innerWidth, dialog: (document.querySelector('.wl-review') as HTMLElement).getBoundingClientRect().right }));
        expect(widths.dialog).toBeLessThanOrEqual(widths.window);
        await shot(w, `review-${name}-${language}-${height}`);
        expect(await axeViolations(page)).toEqual([]);
      }, kTimeoutMs);
    }
  }
}
