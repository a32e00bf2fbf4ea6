// The notch as a person without a mouse meets it, in real Chromium: every flow below is driven by
// the keyboard alone (Tab to a control, Enter to press it), and what a screen reader is given is
// read from the browser's own accessibility tree.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { useBrowser } from './harness';
import { fixtureAnswers, kWorker, openWorkspace, step, until, type Workspace, type WorkspaceOptions } from './workspace_page';

const suite = useBrowser();
const kTimeoutMs = 120_000;
const kSession = 'ss-11111111111111111111111111111111';

const notch = (options: WorkspaceOptions = {}) =>
  openWorkspace(suite.open, { followLayouts: true, ...options, answers: { ...fixtureAnswers(), ...options.answers } });

async function settle(w: Workspace, rounds = 4): Promise<void> {
  for (let round = 0; round < rounds; ++round) await step(w.t, 100);
}

// The name of the focused control: its label, else its text without the key hints beside it.
const focusedName = (page: Page) => page.evaluate(() => {
  const element = document.activeElement as HTMLElement | null;
  if (!element || element === document.body) return '';
  const label = element.getAttribute('aria-label');
  if (label !== null) return label.trim();
  const copy = element.cloneNode(true) as HTMLElement;
  copy.querySelectorAll('kbd').forEach((hint) => hint.remove());
  return (copy.textContent ?? '').trim();
});

// Presses Tab until the focus is on the control named `name`, or matching `{ selector }` (at
// most 60 presses).
async function tabTo(page: Page, name: string | RegExp | { selector: string }): Promise<void> {
  const seen: string[] = [];
  for (let press = 0; press < 60; ++press) {
    await page.keyboard.press('Tab');
    const now = await focusedName(page);
    if (typeof name === 'string' ? now === name : name instanceof RegExp ? name.test(now) : await page.evaluate((s) => document.activeElement?.matches(s), name.selector)) return;
    seen.push(now);
  }
  throw new Error(`Tab never reached ${String(name)}; it went through ${JSON.stringify(seen)}`);
}

async function desktopActive(page: Page): Promise<void> {
  await page.evaluate(([worker, session]) => window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker, session },
  })), [kWorker, kSession] as const);
}

// One approval at a time, each its own notch.
const simple = { id: 'ad-1', kind: 'action', state: 'pending', tool: 'crm.actualizar', revision: 2, arguments: { id: 7 }, session_id: kSession };
const reviewable = {
  id: 'np-1', state: 'pending', title: 'Enviar el informe', detail: 'Adjunta el informe.', tool: 'shell', session_id: kSession, has_review: true,
};
const only = (requests: unknown[], drafts: unknown[]) => ({
  'GET /hosted/native-permissions': [200, requests] as [number, unknown],
  'GET /hosted/action-drafts': [200, drafts] as [number, unknown],
  'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'decided' }] as [number, unknown],
  'POST /hosted/native-permissions/np-1/decide': [200, { state: 'decided' }] as [number, unknown],
  'GET /hosted/native-permissions/np-1/review': [200, { kind: 'command', command: 'informe enviar --a direccion' }] as [number, unknown],
});

// Opens the notch from the page's first Tab stop, the handle, and waits out the 600 ms in which
// a decision on a new item is ignored.
async function openByKeyboard(w: Workspace): Promise<void> {
  await tabTo(w.t.page, /^Abrir VeldroBot/);
  await w.t.page.keyboard.press('Enter');
  await settle(w);
  expect(await w.t.page.getAttribute('.notch', 'data-view')).toBe('approval');
  await step(w.t, 700);
}

// The notch with one reviewable draft, its review dialog opened with the keyboard.
async function reviewByKeyboard(): Promise<Workspace> {
  const w = await notch({ answers: only([reviewable], []) });
  await settle(w);
  await openByKeyboard(w);
  await tabTo(w.t.page, 'Revisar');
  await w.t.page.keyboard.press('Enter');
  // The dialog comes with its record: a loaded machine may need more turns than a settle.
  await until(w, '.wl-review .wl-command', 'the review of the request');
  return w;
}

