// One task per intended press on every control that posts (a mod panel's button, "Delegar", the drop
// intake, the composer): a press while the sending is under way sends nothing, a press after an
// unknown outcome sends again with the same key, and the key outlives a reload of the page.
import { describe, expect, it, vi } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { consoleRecords, Hold, notchPerCase, type MountedNotch, type Records } from '../../../tests/notch';
import { kWorker } from '../../../tests/workspace';

const mount = notchPerCase();

// The page loaded again with what its storage holds: a new notch application on the same records.
async function reload(m: MountedNotch): Promise<MountedNotch> {
  m.unmount();
  return mount(m.records);
}

const view = (m: MountedNotch) => m.root.querySelector('.wl-view') as HTMLElement;
const button = (m: MountedNotch, label: string) => [...view(m).querySelectorAll('button')].find((b) => b.textContent?.includes(label)) as HTMLButtonElement;
const status = (m: MountedNotch) => view(m).querySelector('.wl-sending');
const keys = (m: MountedNotch, route: string) => m.sent(route).map((request) => (request.body as { idempotency_key: string }).idempotency_key);

async function openPanel(detail: Record<string, string>): Promise<void> {
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail }));
  // The view chunks load on first use.
  await advance(100);
  await advance(100);
}

async function press(target: () => HTMLButtonElement, times = 1): Promise<void> {
  for (let at = 0; at < times; ++at) {
    target().click();
    await advance(0);
  }
  await advance(100);
}

// A key whose outcome is unknown is kept for a day.
const kKeptMs = 24 * 60 * 60 * 1000;

const kUnknownEs = 'No hemos podido confirmar el envío. Reintenta esta misma tarea para evitar duplicados.';

// ---- a mod panel's button

const kModSession = 'ss-33333333333333333333333333333333';
const kAsk = 'Desglosa las ventas de la semana por producto.';

async function openMod(m: MountedNotch): Promise<void> {
  await openPanel({ panel: 'mods' });
  (view(m).querySelector('.wl-mod h3 .wl-link') as HTMLButtonElement).click();
  await advance(100);
}

const askButton = (m: MountedNotch) => button(m, 'Desglose por producto');

describe("a mod panel's button", () => {
  it('pressed three times while the console is slow sends one task, disabled meanwhile, and shows the text it sends', async () => {
    const posts = new Hold();
    const m = await mount({ 'POST /hosted/tasks': posts });
    await openMod(m);
    await press(() => askButton(m), 3);
    expect(m.sent('POST /hosted/tasks').map((request) => request.body)).toEqual([
      { session_id: kModSession, prompt: kAsk, idempotency_key: expect.stringMatching(/^mod-[0-9a-f]{32}$/) },
    ]);
    expect(askButton(m).disabled).toBe(true);
    expect(status(m)?.textContent).toBe(`Enviando…${kAsk}`);
    posts.answer(0, 200, { id: 'tk-9', state: 'queued' });
    await advance(100);
    expect(status(m)?.textContent).toBe(`Enviado${kAsk}`);
    expect(askButton(m).disabled).toBe(false);
  });

  it.each([
    ['es', 200, 'Enviado'],
    ['es', 502, kUnknownEs],
    ['es', 500, kUnknownEs],
    ['es', 'no answer', kUnknownEs],
    ['es', 403, 'Tu acceso no permite enviar tareas.'],
    ['es', 499, 'No se pudo completar la operación. Revisa la conexión y tu acceso.'],
    ['en', 200, 'Sent'],
    ['en', 502, 'We could not confirm the sending. Retry this same task to avoid duplicates.'],
  ] as const)('in %s, a sending answered %s says so', async (language, answer, said) => {
    localStorage.setItem('veldro-central.lang', language);
    const posts = new Hold();
    const m = await mount({ 'POST /hosted/tasks': posts });
    await openMod(m);
    await press(() => askButton(m));
    if (answer === 'no answer') posts.fail(0);
    else posts.answer(0, answer, answer === 200 ? { id: 'tk-9', state: 'queued' } : { error: 'x' });
    await advance(100);
    expect(status(m)?.textContent).toBe(`${said}${kAsk}`);
  });

  it('after an unknown outcome sends again with the same key until one is known; a press after "Enviado" is a new task', async () => {
    const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }] });
    await openMod(m);
    await press(() => askButton(m));
    await press(() => askButton(m));
    m.records['POST /hosted/tasks'] = [200, { id: 'tk-9', state: 'queued' }];
    await press(() => askButton(m));
    await press(() => askButton(m));
    const sent = keys(m, 'POST /hosted/tasks');
    expect(sent).toHaveLength(4);
    expect(new Set(sent.slice(0, 3)).size).toBe(1);
    expect(sent[3]).not.toBe(sent[0]);
  });
});

