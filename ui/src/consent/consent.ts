// The consent view: inside the notch, the employee checks the company's request, grants the two
// system permissions, chooses how long hosted agents may use this computer, and allows or stops.
import './consent.css';
import { attachSwipe, createMark, invoke, LatestWins, reducedMotion } from '../shared/focus';
import type { Gesture } from '../shared/focus';

export const kNoPresentation = 'Open the trusted native consent view.';
export const kPollMs = 2000;
export const kLeaveMs = 120;

export const Text = {
  backStart: 'Volver a VeldroBot y cancelar el permiso',
  backActive: 'Detener y volver a VeldroBot',
  verifying: 'Verificando la petición de tu empresa…',
  activating: 'Activando el control de este equipo…',
  opening: 'Abriendo los permisos del sistema…',
  checking: 'Comprobando los permisos de este equipo…',
  resumed: 'Acceso a este ordenador reanudado · sin caducidad.',
  failed: 'No se pudo completar el permiso. Comprueba los ajustes o cancela para empezar de nuevo.',
  stopFailed: 'No se pudo cerrar el permiso. Inténtalo otra vez.',
  active: 'Permiso activo. Usa Detener para finalizarlo.',
  ready: 'Los permisos del sistema están listos. Elige cuánto tiempo y pulsa Permitir.',
} as const;

export type Duration = 'hour' | 'day' | 'never';
export const kDurationSeconds: Record<Duration, number> = { hour: 3600, day: 86400, never: 86400 };

// The reply of desktop_pair_pending, desktop_permission_status and desktop_permissions.
export interface StatusView {
  company: string;
  platform: string;
  supported: boolean;
  accessibility: boolean;
  screen_capture: boolean;
  active: boolean;
}

// A reply that is not a status view counts as a failed command.
export function readStatus(value: unknown): StatusView {
  const v = value as Record<string, unknown> | null;
  const ok =
    typeof v === 'object' && v !== null && typeof v.company === 'string' && typeof v.platform === 'string' &&
    typeof v.supported === 'boolean' && typeof v.accessibility === 'boolean' &&
    typeof v.screen_capture === 'boolean' && typeof v.active === 'boolean';
  if (!ok) throw new Error('the native side sent no status view');
  return {
    company: v.company as string,
    platform: v.platform as string,
    supported: v.supported as boolean,
    accessibility: v.accessibility as boolean,
    screen_capture: v.screen_capture as boolean,
    active: v.active as boolean,
  };
}

// What the system calls the two permissions and the place to give them: the names of the Mac's
// own settings only on a Mac (and only once a status says it is one); elsewhere the desktop's
// settings by their common name.
export function systemNames(platform: string): { screen: string; access: string; settings: string; open: string } {
  return platform === 'macos'
    ? { screen: 'Grabación de pantalla', access: 'Accesibilidad', settings: 'Ajustes del Sistema', open: 'Abrir Ajustes del Sistema' }
    : { screen: 'Captura de pantalla', access: 'Control del teclado y el ratón', settings: 'los ajustes del sistema', open: 'Abrir los ajustes del sistema' };
}

// The line under the steps for a status that is not active and not ready. A Mac's line names its
// "Ajustes del Sistema" as one place; elsewhere the words agree with "los ajustes del sistema"
// ("Ábrelos") and with how many permissions are missing ("Faltan", "actívalos").
export function missingLine(view: StatusView, restartShown: boolean): string {
  const names = systemNames(view.platform);
  const missing = [!view.screen_capture && names.screen, !view.accessibility && names.access].filter(Boolean);
  const listed = missing.join(' y ');
  if (restartShown) return `Si ya activaste ${listed}, reinicia VeldroBot para aplicarlo.`;
  if (view.platform === 'macos') return `Falta ${listed} en ${names.settings}. Ábrelo, actívalo para VeldroBot y vuelve: se comprobará solo.`;
  const both = missing.length > 1;
  return `${both ? 'Faltan' : 'Falta'} ${listed} en ${names.settings}. Ábrelos, ${both ? 'actívalos' : 'actívalo'} para VeldroBot y vuelve: se comprobará solo.`;
}