describe('with the keyboard alone', () => {
  it.each([
    ['approves a simple draft', [], [simple], 'Aprobar', 'POST /hosted/action-drafts/ad-1/decide', { decision: 'approve', revision: 2 }],
    ['rejects a simple draft', [], [simple], 'Rechazar', 'POST /hosted/action-drafts/ad-1/decide', { decision: 'reject', revision: 2 }],
    ['rejects a native request', [reviewable], [], 'Rechazar', 'POST /hosted/native-permissions/np-1/decide', { decision: 'reject' }],
  ])('%s', async (_name, requests, drafts, button, request, body) => {
    const w = await notch({ answers: only(requests, drafts) });
    await settle(w);
    await openByKeyboard(w);
    await tabTo(w.t.page, button);
    await w.t.page.keyboard.press('Enter');
    await settle(w);
    expect(await w.bodies(request)).toEqual([body]);
  }, kTimeoutMs);

  it('asks the agent for changes in the review dialog', async () => {
    const w = await reviewByKeyboard();
    const page = w.t.page;
    expect(await page.locator('.wl-review .wl-command').textContent()).toContain('informe enviar');
    await tabTo(page, 'Pedir cambios al agente');
    await page.keyboard.press('Enter');
    await settle(w, 1);
    await tabTo(page, { selector: '.wl-review textarea' });
    await page.keyboard.type('Solo el resumen, por favor.');
    await tabTo(page, 'Enviar petición');
    await page.keyboard.press('Enter');
    await settle(w);
    expect(await w.bodies('POST /hosted/native-permissions/np-1/decide')).toEqual([
      { decision: 'reject', note: 'Solo el resumen, por favor.', changes: true },
    ]);
  }, kTimeoutMs);

  it('goes through the palette to the computer view and stops the control from there', async () => {
    const w = await notch({ answers: only([], []) });
    await settle(w);
    const page = w.t.page;
    await desktopActive(page);
    await settle(w);
    await page.keyboard.press('Control+k');
    await settle(w);
    // The field keeps the focus and names the chosen entry as it moves.
    const chosenName = () => page.evaluate(() => {
      const field = document.activeElement as HTMLInputElement;
      const chosen = document.getElementById(field.getAttribute('aria-activedescendant') ?? '');
      return { role: field.getAttribute('role'), chosen: chosen?.textContent, chosenRole: chosen?.getAttribute('role') };
    });
    expect(await chosenName()).toEqual({ role: 'combobox', chosen: 'Pedir a tu agente', chosenRole: 'option' });
    await page.keyboard.press('ArrowDown');
    expect((await chosenName()).chosen).toBe('Pídele un mod');
    await page.keyboard.type('control');
    expect(await chosenName()).toEqual({ role: 'combobox', chosen: 'Control del ordenador', chosenRole: 'option' });
    await page.keyboard.press('Enter');
    await settle(w, 8);
    expect(await page.getAttribute('.notch', 'data-view')).toBe('desktop');
    await tabTo(page, 'Detener');
    await page.keyboard.press('Enter');
    await settle(w);
    expect(await w.requests()).toContain(`POST /hosted/desktop/sessions/${kSession}/stop`);
  }, kTimeoutMs);

  it('reaches "Quitar acceso" in the header while the computer is controlled, whole and pressable', async () => {
    const w = await notch();
    await settle(w);
    const page = w.t.page;
    await desktopActive(page);
    await page.keyboard.press('Control+k');
    await settle(w);
    await page.keyboard.press('Escape');
    await settle(w);
    await tabTo(page, 'Quitar acceso');
    // Nothing covers it or cuts it: the point at its middle is the button, its box inside the header.
    const placed = await page.evaluate(() => {
      const button = document.activeElement as HTMLElement;
      const box = button.getBoundingClientRect();
      const header = (document.querySelector('.notch-header') as HTMLElement).getBoundingClientRect();
      const clip = (button.parentElement?.parentElement as HTMLElement).getBoundingClientRect();
      const atMiddle = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return {
        inHeader: box.left >= header.left && box.right <= header.right,
        inIndicator: box.right <= (button.closest('.notch-computer') as HTMLElement).getBoundingClientRect().right + 0.5 && box.right <= clip.right,
        whole: button.scrollWidth <= button.clientWidth,
        hit: atMiddle === button,
        line: document.querySelector('.notch-computer')?.textContent,
      };
    });
    expect(placed).toMatchObject({ inHeader: true, inIndicator: true, whole: true, hit: true });
    // "Activo" once: the line does not repeat the state, and still says until when.
    expect(placed.line).toBe('Control del ordenador: activo · hasta las 10:00Quitar acceso');
    await page.keyboard.press('Enter');
    await settle(w);
    expect(await w.requests()).toContain(`POST /hosted/desktop/sessions/${kSession}/stop`);
  }, kTimeoutMs);
});

interface AxNode {
  role: string;
  name: string;
  pressed?: string;
}

// The browser's accessibility tree, as a screen reader receives it: role, name and pressed state
// of every node that is not ignored.
async function accessibilityTree(page: Page): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree') as {
    nodes: { ignored: boolean; role?: { value: string }; name?: { value: string }; properties?: { name: string; value: { value: unknown } }[] }[];
  };
  await cdp.detach();
  return nodes.filter((node) => !node.ignored).map((node) => {
    const pressed = node.properties?.find((property) => property.name === 'pressed')?.value.value;
    return { role: node.role?.value ?? '', name: node.name?.value ?? '', ...(pressed === undefined ? {} : { pressed: String(pressed) }) };
  });
}

