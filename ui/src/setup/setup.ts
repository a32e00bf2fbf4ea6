// The setup panel: the collapsed bar with the mark that expands into the form where the employee
// types the company's address, signs in or pastes a key, and opens the workspace.
import { attachSwipe, createMark, invoke, nativeVisible, reducedMotion } from '../shared/focus';
import type { Connection } from '../shared/focus';

export const kIncomplete = 'The VeldroBot setup page is incomplete.';
export const kConnectDeadlineMs = 25000;

export const Text = {
  initial: 'Tu clave abre el espacio de tu empresa.',
  connecting: 'Conectando con tu empresa…',
  connected: 'Tu espacio está conectado.',
  missingKey: 'Introduce la clave VeldroBot que te ha dado tu empresa.',
  connectFailed: 'No se pudo conectar. Revisa la dirección y la clave e inténtalo otra vez.',
  retrying: 'La empresa no responde. Volveremos a intentarlo automáticamente.',
  startFailed: 'Revisa la dirección y tu clave para continuar.',
  // access_saved's own failure when there is no keyring at all: nothing is saved, and nothing can be.
  noKeyring: 'En este equipo no se puede guardar el acceso.',
  expandFailed: 'No se pudo abrir la configuración. Inténtalo otra vez.',
  signinStarted: 'Confirma en el navegador que se ha abierto.',
  signinFailed: 'No se pudo vincular este ordenador. Inténtalo otra vez.',
  cancelFailed: 'No se pudo cerrar la conexión. Abre de nuevo VeldroBot para continuar.',
  // A cancel that came once the access was already kept: it stays, and the panel says so.
  keptBeforeCancel: 'Se canceló, pero el acceso ya se había guardado en este equipo. Para quitarlo, entra y cierra la sesión.',
  // Written by the native side when the access could not be remembered; it outranks the success
  // line, whichever of the two arrives first.
  saveFailed: 'Tu espacio se abrió, pero no se pudo guardar el acceso en el anillo de claves del escritorio: la próxima vez tendrás que entrar de nuevo. Pliega el panel para volver a tu espacio.',
} as const;

const kConnectionLabels: Record<Connection, string> = {
  disconnected: 'Sin conectar',
  connecting: 'Conectando con tu empresa',
  connected: 'Conectado',
  failed: 'Revisar la conexión',
};

// The delay before the n-th quiet retry (n from 1): 2, 4, 8, 16, then 30 s.
export function retryDelayMs(count: number): number {
  return Math.min(30000, 2000 * 2 ** Math.min(count - 1, 4));
}

// The secret store that keeps a remembered access exists on these systems.
export function offersRemember(userAgent: string): boolean {
  return /Windows|Macintosh|Mac OS X|Linux|X11/.test(userAgent);
}

function elements(doc: Document) {
  const byId = <T extends HTMLElement>(id: string, tag?: string): T => {
    const element = doc.getElementById(id);
    if (!element || (tag !== undefined && element.tagName !== tag)) throw new Error(kIncomplete);
    return element as T;
  };
  return {
    lagoon: byId('lagoon'),
    summary: byId('summary'),
    mascot: byId('mascot'),
    toggle: byId<HTMLButtonElement>('toggle', 'BUTTON'),
    setup: byId('setup'),
    connect: byId<HTMLFormElement>('connect', 'FORM'),
    address: byId<HTMLInputElement>('address', 'INPUT'),
    access: byId<HTMLInputElement>('access', 'INPUT'),
    rememberOption: byId('remember-option'),
    remember: byId<HTMLInputElement>('remember', 'INPUT'),
    signin: byId<HTMLButtonElement>('signin', 'BUTTON'),
    submit: byId<HTMLButtonElement>('submit', 'BUTTON'),
    status: byId('status'),
    quit: byId<HTMLButtonElement>('quit', 'BUTTON'),
  };
}

type Outcome = { ok: true } | { ok: false; error: unknown };

