// The consent view's logic against the bridge stand-in, with fake timers: the start, the status
// views and steps, the permissions, the consent and its durations, stop, keys and stale replies.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../tests/bridge';
import { advance, freshBridge, leavePage, loadBody, names, pointer } from '../../tests/jsdom';
import { mountConsent, Text, type StatusView } from './consent';

let bridge: Bridge;
const view = (over: Partial<StatusView> = {}): StatusView => ({
  company: 'Acme', platform: 'macos', supported: true, accessibility: true, screen_capture: true, active: false, ...over,
});
const missingBoth = view({ accessibility: false, screen_capture: false });

const q = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector(selector) as T;
const button = (action: string) => q<HTMLButtonElement>(`[data-action="${action}"]`);
const dialog = () => q('#desktop-consent');
const line = () => q('.desktop-status').textContent;
const argsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const click = (action: string, keyboard = false) =>
  button(action).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: keyboard ? 0 : 1 }));
const key = (target: EventTarget, init: KeyboardEventInit) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
};
const choose = (value: string) => {
  const radio = q<HTMLInputElement>(`input[value="${value}"]`);
  radio.checked = true;
  radio.dispatchEvent(new Event('change', { bubbles: true }));
  return radio;
};

function setPresentation(value: unknown) {
  Object.defineProperty(window, '__VELDRO_DESKTOP_PRESENTATION', { value, writable: false, configurable: true });
}

beforeEach(() => {
  vi.useFakeTimers();
  loadBody('desktop-consent.html');
  bridge = freshBridge();
  setPresentation(7);
});

afterEach(() => {
  leavePage();
  delete (window as { __VELDRO_DESKTOP_PRESENTATION?: unknown }).__VELDRO_DESKTOP_PRESENTATION;
  vi.useRealTimers();
});

// Mounts the view; the pairing check answers with `first`.
async function shown(first: StatusView | { error: unknown } = view()) {
  mountConsent(document);
  await advance();
  if ('error' in first) bridge.settle('desktop_pair_pending', false, first.error);
  else bridge.settle('desktop_pair_pending', true, first);
  await advance();
}

describe('start', () => {
  it('shows the dialog, verifies, and checks the pairing one turn later', async () => {
    mountConsent(document);
    expect(dialog().hidden).toBe(false);
    expect(dialog().getAttribute('role')).toBe('dialog');
    expect(button('stop').getAttribute('aria-label')).toBe(Text.backStart);
    expect(button('stop').title).toBe(Text.backStart);
    expect(document.activeElement).toBe(button('stop'));
    expect(line()).toBe(Text.verifying);
    // Before any status names the system, no setting of a Mac is named.
    expect(button('permissions').textContent).toBe('Abrir los ajustes del sistema');
    expect(q('#desktop-mascot .zelk-companion')?.getAttribute('aria-hidden')).toBe('true');
    expect(bridge.calls).toEqual([]);
    await advance();
    expect(bridge.calls).toEqual([{ cmd: 'desktop_pair_pending', args: { presentation: 7 } }]);
  });

  it('shows the company name as plain text', async () => {
    await shown(view({ company: '<img src=x onerror="alert(1)">Acme & <b>Co</b>' }));
    expect(q('.desktop-company').textContent).toBe('<img src=x onerror="alert(1)">Acme & <b>Co</b>');
    expect(q('.desktop-company').children).toHaveLength(0);
  });

  it.each([undefined, 0, -3, 1.5, '7', 2 ** 53])('fails every command locally with the presentation %j', async (value) => {
    setPresentation(value);
    mountConsent(document);
    await advance();
    expect(bridge.calls).toEqual([]);
    expect(line()).toBe(Text.failed);
    click('refresh');
    await advance();
    expect(bridge.calls).toEqual([]);
  });

  it('returns to the workspace at once when a standing consent was resumed', async () => {
    await shown(view({ active: true }));
    expect(line()).toBe(Text.resumed);
    await advance(120);
    expect(argsOf('desktop_return')).toEqual([{ presentation: 7 }]);
    bridge.settle('desktop_return', true, null);
    await advance();
    expect(dialog().hidden).toBe(true);
  });
});

