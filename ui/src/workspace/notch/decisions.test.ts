// What a decision says when its outcome is unknown, where the keyboard focus goes after one, the
// palette keeping Tab, and the computer view standing while the consent view is prepared.
import { describe, expect, it } from 'vitest';
import { advance, setNativeVisible } from '../../../tests/jsdom';
import { buttonIn, Hold, notchElement as notch, notchPerCase, reviewDialog as dialog, viewElement as view, type MountedNotch } from '../../../tests/notch';
import { kNonce, kSession, kWorker } from '../../../tests/workspace';

const mount = notchPerCase();

const outcome = (m: MountedNotch) => dialog(m).querySelector('.wl-review-outcome p')?.textContent;

const kRequest = { id: 'np-1', state: 'pending', title: 'Listar', tool: 'shell', has_review: true, session_id: kSession };

// The notch open on one pending native request, its review dialog open.
async function reviewing(decide: [number, unknown] | Hold): Promise<MountedNotch> {
  const m = await mount({
    'GET /hosted/native-permissions': [200, [kRequest]],
    'GET /hosted/action-drafts': [200, []],
    'GET /hosted/native-permissions/np-1/review': [200, { kind: 'command', tool: 'shell', command: 'ls' }],
    'POST /hosted/native-permissions/np-1/decide': decide,
  });
  (m.root.querySelector('.notch-handle') as HTMLElement).click();
  await advance(700);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
  await advance(100);
  return m;
}

const kUnknownDecision = 'No hemos podido confirmar tu decisión; puede que se haya tomado. Si sigue pendiente, puedes volver a decidir.';

describe('a decision', () => {
  it.each([
    [502, kUnknownDecision],
    [500, kUnknownDecision],
    [503, kUnknownDecision],
    ['no answer', kUnknownDecision],
    [499, 'No se pudo completar. No se ha enviado nada.'],
    [410, 'Ya no está pendiente: caducó o se decidió en otro sitio.'],
  ] as const)('answered %s says %s', async (answer, said) => {
    const held = new Hold();
    const m = await reviewing(answer === 'no answer' ? held : [answer, { error: 'x' }]);
    buttonIn(dialog(m), 'Rechazar').click();
    await advance(100);
    // No answer at all: the bridge gives up.
    if (answer === 'no answer') held.fail(0);
    await advance(100);
    expect(outcome(m)).toBe(said);
  });

  it('an edited request whose reject had no answer, then met 410, keeps the version on screen, to send as a new message or copy', async () => {
    const m = await reviewing([502, { error: 'bad_gateway' }]);
    m.records['POST /hosted/tasks'] = [200, { id: 'tk-9', state: 'queued' }];
    buttonIn(dialog(m), 'Editar').click();
    await advance(0);
    const editor = dialog(m).querySelector('.wl-review-body textarea') as HTMLTextAreaElement;
    editor.value = 'ls -la';
    editor.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    buttonIn(dialog(m), 'Editar y reenviar').click();
    await advance(100);
    expect(outcome(m)).toBe(kUnknownDecision);
    m.records['POST /hosted/native-permissions/np-1/decide'] = [410, { error: 'gone' }];
    buttonIn(dialog(m), 'Editar y reenviar').click();
    await advance(100);
    expect(outcome(m)).toBe('La petición ya no está pendiente, así que tu versión no se ha enviado. Envíala como un mensaje nuevo o cópiala:');
    expect(dialog(m).querySelector('.wl-version')?.textContent).toBe('ls -la');
    expect(buttonIn(dialog(m), 'Copiar')).toBeDefined();
    expect(m.sent('POST /hosted/tasks')).toEqual([]);
    buttonIn(dialog(m), 'Enviar como mensaje nuevo').click();
    await advance(100);
    expect(m.sent('POST /hosted/tasks').map((request) => (request.body as { prompt: string; session_id: string }))).toEqual([
      expect.objectContaining({ prompt: 'ls -la', session_id: kSession }),
    ]);
    expect(outcome(m)).toBe('Tarea recibida');
  });
});

describe('the keyboard focus after a decision', () => {
  it('on the card, goes to the card shown next, not to the page\'s body', async () => {
    const m = await mount({
      'GET /hosted/native-permissions': [200, [{ ...kRequest, has_review: false }]],
      'GET /hosted/action-drafts': [200, []],
      'POST /hosted/native-permissions/np-1/decide': [200, { state: 'approved' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    const approve = buttonIn(view(m), 'Aprobar');
    approve.focus();
    approve.click();
    await advance(100);
    expect(document.activeElement).not.toBe(document.body);
    expect(notch(m).contains(document.activeElement)).toBe(true);
  });

  it('in the review dialog, once it closes, goes to the view, not to the page\'s body', async () => {
    const m = await reviewing([200, { state: 'rejected' }]);
    buttonIn(dialog(m), 'Rechazar').click();
    await advance(100);
    buttonIn(dialog(m), 'Cerrar').click();
    await advance(100);
    expect(m.root.querySelector('.wl-review')).toBeNull();
    expect(document.activeElement).not.toBe(document.body);
    expect(notch(m).contains(document.activeElement)).toBe(true);
  });
});

describe('the command palette', () => {
  it.each([['Tab', false], ['Tab', true]] as const)('keeps %s (shift %s) in its field', async (key, shiftKey) => {
    const m = await mount();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    const field = m.root.querySelector('.wl-palette input') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    const tab = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true });
    field.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(field);
  });
});

describe('"Usar este ordenador"', () => {
  const kCode = 'P'.repeat(48);

  function desktop(awaiting: boolean, revision: number) {
    window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
      detail: { active: false, awaiting, revision, origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session: kSession },
    }));
  }

  it('keeps the computer view, saying the permission is being prepared, until the consent view shows, and comes back to it when that closes', async () => {
    const m = await mount({
      'POST /hosted/desktop/pairings': [200, { pairing_code: kCode, expires_at: Date.parse('2026-01-05T09:05:00Z') / 1000 }],
    });
    setNativeVisible(true);
    m.app.store.set({ selectedConversation: kSession });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'desktop' } }));
    await advance(100);
    await advance(100);
    // Pending approvals are there all along.
    expect(m.app.store.get().selectedConversation).toBe(kSession);
    buttonIn(view(m), 'Usar este ordenador').click();
    // The console's lists refresh meanwhile.
    await advance(6000);
    expect(m.routes().filter((route) => route.startsWith('desktop-pair/'))).toHaveLength(1);
    expect(m.routes().find((route) => route.startsWith('desktop-pair/'))).toContain(kNonce);
    // The native side says the pairing awaits consent, then shows the consent view over the page.
    desktop(true, 2);
    await advance(1500);
    expect(notch(m).dataset.view).toBe('desktop');
    expect(view(m).querySelector('[role=status]')?.textContent).toBe('Preparando el permiso para usar este ordenador…');
    expect(buttonIn(view(m), 'Usar este ordenador').disabled).toBe(true);
    setNativeVisible(false);
    await advance(100);
    // The notch folds under the consent view meanwhile.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await advance(100);
    // The consent's back button: the pairing is cancelled and the page shows again.
    desktop(false, 3);
    setNativeVisible(true);
    await advance(100);
    expect([notch(m).dataset.open, notch(m).dataset.view]).toEqual(['true', 'desktop']);
    expect(view(m).querySelector('.wl-preparing')).toBeNull();
    expect(buttonIn(view(m), 'Usar este ordenador').disabled).toBe(false);
  });
});