const icon = (path: string) =>
  `<svg class="desktop-icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" focusable="false"><path d="${path}"/></svg>`;
const kIcons = {
  back: 'm14 6-6 6 6 6',
  monitor: 'M4 4h16v12H4zM8 20h8m-4-4v4',
  screen: 'M3 5h18v11H3zM8 20h8m-4-4v4',
  access: 'M5 4l5 15 2.2-6.2L18.5 10.6zM13 14l5 5',
  consent: 'M12 3 4 6v6c0 5 8 9 8 9s8-4 8-9V6z',
  check: 'm5 12 4 4L19 6',
};

const step = (name: string, path: string, title: string) =>
  `<li class="desktop-step" data-step="${name}" data-state="todo">` +
  `<span class="desktop-step-icon">${icon(path)}<span class="desktop-step-badge">${icon(kIcons.check)}</span></span>` +
  `<span class="desktop-step-text"><strong>${title}</strong><em class="desktop-state"></em></span></li>`;

const duration = (value: Duration, label: string, checked = false) =>
  `<label class="desktop-duration"><input type="radio" name="desktop-duration" value="${value}"${checked ? ' checked' : ''}/><span>${label}</span></label>`;

// Static markup only: the company name is set as text later.
const kDialog =
  `<header class="desktop-header">` +
  `<button type="button" class="desktop-back" data-action="stop" aria-label="${Text.backStart}" title="${Text.backStart}">${icon(kIcons.back)}</button>` +
  `<h1 id="desktop-heading">VeldroBot quiere usar este ordenador</h1>` +
  `<span id="desktop-mascot" aria-hidden="true">${icon(kIcons.monitor)}</span>` +
  `</header>` +
  `<p class="desktop-company"></p>` +
  `<ol class="desktop-steps">` +
  step('screen', kIcons.screen, 'Ver la pantalla') +
  step('access', kIcons.access, 'Mover el ratón y escribir') +
  step('consent', kIcons.consent, 'Tu permiso') +
  `</ol>` +
  `<div class="desktop-next">` +
  `<p class="desktop-status" role="status" aria-live="polite"></p>` +
  `<button type="button" class="desktop-button" data-action="permissions">${systemNames('linux').open}</button>` +
  `<button type="button" class="desktop-button" data-action="restart" hidden>Reiniciar VeldroBot</button>` +
  `<button type="button" class="desktop-link" data-action="refresh">Comprobar de nuevo</button>` +
  `</div>` +
  `<div class="desktop-actions">` +
  `<fieldset class="desktop-durations"><legend>Permitir durante</legend>` +
  duration('hour', '1 hora', true) + duration('day', '24 horas') + duration('never', 'Nunca caduca') +
  `<span class="desktop-hint" hidden>Puedes retirarlo cuando quieras desde el notch</span>` +
  `</fieldset>` +
  `<button type="button" class="desktop-allow" data-action="allow" aria-label="Permitir usar este equipo" aria-keyshortcuts="Control+Enter Meta+Enter">Permitir</button>` +
  `</div>`;

const kSteps = [
  { name: 'screen', title: 'Ver la pantalla', description: (s: StatusView) => systemNames(s.platform).screen, pending: 'Pendiente', done: (s: StatusView) => s.screen_capture },
  { name: 'access', title: 'Mover el ratón y escribir', description: (s: StatusView) => systemNames(s.platform).access, pending: 'Pendiente', done: (s: StatusView) => s.accessibility },
  { name: 'consent', title: 'Tu permiso', description: () => 'Lo das tú con el botón Permitir', pending: 'Al pulsar Permitir', done: (s: StatusView) => s.active },
] as const;

const kReactions: Record<'verify' | 'allow' | 'cancel' | 'error', Gesture> = {
  verify: 'desktop',
  allow: 'acknowledge',
  cancel: 'unlink',
  error: 'attention',
};

type Command = 'desktop_pair_pending' | 'desktop_permission_status' | 'desktop_permissions' | 'desktop_consent';

// The window bounds the native side accepts for a fitted notch.
const kFitMin = 168;
const kFitMax = 560;