// ---- "Delegar"

const kMember = 'wk-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';

async function openTeam(m: MountedNotch, text: string): Promise<void> {
  await openPanel({ panel: 'team' });
  const select = view(m).querySelector('.wl-deep-foot select') as HTMLSelectElement;
  select.value = kMember;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await advance(0);
  await type(m, text);
}

async function type(m: MountedNotch, text: string): Promise<void> {
  const field = view(m).querySelector('.wl-deep-foot input') as HTMLInputElement;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
}

const delegateButton = (m: MountedNotch) => view(m).querySelector('.wl-deep-foot .wl-primary') as HTMLButtonElement;

describe('"Delegar"', () => {
  it('pressed again while the console is slow sends one delegation, disabled meanwhile', async () => {
    const posts = new Hold();
    const m = await mount({ 'POST /hosted/delegations': posts });
    await openTeam(m, 'Revisa las facturas');
    await press(() => delegateButton(m), 2);
    expect(m.sent('POST /hosted/delegations').map((request) => request.body)).toEqual([
      { to: kMember, prompt: 'Revisa las facturas', idempotency_key: expect.stringMatching(/^delegation-[0-9a-f]{32}$/) },
    ]);
    expect(delegateButton(m).disabled).toBe(true);
    expect(status(m)?.textContent).toBe('Enviando…Revisa las facturas');
    posts.answer(0, 200, { id: 'dg-2' });
    await advance(100);
    expect(status(m)?.textContent).toBe('EnviadoRevisa las facturas');
    expect((view(m).querySelector('.wl-deep-foot input') as HTMLInputElement).value).toBe('');
    // The list is read again, to show the delegation.
    expect(m.sent('GET /hosted/delegations')).toHaveLength(2);
  });

  it('with nobody chosen is disabled, and Enter in the text sends nothing', async () => {
    const m = await mount();
    await openPanel({ panel: 'team' });
    await type(m, 'Revisa las facturas');
    expect(delegateButton(m).disabled).toBe(true);
    view(m).querySelector('.wl-deep-foot')?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('POST /hosted/delegations')).toEqual([]);
  });

  it('after a 502, the retry goes with the same key; another text gets a new one', async () => {
    const m = await mount({ 'POST /hosted/delegations': [502, { error: 'bad_gateway' }] });
    await openTeam(m, 'Revisa las facturas');
    await press(() => delegateButton(m));
    expect(status(m)?.textContent).toBe(`${kUnknownEs}Revisa las facturas`);
    expect(delegateButton(m).textContent).toContain('Reintentar el mismo envío');
    m.records['POST /hosted/delegations'] = [200, { id: 'dg-2' }];
    await press(() => delegateButton(m));
    await type(m, 'Revisa las facturas');
    expect(delegateButton(m).textContent).toContain('Delegar');
    await press(() => delegateButton(m));
    const [first, retry, next] = keys(m, 'POST /hosted/delegations');
    expect(retry).toBe(first);
    expect(next).not.toBe(first);
  });
});

// ---- the drop intake

// Files dragged over the notch and dropped (jsdom has no drag events, nor a file's bytes: plain
// events with a transfer of files that read as "hola"). Their uploads' digests are real work, not
// the fake clock's: the cases wait for what they look for.
async function drop(names: string[]): Promise<void> {
  const files = names.map((name) => ({ name, size: 4, type: 'text/plain', arrayBuffer: async () => new TextEncoder().encode('hola').buffer }));
  for (const type of ['dragenter', 'drop']) {
    const event = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: { types: ['Files'], files } });
    window.dispatchEvent(event);
    await advance(100);
  }
  await advance(100);
}