export function mountSetup(doc: Document = document): void {
  const win = doc.defaultView as Window;
  const el = elements(doc);
  const submitText = el.submit.querySelector('.submit-text') ?? el.submit;

  let alive = true;
  let expanded = false;
  let busy = false;
  let cancelling = false;
  let expandCounter = 0;
  let operation = 0;
  let rememberOffered = false;
  // The keyring said no access can be kept on this computer: back at rest, the panel says so.
  let noKeyring = false;
  // The address of the running connect or sign-in that may keep an access on this computer.
  let saving: string | null = null;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;
  let retryAddress: string | null = null;
  let retryCount = 0;

  const mark = createMark(el.mascot, { mood: 'idle', label: kConnectionLabels.disconnected, size: 32 });
  const listeners = new AbortController();
  const on = { signal: listeners.signal };
  const current = (op: number) => alive && op === operation;
  const hidden = () => doc.hidden || !nativeVisible(win);

  function show(text: string, visuallyHidden = false) {
    el.status.textContent = text;
    el.status.classList.toggle('visually-hidden', visuallyHidden);
  }

  // What the panel says once no attempt is under way: without a keyring, why nothing is offered
  // to remember.
  function showAtRest() {
    show(noKeyring ? Text.noKeyring : Text.initial);
  }

  function markState(connection: Connection) {
    mark.setConnection(connection, true);
    mark.setAccessibility(kConnectionLabels[connection], false);
  }

  function offerRemember(offered: boolean) {
    rememberOffered = offered;
    el.rememberOption.hidden = !offered;
    el.remember.checked = offered;
  }

  function setBusy(flag: boolean) {
    busy = flag;
    el.submit.disabled = flag;
    el.signin.disabled = flag;
    el.remember.disabled = flag;
    el.address.readOnly = flag;
    el.access.readOnly = flag;
    el.connect.setAttribute('aria-busy', String(flag));
    submitText.textContent = flag ? '' : 'Abrir VeldroBot ';
    el.submit.setAttribute('aria-label', flag ? 'Conectando con tu empresa' : 'Abrir VeldroBot');
  }

  const animate = () => !doc.hidden && nativeVisible(win) && !reducedMotion(win);

  async function expand(want: boolean, keyboard: boolean): Promise<boolean> {
    const request = ++expandCounter;
    expanded = want;
    el.lagoon.dataset.keyboard = String(keyboard);
    try {
      await invoke('expand_setup', { expanded: want, animate: animate() });
    } catch {
      if (alive) show(Text.expandFailed);
      return false;
    }
    if (!alive || request !== expandCounter) return true;
    el.setup.hidden = !want;
    el.toggle.setAttribute('aria-expanded', String(want));
    el.toggle.setAttribute('aria-label', want ? 'Contraer' : 'Expandir configuración');
    el.lagoon.dataset.expanded = String(want);
    if (want && keyboard) {
      (el.address.value ? el.access : el.address).focus({ preventScroll: true });
    } else if (!want) {
      el.toggle.focus({ preventScroll: true });
    }
    return true;
  }

  function cancelRetry() {
    if (retryTimer !== undefined) clearTimeout(retryTimer);
    retryTimer = undefined;
    retryAddress = null;
  }

  function scheduleRetry() {
    if (retryAddress === null || retryTimer !== undefined || hidden()) return;
    retryTimer = setTimeout(() => {
      retryTimer = undefined;
      if (hidden()) return; // a later visibility change schedules again
      if (alive && !busy && el.address.value === retryAddress && el.access.value === '') {
        void connect(false, true);
      } else {
        cancelRetry();
      }
    }, retryDelayMs(retryCount));
  }

  async function savedFor(address: string): Promise<boolean> {
    try {
      return (await invoke('access_saved', { address })) === true;
    } catch {
      return false;
    }
  }

  // After a quiet connect failed: true when the failure is handled here (retried or stale).
  async function retryStep(op: number, sent: string): Promise<boolean> {
    const saved = await savedFor(sent);
    if (!current(op)) return true;
    if (!saved || el.address.value !== sent || el.access.value !== '') return false;
    const collapsed = await expand(false, false);
    if (collapsed && current(op)) {
      retryAddress = sent;
      retryCount += 1;
      show(Text.retrying, true);
      scheduleRetry();
    }
    return true;
  }

  // `afterSignIn`: the quiet connect that follows a sign-in, which may have kept its access.
  async function connect(keyboard: boolean, quiet: boolean, afterSignIn = false) {
    if (busy) return;
    cancelRetry();
    setBusy(true);
    const op = ++operation;
    markState('connecting');
    const payload = {
      address: el.address.value,
      access: el.access.value === '' ? null : el.access.value,
      remember: rememberOffered && el.remember.checked,
      showChat: !quiet,
    };
    if (payload.access !== null) saving = payload.remember ? payload.address : null;
    else if (!afterSignIn) saving = null;
    // In words, not only for assistive technology: whatever the last attempt left is gone, and a
    // panel opened while this one runs says that it connects.
    show(Text.connecting);
    let deadline: ReturnType<typeof setTimeout> | undefined;
    try {
      if (!(await expand(false, keyboard))) {
        if (current(op)) markState('failed');
        return;
      }
      if (!current(op)) return;
      let cancelled: Promise<unknown> | undefined;
      const opened = invoke('open_console', payload).then(
        (): Outcome => ({ ok: true }),
        (error): Outcome => ({ ok: false, error }),
      );
      const timedOut = new Promise<Outcome>((resolve) => {
        deadline = setTimeout(() => {
          if (current(op)) cancelled = invoke('cancel_connection').catch(() => undefined);
          resolve({ ok: false, error: undefined });
        }, kConnectDeadlineMs);
      });
      const outcome = await Promise.race([opened, timedOut]);
      if (outcome.ok) {
        if (!current(op)) return;
        el.access.value = '';
        retryCount = 0;
        show(el.status.textContent === Text.saveFailed ? Text.saveFailed : Text.connected);
        markState('connected');
        mark.setMood('idle');
        return;
      }
      if (cancelled) await cancelled;
      if (!current(op)) return;
      markState('failed');
      if (quiet && (await retryStep(op, payload.address))) return;
      if (!current(op)) return;
      await expand(true, true);
      if (!current(op)) return;
      show(outcome.error === Text.missingKey ? Text.missingKey : Text.connectFailed);
      mark.setMood('attention');
    } finally {
      clearTimeout(deadline);
      if (current(op)) setBusy(false);
    }
  }

  // The address is checked by the native side, whose sentence the failure shows: the browser's own
  // validation (an English bubble) is off.
  async function signIn() {
    if (busy) return;
    cancelRetry();
    setBusy(true);
    const op = ++operation;
    show(Text.signinStarted);
    const remember = rememberOffered && el.remember.checked;
    saving = remember ? el.address.value : null;
    try {
      await invoke('link_device', { address: el.address.value, remember });
    } catch (error) {
      if (!current(op)) return;
      show(typeof error === 'string' && error !== '' ? error : Text.signinFailed);
      mark.setMood('attention');
      setBusy(false);
      return;
    }
    if (!current(op)) return;
    setBusy(false);
    el.access.value = '';
    void connect(false, true, true);
  }

  async function cancel(keyboard: boolean) {
    if (cancelling) return;
    cancelRetry();
    cancelling = true;
    const op = ++operation;
    // What the cancelled attempt may have kept: its answer is stale from here on.
    const kept = saving;
    saving = null;
    markState('disconnected');
    try {
      await invoke('cancel_connection');
      if (current(op)) {
        showAtRest();
        void expand(true, keyboard);
      }
      // A cancel that came once the access was kept cannot take it back: asked after the cancel,
      // the keyring has settled the attempt's write, and the panel says what it kept.
      if (kept !== null && current(op) && (await savedFor(kept)) && current(op)) {
        show(Text.keptBeforeCancel);
      }
    } catch {
      if (current(op)) {
        markState('failed');
        show(Text.cancelFailed);
      }
    } finally {
      cancelling = false;
      if (current(op)) setBusy(false);
    }
  }

  async function start() {
    // Hidden until the keyring has answered whether an access can be kept here: an option shown
    // first and taken away a moment later (no keyring) would have offered what cannot be done.
    const offeredHere = offersRemember(win.navigator.userAgent);
    offerRemember(false);
    mark.setPaused(hidden());
    // The start gives way to the employee once they expand or collapse the panel.
    const stale = () => !alive || expandCounter !== 0;
    let failed = false;
    let known = '';
    try {
      const address = await invoke('console_address');
      if (typeof address === 'string') known = address;
      if (!stale()) {
        if (el.address.value === '') el.address.value = known;
        await invoke('expand_setup', { expanded: false, animate: false });
      }
    } catch {
      failed = true;
    }
    if (!alive) return;
    // Whether an access can be kept here is asked whatever the start did, or the option would
    // stay hidden for good; a start that gave way asks for the address it knows.
    const gaveWay = stale() || failed;
    let saved = false;
    try {
      const address = gaveWay && known !== '' ? known : el.address.value;
      saved = (await invoke('access_saved', { address })) === true;
      if (!rememberOffered) offerRemember(true);
    } catch (error) {
      if (error === Text.noKeyring) {
        noKeyring = true;
        offerRemember(false);
        // Not over an attempt begun meanwhile, nor over a sentence said since the page loaded.
        if (alive && !busy && el.status.textContent === Text.initial) show(Text.noKeyring);
      } else if (offeredHere) {
        offerRemember(true);
        failed = true;
      }
    }
    if (stale()) return;
    if (failed) {
      show(Text.startFailed);
      return;
    }
    if (saved && !busy) void connect(false, true);
  }

  // ---- the employee's actions and the native side's events

  el.connect.addEventListener('submit', (event) => {
    event.preventDefault();
    const focused = doc.activeElement;
    const keyboard = focused === el.access || focused === el.address || el.lagoon.dataset.keyboard === 'true';
    void connect(keyboard, false);
  }, on);
  el.signin.addEventListener('click', () => void signIn(), on);
  el.toggle.addEventListener('click', (event) => {
    cancelRetry();
    const keyboard = event.detail === 0; // a click without a pointer: keyboard activation
    if (busy) void cancel(keyboard);
    else void expand(!expanded, keyboard);
  }, on);
  el.quit.addEventListener('click', () => {
    invoke('quit_app').catch(() => undefined);
  }, on);
  for (const field of [el.address, el.access]) field.addEventListener('input', cancelRetry, on);
  // The panel is the window's whole page: Tab past its last control (or Shift-Tab before its
  // first) goes round to the other end instead of out of the page, where the focus shows nowhere.
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const controls = [...el.lagoon.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled])')]
      .filter((control) => control.getClientRects().length > 0);
    if (controls.length === 0) return;
    const edge = event.shiftKey ? controls[0] : controls[controls.length - 1];
    if (doc.activeElement !== edge) return;
    event.preventDefault();
    (event.shiftKey ? controls[controls.length - 1] : controls[0]).focus({ preventScroll: true });
  }, on);
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !expanded) return;
    event.preventDefault();
    void expand(false, true);
  }, on);
  doc.addEventListener('veldro-settings', () => {
    cancelRetry();
    void expand(true, false);
    // Back at the panel after connecting (a sign-out sends this): the connection is gone, and so
    // is what was said of it, unless the native side writes a sentence of its own in the same step
    // (which puts a new text node in the status).
    const said = el.status.firstChild;
    queueMicrotask(() => {
      if (!alive || busy || el.status.firstChild !== said) return;
      const text = el.status.textContent;
      if (text !== Text.connected && text !== Text.saveFailed) return;
      showAtRest();
      markState('disconnected');
    });
  }, on);
  const visibility = () => {
    mark.setPaused(hidden());
    scheduleRetry();
  };
  doc.addEventListener('visibilitychange', visibility, on);
  win.addEventListener('veldro-native-visibility', visibility, on);

  const swipe = attachSwipe(el.summary, {
    axis: 'y',
    identity: () => `${expandCounter}:${operation}:${busy}`,
    enabled: () => alive && !busy,
    onSwipe: (direction) => {
      cancelRetry();
      if (direction === 'down') void expand(true, false);
      else if (direction === 'up') void expand(false, false);
    },
  });

  win.addEventListener('pagehide', () => {
    alive = false;
    cancelRetry();
    operation += 1;
    if (busy) invoke('cancel_connection').catch(() => undefined);
    listeners.abort();
    el.access.value = '';
    swipe.destroy();
    mark.destroy();
  }, { once: true, signal: listeners.signal });

  setBusy(false);
  void start();
}