// The window height that shows the consent view whole and nothing more: the room around the
// dialog, its padding, and its shown rows with the gaps between them (the actions row is pushed to
// the bottom only in a taller window).
export function wantedHeight(dialog: HTMLElement, win: Window): number {
  const style = win.getComputedStyle(dialog);
  const px = (value: string) => Number.parseFloat(value) || 0;
  const rows = Array.from(dialog.children).filter((child) => win.getComputedStyle(child).display !== 'none');
  const content = rows.reduce((sum, row) => sum + row.getBoundingClientRect().height, 0) +
    px(style.rowGap) * Math.max(0, rows.length - 1) + px(style.paddingTop) + px(style.paddingBottom);
  const around = win.innerHeight - dialog.getBoundingClientRect().height;
  return Math.min(kFitMax, Math.max(kFitMin, Math.ceil(around + content)));
}

export function mountConsent(doc: Document = document): void {
  const win = doc.defaultView as Window;
  const lagoon = doc.getElementById('lagoon') as HTMLElement;

  const dialog = doc.createElement('section');
  dialog.id = 'desktop-consent';
  dialog.hidden = true;
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', 'desktop-heading');
  dialog.innerHTML = kDialog;
  lagoon.append(dialog);

  const find = <T extends Element>(selector: string) => dialog.querySelector(selector) as T;
  const header = find<HTMLElement>('.desktop-header');
  const back = find<HTMLButtonElement>('[data-action="stop"]');
  const company = find<HTMLElement>('.desktop-company');
  const statusLine = find<HTMLElement>('.desktop-status');
  const permissions = find<HTMLButtonElement>('[data-action="permissions"]');
  const restart = find<HTMLButtonElement>('[data-action="restart"]');
  const refreshButton = find<HTMLButtonElement>('[data-action="refresh"]');
  const hint = find<HTMLElement>('.desktop-hint');
  const allow = find<HTMLButtonElement>('[data-action="allow"]');
  const radios = Array.from(dialog.querySelectorAll<HTMLInputElement>('input[name="desktop-duration"]'));
  const mascot = find<HTMLElement>('#desktop-mascot');
  mascot.replaceChildren();
  const mark = createMark(mascot, { mood: 'idle', decorative: true, size: 32 });

  let generation = 0;
  let busy = false;
  let stopping = false;
  let permissionsOpened = false;
  let status: StatusView | null = null;
  let presentation: unknown; // as captured at the start of the flow
  let reactions = 0;
  let tornDown = false;
  let endLeave: (() => void) | undefined;
  // Polls and checks of the status overlap: only the latest-started reply counts.
  const statusReads = new LatestWins();
  const listeners = new AbortController();
  const on = { signal: listeners.signal };

  const property = () => win.__VELDRO_DESKTOP_PRESENTATION;
  // Current while the native side still names the showing the flow started with.
  const current = () => generation > 0 && property() === presentation;
  const chosen = (): Duration => (radios.find((r) => r.checked)?.value as Duration | undefined) ?? 'hour';
  const react = (name: keyof typeof kReactions) => mark.react(kReactions[name], ++reactions, true);
  const say = (text: string) => {
    statusLine.textContent = text;
  };
  const setBack = (label: string) => {
    back.setAttribute('aria-label', label);
    back.title = label;
  };

  // Every consent command carries the presentation the native side opened this view with.
  function call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const value = property();
    if (typeof value !== 'number' || !Number.isSafeInteger(value) || value <= 0) {
      return Promise.reject(kNoPresentation);
    }
    return invoke(command, { ...args, presentation: value });
  }

  function refresh() {
    const s = status;
    allow.disabled = !(current() && !stopping && !busy && s && s.supported && !s.active && s.accessibility && s.screen_capture);
    permissions.disabled = !s?.supported || s.active || busy;
    refreshButton.disabled = busy || !!s?.active;
    hint.hidden = chosen() !== 'never';
    dialog.setAttribute('aria-busy', String(busy));
    back.disabled = stopping;
  }

  function apply(view: StatusView) {
    status = view;
    company.textContent = view.company;
    const ready = view.accessibility && view.screen_capture;
    restart.hidden = !(permissionsOpened && view.supported && !view.screen_capture);
    permissions.hidden = !view.supported || ready || (!restart.hidden && view.accessibility);
    say(view.active ? Text.active : ready ? Text.ready : missingLine(view, !restart.hidden));
    permissions.textContent = systemNames(view.platform).open;
    for (const s of kSteps) {
      const item = find<HTMLElement>(`[data-step="${s.name}"]`);
      const done = s.done(view);
      const description = s.description(view);
      item.dataset.state = done ? 'done' : 'todo';
      item.title = description;
      (item.querySelector('.desktop-state') as HTMLElement).textContent = done ? 'Listo' : s.pending;
      item.setAttribute('aria-label', `${s.title} (${description}): ${done ? 'listo' : 'pendiente'}`);
    }
    dialog.dataset.ready = String(ready && view.supported && !view.active);
    allow.hidden = !view.supported;
    refresh();
  }

  // The view slides away; false when the page was torn down meanwhile.
  function leave(instant: boolean): Promise<boolean> {
    if (tornDown) return Promise.resolve(false);
    if (instant || doc.hidden || reducedMotion(win)) return Promise.resolve(true);
    lagoon.dataset.leaving = 'true';
    return new Promise((resolve) => {
      const timer = setTimeout(() => finish(true), kLeaveMs);
      const finish = (done: boolean) => {
        clearTimeout(timer);
        endLeave = undefined;
        delete lagoon.dataset.leaving;
        resolve(done && !tornDown);
      };
      endLeave = () => finish(false);
    });
  }

  // Back to the workspace after a consent was given or resumed.
  async function returnToWorkspace(g: number, instant: boolean) {
    if (!(await leave(instant)) || g !== generation) return;
    await call('desktop_return');
    if (g !== generation) return;
    dialog.hidden = true;
  }

  async function run(command: Command, instant = false) {
    if (busy || !current()) return;
    if (command === 'desktop_consent') {
      const s = status;
      if (dialog.hidden || stopping || !s || !s.supported || !s.accessibility || !s.screen_capture || s.active) return;
    }
    if (command === 'desktop_permissions') permissionsOpened = true;
    busy = true;
    const g = generation;
    refresh();
    say(command === 'desktop_consent' ? Text.activating : command === 'desktop_permissions' ? Text.opening : Text.checking);
    if (command !== 'desktop_consent') react('verify');
    try {
      if (command === 'desktop_consent') {
        const choice = chosen();
        await call(command, { approved: true, mode: 'standard', duration: choice, durationSeconds: kDurationSeconds[choice] });
        if (g !== generation) return;
        statusReads.supersede();
        apply({ ...(status as StatusView), active: true });
        react('allow');
        setBack(Text.backActive);
        await returnToWorkspace(g, instant);
        return;
      }
      const ticket = statusReads.start();
      const reply = readStatus(await call(command, command === 'desktop_permissions' ? { approved: true } : {}));
      if (g !== generation || !statusReads.take(ticket)) return;
      apply(reply);
      if (command === 'desktop_pair_pending' && reply.active) {
        say(Text.resumed);
        react('allow');
        await returnToWorkspace(g, false);
      }
    } catch {
      if (g !== generation) return;
      react('error');
      say(Text.failed);
    } finally {
      if (g === generation) {
        busy = false;
        refresh();
      }
    }
  }

  async function stop(instant: boolean) {
    if (dialog.hidden || stopping || !current()) return;
    react('cancel');
    stopping = true;
    const g = ++generation;
    busy = true;
    refresh();
    try {
      if (!(await leave(instant)) || g !== generation) return;
      await call('desktop_stop');
      if (g !== generation) return;
      dialog.hidden = true;
      status = null;
    } catch {
      if (g !== generation) return;
      react('error');
      say(Text.stopFailed);
    } finally {
      if (g === generation) {
        busy = false;
        stopping = false;
        refresh();
      }
    }
  }

  function poll() {
    const s = status;
    if (dialog.hidden || busy || stopping || !s || !s.supported || s.active || (s.accessibility && s.screen_capture) || !current()) {
      return;
    }
    const g = generation;
    const ticket = statusReads.start();
    call('desktop_permission_status').then(
      (value) => {
        if (g === generation && !busy && statusReads.take(ticket)) apply(readStatus(value));
      },
      () => undefined,
    ).catch(() => undefined);
  }

  function startFlow() {
    const g = ++generation;
    busy = false;
    stopping = false;
    permissionsOpened = false;
    presentation = property();
    status = null;
    radios[0].checked = true;
    restart.hidden = true;
    refresh();
    setBack(Text.backStart);
    dialog.hidden = false;
    back.focus({ preventScroll: true });
    say(Text.verifying);
    react('verify');
    setTimeout(() => {
      if (g === generation) void run('desktop_pair_pending');
    }, 0);
  }

  // ---- the employee's actions

  allow.addEventListener('click', (event) => void run('desktop_consent', event.detail === 0), on);
  back.addEventListener('click', (event) => void stop(event.detail === 0), on);
  permissions.addEventListener('click', () => void run('desktop_permissions'), on);
  refreshButton.addEventListener('click', () => void run('desktop_permission_status'), on);
  restart.addEventListener('click', () => {
    if (busy || !current()) return;
    call('desktop_restart').catch(() => undefined);
  }, on);
  for (const radio of radios) radio.addEventListener('change', refresh, on);
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    const chord = event.ctrlKey || event.metaKey;
    if (!chord && !event.repeat && !event.isComposing) return; // a plain Enter is left alone
    event.preventDefault();
    event.stopPropagation();
    const target = event.target as Element;
    const onControl = target === allow || radios.includes(target as HTMLInputElement);
    if (chord && !event.repeat && !event.isComposing && target === doc.activeElement && onControl && !allow.disabled) {
      void run('desktop_consent', true);
    }
  }, on);
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || dialog.hidden) return;
    event.preventDefault();
    event.stopPropagation();
    void stop(true);
  }, on);
  win.addEventListener('focus', poll, on);
  const poller = setInterval(poll, kPollMs);
  const swipe = attachSwipe(header, {
    axis: 'y',
    identity: () => `${generation}:${String(presentation)}`,
    enabled: () => !dialog.hidden && !stopping && current(),
    onSwipe: (direction) => {
      if (direction === 'up') void stop(false);
    },
  });

  // The window fits what the view shows: the native side sizes it to the height asked for, by a
  // navigation it stops. Asked once the document has loaded (its fonts with it), then again
  // whenever a row changes its height or the view is given another height, each time after the
  // frame that drew it: the native side shows the view only once it has drawn at the height it is
  // shown at, and hears so from a request for the height the view already has.
  let asked = '';
  let frame: number | undefined;
  const fitWindow = () => {
    if (frame !== undefined) return;
    // A frame's callbacks run before it is drawn; those of the next one, once it has been.
    frame = win.requestAnimationFrame(() => {
      frame = win.requestAnimationFrame(() => {
        frame = undefined;
        if (dialog.hidden || tornDown || doc.readyState !== 'complete') return;
        const height = wantedHeight(dialog, win);
        const drawn = `${height}@${win.innerHeight}`;
        if (drawn === asked) return;
        asked = drawn;
        try {
          win.location.assign(new URL(`/__veldro-window__/fit-${height}`, win.location.href).href);
        } catch {
          // a page without an address to navigate from keeps its window
        }
      });
    });
  };
  const rows = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(fitWindow);
  for (const row of Array.from(dialog.children)) rows?.observe(row);
  rows?.observe(dialog);
  // The dialog fills the view, so it is observed taking another height too.
  if (rows) win.addEventListener('load', fitWindow, on);

  win.addEventListener('pagehide', () => {
    tornDown = true;
    rows?.disconnect();
    listeners.abort();
    clearInterval(poller);
    generation += 1;
    endLeave?.();
    swipe.destroy();
    dialog.remove();
    mark.destroy();
  }, { once: true, signal: listeners.signal });
  win.addEventListener('veldro-desktop-consent', startFlow, on);
  win.dispatchEvent(new Event('veldro-desktop-consent'));
}
