// The setup panel's logic against the bridge stand-in, with fake timers: the start sequence, connect
// with its deadline and quiet retries, sign-in, cancel, the busy state and stale replies.
import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../tests/bridge';
import { advance, freshBridge, leavePage, loadBody, names, pointer, setNativeVisible } from '../../tests/jsdom';
import { kIncomplete, mountSetup, retryDelayMs, Text } from './setup';

const kAddress = 'https://acme.example.com/';
let bridge: Bridge;
let reducedMotion = false;

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const input = (id: string) => $<HTMLInputElement>(id);
const argsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const type = (id: string, value: string) => {
  input(id).value = value;
  input(id).dispatchEvent(new Event('input', { bubbles: true }));
};
// A click as a pointer makes it (detail 1) or as the keyboard does (detail 0).
const click = (id: string, keyboard = false) =>
  $(id).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: keyboard ? 0 : 1 }));

beforeEach(() => {
  vi.useFakeTimers();
  reducedMotion = false;
  window.matchMedia = ((query: string) => ({
    matches: query.includes('reduced-motion') ? reducedMotion : false,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
  loadBody('index.html');
  bridge = freshBridge();
  bridge.auto('expand_setup', true, null);
  bridge.auto('console_address', true, kAddress);
});

afterEach(() => {
  leavePage();
  vi.useRealTimers();
});

// Mounts the page and lets the start sequence run with `saved` as the answer of access_saved.
async function start(saved: boolean | null = false) {
  if (saved !== null) bridge.auto('access_saved', true, saved);
  mountSetup(document);
  await advance();
}

describe('start', () => {
  it('fills the address, collapses at once and asks whether an access is saved', async () => {
    await start(false);
    expect(bridge.calls).toEqual([
      { cmd: 'console_address', args: {} },
      { cmd: 'expand_setup', args: { expanded: false, animate: false } },
      { cmd: 'access_saved', args: { address: kAddress } },
    ]);
    expect(input('address').value).toBe(kAddress);
    expect($('status').textContent).toBe(Text.initial);
    expect($('setup').hidden).toBe(true);
  });

  it('keeps an address typed before the remembered one arrives', async () => {
    bridge.auto('console_address');
    bridge.auto('access_saved', true, false);
    mountSetup(document);
    type('address', 'https://typed.example.com/');
    bridge.settle('console_address', true, kAddress);
    await advance();
    expect(input('address').value).toBe('https://typed.example.com/');
    expect(argsOf('access_saved')).toEqual([{ address: 'https://typed.example.com/' }]);
  });

  it('connects quietly when an access is saved for the address', async () => {
    await start(true);
    expect(names(bridge)).toEqual(['console_address', 'expand_setup', 'access_saved', 'expand_setup', 'open_console']);
    expect(argsOf('open_console')).toEqual([{ address: kAddress, access: null, remember: true, showChat: false }]);
  });

  // The start gives way (no address filled, no quiet connect) but still asks the keyring, with the
  // address it knows, whether an access can be kept here.
  it('gives way when the employee expands the panel meanwhile, and still offers to remember', async () => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    bridge.auto('console_address');
    bridge.auto('access_saved', true, true);
    mountSetup(document);
    click('toggle');
    bridge.settle('console_address', true, kAddress);
    await advance();
    expect(names(bridge)).toEqual(['console_address', 'expand_setup', 'access_saved']);
    expect(argsOf('access_saved')).toEqual([{ address: kAddress }]);
    expect(input('address').value).toBe('');
    expect($('remember-option').hidden).toBe(false);
    expect(input('remember').checked).toBe(true);
    expect($('status').textContent).toBe(Text.initial);
  });

  it.each([
    ['offered', 'Mozilla/5.0 (X11; Linux x86_64)', Text.startFailed, false],
    ['not offered', 'Mozilla/5.0 (Plan 9)', Text.initial, true],
  ])('a failing access_saved with the remember option %s', async (_, agent, status, optionHidden) => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue(agent);
    bridge.auto('access_saved', false, 'Esta función aún no está disponible.');
    await start(null);
    expect($('status').textContent).toBe(status);
    expect($('remember-option').hidden).toBe(optionHidden);
    expect(names(bridge)).not.toContain('open_console');
  });

  // No keyring at all is no failure of the start: nothing is saved, the option goes and one line
  // says why; a quiet connect does not follow and a sign-in sends remember false.
  it('without a keyring hides the remember option and says access cannot be kept here', async () => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    bridge.auto('access_saved', false, 'En este equipo no se puede guardar el acceso.');
    await start(null);
    expect($('status').textContent).toBe('En este equipo no se puede guardar el acceso.');
    expect($('status').classList.contains('visually-hidden')).toBe(false);
    expect($('remember-option').hidden).toBe(true);
    expect(names(bridge)).not.toContain('open_console');
    bridge.auto('link_device');
    input('remember').checked = true;
    click('signin');
    await advance();
    expect(argsOf('link_device')).toEqual([{ address: kAddress, remember: false }]);
  });

  it('says no keyring is here without covering an attempt begun before the answer', async () => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    bridge.auto('access_saved');
    mountSetup(document);
    await advance();
    type('access', 'clave');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    const attempt = $('status').textContent;
    expect(attempt).not.toBe('En este equipo no se puede guardar el acceso.');
    bridge.settle('access_saved', false, 'En este equipo no se puede guardar el acceso.');
    await advance();
    expect($('status').textContent).toBe(attempt);
    expect($('remember-option').hidden).toBe(true);
  });

  // The keyring's answer is what shows the option: a panel opened before it (a keyring slow to say
  // it is not there) never shows an option that then goes by itself.
  it.each([
    ['a keyring', true, false],
    ['no keyring', false, true],
  ])('opened before the keyring answers, shows the remember option only once %s says so', async (_, ok, optionHidden) => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    bridge.auto('access_saved');
    mountSetup(document);
    await advance();
    click('toggle');
    await advance();
    expect($('setup').hidden).toBe(false);
    expect($('remember-option').hidden).toBe(true);
    bridge.settle('access_saved', ok, ok ? false : Text.noKeyring);
    await advance();
    expect($('remember-option').hidden).toBe(optionHidden);
  });

  it('sends remember false whenever the option is hidden, and offers it once a saved-access answer comes', async () => {
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Plan 9)');
    bridge.auto('access_saved');
    mountSetup(document);
    await advance();
    expect($('remember-option').hidden).toBe(true);
    input('remember').checked = true;
    type('access', 'clave');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    expect(argsOf('open_console')[0]).toMatchObject({ access: 'clave', remember: false, showChat: true });
    bridge.settle('access_saved', true, false);
    await advance();
    expect($('remember-option').hidden).toBe(false);
    expect(input('remember').checked).toBe(true);
  });
});

