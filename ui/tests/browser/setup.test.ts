// The built setup panel in real Chromium under the application's policy: the start sequence,
// connect with its deadline and quiet retries, sign-in, cancel, the busy state, an incomplete
// page, and which failure texts reach the employee.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { kDist, useBrowser, type OpenOptions } from './harness';

const kAddress = 'https://acme.example.com/';
const kMissingKey = 'Introduce la clave VeldroBot que te ha dado tu empresa.';
const kConnectFailed = 'No se pudo conectar. Revisa la dirección y la clave e inténtalo otra vez.';

const suite = useBrowser();

async function panel(saved: boolean | null, options: OpenOptions = {}) {
  const rules: Record<string, [boolean, unknown]> = {
    console_address: [true, kAddress],
    expand_setup: [true, null],
    ...options.rules,
  };
  if (saved !== null) rules.access_saved = [true, saved];
  const t = await suite.open('/', { ...options, rules });
  await t.advance();
  return t;
}

it('starts collapsed, with its texts, fonts and stylesheet under the policy', async () => {
  const t = await panel(false);
  expect(await t.calls()).toEqual([
    { cmd: 'console_address', args: {} },
    { cmd: 'expand_setup', args: { expanded: false, animate: false } },
    { cmd: 'access_saved', args: { address: kAddress } },
  ]);
  expect(await t.page.inputValue('#address')).toBe(kAddress);
  expect(await t.page.title()).toBe('VeldroBot');
  expect(await t.page.isHidden('#setup')).toBe(true);
  expect(await t.text('#status')).toBe('Tu clave abre el espacio de tu empresa.');
  const look = await t.page.evaluate(async () => {
    await document.fonts.ready;
    return {
      background: getComputedStyle(document.getElementById('lagoon') as Element).backgroundColor,
      inter: document.fonts.check('13px Inter'),
      icon: (document.querySelector('link[rel=icon]') as HTMLLinkElement).href,
      mark: document.querySelector('#mascot .zelk-companion svg') !== null,
    };
  });
  expect(look).toMatchObject({ background: 'rgb(0, 0, 0)', inter: true, mark: true });
  expect(look.icon).toMatch(/\/assets\/presence-[\w-]{8}\.svg$/);
  await t.page.click('#toggle');
  await t.advance();
  expect(await t.page.isVisible('text=Tu espacio de trabajo, aquí.')).toBe(true);
  expect(await t.page.getAttribute('#toggle', 'aria-label')).toBe('Contraer');
});

it('connects quietly at start when an access is saved', async () => {
  const t = await panel(true);
  expect(await t.argsOf('open_console')).toEqual([{ address: kAddress, access: null, remember: true, showChat: false }]);
});

describe('connect', () => {
  async function submitted(access: string) {
    const t = await panel(false);
    await t.page.click('#toggle');
    await t.advance();
    await t.page.fill('#access', access);
    await t.page.press('#access', 'Enter');
    await t.advance();
    return t;
  }

  it('is busy until open_console answers', async () => {
    const t = await submitted('clave-1');
    expect(await t.argsOf('open_console')).toEqual([{ address: kAddress, access: 'clave-1', remember: true, showChat: true }]);
    expect(await t.page.isDisabled('#submit')).toBe(true);
    expect(await t.page.isDisabled('#signin')).toBe(true);
    expect(await t.page.getAttribute('#connect', 'aria-busy')).toBe('true');
    expect(await t.page.getAttribute('#submit', 'aria-label')).toBe('Conectando con tu empresa');
    expect(await t.page.getAttribute('#access', 'readonly')).not.toBeNull();
    await t.settle('open_console', true);
    expect(await t.text('#status')).toBe('Tu espacio está conectado.');
    expect(await t.page.inputValue('#access')).toBe('');
    expect(await t.page.isDisabled('#submit')).toBe(false);
    expect(await t.text('#submit')).toBe('Abrir VeldroBot ↗');
  });

  it.each([
    [kMissingKey, kMissingKey],
    ['La empresa no confirmó el acceso a tiempo. Conserva tu clave e inténtalo otra vez.', kConnectFailed],
  ])('a failure %j shows %j', async (error, shown) => {
    const t = await submitted('clave-1');
    await t.settle('open_console', false, error);
    expect(await t.text('#status')).toBe(shown);
    expect(await t.page.isVisible('#setup')).toBe(true);
  });

  it('gives up after 25 s with cancel_connection, and shows the failure once it settled', async () => {
    const t = await submitted('clave-1');
    await t.advance(24999);
    expect(await t.names()).not.toContain('cancel_connection');
    await t.advance(1);
    expect((await t.names()).at(-1)).toBe('cancel_connection');
    expect(await t.page.isHidden('#setup')).toBe(true);
    await t.settle('cancel_connection', true);
    expect(await t.page.isVisible('#setup')).toBe(true);
    expect(await t.text('#status')).toBe(kConnectFailed);
  });

  it('the toggle cancels it and the late reply changes nothing', async () => {
    const t = await submitted('clave-1');
    await t.page.click('#toggle');
    await t.advance();
    expect((await t.names()).at(-1)).toBe('cancel_connection');
    await t.settle('cancel_connection', true);
    await t.settle('open_console', true);
    expect(await t.text('#status')).toBe('Tu clave abre el espacio de tu empresa.');
    expect(await t.page.isVisible('#setup')).toBe(true);
    expect(await t.page.isDisabled('#submit')).toBe(false);
  });
});