describe('status views', () => {
  it('marks the steps and names what is missing', async () => {
    await shown(missingBoth);
    const states = [...document.querySelectorAll<HTMLElement>('.desktop-step')].map((s) => [
      s.dataset.step, s.dataset.state, s.title, s.querySelector('.desktop-state')?.textContent, s.getAttribute('aria-label'),
    ]);
    expect(states).toEqual([
      ['screen', 'todo', 'Grabación de pantalla', 'Pendiente', 'Ver la pantalla (Grabación de pantalla): pendiente'],
      ['access', 'todo', 'Accesibilidad', 'Pendiente', 'Mover el ratón y escribir (Accesibilidad): pendiente'],
      ['consent', 'todo', 'Lo das tú con el botón Permitir', 'Al pulsar Permitir', 'Tu permiso (Lo das tú con el botón Permitir): pendiente'],
    ]);
    expect(line()).toBe('Falta Grabación de pantalla y Accesibilidad en Ajustes del Sistema. Ábrelo, actívalo para VeldroBot y vuelve: se comprobará solo.');
    expect(button('allow').disabled).toBe(true);
    expect(button('permissions').hidden).toBe(false);
    expect(dialog().dataset.ready).toBe('false');
  });

  it('names no setting of a Mac on another system', async () => {
    await shown(view({ platform: 'linux', screen_capture: false, accessibility: false }));
    const states = [...document.querySelectorAll<HTMLElement>('.desktop-step')].map((s) => [s.title, s.getAttribute('aria-label')]);
    expect(states.slice(0, 2)).toEqual([
      ['Captura de pantalla', 'Ver la pantalla (Captura de pantalla): pendiente'],
      ['Control del teclado y el ratón', 'Mover el ratón y escribir (Control del teclado y el ratón): pendiente'],
    ]);
    expect(button('permissions').textContent).toBe('Abrir los ajustes del sistema');
  });

  // The words agree with "los ajustes del sistema" and with how many permissions are missing.
  it.each([
    [{ screen_capture: false, accessibility: false }, 'Faltan Captura de pantalla y Control del teclado y el ratón en los ajustes del sistema. Ábrelos, actívalos para VeldroBot y vuelve: se comprobará solo.'],
    [{ screen_capture: false }, 'Falta Captura de pantalla en los ajustes del sistema. Ábrelos, actívalo para VeldroBot y vuelve: se comprobará solo.'],
    [{ accessibility: false }, 'Falta Control del teclado y el ratón en los ajustes del sistema. Ábrelos, actívalo para VeldroBot y vuelve: se comprobará solo.'],
  ])('on another system than a Mac, missing %o reads "%s"', async (missing, expected) => {
    await shown(view({ platform: 'linux', ...missing }));
    expect(line()).toBe(expected);
  });

  it('is ready with both permissions', async () => {
    await shown(view());
    expect(line()).toBe(Text.ready);
    expect(button('allow').disabled).toBe(false);
    expect(button('permissions').hidden).toBe(true);
    expect(dialog().dataset.ready).toBe('true');
    expect(q('[data-step="screen"] .desktop-state').textContent).toBe('Listo');
  });

  it('after opening the settings with screen capture still missing, offers a restart', async () => {
    await shown(view({ screen_capture: false }));
    click('permissions');
    await advance();
    expect(argsOf('desktop_permissions')).toEqual([{ approved: true, presentation: 7 }]);
    expect(line()).toBe(Text.opening);
    bridge.settle('desktop_permissions', true, view({ screen_capture: false }));
    await advance();
    expect(button('restart').hidden).toBe(false);
    expect(button('permissions').hidden).toBe(true); // Accessibility is granted
    expect(line()).toBe('Si ya activaste Grabación de pantalla, reinicia VeldroBot para aplicarlo.');
    expect(button('allow').disabled).toBe(true);
    click('restart');
    expect(names(bridge).at(-1)).toBe('desktop_restart');
    expect(argsOf('desktop_restart')).toEqual([{ presentation: 7 }]);
  });

  it('with only Accessibility missing asks to come back, without a restart', async () => {
    await shown(view({ accessibility: false }));
    click('permissions');
    await advance();
    bridge.settle('desktop_permissions', true, view({ accessibility: false }));
    await advance();
    expect(button('restart').hidden).toBe(true);
    expect(line()).toBe('Falta Accesibilidad en Ajustes del Sistema. Ábrelo, actívalo para VeldroBot y vuelve: se comprobará solo.');
  });

  it('polls every 2 s and on focus while a permission is missing, ignoring failures', async () => {
    await shown(missingBoth);
    await advance(1999);
    expect(argsOf('desktop_permission_status')).toEqual([]);
    await advance(1);
    expect(argsOf('desktop_permission_status')).toEqual([{ presentation: 7 }]);
    bridge.settle('desktop_permission_status', false, 'No se pudo leer la autorización.');
    await advance();
    expect(line()).not.toBe(Text.failed);
    window.dispatchEvent(new Event('focus'));
    expect(argsOf('desktop_permission_status')).toHaveLength(2);
    bridge.settle('desktop_permission_status', true, view());
    await advance();
    expect(line()).toBe(Text.ready);
    await advance(20000);
    expect(argsOf('desktop_permission_status')).toHaveLength(2); // ready: no more polling
  });

  it.each([
    ['a failed stop', async () => {
      key(document, { key: 'Escape' });
      await advance();
      bridge.settle('desktop_stop', false, 'La autorización fue cancelada.');
    }],
    ['a running check', async () => click('refresh')],
  ])('drops a poll reply that %s overtook', async (_, overtake) => {
    await shown(missingBoth);
    await advance(2000);
    await overtake();
    await advance();
    bridge.settle('desktop_permission_status', true, view());
    await advance();
    expect(q('[data-step="screen"]').dataset.state).toBe('todo');
  });

  it.each([
    ['a poll on focus', () => window.dispatchEvent(new Event('focus'))],
    ['a check that ran to its end', () => click('refresh')],
  ])('keeps what %s read when an older poll answers after it', async (_, newer) => {
    await shown(missingBoth);
    await advance(2000);
    newer();
    bridge.settle('desktop_permission_status', true, view({ accessibility: false }), 'newest');
    await advance();
    bridge.settle('desktop_permission_status', true, missingBoth);
    await advance();
    expect(q('[data-step="screen"]').dataset.state).toBe('done');
  });

  it.each([null, 'hola', { company: 'Acme' }])('counts a reply %j that is no status view as a failure', async (reply) => {
    await shown(view());
    click('refresh');
    await advance();
    bridge.settle('desktop_permission_status', true, reply);
    await advance();
    expect(line()).toBe(Text.failed);
  });
});