// A request typed in the drop's own field and sent with Enter.
async function submitRequest(m: MountedNotch, text: string): Promise<void> {
  const field = view(m).querySelector('.wl-drop-form input') as HTMLInputElement;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
  (view(m).querySelector('.wl-drop-form') as HTMLFormElement).dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  await advance(100);
}

describe('the drop intake', () => {
  it.each([
    ['the request', 'POST /hosted/tasks', kUnknownEs],
    ['an upload', 'POST /hosted/attachments', 'No se pudieron adjuntar. Inténtalo de nuevo.'],
  ])('after %s had no answer, another press goes on in the same conversation without uploading again', async (_name, route, said) => {
    const m = await mount({ 'POST /hosted/attachments': [200, { id: 'fl-9' }], [route]: [502, { error: 'bad_gateway' }] });
    await drop(['a.txt', 'b.txt']);
    await press(() => button(m, 'Resúmelo'));
    await vi.waitFor(() => expect(view(m).querySelector('.wl-alert')?.textContent).toBe(said));
    m.records[route] = route === 'POST /hosted/tasks' ? [200, { id: 'tk-9', state: 'queued' }] : [200, { id: 'fl-9' }];
    await press(() => button(m, 'Resúmelo'));
    await vi.waitFor(() => expect(m.root.querySelector('.notch')?.getAttribute('data-view')).toBe('chat'));
    expect(m.sent('POST /hosted/sessions')).toHaveLength(1);
    const uploads = keys(m, 'POST /hosted/attachments');
    const answered = route === 'POST /hosted/attachments' ? 4 : 2;
    expect(uploads).toHaveLength(answered);
    expect(new Set(uploads).size).toBe(2);
    const tasks = m.sent('POST /hosted/tasks').map((request) => request.body as { session_id: string; idempotency_key: string });
    expect(new Set(tasks.map((task) => task.session_id))).toEqual(new Set(['ss-99999999999999999999999999999999']));
    expect(new Set(tasks.map((task) => task.idempotency_key)).size).toBe(1);
  });

  it.each([
    ['another suggestion', (m: MountedNotch) => press(() => button(m, 'Analízalo'))],
    ['Enter in a request typed meanwhile', (m: MountedNotch) => submitRequest(m, 'Tradúcelo')],
  ])('pressed again while its conversation is being made (%s) sends nothing more', async (_name, again) => {
    const conversations = new Hold();
    const m = await mount({ 'POST /hosted/sessions': conversations, 'POST /hosted/attachments': [200, { id: 'fl-9' }] });
    await drop(['a.txt']);
    await press(() => button(m, 'Resúmelo'));
    await again(m);
    conversations.answer(0, 200, { id: 'ss-99999999999999999999999999999999' });
    await vi.waitFor(() => expect(m.root.querySelector('.notch')?.getAttribute('data-view')).toBe('chat'));
    expect(m.sent('POST /hosted/sessions')).toHaveLength(1);
    expect(m.sent('POST /hosted/tasks').map((request) => (request.body as { prompt: string }).prompt)).toEqual(['Resúmelo']);
  });

  it('pressed again after an unknown outcome no longer says it while the new sending is under way', async () => {
    const m = await mount({ 'POST /hosted/attachments': [200, { id: 'fl-9' }], 'POST /hosted/tasks': [502, { error: 'bad_gateway' }] });
    await drop(['a.txt']);
    await press(() => button(m, 'Resúmelo'));
    await vi.waitFor(() => expect(view(m).querySelector('.wl-alert')?.textContent).toBe(kUnknownEs));
    m.records['POST /hosted/tasks'] = new Hold();
    await press(() => button(m, 'Resúmelo'));
    await vi.waitFor(() => expect(m.sent('POST /hosted/tasks')).toHaveLength(2));
    expect(view(m).querySelector('.wl-alert')).toBeNull();
  });

  it('Enter in an empty request sends nothing', async () => {
    const m = await mount();
    await drop(['a.txt']);
    await submitRequest(m, '   ');
    expect(m.sent('POST /hosted/sessions')).toEqual([]);
    expect(m.sent('POST /hosted/tasks')).toEqual([]);
    // The same Enter with a request does send: the form is the one that sends.
    await submitRequest(m, 'Tradúcelo');
    await vi.waitFor(() => expect(m.sent('POST /hosted/sessions')).toHaveLength(1));
  });
});