const named = (tree: AxNode[], role: string) => tree.filter((node) => node.role === role).map((node) => node.name);

describe('what a screen reader is told', () => {
  it('names the pill, its marks, the badge, the palette, the toggles and the card arrows', async () => {
    const w = await notch();
    await settle(w);
    const page = w.t.page;
    let tree = await accessibilityTree(page);
    // Collapsed: the handle says what waits, each mark its conversation and state, never an id.
    expect(named(tree, 'button')).toEqual([
      'Abrir VeldroBot · Ver lo que espera tu aprobación (3)',
      'Sala para el viernes: espera tu aprobación',
      'Informe trimestral de compras: espera tu aprobación',
    ]);
    expect(tree.some((node) => /ss-[0-9a-f]/.test(node.name))).toBe(false);

    // Open on the chat: the "!" badge is a button that leads to the approvals.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('veldro-open-chat')));
    await settle(w);
    tree = await accessibilityTree(page);
    expect(named(tree, 'button')).toContain('Ver lo que espera tu aprobación (3)');
    expect(named(tree, 'button').filter((name) => /: (espera tu aprobación|en marcha)$/.test(name)).length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Ver lo que espera tu aprobación (3)' }).focus();
    await page.keyboard.press('Enter');
    await settle(w);
    expect(await page.getAttribute('.notch', 'data-view')).toBe('approval');

    // The palette: a combobox over a listbox of options in named groups.
    await page.keyboard.press('Control+k');
    await settle(w);
    tree = await accessibilityTree(page);
    expect(named(tree, 'combobox')).toEqual(['Buscar o ir a…']);
    expect(named(tree, 'listbox')).toEqual(['Resultados']);
    // (The headings are drawn in capitals, which the browser passes on.)
    expect(named(tree, 'group').map((name) => name.toLowerCase())).toEqual(['hacer', 'ir a', 'conversaciones']);
    expect(named(tree, 'option')).toEqual(expect.arrayContaining(['Pedir a tu agente', 'Ajustes']));
    await page.keyboard.press('Escape');
    await settle(w);

    const panel = async (name: string) => {
      await page.evaluate((p) => window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel: p } })), name);
      await settle(w, 8);
      return accessibilityTree(page);
    };
    // Toggles say which one is on.
    tree = await panel('settings');
    expect(tree.filter((node) => node.role === 'button' && (node.name === 'ES' || node.name === 'EN'))).toEqual([
      { role: 'button', name: 'ES', pressed: 'true' },
      { role: 'button', name: 'EN', pressed: 'false' },
    ]);
    tree = await panel('tasks');
    expect(tree.filter((node) => node.role === 'button' && ['Semana', 'Día'].includes(node.name)).map((node) => [node.name, node.pressed]))
      .toEqual([['Semana', 'true'], ['Día', 'false']]);
    // The arrows of "Personalizar Inicio" name their card.
    tree = await panel('customize');
    expect(named(tree, 'button')).toEqual(expect.arrayContaining(['Subir «Mi agente»', 'Bajar «Mi agente»', 'Subir «Conexiones»']));
    expect(named(tree, 'button')).not.toContain('Subir');
  }, kTimeoutMs);

  it('names the approval card\'s buttons without their key hints, and draws its line in capitals but for the tool\'s own id', async () => {
    const w = await notch({ answers: only([], [simple]) });
    await settle(w);
    await openByKeyboard(w);
    const page = w.t.page;
    const buttons = named(await accessibilityTree(page), 'button');
    expect(buttons).toEqual(expect.arrayContaining(['Rechazar', 'Aprobar']));
    expect(buttons.filter((name) => /^(Rechazar|Aprobar) /.test(name))).toEqual([]);
    // The key hints are still drawn.
    expect(await page.locator('.wl-approval kbd').allTextContents()).toEqual(['N', 'S']);
    expect(await page.locator('.wl-approval .wl-eyebrow').innerText()).toBe('TU AGENTE QUIERE EJECUTAR crm.actualizar');
  }, kTimeoutMs);

  it('says which mode the review dialog is in', async () => {
    const w = await reviewByKeyboard();
    const page = w.t.page;
    const modes = async () => (await accessibilityTree(page))
      .filter((node) => node.role === 'button' && (node.name === 'Vista previa' || node.name === 'Editar')).map((node) => [node.name, node.pressed]);
    await until(w, async () => (await modes()).length === 2, 'the review\'s modes');
    expect(await modes()).toEqual([['Vista previa', 'true'], ['Editar', 'false']]);
    await tabTo(page, 'Editar');
    await page.keyboard.press('Enter');
    await until(w, async () => (await modes()).some(([name, pressed]) => name === 'Editar' && pressed === 'true'), 'the edit mode');
    expect(await modes()).toEqual([['Vista previa', 'false'], ['Editar', 'true']]);
  }, kTimeoutMs);
});