describe('consent', () => {
  it.each([
    ['hour', 3600, false],
    ['day', 86400, false],
    ['never', 86400, true],
  ])('%s sends %d seconds', async (duration, seconds, hint) => {
    await shown(view());
    choose(duration);
    expect(q('.desktop-hint').hidden).toBe(!hint);
    click('allow');
    await advance();
    expect(argsOf('desktop_consent')).toEqual([
      { approved: true, mode: 'standard', duration, durationSeconds: seconds, presentation: 7 },
    ]);
    expect(line()).toBe(Text.activating);
    expect(button('allow').disabled).toBe(true);
  });

  it('after a consent leaves, returns to the workspace and hides', async () => {
    await shown(view());
    click('allow');
    await advance();
    bridge.settle('desktop_consent', true, null);
    await advance();
    expect(line()).toBe(Text.active);
    expect(button('stop').getAttribute('aria-label')).toBe(Text.backActive);
    expect(q('#lagoon').dataset.leaving).toBe('true');
    expect(argsOf('desktop_return')).toEqual([]);
    await advance(120);
    expect(q('#lagoon').dataset.leaving).toBeUndefined();
    expect(argsOf('desktop_return')).toEqual([{ presentation: 7 }]);
    bridge.settle('desktop_return', true, null);
    await advance();
    expect(dialog().hidden).toBe(true);
  });

  it('keeps the dialog when the return fails; the back button then stops the consent', async () => {
    await shown(view());
    click('allow', true);
    await advance();
    bridge.settle('desktop_consent', true, null);
    await advance(); // keyboard: no leave motion
    bridge.settle('desktop_return', false, 'Abre el permiso dentro de tu ruvo de VeldroBot.');
    await advance();
    expect(dialog().hidden).toBe(false);
    expect(line()).toBe(Text.failed);
    expect(button('stop').title).toBe(Text.backActive);
    click('stop', true);
    await advance();
    expect(argsOf('desktop_stop')).toEqual([{ presentation: 7 }]);
  });

  it('never shows the native sentence of a failed consent', async () => {
    await shown(view());
    click('allow');
    await advance();
    bridge.settle('desktop_consent', false, 'La empresa no permite esta autorización.');
    await advance();
    expect(line()).toBe(Text.failed);
    expect(dialog().hidden).toBe(false);
    expect(button('allow').disabled).toBe(false);
  });

  it.each([
    ['Control+Enter on a radio', () => choose('day'), { ctrlKey: true }, true],
    ['Command+Enter on Permitir', () => button('allow'), { metaKey: true }, true],
    ['a plain Enter on a radio', () => choose('day'), {}, false],
    ['a repeated Control+Enter', () => choose('day'), { ctrlKey: true, repeat: true }, false],
    ['Control+Enter on another control', () => button('refresh'), { ctrlKey: true }, false],
    ['Control+Enter on a radio while another control has the focus', () => choose('day'), { ctrlKey: true }, false, () => button('refresh')],
  ] as [string, () => HTMLElement, KeyboardEventInit, boolean, (() => HTMLElement)?][])('%s', async (_, target, modifiers, grants, focused) => {
    await shown(view());
    const element = target();
    (focused?.() ?? element).focus();
    key(element, { key: 'Enter', ...modifiers });
    await advance();
    expect(argsOf('desktop_consent')).toHaveLength(grants ? 1 : 0);
  });

  it('grants from the keyboard with an instant leave', async () => {
    await shown(view());
    const radio = choose('never');
    radio.focus();
    const event = key(radio, { key: 'Enter', ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    await advance();
    bridge.settle('desktop_consent', true, null);
    await advance();
    expect(argsOf('desktop_return')).toHaveLength(1);
    expect(argsOf('desktop_consent')[0]).toMatchObject({ duration: 'never', durationSeconds: 86400 });
  });
});

describe('leaving', () => {
  afterEach(() => {
    delete (document as { hidden?: boolean }).hidden;
  });

  it.each([
    ['shown', false, true],
    ['hidden', true, false],
  ])('after a consent given with the pointer while the document is %s, the leave moves: %s', async (_name, hidden, moves) => {
    await shown(view());
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    click('allow');
    await advance();
    bridge.settle('desktop_consent', true, null);
    await advance();
    expect(q('#lagoon').dataset.leaving).toBe(moves ? 'true' : undefined);
    expect(argsOf('desktop_return')).toHaveLength(moves ? 0 : 1);
  });

  it.each([
    ['an upward swipe on the header stops', () => {}, 1],
    ['a swipe begun before the flow started again stops nothing', () => window.dispatchEvent(new Event('veldro-desktop-consent')), 0],
  ])('%s', async (_name, meanwhile, stops) => {
    await shown(view());
    const header = q('.desktop-header');
    header.setPointerCapture = () => undefined;
    pointer(header, 'pointerdown', 50, 50, 0);
    meanwhile();
    for (let step = 1; step <= 10; step += 1) pointer(header, 'pointermove', 50, 50 - 7 * step, step * 20);
    pointer(header, 'pointerup', 50, -20, 200);
    await advance(200);
    expect(argsOf('desktop_stop')).toHaveLength(stops);
  });
});

describe('stop', () => {
  it('Escape stops while a command runs; the overtaken reply is dropped', async () => {
    await shown(missingBoth);
    click('refresh');
    await advance();
    const escape = key(document, { key: 'Escape' });
    expect(escape.defaultPrevented).toBe(true);
    await advance();
    expect(argsOf('desktop_stop')).toEqual([{ presentation: 7 }]);
    bridge.settle('desktop_permission_status', true, view());
    await advance();
    expect(line()).not.toBe(Text.ready);
    bridge.settle('desktop_stop', true, null);
    await advance();
    expect(dialog().hidden).toBe(true);
    expect(argsOf('desktop_return')).toEqual([]);
  });

  it('a mouse click on the back button leaves with the motion first', async () => {
    await shown(view());
    click('stop');
    expect(button('stop').disabled).toBe(true);
    await advance(119);
    expect(argsOf('desktop_stop')).toEqual([]);
    await advance(1);
    expect(argsOf('desktop_stop')).toHaveLength(1);
  });

  it('reports a failed stop and stays', async () => {
    await shown(view());
    click('stop', true);
    await advance();
    bridge.settle('desktop_stop', false, 'La autorización fue cancelada.');
    await advance();
    expect(line()).toBe(Text.stopFailed);
    expect(dialog().hidden).toBe(false);
    expect(button('stop').disabled).toBe(false);
  });

  it('does nothing once the native side moved to another showing', async () => {
    await shown(view());
    setPresentation(8);
    key(document, { key: 'Escape' });
    click('allow');
    await advance();
    expect(names(bridge)).toEqual(['desktop_pair_pending']);
    expect(button('allow').disabled).toBe(false); // disabled only after the next refresh
  });
});

it('tears down on page hide: no more polling, no dialog', async () => {
  await shown(missingBoth);
  window.dispatchEvent(new Event('pagehide'));
  await advance(20000);
  expect(names(bridge)).toEqual(['desktop_pair_pending']);
  expect(dialog()).toBeNull();
});