describe('connect', () => {
  async function submitted(access = 'clave-1') {
    await start(false);
    type('access', access);
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
  }

  it('collapses, opens the console with the typed fields and shows success', async () => {
    await submitted();
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: false, animate: true });
    expect(argsOf('open_console')).toEqual([{ address: kAddress, access: 'clave-1', remember: true, showChat: true }]);
    expect($('status').textContent).toBe(Text.connecting);
    expect($('status').classList.contains('visually-hidden')).toBe(false);
    bridge.settle('open_console', true, null);
    await advance();
    expect(input('access').value).toBe('');
    expect($('status').textContent).toBe(Text.connected);
    expect($('status').classList.contains('visually-hidden')).toBe(false);
    expect(document.querySelector('.zelk-companion')?.getAttribute('aria-label')).toBe('Conectado');
  });

  it.each([
    [Text.missingKey, Text.missingKey],
    ['La empresa no confirmó el acceso a tiempo. Conserva tu clave e inténtalo otra vez.', Text.connectFailed],
    [{ not: 'a text' }, Text.connectFailed],
  ])('a failure %j shows %j and expands by keyboard', async (error, shown) => {
    await submitted();
    bridge.settle('open_console', false, error);
    await advance();
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: true, animate: true });
    expect($('status').textContent).toBe(shown);
    expect(document.activeElement).toBe(input('access'));
    expect($<HTMLButtonElement>('submit').disabled).toBe(false);
  });

  // The native side writes it straight into the status when the access could not be remembered.
  it.each([
    ['before', true],
    ['after', false],
  ])('the sentence of an access not remembered, arriving %s the success, is what stays', async (_, first) => {
    const kNotRemembered =
      'Tu espacio se abrió, pero no se pudo guardar el acceso en el anillo de claves del escritorio: la próxima vez tendrás que entrar de nuevo. Pliega el panel para volver a tu espacio.';
    const nativeScript = () => {
      document.dispatchEvent(new Event('veldro-settings'));
      $('status').textContent = kNotRemembered;
    };
    await submitted();
    if (first) nativeScript();
    bridge.settle('open_console', true, null);
    await advance();
    if (!first) nativeScript();
    await advance();
    expect($('status').textContent).toBe(kNotRemembered);
    expect($('status').classList.contains('visually-hidden')).toBe(false);
  });

  // A panel opened while the connection runs says so; a new attempt after a failure replaces the
  // failure's sentence at once, so the employee sees the attempt was taken.
  it('says it connects in a panel opened meanwhile, and a new attempt clears the old failure', async () => {
    await submitted();
    bridge.settle('open_console', false, 'La empresa no confirmó el acceso a tiempo. Conserva tu clave e inténtalo otra vez.');
    await advance();
    expect($('status').textContent).toBe(Text.connectFailed);
    type('address', 'https://otra.example.com/');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    expect($('status').textContent).toBe(Text.connecting);
    expect($('status').classList.contains('visually-hidden')).toBe(false);
    document.dispatchEvent(new Event('veldro-settings'));
    await advance();
    expect($('setup').hidden).toBe(false);
    expect($('status').textContent).toBe(Text.connecting);
    expect($('status').classList.contains('visually-hidden')).toBe(false);
  });

  it('is busy while it runs', async () => {
    await submitted();
    const submit = $<HTMLButtonElement>('submit');
    expect([submit.disabled, $<HTMLButtonElement>('signin').disabled, input('remember').disabled]).toEqual([true, true, true]);
    expect([input('address').readOnly, input('access').readOnly]).toEqual([true, true]);
    expect($('connect').getAttribute('aria-busy')).toBe('true');
    expect(submit.textContent).toBe('↗');
    expect(submit.getAttribute('aria-label')).toBe('Conectando con tu empresa');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    expect(argsOf('open_console')).toHaveLength(1); // ignored while busy
    bridge.settle('open_console', false, 'x');
    await advance();
    expect(submit.textContent).toBe('Abrir VeldroBot ↗');
    expect(submit.getAttribute('aria-label')).toBe('Abrir VeldroBot');
    expect($('connect').getAttribute('aria-busy')).toBe('false');
  });

  it('cancels after 25 s, waits for the cancel, then shows the general failure', async () => {
    await submitted();
    await advance(24999);
    expect(names(bridge)).not.toContain('cancel_connection');
    await advance(1);
    expect(names(bridge).at(-1)).toBe('cancel_connection');
    await advance(1000);
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: false, animate: true }); // still waiting
    bridge.settle('cancel_connection', false, 'whatever');
    await advance();
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: true, animate: true });
    expect($('status').textContent).toBe(Text.connectFailed);
    bridge.settle('open_console', true, null); // too late: changes nothing
    await advance();
    expect($('status').textContent).toBe(Text.connectFailed);
  });

  it('fails without opening the console when the collapse fails', async () => {
    await start(false);
    bridge.auto('expand_setup', false, 'Falta la ruvo.');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    expect(names(bridge)).not.toContain('open_console');
    expect($('status').textContent).toBe(Text.expandFailed);
    expect(document.querySelector('.zelk-companion')?.getAttribute('aria-label')).toBe('Revisar la conexión');
    expect($<HTMLButtonElement>('submit').disabled).toBe(false);
  });
});

