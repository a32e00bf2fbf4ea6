// Every control that posts, as a property over generated sequences of presses (a click, a click
// forced on the control while it is off, two clicks in one turn, Enter in its form), answers (a
// success, a 502, no answer at all) and waits: a press while the control's post is under way
// sends nothing and the control is off meanwhile, a press when none is under way sends exactly one,
// and where the route takes a key, a press after an unknown outcome goes with the same key and one
// after a success with a new one.
import fc from 'fast-check';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { Hold, mountNotch, type MountedNotch, type Records } from '../../../tests/notch';
import { holds } from '../../../tests/property';
import { kSession, kWorker } from '../../../tests/workspace';

// The open view (an empty one while the notch is collapsed).
const view = (m: MountedNotch) => m.root.querySelector('.wl-view') ?? document.createElement('div');

// The button of `root` whose text is `label`.
function named(root: Element | null | undefined, label: string): HTMLButtonElement | undefined {
  return [...(root?.querySelectorAll('button') ?? [])].find((b) => b.textContent === label);
}

// The row of a list in the view that names `text`.
function row(m: MountedNotch, text: string): Element | undefined {
  return [...view(m).querySelectorAll('li')].find((item) => item.textContent?.includes(text));
}

function typeInto(field: HTMLInputElement | HTMLTextAreaElement | null | undefined, text: string): void {
  if (!field) throw new Error('no field to type into');
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

function submit(form: Element | null | undefined): void {
  form?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
}

async function openPanel(detail: Record<string, string>): Promise<void> {
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail }));
  await advance(100);
  await advance(100);
}

async function openRuntimes(m: MountedNotch): Promise<void> {
  await openPanel({ panel: 'settings' });
  named(view(m), 'Entornos del agente')?.click();
  await advance(100);
}

// A sign-in of the runtime "Investigador" under way, its code typed.
async function signedIn(m: MountedNotch): Promise<void> {
  if (!view(m).querySelector('.wl-deep')?.textContent?.includes('Entornos')) await openRuntimes(m);
  if (!view(m).querySelector('form.wl-actions')) {
    named(row(m, 'Investigador'), 'Iniciar sesión')?.click();
    await advance(100);
  }
  const field = view(m).querySelector<HTMLInputElement>('form.wl-actions input');
  if (field && field.value === '') typeInto(field, '7391');
  await advance(0);
}

async function openRoutines(m: MountedNotch): Promise<void> {
  await openPanel({ panel: 'tasks' });
  named(view(m), 'Rutinas')?.click();
  await advance(100);
}

async function newRoutine(m: MountedNotch): Promise<void> {
  if (!view(m).querySelector('.wl-editor')) {
    await openRoutines(m);
    named(view(m), 'Nueva rutina')?.click();
    await advance(0);
  }
  typeInto(view(m).querySelector<HTMLInputElement>('.wl-editor input[type=text]'), 'Informe diario');
  await advance(0);
  typeInto(view(m).querySelector<HTMLTextAreaElement>('.wl-editor textarea'), 'Resume el día');
  await advance(0);
}

async function openTeam(m: MountedNotch): Promise<void> {
  if (!view(m).querySelector('.wl-deep-foot select')) await openPanel({ panel: 'team' });
  const select = view(m).querySelector('.wl-deep-foot select') as HTMLSelectElement;
  select.value = `wk-${'b'.repeat(32)}`;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await advance(0);
  typeInto(view(m).querySelector<HTMLInputElement>('.wl-deep-foot input'), 'Revisa el contrato');
  await advance(0);
}

async function compose(m: MountedNotch): Promise<void> {
  if (!view(m).querySelector('.wl-composer textarea')) await openPanel({ session: kConversation });
  const field = view(m).querySelector<HTMLTextAreaElement>('.wl-composer textarea');
  if (field?.value === '') typeInto(field, 'Resume el informe');
  await advance(0);
}

function desktopActive(): void {
  window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: Date.now(), origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session: kSession },
  }));
}

const kRoutine = 'rt-11111111111111111111111111111111';
// A conversation the console lists.
const kConversation = 'ss-11111111111111111111111111111111';
const kLogin = { id: 'rl-1', url: 'https://example.com/device', user_code: 'WXYZ-1234' };
// The approval card while it shows the console's native request (drafts come after it).
const kRequestCard = '.wl-approval[data-kind=request]';
const kLink = { link: 'https://connect.veldro.com/link/ln-1', expires_at: Date.parse('2026-01-05T10:00:00Z') / 1000 };