// ---- a reload of the page

const kChat = 'ss-11111111111111111111111111111111';

async function sendInChat(m: MountedNotch, text: string): Promise<void> {
  await openPanel({ session: kChat });
  const field = m.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
  await press(() => m.root.querySelector('.wl-composer .wl-primary') as HTMLButtonElement);
}

const kControls: [string, string, (m: MountedNotch) => Promise<void>][] = [
  ['the composer', 'POST /hosted/tasks', (m) => sendInChat(m, 'Prepara el informe')],
  ["a mod panel's button", 'POST /hosted/tasks', async (m) => {
    await openMod(m);
    await press(() => askButton(m));
  }],
  ['"Delegar"', 'POST /hosted/delegations', async (m) => {
    await openTeam(m, 'Revisa las facturas');
    await press(() => delegateButton(m));
  }],
];

describe('a reload of the page', () => {
  it.each(kControls.flatMap(([name, route, send]) => [
    [`the outcome of ${name} is unknown`, route, send, (): Records[string] => [502, { error: 'bad_gateway' }], true],
    [`${name} is under way`, route, send, (): Records[string] => new Hold(), true],
    [`${name} was answered`, route, send, (): Records[string] => [200, { id: 'tk-9', state: 'queued' }], false],
  ]))('after a reload while %s, pressing again reuses its key: %s', async (_name, route, send, answer, reused) => {
    let m = await mount({ [route]: answer() });
    await send(m);
    const [first] = keys(m, route);
    m = await reload(m);
    m.records[route] = [200, { id: 'tk-9', state: 'queued' }];
    await send(m);
    expect(keys(m, route)[0] === first).toBe(reused);
  });

  it('the key of the longest message is kept', async () => {
    const text = 'x'.repeat(32_000);
    let m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }] });
    await sendInChat(m, text);
    const [first] = keys(m, 'POST /hosted/tasks');
    m = await reload(m);
    await sendInChat(m, text);
    expect(keys(m, 'POST /hosted/tasks')).toEqual([first]);
  });

  it.each([
    ['a day later', kKeptMs + 1000, [], false],
    ['just within the day', kKeptMs - 1000, [], true],
    ['once the message shows in its conversation', 0, [{ id: 'tk-new', session_id: kChat, state: 'queued', prompt: 'Prepara el informe' }], false],
    ['once the message showed in its conversation before the reload, and no longer does', -1, [], false],
  ] as const)('a key kept for a message whose outcome was unknown, %s: reused %s', async (_name, later, tasks, reused) => {
    let m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
    await sendInChat(m, 'Prepara el informe');
    const [first] = keys(m, 'POST /hosted/tasks');
    if (later < 0) {
      m.records['GET /hosted/tasks'] = [200, [{ id: 'tk-new', session_id: kChat, state: 'queued', prompt: 'Prepara el informe' }]];
      await advance(6000);
    }
    m.unmount();
    vi.setSystemTime(Date.now() + Math.max(0, later));
    m = await mount({ ...m.records, 'GET /hosted/tasks': [200, tasks], 'POST /hosted/tasks': [200, { id: 'tk-9', state: 'queued' }] });
    await sendInChat(m, 'Prepara el informe');
    const [second] = keys(m, 'POST /hosted/tasks');
    expect(second === first).toBe(reused);
  });
});

