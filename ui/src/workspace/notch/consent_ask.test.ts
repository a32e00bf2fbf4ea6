// The computer view while the consent view is prepared: it stays in sight with a way to cancel,
// and says in the notch's own language why a consent view the employee did not close went.
import { describe, expect, it } from 'vitest';
import { advance, setNativeVisible } from '../../../tests/jsdom';
import { buttonIn, Hold, notchElement as notch, notchPerCase, viewElement as view, type MountedNotch } from '../../../tests/notch';
import { kNonce, kSession, kWorker } from '../../../tests/workspace';
import { setLanguage } from '../storage';
import type { Language } from '../storage';

const mount = notchPerCase();
const kCode = 'P'.repeat(48);
const kPairing = { pairing_code: kCode, expires_at: Date.parse('2026-01-05T10:00:00Z') / 1000 };

function desktop(awaiting: boolean, revision: number): void {
  window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: false, awaiting, revision, origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session: kSession },
  }));
}

// The computer view of a notch whose "Usar este ordenador" was pressed, with the pairing's answer.
async function asking(pairing: [number, unknown] | Hold, language: Language = 'es'): Promise<MountedNotch> {
  setLanguage(language);
  const m = await mount({ 'POST /hosted/desktop/pairings': pairing });
  setNativeVisible(true);
  m.app.store.set({ selectedConversation: kSession });
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: 'desktop' } }));
  await advance(200);
  buttonIn(view(m), language === 'es' ? 'Usar este ordenador' : 'Use this computer').click();
  await advance(100);
  return m;
}

const preparing = (m: MountedNotch) => view(m).querySelector('.wl-preparing');
const stops = (m: MountedNotch) => m.routes().filter((route) => route === `desktop-stop/${kNonce}`);
const pairs = (m: MountedNotch) => m.routes().filter((route) => route.startsWith('desktop-pair/'));

describe('the permission being prepared', () => {
  it('can be cancelled: the native side is asked to withdraw the view, and the computer view is at rest again', async () => {
    const m = await asking([200, kPairing]);
    expect(pairs(m)).toHaveLength(1);
    desktop(true, 2);
    await advance(100);
    expect(preparing(m)?.querySelector('[role=status]')?.textContent).toBe('Preparando el permiso para usar este ordenador…');
    buttonIn(preparing(m) as Element, 'Cancelar').click();
    await advance(100);
    expect(stops(m)).toHaveLength(1);
    expect(preparing(m)).toBeNull();
    // The native side declines the pairing; nothing more is said.
    desktop(false, 3);
    await advance(100);
    expect(preparing(m)).toBeNull();
    expect(view(m).querySelector('[role=alert]')).toBeNull();
    expect(buttonIn(view(m), 'Usar este ordenador').disabled).toBe(false);
  });

  it('cancelled before its pairing is made, asks for no consent view and says no failure', async () => {
    const held = new Hold();
    const m = await asking(held);
    expect(preparing(m)).not.toBeNull();
    buttonIn(preparing(m) as Element, 'Cancelar').click();
    await advance(100);
    held.answer(0, 200, kPairing);
    await advance(200);
    expect(pairs(m)).toHaveLength(0);
    expect(view(m).querySelector('[role=alert]')).toBeNull();
    expect(buttonIn(view(m), 'Usar este ordenador').disabled).toBe(false);
  });

  it('keeps the computer view open past the idle collapse while the consent view is slow to come, and lets it fold once it came', async () => {
    const m = await asking([200, kPairing]);
    desktop(true, 2);
    await advance(90_000);
    expect([notch(m).dataset.open, notch(m).dataset.view]).toEqual(['true', 'desktop']);
    expect(preparing(m)).not.toBeNull();
    // Shown over the page, then granted and closed: the view is at rest and folds when idle.
    setNativeVisible(false);
    await advance(100);
    window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
      detail: { active: true, awaiting: false, revision: 3, origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session: kSession },
    }));
    setNativeVisible(true);
    await advance(70_000);
    expect(notch(m).dataset.open).toBe('false');
  });
});

describe('a consent view withdrawn by the native side', () => {
  const kLines: Record<Language, Record<string, string>> = {
    es: {
      'never-shown': 'El permiso no llegó a mostrarse y no se ha concedido.',
      ended: 'El permiso se cerró inesperadamente y no se ha concedido.',
      'ended-active': 'El permiso se cerró inesperadamente; el control del ordenador sigue activo.',
    },
    en: {
      'never-shown': 'The permission could not be shown and was not granted.',
      ended: 'The permission closed unexpectedly and was not granted.',
      'ended-active': 'The permission closed unexpectedly; computer control is still on.',
    },
  };
  const cases = (['es', 'en'] as const).flatMap((language) => Object.entries(kLines[language]).map(([word, line]) => [language, word, line] as const));

  it.each(cases)('in %s, "%s" is said in the computer view: %s', async (language, word, line) => {
    const m = await asking([200, kPairing], language);
    desktop(true, 2);
    await advance(100);
    // The native side withdraws the unseen view: the pairing ends, then the word comes.
    desktop(false, 3);
    window.dispatchEvent(new CustomEvent('veldro-desktop-withdrawn', { detail: word }));
    await advance(100);
    expect(notch(m).dataset.view).toBe('desktop');
    expect(preparing(m)).toBeNull();
    expect(view(m).querySelector('[role=alert]')?.textContent).toBe(line);
  });

  it.each([['constructor'], ['El permiso no llegó a mostrarse y no se ha concedido.'], [{ word: 'ended' }], [undefined]])('ignores a detail that is not one of its words: %j', async (detail) => {
    const m = await asking([200, kPairing]);
    desktop(true, 2);
    await advance(100);
    window.dispatchEvent(new CustomEvent('veldro-desktop-withdrawn', { detail }));
    await advance(100);
    expect(view(m).querySelector('[role=alert]')).toBeNull();
  });
});