interface Control {
  name: string;
  // "METHOD /path" of its post, answered by the test.
  route: string;
  records?: Records;
  // Reaches the control, ready to be pressed; after an answer, makes it ready again where the answer
  // closed or emptied it.
  ready(m: MountedNotch): Promise<void>;
  target(m: MountedNotch): HTMLElement | undefined;
  // Enter in its field, where it has one.
  enter?(m: MountedNotch): void;
  // Pressed by a change (a box ticked, a choice made) rather than a click.
  change?: boolean;
  keyed?: boolean;
  // The console's answer to a post that went well.
  ok: unknown;
  // Routes the page navigates once per post that went well, and no more (a link opened).
  opens?: string;
}

const kControls: Control[] = [
  {
    name: 'a connector\'s "Conectar"', route: 'POST /hosted/connectors/tickets/connect', ok: kLink, opens: 'authorize-connector/',
    ready: async (m) => {
      if (!row(m, 'Tickets')) await openPanel({ panel: 'connections' });
    },
    target: (m) => named(row(m, 'Tickets'), 'Conectar'),
  },
  {
    name: 'a connection\'s "Desconectar"', route: 'POST /hosted/connectors/connections/cn-correo/disconnect', ok: {},
    ready: async (m) => {
      if (!row(m, 'Correo')) await openPanel({ panel: 'connections' });
    },
    target: (m) => named(row(m, 'Correo'), 'Desconectar'),
  },
  {
    name: 'a runtime\'s "Iniciar sesión"', route: 'POST /hosted/runtime-logins', ok: kLogin,
    records: { [`POST /hosted/runtime-logins/${kLogin.id}/cancel`]: [200, {}] },
    ready: async (m) => {
      if (!row(m, 'Investigador')) await openRuntimes(m);
      // A sign-in that began is cancelled, so that another can begin.
      const cancel = named(view(m).querySelector('form.wl-actions'), 'Cancelar');
      cancel?.click();
      await advance(100);
    },
    target: (m) => named(row(m, 'Investigador'), 'Iniciar sesión'),
  },
  {
    name: 'the runtime\'s "Enviar código"', route: `POST /hosted/runtime-logins/${kLogin.id}/code`, ok: {},
    records: { 'POST /hosted/runtime-logins': [200, kLogin] },
    ready: signedIn,
    target: (m) => named(view(m).querySelector('form.wl-actions'), 'Enviar código'),
    enter: (m) => submit(view(m).querySelector('form.wl-actions')),
  },
  {
    name: 'the runtime\'s "Cancelar"', route: `POST /hosted/runtime-logins/${kLogin.id}/cancel`, ok: {},
    records: { 'POST /hosted/runtime-logins': [200, kLogin] },
    ready: signedIn,
    target: (m) => named(view(m).querySelector('form.wl-actions'), 'Cancelar'),
  },
  {
    name: 'a runtime\'s model', route: 'PUT /hosted/runtime-connections/me/asistente/model', ok: {}, change: true,
    ready: async (m) => {
      if (!row(m, 'Asistente')) await openRuntimes(m);
    },
    target: (m) => row(m, 'Asistente')?.querySelector('select') as HTMLElement | undefined,
  },
  {
    name: 'a routine\'s "Eliminar"', route: `DELETE /hosted/routines/${kRoutine}`, ok: { deleted: true },
    ready: async (m) => {
      if (!row(m, 'Ventas de la semana')) await openRoutines(m);
    },
    target: (m) => named(row(m, 'Ventas de la semana'), 'Eliminar'),
  },
  {
    name: 'a routine\'s "Ejecutar ahora"', route: `POST /hosted/routines/${kRoutine}/run`, ok: { task_id: 'tk-9' }, keyed: true,
    ready: async (m) => {
      if (!row(m, 'Ventas de la semana')) await openRoutines(m);
    },
    target: (m) => named(row(m, 'Ventas de la semana'), 'Ejecutar ahora'),
  },
  {
    name: 'a mod\'s "Volver a ejecutar"', route: `POST /hosted/routines/${kRoutine}/run`, ok: { task_id: 'tk-9' }, keyed: true,
    ready: async (m) => {
      if (view(m).querySelector('.wl-mod h3 .wl-link') || !view(m).querySelector('.wl-mod')) {
        await openPanel({ panel: 'mods' });
        (view(m).querySelector('.wl-mod h3 .wl-link') as HTMLButtonElement).click();
        await advance(100);
      }
    },
    target: (m) => named(view(m), 'Volver a ejecutar'),
  },
  {
    name: 'a new routine\'s "Guardar"', route: 'POST /hosted/routines', ok: { id: 'rt-9' }, keyed: true,
    ready: newRoutine,
    target: (m) => view(m).querySelector('.wl-editor .wl-primary') as HTMLElement | undefined,
    enter: (m) => submit(view(m).querySelector('.wl-editor')),
  },
  {
    name: 'a routine\'s "Guardar" after an edit', route: `PUT /hosted/routines/${kRoutine}`, ok: {},
    ready: async (m) => {
      if (!view(m).querySelector('.wl-editor')) {
        await openRoutines(m);
        named(row(m, 'Ventas de la semana'), 'Ventas de la semana')?.click();
        await advance(0);
      }
    },
    target: (m) => view(m).querySelector('.wl-editor .wl-primary') as HTMLElement | undefined,
    enter: (m) => submit(view(m).querySelector('.wl-editor')),
  },
  {
    name: '"Delegar"', route: 'POST /hosted/delegations', ok: { id: 'dg-9' }, keyed: true,
    ready: openTeam,
    target: (m) => named(view(m).querySelector('.wl-deep-foot'), 'Delegar') ?? named(view(m).querySelector('.wl-deep-foot'), 'Reintentar el mismo envío'),
    enter: (m) => submit(view(m).querySelector('form.wl-deep-foot')),
  },
  {
    name: 'a knowledge source of the conversation', route: 'POST /hosted/knowledge/scopes', ok: {}, change: true,
    ready: async (m) => {
      if (!row(m, 'Proveedores homologados')) {
        await openPanel({ session: kConversation });
        await openPanel({ panel: 'knowledge' });
      }
    },
    target: (m) => row(m, 'Proveedores homologados')?.querySelector('input') as HTMLElement | undefined,
  },
  {
    name: 'the home\'s "Guardar"', route: 'PUT /hosted/routines/home', ok: { ok: true },
    ready: async (m) => {
      if (!view(m).querySelector('.wl-customize')) await openPanel({ panel: 'customize' });
    },
    target: (m) => named(view(m).querySelector('.wl-customize .wl-actions'), 'Guardar'),
  },
  {
    name: 'the composer\'s "Enviar tarea"', route: 'POST /hosted/tasks', ok: { id: 'tk-9', state: 'queued' }, keyed: true,
    ready: compose,
    target: (m) => view(m).querySelector('.wl-composer .wl-primary') as HTMLElement | undefined,
    enter: (m) => view(m).querySelector('.wl-composer textarea')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true })),
  },
  {
    name: 'the approval card\'s "Rechazar"', route: 'POST /hosted/native-permissions/np-11111111111111111111/decide', ok: { state: 'rejected' },
    ready: async (m) => {
      // A decided item is back at the next refresh (the console's records stay as they are), and
      // the card takes decisions once it has shown it for 600 ms.
      for (let turn = 0; turn < 40 && !named(m.root.querySelector(kRequestCard), 'RechazarN'); ++turn) {
        if (!m.root.querySelector('.wl-view')) (m.root.querySelector('.notch-handle') as HTMLElement).click();
        await advance(500);
      }
      await advance(700);
    },
    target: (m) => named(m.root.querySelector(kRequestCard), 'RechazarN'),
    enter: () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', bubbles: true })),
  },
  {
    name: 'the folders\' "Añadir carpeta"', route: 'POST /hosted/desktop/files/pairings', ok: { pairing_code: 'F'.repeat(40) }, opens: 'folders-add/',
    ready: async (m) => {
      if (!view(m).querySelector('.wl-deep-foot')) await openPanel({ panel: 'settings' });
      named(view(m), 'Carpetas')?.click();
      await advance(100);
      window.dispatchEvent(new CustomEvent('veldro-local-folders', {
        detail: { worker: kWorker, online: true, paired: true, picking: false, enabled: true, error: null, platform: 'linux', folders: [] },
      }));
      await advance(100);
    },
    target: (m) => named(view(m).querySelector('.wl-deep-foot'), 'Añadir carpeta'),
  },
  {
    name: 'the computer view\'s "Detener"', route: `POST /hosted/desktop/sessions/${kSession}/stop`, ok: {},
    ready: async (m) => {
      desktopActive();
      await advance(0);
      if (!view(m).querySelector('.wl-steps')) await openPanel({ panel: 'desktop' });
    },
    target: (m) => named(view(m), 'Detener'),
  },
];