describe('keys read back from the storage', () => {
  const kStored = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:${kWorker}`;
  const kKept = { intent: ['task', kChat, 'Prepara el informe'], key: `task-${'a'.repeat(32)}`, until: Date.parse('2026-01-05T10:00:00Z'), listed: [] };

  it.each([
    ['as they were kept', { version: 1, items: [kKept] }, 0, true],
    ['beside an entry of another shape', { version: 1, items: [{ ...kKept, intent: 'Prepara el informe' }, kKept] }, 0, true],
    ['beside an entry whose intent is no list', { version: 1, items: [{ ...kKept, intent: 7 }, kKept] }, 0, true],
    ['with a key of another form', { version: 1, items: [{ ...kKept, key: `chat-${'a'.repeat(32)}` }] }, 0, false],
    ['with its listed tasks not a list', { version: 1, items: [{ ...kKept, listed: 'tk-1' }] }, 0, false],
    ['with a listed task that is no text', { version: 1, items: [{ ...kKept, listed: [7] }] }, 0, false],
    // Read as the task list reads ids: any text.
    ['with a listed task whose id has ":" and "." and is over 64 characters', { version: 1, items: [{ ...kKept, listed: [`tk:1.${'x'.repeat(70)}`] }] }, 0, true],
    ['with its end not a number', { version: 1, items: [{ ...kKept, until: '2026-01-05T10:00:00Z' }] }, 0, false],
    ['with a member more', { version: 1, items: [{ ...kKept, at: 1 }] }, 0, false],
    ['longer than an entry may be', { version: 1, items: [{ ...kKept, listed: Array.from({ length: 2000 }, (_, at) => `tk-${at}`.padEnd(35, '0')) }] }, 0, false],
    ['of another version', { version: 2, items: [kKept] }, 0, false],
    ['that ended', { version: 1, items: [{ ...kKept, until: Date.parse('2026-01-05T09:00:00Z') }] }, 0, false],
    // The clock was put back: the key lasts a day from the reading.
    ['ending ten days ahead, a day and a second later', { version: 1, items: [{ ...kKept, until: Date.parse('2026-01-15T09:00:00Z') }] }, kKeptMs + 1000, false],
  ] as const)('%s: reused %s', async (_name, stored, later, reused) => {
    localStorage.setItem(kStored, JSON.stringify(stored));
    const m = await mount({ 'GET /hosted/tasks': [200, []] });
    vi.setSystemTime(Date.now() + later);
    await sendInChat(m, 'Prepara el informe');
    expect(keys(m, 'POST /hosted/tasks')[0] === kKept.key).toBe(reused);
  });
});

describe('kept keys', () => {
  const kStored = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:${kWorker}`;

  it('are 32 at most: a further one lets the oldest go', async () => {
    const kept = Array.from({ length: 32 }, (_, at) => ({
      intent: ['task', kChat, `Mensaje ${at}`], key: `task-${String(at).padStart(32, '0')}`, until: Date.parse('2026-01-05T10:00:00Z') + at * 1000, listed: [],
    }));
    localStorage.setItem(kStored, JSON.stringify({ version: 1, items: kept }));
    let m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
    await sendInChat(m, 'Otro mensaje');
    m = await reload(m);
    m.records['POST /hosted/tasks'] = [200, { id: 'tk-9', state: 'queued' }];
    await sendInChat(m, 'Mensaje 1');
    await sendInChat(m, 'Mensaje 0');
    const [next, oldest] = keys(m, 'POST /hosted/tasks');
    expect(next).toBe(kept[1].key);
    expect(oldest).not.toBe(kept[0].key);
  });
});

// ---- a routine's run and a new routine

const kRoutine = 'rt-11111111111111111111111111111111';
const kRun = `POST /hosted/routines/${kRoutine}/run`;

async function openRoutines(m: MountedNotch): Promise<void> {
  await openPanel({ panel: 'tasks' });
  button(m, 'Rutinas').click();
  await advance(100);
}

async function newRoutine(m: MountedNotch): Promise<void> {
  await openRoutines(m);
  button(m, 'Nueva rutina').click();
  await advance(0);
  const name = view(m).querySelector('.wl-editor input[type=text]') as HTMLInputElement;
  name.value = 'Informe diario';
  name.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
  const prompt = view(m).querySelector('.wl-editor textarea') as HTMLTextAreaElement;
  prompt.value = 'Resume el día';
  prompt.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
}