// The clock moves in two steps per retry, to just before it and onto it: a few round trips to the
// browser in all, however loaded the machine is.
it('retries a quiet connect after 2, 4, 8, 16 and 30 s', async () => {
  const t = await panel(true);
  const opened = async () => (await t.argsOf('open_console')).length;
  await t.settle('open_console', false, 'No se pudo contactar con tu empresa.');
  for (const [at, delay] of [2000, 4000, 8000, 16000, 30000, 30000].entries()) {
    await t.advance(delay - 1);
    expect(await opened(), `retry ${at + 1} before ${delay} ms`).toBe(at + 1);
    await t.advance(1);
    expect(await opened(), `retry ${at + 1} at ${delay} ms`).toBe(at + 2);
    await t.settle('open_console', false, 'No se pudo contactar con tu empresa.');
  }
  expect(await t.page.isHidden('#setup')).toBe(true);
});

it('signs in through the browser, shows the native sentence of a failure, then connects quietly', async () => {
  const t = await panel(false);
  await t.page.click('#toggle');
  await t.advance();
  await t.page.click('#signin');
  await t.advance();
  expect(await t.argsOf('link_device')).toEqual([{ address: kAddress, remember: true }]);
  expect(await t.text('#status')).toBe('Confirma en el navegador que se ha abierto.');
  await t.settle('link_device', false, 'El código de vinculación caducó.');
  expect(await t.text('#status')).toBe('El código de vinculación caducó.');
  await t.page.click('#signin');
  await t.advance();
  await t.settle('link_device', true);
  expect((await t.argsOf('open_console')).at(-1)).toEqual({ address: kAddress, access: null, remember: true, showChat: false });
});

// A cancel that comes once the keyring has kept the access cannot take it back: the panel asks the
// keyring once the cancel is done, and says what it kept.
it('says that a sign-in cancelled too late kept its access', async () => {
  const t = await panel(false);
  await t.page.click('#toggle');
  await t.advance();
  await t.page.click('#signin');
  await t.advance();
  await t.page.click('#toggle');
  await t.advance();
  await t.rule('access_saved', true, true);
  await t.settle('link_device', true);
  await t.settle('cancel_connection', true);
  expect((await t.argsOf('access_saved')).at(-1)).toEqual({ address: kAddress });
  expect(await t.text('#status')).toBe(
    'Se canceló, pero el acceso ya se había guardado en este equipo. Para quitarlo, entra y cierra la sesión.',
  );
  expect(await t.page.isVisible('#status')).toBe(true);
  expect(await t.names()).not.toContain('open_console');
});

// Opened before its start asked the keyring, the panel still asks, and offers to keep the access
// once the keyring has answered.
it('offers to remember when opened before the start asked the keyring', async () => {
  const t = await suite.open('/', { rules: { expand_setup: [true, null], access_saved: [true, false] } });
  await t.advance();
  await t.page.click('#toggle');
  await t.advance();
  await t.settle('console_address', true, kAddress);
  expect(await t.argsOf('access_saved')).toEqual([{ address: kAddress }]);
  expect(await t.page.isVisible('#remember-option')).toBe(true);
  expect(await t.page.isChecked('#remember')).toBe(true);
  await t.page.fill('#address', kAddress);
  await t.page.fill('#access', 'clave-1');
  await t.page.press('#access', 'Enter');
  await t.advance();
  expect(await t.argsOf('open_console')).toEqual([{ address: kAddress, access: 'clave-1', remember: true, showChat: true }]);
});