describe('back at the panel after connecting', () => {
  const kSaveFailure = 'Tu espacio se abrió, pero no se pudo guardar el acceso en el anillo de claves del escritorio: la próxima vez tendrás que entrar de nuevo. Pliega el panel para volver a tu espacio.';
  const label = () => document.querySelector('.zelk-companion')?.getAttribute('aria-label');

  it.each([
    // Sign-out: the native side retires the notch and sends the panel its settings event.
    ['the settings event alone', Text.initial, 'Sin conectar', () => document.dispatchEvent(new Event('veldro-settings'))],
    // The keychain write failed: the same event, then the native side's own sentence.
    ['the settings event with the save-failure sentence', kSaveFailure, 'Conectado', () => {
      document.dispatchEvent(new Event('veldro-settings'));
      $('status').textContent = kSaveFailure;
    }],
    // Sign-out after the save failed: the sentence about the open space goes too.
    ['a sign-out after the save-failure sentence', Text.initial, 'Sin conectar', async () => {
      document.dispatchEvent(new Event('veldro-settings'));
      $('status').textContent = kSaveFailure;
      await advance();
      document.dispatchEvent(new Event('veldro-settings'));
    }],
  ] as [string, string, string, () => void | Promise<void>][])('%s leaves the panel reading %j, its mark %j', async (_name, status, mark, native) => {
    await start(false);
    type('access', 'clave');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    bridge.settle('open_console', true, null);
    await advance();
    expect($('status').textContent).toBe(Text.connected);
    await native();
    await advance();
    expect($('status').textContent).toBe(status);
    expect(label()).toBe(mark);
    expect($('setup').hidden).toBe(false);
  });

  // Without a keyring the remember option is gone: back at rest (a sign-out, a cancel) the panel
  // says why again, as it did at start.
  it.each([
    ['a sign-out', async () => {
      bridge.settle('open_console', true, null);
      await advance();
      document.dispatchEvent(new Event('veldro-settings'));
    }],
    ['a cancel', async () => {
      click('toggle');
      await advance();
      bridge.settle('cancel_connection', true, null);
    }],
  ] as [string, () => Promise<void>][])('without a keyring, %s says why nothing is offered to remember', async (_name, back) => {
    bridge.auto('access_saved', false, Text.noKeyring);
    await start(null);
    type('access', 'clave');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    await back();
    await advance();
    expect($('status').textContent).toBe(Text.noKeyring);
    expect($('remember-option').hidden).toBe(true);
    expect($('setup').hidden).toBe(false);
  });
});