type Step = 'click' | 'forced' | 'double' | 'enter' | 'ok' | 'fail' | 'lost' | 'wait';

// One control on one notch across all the runs of its property: what was sent and answered so far.
class Driven {
  readonly posts = new Hold();
  answered = 0;
  lastKey: string | undefined;
  // The last post's outcome is unknown: the next goes with its key.
  unknown = false;
  opened = 0;
  constructor(readonly m: MountedNotch, readonly control: Control) {}

  get outstanding(): number {
    return this.posts.count - this.answered;
  }

  sent() {
    return this.m.sent(this.control.route);
  }

  async press(step: Step): Promise<void> {
    const target = this.control.target(this.m);
    if (!target) throw new Error(`${this.control.name}: not on screen`);
    const before = this.sent().length;
    const was = this.outstanding;
    // With nothing under way the control is on: ordinary presses work.
    if (was === 0) expect((target as HTMLButtonElement).disabled, `${this.control.name}: on with nothing under way`).toBe(false);
    const fire = () => {
      if (this.control.change) {
        if (target instanceof HTMLInputElement) target.checked = !target.checked;
        if (target instanceof HTMLSelectElement) target.value = target.value === 'preciso' ? 'rápido' : 'preciso';
        target.dispatchEvent(new Event('change', { bubbles: true }));
      } else if (step === 'click') {
        target.click();
      } else {
        target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      }
    };
    if (step === 'enter' && this.control.enter) this.control.enter(this.m);
    else fire();
    if (step === 'double') fire();
    const expected = was === 0 ? 1 : 0;
    await advance(0);
    await vi.waitFor(() => expect(this.sent().length).toBeGreaterThanOrEqual(before + expected));
    await advance(20);
    // A press while a post is under way sends nothing; one when none is, exactly one.
    expect(this.sent().length - before, `${this.control.name}: posts made by a ${step} with ${was} under way`).toBe(expected);
    if (expected === 1 && this.control.keyed) {
      const key = (this.sent()[before].body as { idempotency_key?: string }).idempotency_key;
      expect(key).toBeTypeOf('string');
      if (this.unknown) expect(key, 'the key of the sending whose outcome is unknown').toBe(this.lastKey);
      else expect(key, 'a new key after a known outcome').not.toBe(this.lastKey);
      this.lastKey = key;
    }
    this.check();
  }