// The native side's sentences for a page loaded again after its web process ended with work under
// way, as the native side writes them: the panel opens to show what was cancelled.
it.each(['kPanelEndedConnectingScript', 'kPanelEndedLinkingScript'])('%s opens the panel to say so', async (name) => {
  const header = readFileSync(join(__dirname, '../../../src/notch/window.h'), 'utf8');
  const found = new RegExp(`${name} =\\s*((?:"[^"]*"\\s*)+);`).exec(header);
  expect(found).not.toBeNull();
  const script = [...(found as RegExpExecArray)[1].matchAll(/"([^"]*)"/g)].map((part) => part[1]).join('');
  const t = await panel(false);
  await t.page.evaluate(script);
  await t.advance();
  expect(await t.page.isVisible('#setup')).toBe(true);
  expect(await t.text('#status')).toMatch(/^El panel se cerró inesperadamente y se ha vuelto a abrir\. .* se canceló: vuelve a intentarlo\.$/);
  expect(await t.page.isVisible('#status')).toBe(true);
});

// The panel's own sentences are the only ones shown: the browser's validation bubble never is.
it('sends an address the browser would refuse on to the native side', async () => {
  const t = await panel(false);
  await t.page.click('#toggle');
  await t.advance();
  await t.page.fill('#address', 'hola');
  expect(await t.page.evaluate(() => (document.getElementById('address') as HTMLInputElement).matches(':invalid'))).toBe(true);
  await t.page.fill('#access', 'clave-1');
  await t.page.press('#access', 'Enter');
  await t.advance();
  expect(await t.argsOf('open_console')).toEqual([{ address: 'hola', access: 'clave-1', remember: true, showChat: true }]);
  await t.settle('open_console', false, 'Escribe una dirección completa de la consola.');
  expect(await t.text('#status')).toBe(kConnectFailed);
  await t.page.click('#signin');
  await t.advance();
  expect(await t.argsOf('link_device')).toEqual([{ address: 'hola', remember: true }]);
});

it('refuses to start when an element is missing', async () => {
  const page = readFileSync(join(kDist, 'index.html'), 'utf8');
  suite.site().overrides.set('/incomplete.html', page.replace('id="quit"', 'id="leave"'));
  const t = await suite.open('/incomplete.html');
  await t.advance();
  expect(t.problems).toEqual(['page error: The VeldroBot setup page is incomplete.']);
  expect(await t.calls()).toEqual([]);
  t.problems.length = 0; // the one error this page must raise
});

// A blink shuts the eyes in the frame it starts and opens them in the frame it ends: an eased
// blink repainted the window for every frame of its movement, every 5.2 s.
it('blinks without easing', async () => {
  const t = await panel(false);
  const eyeHeight = () => t.page.evaluate(() => {
    const mark = document.querySelector('#mascot .zelk-companion') as HTMLElement;
    return { blinking: mark.dataset.blink === 'true', height: mark.querySelector('.zelk-eye')!.getBoundingClientRect().height };
  });
  const open = await eyeHeight();
  expect(open.blinking).toBe(false);
  await t.advance(1400);
  const shut = await eyeHeight();
  expect(shut.blinking).toBe(true);
  expect(shut.height / open.height).toBeCloseTo(0.15, 2);
  await t.advance(140);
  expect(await eyeHeight()).toEqual(open);
});

// Tab goes through what the employee sees, in the order they see it, and past "Salir de
// VeldroBot" round to the first control again: leaving the page put the focus where nothing shows
// it (the window's own, in the application). Shift-Tab goes round the other way; collapsed, the
// toggle is the only stop.
it('tabs round the visible controls only', async () => {
  const t = await panel(false);
  const stops = async (key: string, count: number) => {
    const seen: string[] = [];
    for (let i = 0; i < count; i += 1) {
      await t.page.keyboard.press(key);
      seen.push(await t.page.evaluate(() => {
        const active = document.activeElement;
        if (!active || active === document.body) return 'out of the page';
        const box = active.getBoundingClientRect();
        const shown = box.width > 0 && box.height > 0 && getComputedStyle(active).visibility !== 'hidden';
        return `${active.id}${shown ? '' : ' (unseen)'}`;
      }));
    }
    return seen;
  };
  await t.page.focus('#toggle');
  expect(await stops('Tab', 2)).toEqual(['toggle', 'toggle']);
  await t.page.click('#toggle');
  await t.advance();
  await t.page.focus('#toggle');
  expect(await stops('Tab', 8)).toEqual(['address', 'access', 'remember', 'signin', 'submit', 'quit', 'toggle', 'address']);
  await t.page.focus('#toggle');
  expect(await stops('Shift+Tab', 2)).toEqual(['quit', 'submit']);
});