describe('quiet retries', () => {
  // A saved access whose console does not answer: the start connects quietly and fails.
  async function failingQuietly() {
    await start(true);
    bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
    await advance();
  }

  it('retries after 2, 4, 8, 16 and then every 30 s while nothing changed', async () => {
    await failingQuietly();
    expect($('status').textContent).toBe(Text.retrying);
    expect($('status').classList.contains('visually-hidden')).toBe(true);
    expect($('setup').hidden).toBe(true);
    for (const delay of [2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = argsOf('open_console').length;
      await advance(delay - 1);
      expect(argsOf('open_console')).toHaveLength(before);
      await advance(1);
      expect(argsOf('open_console')).toHaveLength(before + 1);
      expect(argsOf('open_console').at(-1)).toEqual({ address: kAddress, access: null, remember: true, showChat: false });
      bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
      await advance();
    }
    expect([1, 2, 3, 4, 5, 6, 7].map(retryDelayMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it.each([
    ['typing in the address', () => type('address', 'https://other.example.com/')],
    ['typing a key', () => type('access', 'k')],
    ['the settings event', () => document.dispatchEvent(new Event('veldro-settings'))],
  ])('stops after %s', async (_, change) => {
    await failingQuietly();
    change();
    await advance(60000);
    expect(argsOf('open_console')).toHaveLength(1);
  });

  it('never runs while the window is hidden and resumes when it shows', async () => {
    await failingQuietly();
    setNativeVisible(false);
    await advance(2000);
    expect(argsOf('open_console')).toHaveLength(1); // the timer fired hidden: nothing
    await advance(60000);
    expect(argsOf('open_console')).toHaveLength(1);
    setNativeVisible(true);
    await advance(1999);
    expect(argsOf('open_console')).toHaveLength(1);
    await advance(1);
    expect(argsOf('open_console')).toHaveLength(2);
  });

  it('shows the failure instead when no access is saved any more', async () => {
    await start(true);
    bridge.auto('access_saved', true, false);
    bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
    await advance();
    expect($('status').textContent).toBe(Text.connectFailed);
    expect($('setup').hidden).toBe(false);
    await advance(60000);
    expect(argsOf('open_console')).toHaveLength(1);
  });

  it.each([
    ['the address changed', () => { input('address').value = 'https://other.example.com/'; }],
    ['a key typed', () => { input('access').value = 'clave'; }],
  ])('shows the failure instead when %s while it ran', async (_name, change) => {
    await start(true);
    change();
    bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
    await advance();
    expect($('status').textContent).toBe(Text.connectFailed);
    await advance(60000);
    expect(argsOf('open_console')).toHaveLength(1);
  });

  it('starts the delays over after a connect that succeeded', async () => {
    await failingQuietly();
    await advance(2000);
    bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
    await advance(4000);
    bridge.settle('open_console', true, null);
    await advance();
    // A sign-in later connects quietly again; its failure is retried after 2 s, not 8 s.
    bridge.auto('link_device', true, null);
    click('signin');
    await advance();
    bridge.settle('open_console', false, 'No se pudo contactar con tu empresa.');
    await advance();
    expect(argsOf('open_console')).toHaveLength(4);
    await advance(2000);
    expect(argsOf('open_console')).toHaveLength(5);
  });
});

describe('sign-in', () => {
  async function signingIn() {
    await start(false);
    click('signin');
    await advance();
  }

  it('asks to confirm in the browser, then connects quietly with the saved access', async () => {
    await signingIn();
    expect(argsOf('link_device')).toEqual([{ address: kAddress, remember: true }]);
    expect($('status').textContent).toBe(Text.signinStarted);
    expect($<HTMLButtonElement>('signin').disabled).toBe(true);
    type('access', 'stale');
    bridge.settle('link_device', true, null);
    await advance();
    expect(input('access').value).toBe('');
    expect(argsOf('open_console')).toEqual([{ address: kAddress, access: null, remember: true, showChat: false }]);
  });

  // Not to be remembered, the linked access waits in the native side for the connection that
  // follows, which is told not to remember it either.
  it('tells the native side whether the linked access is to be remembered', async () => {
    await start(false);
    input('remember').checked = false;
    click('signin');
    await advance();
    expect(argsOf('link_device')).toEqual([{ address: kAddress, remember: false }]);
    bridge.settle('link_device', true, null);
    await advance();
    expect(argsOf('open_console')).toEqual([{ address: kAddress, access: null, remember: false, showChat: false }]);
  });

  it.each([
    ['El código de vinculación caducó.', 'El código de vinculación caducó.'],
    ['', Text.signinFailed],
    [null, Text.signinFailed],
  ])('a failure %j shows %j', async (error, shown) => {
    await signingIn();
    bridge.settle('link_device', false, error);
    await advance();
    expect($('status').textContent).toBe(shown);
    expect($<HTMLButtonElement>('signin').disabled).toBe(false);
  });

  it('leaves an address the browser would refuse to the native side, whose sentence it shows', async () => {
    await start(false);
    type('address', 'hola');
    click('signin');
    await advance();
    expect(argsOf('link_device')).toEqual([{ address: 'hola', remember: true }]);
    bridge.settle('link_device', false, 'Escribe una dirección completa de la consola.');
    await advance();
    expect($('status').textContent).toBe('Escribe una dirección completa de la consola.');
  });
});

describe('cancel', () => {
  it('the toggle cancels a running connect; its late reply changes nothing', async () => {
    await start(false);
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    click('toggle', true);
    await advance();
    expect(names(bridge).at(-1)).toBe('cancel_connection');
    bridge.settle('cancel_connection', true, null);
    await advance();
    expect($('status').textContent).toBe(Text.initial);
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: true, animate: true });
    expect(document.activeElement).toBe(input('access'));
    bridge.settle('open_console', true, null);
    await advance();
    expect($('status').textContent).toBe(Text.initial);
    expect(document.querySelector('.zelk-companion')?.getAttribute('aria-label')).toBe('Sin conectar');
  });

  // Too late to take back: a sign-in or a typed access to remember that the keyring kept before the
  // cancel stays kept, and the panel says so instead of dropping the late answer.
  it('says that the access was kept when the cancel came after the keyring kept it', async () => {
    await start(false);
    bridge.auto('access_saved');
    click('signin');
    await advance();
    click('toggle');
    await advance();
    bridge.settle('link_device', true, null);
    await advance();
    bridge.settle('cancel_connection', true, null);
    await advance();
    expect(argsOf('access_saved').at(-1)).toEqual({ address: kAddress });
    bridge.settle('access_saved', true, true);
    await advance();
    expect($('status').textContent).toBe(Text.keptBeforeCancel);
    expect(names(bridge)).not.toContain('open_console');
    expect($<HTMLButtonElement>('signin').disabled).toBe(false);
  });

  it('reports a failed cancel', async () => {
    await start(false);
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    click('toggle');
    bridge.settle('cancel_connection', false, 'x');
    await advance();
    expect($('status').textContent).toBe(Text.cancelFailed);
    expect($<HTMLButtonElement>('submit').disabled).toBe(false);
  });
});

describe('expand and collapse', () => {
  it('applies only the latest request', async () => {
    await start(false);
    bridge.auto('expand_setup');
    click('toggle');
    click('toggle');
    bridge.settle('expand_setup', true, null); // the expand, now stale
    await advance();
    expect($('setup').hidden).toBe(true);
    bridge.settle('expand_setup', true, null);
    await advance();
    expect($('setup').hidden).toBe(true);
    expect($('lagoon').dataset.expanded).toBe('false');
  });

  it('turns the toggle over, moves the focus by keyboard and collapses on Escape', async () => {
    await start(false);
    click('toggle', true);
    await advance();
    expect($('setup').hidden).toBe(false);
    expect($('toggle').getAttribute('aria-expanded')).toBe('true');
    expect($('toggle').getAttribute('aria-label')).toBe('Contraer');
    expect(document.activeElement).toBe(input('access')); // the address is filled
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.dispatchEvent(escape);
    await advance();
    expect(escape.defaultPrevented).toBe(true);
    expect($('setup').hidden).toBe(true);
    expect($('toggle').getAttribute('aria-label')).toBe('Expandir configuración');
    expect(document.activeElement).toBe($('toggle'));
  });

  it('leaves Escape alone while collapsed', async () => {
    await start(false);
    const before = argsOf('expand_setup').length;
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.dispatchEvent(escape);
    await advance();
    expect(escape.defaultPrevented).toBe(false);
    expect(argsOf('expand_setup')).toHaveLength(before);
  });

  it.each([
    ['down while idle', 70, false, [{ expanded: true, animate: true }]],
    ['up while idle', -70, false, [{ expanded: false, animate: true }]],
    ['down while connecting', 70, true, []],
  ] as [string, number, boolean, object[]][])('a swipe %s on the bar asks for %j', async (_name, dy, connecting, asked) => {
    await start(false);
    if (connecting) {
      $<HTMLFormElement>('connect').requestSubmit();
      await advance();
    }
    const before = argsOf('expand_setup').length;
    const bar = $('summary');
    bar.setPointerCapture = () => undefined;
    pointer(bar, 'pointerdown', 50, 50, 0);
    for (let step = 1; step <= 10; step += 1) pointer(bar, 'pointermove', 50, 50 + (dy * step) / 10, step * 20);
    pointer(bar, 'pointerup', 50, 50 + dy, 200);
    await advance();
    expect(argsOf('expand_setup').slice(before)).toEqual(asked);
  });

  it.each([
    ['shown', true, false, true],
    ['hidden natively', false, false, false],
    ['with reduced motion', true, true, false],
  ])('animates only when it is seen: %s', async (_, visible, reduced, animate) => {
    await start(false);
    setNativeVisible(visible);
    reducedMotion = reduced;
    click('toggle');
    await advance();
    expect(argsOf('expand_setup').at(-1)).toEqual({ expanded: true, animate });
  });

  it('reports a failed expand', async () => {
    await start(false);
    bridge.auto('expand_setup', false, 'Falta la ruvo.');
    click('toggle');
    await advance();
    expect($('status').textContent).toBe(Text.expandFailed);
    expect($('setup').hidden).toBe(true);
  });
});

describe('page', () => {
  it.each(['lagoon', 'summary', 'mascot', 'toggle', 'setup', 'connect', 'address', 'access', 'remember-option',
    'remember', 'signin', 'submit', 'status', 'quit'])('refuses to start without #%s', (id) => {
    $(id).removeAttribute('id');
    expect(() => mountSetup(document)).toThrow(kIncomplete);
    expect(bridge.calls).toEqual([]);
  });

  it('cancels a running connect when it goes, and forgets the key', async () => {
    await start(false);
    type('access', 'secreta');
    $<HTMLFormElement>('connect').requestSubmit();
    await advance();
    window.dispatchEvent(new Event('pagehide'));
    expect(names(bridge).at(-1)).toBe('cancel_connection');
    expect(input('access').value).toBe('');
    expect(document.querySelector('.zelk-companion')).toBeNull();
  });

  it('quits without waiting', async () => {
    await start(false);
    click('quit');
    expect(names(bridge).at(-1)).toBe('quit_app');
  });
});

// Rules of the panel over generated orders of the native side's answers and the employee's presses.
describe('properties', () => {
  // A fresh page whose start is under way, its answers still to come.
  function remount() {
    leavePage();
    loadBody('index.html');
    bridge = freshBridge();
    bridge.auto('expand_setup', true, null);
    vi.spyOn(window.navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    mountSetup(document);
  }

  // Whatever the start does (given way to the employee, or not knowing the address), the keyring
  // is asked once and its answer decides the remember option; only an untouched start with an
  // access saved connects by itself.
  it('the remember option follows the keyring whenever the panel is opened', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom('before the address', 'before the keyring', 'never'),
        fc.constantFrom('saved', 'nothing saved', 'no keyring', 'failing'),
        fc.boolean(),
        async (opened, keyring, addressKnown) => {
          remount();
          if (opened === 'before the address') click('toggle');
          bridge.settle('console_address', addressKnown, addressKnown ? kAddress : 'x');
          await advance();
          if (opened === 'before the keyring') click('toggle');
          await advance();
          expect(bridge.pending('access_saved')).toBe(1);
          if (keyring === 'saved' || keyring === 'nothing saved') {
            bridge.settle('access_saved', true, keyring === 'saved');
          } else {
            bridge.settle('access_saved', false, keyring === 'no keyring' ? Text.noKeyring : 'x');
          }
          await advance();
          expect($('remember-option').hidden).toBe(keyring === 'no keyring');
          expect(input('remember').checked).toBe(keyring !== 'no keyring');
          const untouched = opened === 'never';
          expect(names(bridge).includes('open_console')).toBe(untouched && addressKnown && keyring === 'saved');
          const failed = untouched && (!addressKnown || keyring === 'failing');
          const said = failed ? Text.startFailed : keyring === 'no keyring' ? Text.noKeyring : undefined;
          if (said) expect($('status').textContent).toBe(said);
        },
      ),
      { numRuns: 60 },
    );
  });

  // A cancel of an attempt that may keep an access (a sign-in, a typed access to remember, the
  // connect after a sign-in) asks the keyring once the cancel is done, and says so when the access
  // was kept; any other cancel asks nothing. The cancelled attempt's own answer, early or late,
  // changes nothing.
  it('a cancel says whether the attempt it cancelled had already kept its access', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom('sign-in', 'connect after sign-in', 'typed to remember', 'typed not to remember', 'saved'),
        fc.boolean(),
        fc.boolean(),
        fc.boolean(),
        async (attempt, kept, answerFirst, succeeded) => {
          remount();
          bridge.settle('console_address', true, kAddress);
          await advance();
          bridge.settle('access_saved', true, false);
          await advance();
          let command = 'open_console';
          if (attempt === 'sign-in' || attempt === 'connect after sign-in') {
            click('signin');
            await advance();
            if (attempt === 'sign-in') {
              command = 'link_device';
            } else {
              bridge.settle('link_device', true, null);
              await advance();
            }
          } else {
            if (attempt !== 'saved') type('access', 'clave-12345');
            input('remember').checked = attempt !== 'typed not to remember';
            $<HTMLFormElement>('connect').requestSubmit();
            await advance();
          }
          click('toggle');
          await advance();
          const answer = () => bridge.settle(command, succeeded, succeeded ? null : 'x');
          if (answerFirst) answer();
          await advance();
          bridge.settle('cancel_connection', true, null);
          await advance();
          if (!answerFirst) answer();
          await advance();
          const maySave = attempt !== 'typed not to remember' && attempt !== 'saved';
          expect(bridge.pending('access_saved')).toBe(maySave ? 1 : 0);
          if (maySave) bridge.settle('access_saved', true, kept);
          await advance();
          expect($('status').textContent).toBe(maySave && kept ? Text.keptBeforeCancel : Text.initial);
          expect($<HTMLButtonElement>('submit').disabled).toBe(false);
          expect(names(bridge).filter((name) => name === 'open_console').length).toBe(
            attempt === 'sign-in' ? 0 : 1,
          );
        },
      ),
      { numRuns: 80 },
    );
  });
});