  async step(step: Step): Promise<void> {
    if (step === 'ok' || step === 'fail' || step === 'lost') {
      if (this.outstanding === 0) return;
      const at = this.answered++;
      if (step === 'ok') this.posts.answer(at, 200, this.control.ok);
      else if (step === 'fail') this.posts.answer(at, 502, { error: 'bad_gateway' });
      else this.posts.fail(at);
      this.unknown = step !== 'ok';
      if (step === 'ok' && this.control.opens) ++this.opened;
      await advance(100);
      await this.control.ready(this.m);
      this.check();
      return;
    }
    if (step === 'wait') {
      await advance(100);
      this.check();
      return;
    }
    await this.press(step);
  }

  // Never two posts of the control under way; the control off while one is; each link opened once.
  check(): void {
    expect(this.outstanding, `${this.control.name}: posts under way`).toBeLessThanOrEqual(1);
    const target = this.control.target(this.m) as HTMLButtonElement | undefined;
    if (this.outstanding === 1 && target) expect(target.disabled, `${this.control.name}: off while its post is under way`).toBe(true);
    if (this.control.opens) expect(this.m.routes().filter((route) => route.startsWith(this.control.opens as string))).toHaveLength(this.opened);
  }

  // Every post answered, the control ready again.
  async settle(): Promise<void> {
    while (this.outstanding > 0) await this.step('ok');
    await this.control.ready(this.m);
  }
}

const kSteps: Step[] = ['click', 'forced', 'double', 'enter', 'ok', 'fail', 'lost', 'wait'];

describe('every control that posts makes one post per intent', () => {
  beforeAll(() => {
    vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  });
  afterAll(() => {
    vi.useRealTimers();
  });

  it.each(kControls)('$name', async (control) => {
    localStorage.clear();
    const driven = new Driven(await mountNotch({}), control);
    try {
      const posts = driven.posts;
      Object.assign(driven.m.records, control.records ?? {}, { [control.route]: posts });
      await control.ready(driven.m);
      await holds(`one post per intent: ${control.name}`, fc.asyncProperty(fc.array(fc.constantFrom(...kSteps), { minLength: 1, maxLength: 10 }), async (steps) => {
        for (const step of steps) {
          // Enter only where the control has a field of its own.
          await driven.step(step === 'enter' && !control.enter ? 'forced' : step);
        }
        await driven.settle();
      }), 20, true);
      // The ordinary case still works: a press when nothing is under way posts once.
      const before = driven.sent().length;
      await driven.step('click');
      expect(driven.sent().length).toBe(before + 1);
    } finally {
      driven.m.unmount();
    }
  });
});