// Each control: how its view is reached, the button pressed, and the route it posts to.
const kRunControls: [string, string, (m: MountedNotch) => Promise<void>, (m: MountedNotch) => HTMLButtonElement][] = [
  ['"Volver a ejecutar" on a mod', kRun, openMod, (m) => button(m, 'Volver a ejecutar')],
  ['"Ejecutar ahora" on a routine', kRun, openRoutines, (m) => button(m, 'Ejecutar ahora')],
  // "Guardar", or "Reintentar el mismo envío" after an unknown outcome.
  ['a new routine\'s "Guardar"', 'POST /hosted/routines', newRoutine, (m) => view(m).querySelector('.wl-editor .wl-primary') as HTMLButtonElement],
];

describe('a routine run and a new routine', () => {
  it.each(kRunControls)('%s pressed three times while the console is slow posts once, disabled meanwhile', async (_name, route, open, target) => {
    const posts = new Hold();
    const m = await mount({ [route]: posts });
    await open(m);
    await press(() => target(m), 3);
    expect(keys(m, route)).toEqual([expect.stringMatching(/^(run|routine)-[0-9a-f]{32}$/)]);
    expect(target(m).disabled).toBe(true);
    posts.answer(0, 200, { id: 'rt-9', task_id: 'tk-9' });
    await advance(100);
    expect(m.sent(route)).toHaveLength(1);
  });

  it.each(kRunControls)('%s after a 502 posts again with the same key, says the outcome is unknown, and after a success a press is a new one', async (_name, route, open, target) => {
    const m = await mount({ [route]: [502, { error: 'bad_gateway' }] });
    await open(m);
    await press(() => target(m));
    expect(status(m)?.textContent).toContain(kUnknownEs);
    await press(() => target(m));
    m.records[route] = [200, { id: 'rt-9', task_id: 'tk-9' }];
    await press(() => target(m));
    await open(m);
    await press(() => target(m));
    const sent = keys(m, route);
    expect(sent).toHaveLength(4);
    expect(new Set(sent.slice(0, 3)).size).toBe(1);
    expect(sent[3]).not.toBe(sent[0]);
  });

  it.each(kRunControls)("after a reload while %s had no known outcome, pressing again reuses its key (a mod's line still says so after it)", async (_name, route, open, target) => {
    let m = await mount({ [route]: [502, { error: 'bad_gateway' }] });
    await open(m);
    await press(() => target(m));
    const [first] = keys(m, route);
    m = await reload(m);
    await open(m);
    if (open === openMod) expect(status(m)?.textContent).toContain(kUnknownEs);
    m.records[route] = [200, { id: 'rt-9', task_id: 'tk-9' }];
    await press(() => target(m));
    expect(keys(m, route)).toEqual([first]);
  });
});

// A run of unknown outcome lasts until the routine lists a later run: the page's clock put 6 h on,
// with the console listing a run made after the sending or still the one from before it.
describe('a routine run of unknown outcome', () => {
  const listing = (lastTask: string) => {
    const [status, routines] = consoleRecords()['GET /hosted/routines'] as [number, { id: string; last_run?: Record<string, unknown> }[]];
    return [status, routines.map((routine) => (routine.id === kRoutine ? { ...routine, last_run: { ...routine.last_run, task_id: lastTask } } : routine))];
  };
  it.each(kRunControls.slice(0, 2).flatMap(([name, route, open, target]) => [
    [`${name}: a run listed after it ends it, and a press is a new run with a new key`, route, open, target, true],
    [`${name}: with the run from before it still listed, a press retries it with its key`, route, open, target, false],
  ] as const))('%s', async (_name, route, open, target, later) => {
    const m = await mount({ [route]: [502, { error: 'bad_gateway' }] });
    await open(m);
    await press(() => target(m));
    expect(status(m)?.textContent).toContain(kUnknownEs);
    if (later) m.records['GET /hosted/routines'] = listing('tk-77777777777777777777777777777777') as Records[string];
    vi.setSystemTime(Date.now() + 6 * 60 * 60 * 1000);
    m.records[route] = [200, { task_id: 'tk-9' }];
    await press(() => target(m));
    const [first, second] = keys(m, route);
    expect(second === first).toBe(!later);
    expect(status(m)?.getAttribute('data-outcome')).toBe('sent');
  });

  it('a run another page kept, whose routine this page already lists with a later run, is ended by a press here', async () => {
    const m = await mount();
    await openRoutines(m);
    // Another page of the worker kept the key of a run sent before the run this page lists.
    const stored = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:${kWorker}`;
    const kept = `run-${'e'.repeat(32)}`;
    localStorage.setItem(stored, JSON.stringify({
      version: 1, items: [{ intent: ['run', kRoutine], key: kept, until: Date.now() + 60_000, listed: ['tk-00000000000000000000000000000000'] }],
    }));
    window.dispatchEvent(new StorageEvent('storage', { key: stored }));
    await advance(0);
    await press(() => button(m, 'Ejecutar ahora'));
    const [key] = keys(m, kRun);
    expect(key).toMatch(/^run-[0-9a-f]{32}$/);
    expect(key).not.toBe(kept);
  });
});

// ---- the store every page of the worker shares

describe('the kept keys, shared by the pages of one worker', () => {
  const kStored = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:${kWorker}`;
  const kOther = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:wk-${'b'.repeat(32)}`;
  const kept = (text: string, until = Date.parse('2026-01-05T12:00:00Z')) => ({ intent: ['task', kChat, text], key: `task-${'c'.repeat(32)}`, until, listed: [] });

  it('a key another page kept while this one was open is not overwritten by this page\'s own, and is heard at once', async () => {
    const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
    await openPanel({ session: kChat });
    // Another page of the worker keeps the key of a message of unknown outcome.
    localStorage.setItem(kStored, JSON.stringify({ version: 1, items: [kept('Prepara el informe')] }));
    window.dispatchEvent(new StorageEvent('storage', { key: kStored }));
    await advance(0);
    const field = m.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
    field.value = 'Prepara el informe';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    expect(m.root.querySelector('.wl-composer .wl-primary')?.textContent).toContain('Reintentar el mismo envío');
    // This page's own sending of another text keeps the other page's key beside it.
    await sendInChat(m, 'Otro mensaje');
    const stored = JSON.parse(localStorage.getItem(kStored) ?? '{}') as { items: { intent: string[]; key: string }[] };
    expect(stored.items.map((item) => item.intent[2]).sort()).toEqual(['Otro mensaje', 'Prepara el informe']);
  });

  it('what has passed its time is dropped from the storage when read', async () => {
    localStorage.setItem(kStored, JSON.stringify({ version: 1, items: [kept('Ya pasó', Date.parse('2026-01-05T08:59:59Z')), { ...kept('Sigue'), key: `task-${'d'.repeat(32)}` }] }));
    await mount({ 'GET /hosted/tasks': [200, []] });
    const stored = JSON.parse(localStorage.getItem(kStored) ?? '{}') as { items: { intent: string[] }[] };
    expect(stored.items.map((item) => item.intent[2])).toEqual(['Sigue']);
  });

  it('"Cerrar sesión" removes the worker\'s kept keys, not another worker\'s', async () => {
    localStorage.setItem(kStored, JSON.stringify({ version: 1, items: [kept('Prepara el informe')] }));
    localStorage.setItem(kOther, JSON.stringify({ version: 1, items: [kept('Prepara el informe')] }));
    const m = await mount();
    await openPanel({ panel: 'settings' });
    button(m, 'Cerrar sesión').click();
    await advance(0);
    expect(localStorage.getItem(kStored)).toBeNull();
    expect(localStorage.getItem(kOther)).not.toBeNull();
  });

  it('a storage that refuses to keep a key says so beside the unknown outcome', async () => {
    const refuse = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    try {
      const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }] });
      await openMod(m);
      await press(() => askButton(m));
      expect(status(m)?.textContent).toContain('Esta página no ha podido guardar la clave del envío');
      await sendInChat(m, 'Prepara el informe');
      expect(m.root.querySelector('.wl-composer')?.textContent).toContain('Esta página no ha podido guardar la clave del envío');
    } finally {
      refuse.mockRestore();
    }
  });
});

// ---- the guard of a sending under way, through a path no disabled button covers

describe('"Delegar" submitted by Enter', () => {
  it('again while the first sending is held sends nothing more', async () => {
    const posts = new Hold();
    const m = await mount({ 'POST /hosted/delegations': posts });
    await openTeam(m, 'Revisa las facturas');
    const form = view(m).querySelector('.wl-deep-foot') as HTMLFormElement;
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await advance(0);
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('POST /hosted/delegations')).toHaveLength(1);
    posts.answer(0, 200, { id: 'dg-2' });
    await advance(100);
  });

  it('after an unknown outcome, is settled once the team list shows the delegation', async () => {
    const m = await mount({ 'POST /hosted/delegations': [502, { error: 'bad_gateway' }] });
    await openTeam(m, 'Revisa las facturas');
    await press(() => delegateButton(m));
    expect(delegateButton(m).textContent).toContain('Reintentar el mismo envío');
    m.records['GET /hosted/delegations'] = [200, [{ id: 'dg-7', title: 'Revisa las facturas', state: 'running', to_name: 'Bea' }]];
    await openPanel({ panel: 'settings' });
    await openTeam(m, 'Revisa las facturas');
    expect(delegateButton(m).textContent).toContain('Delegar');
    expect(delegateButton(m).textContent).not.toContain('Reintentar');
  });
});

describe('a key of a message still under way at a reload', () => {
  it.each([
    ['23 h later', 23 * 60 * 60 * 1000, true],
    ['a day and a second later', kKeptMs + 1000, false],
  ] as const)('is reused %s: %s', async (_name, later, reused) => {
    let m = await mount({ 'POST /hosted/tasks': new Hold(), 'GET /hosted/tasks': [200, []] });
    await sendInChat(m, 'Prepara el informe');
    const [first] = keys(m, 'POST /hosted/tasks');
    m.unmount();
    vi.setSystemTime(Date.now() + later);
    m = await mount({ ...m.records, 'POST /hosted/tasks': [200, { id: 'tk-9', state: 'queued' }] });
    await sendInChat(m, 'Prepara el informe');
    expect(keys(m, 'POST /hosted/tasks')[0] === first).toBe(reused);
  });
});

describe('the composer', () => {
  it('reworded after an unknown outcome still says the earlier sending could not be confirmed', async () => {
    const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
    await sendInChat(m, 'Prepara el informe');
    const field = m.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
    field.value = 'Prepara el informe de ventas';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    const alert = m.root.querySelector('.wl-composer [role=alert]');
    expect(alert?.textContent).toContain('No hemos podido confirmar el envío de tu mensaje anterior');
    expect(alert?.textContent).toContain('Prepara el informe');
  });
});

describe('the kept keys, within one page', () => {
  const kStored = `veldro.sendings.v1:${encodeURIComponent('https://console.example.com')}:${kWorker}`;

  it('a key the storage refused is still reused after other sendings of the page', async () => {
    const refuse = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    try {
      const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
      await openMod(m);
      await press(() => askButton(m));
      await sendInChat(m, 'Prepara el informe');
      await openMod(m);
      await press(() => askButton(m));
      const [first, , again] = keys(m, 'POST /hosted/tasks');
      expect(again).toBe(first);
    } finally {
      refuse.mockRestore();
    }
  });

  it('a key another page settled is let go here too', async () => {
    const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, []] });
    await sendInChat(m, 'Prepara el informe');
    expect(m.root.querySelector('.wl-composer .wl-primary')?.textContent).toContain('Reintentar el mismo envío');
    // Another page saw the message arrive and let its key go.
    localStorage.removeItem(kStored);
    window.dispatchEvent(new StorageEvent('storage', { key: kStored }));
    await advance(0);
    expect(m.root.querySelector('.wl-composer .wl-primary')?.textContent).toContain('Enviar tarea');
  });
});
