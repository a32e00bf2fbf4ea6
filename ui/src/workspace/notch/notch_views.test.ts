// The notch views mounted in jsdom as the page mounts them, fed by the fake console's records
// (testing/console_views.json) with the changes each case makes, on the fake clock.
import { createHash } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { advance, pointer } from '../../../tests/jsdom';
import { Hold, notchElement as notch, notchPerCase, viewElement as view, type MountedNotch, type Records } from '../../../tests/notch';
import { kNativeProps, kNonce, kSession, kWorker } from '../../../tests/workspace';
import { kGetLimitMs } from '../client';
import { kCaptureGapMs, kCaptureRetryMs } from './LagoonDeepViews';
import { NotchModel } from './model';

const mount = notchPerCase();


async function openPanel(panel: string): Promise<void> {
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel } }));
  // The view chunks load on first use.
  await advance(100);
  await advance(100);
}

function desktopState(session = kSession) {
  window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
    detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session },
  }));
}

// Names every plain object inherits: a table keyed by console text must not match them.
const kInherited = ['constructor', 'toString', 'valueOf', '__proto__', 'hasOwnProperty'];

describe('console texts that name inherited members', () => {
  const noApprovals: Records = { 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, []] };

  it.each([
    [
      'connector statuses: the notch stays collapsed and the connections view shows each word as it is',
      { ...noApprovals, 'GET /hosted/connectors/connections': [200, kInherited.map((status, at) => ({ id: `cn-${at}`, slug: `s${at}`, name: `App ${at}`, status }))] },
      async (m: MountedNotch) => {
        await advance(13_000);
        expect(notch(m).dataset.open).toBe('false');
        await openPanel('connections');
        expect([...view(m).querySelectorAll('[data-status] .wl-soft')].map((line) => line.textContent)).toEqual(kInherited);
      },
    ],
    [
      'desktop step actions and states: the computer view shows each word as it is',
      {
        [`GET /hosted/desktop/sessions/${kSession}/activity`]: [200, {
          active: true, steps: kInherited.map((word, at) => ({ action: word, state: word, at: Date.parse('2026-01-05T08:59:00Z') + at * 1000 })),
        }],
      },
      async (m: MountedNotch) => {
        desktopState();
        await advance(2000);
        await openPanel('desktop');
        const steps = [...view(m).querySelectorAll('.wl-steps li')].map((step) => step.textContent ?? '');
        expect(steps).toHaveLength(kInherited.length);
        [...kInherited].reverse().forEach((word, at) => expect(steps[at]).toMatch(new RegExp(`^${word}${word} · `)));
      },
    ],
    [
      'review kinds: the review dialog shows the fields under the generic title',
      { 'GET /hosted/native-permissions': [200, [{ id: 'np-1', state: 'pending', title: 'Permiso', tool: 'shell', has_review: true }]] },
      async (m: MountedNotch) => {
        (m.root.querySelector('.notch-handle') as HTMLElement).click();
        await advance(700);
        for (const kind of kInherited) {
          m.records['GET /hosted/native-permissions/np-1/review'] = [200, { kind, tool: 'shell', fields: { carpeta: 'informes' } }];
          window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
          await advance(100);
          expect(m.root.querySelector('.wl-review h2')?.textContent).toBe('Revisar «shell»');
          expect(m.root.querySelector('.wl-review dd')?.textContent).toBe('informes');
          (m.root.querySelector('.wl-review-close') as HTMLElement).click();
          await advance(100);
        }
      },
    ],
    [
      'panel names: nothing opens',
      {},
      async (m: MountedNotch) => {
        for (const panel of kInherited) await openPanel(panel);
        expect(notch(m).dataset.open).toBe('false');
      },
    ],
    [
      'home cards: only the known ones show',
      { 'GET /hosted/routines/home': [200, { cards: [...kInherited, 'agent'], mods: null }] },
      async (m: MountedNotch) => {
        await openPanel('home');
        expect([...view(m).querySelectorAll('.wl-home > *')].map((card) => card.className)).toEqual(['wl-card wl-card-agent']);
      },
    ],
    [
      'update phases and codes: no update row and no notice',
      {},
      async (m: MountedNotch) => {
        for (const [phase, code] of [...kInherited.map((word) => [word, null]), ...kInherited.map((word) => ['error', word])]) {
          Object.defineProperty(window, '__VELDRO_UPDATE_STATE', {
            value: { phase, current_version: '0.1.21', version: '0.1.22', percent: null, code, notes: null }, configurable: true,
          });
          window.dispatchEvent(new Event('veldro-native-update'));
          await openPanel('settings');
          expect(m.root.querySelector('.ws-update-row')).toBeNull();
          await openPanel('home');
          expect(m.root.querySelector('.notch-update-notice')).toBeNull();
        }
      },
    ],
    [
      'feedback actions: nothing is announced',
      {},
      async (m: MountedNotch) => {
        for (const action of kInherited) window.dispatchEvent(new CustomEvent('veldro-ui-feedback', { detail: { action, animate: true } }));
        await advance(100);
        expect(m.root.querySelector('.visually-hidden[role="status"]')?.textContent).toBe('');
      },
    ],
  ] as [string, Records, (m: MountedNotch) => Promise<void>][])('%s', async (_name, change, check) => {
    await check(await mount(change));
  });
});

describe('sending a message', () => {
  const kFirst = 'ss-11111111111111111111111111111111';
  const kSecond = 'ss-22222222222222222222222222222222';

  const composer = (m: MountedNotch) => m.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
  const sendButton = (m: MountedNotch) => m.root.querySelector('.wl-composer .wl-primary') as HTMLButtonElement;

  async function openChat(session: string): Promise<void> {
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
  }

  async function send(m: MountedNotch, text: string): Promise<void> {
    const field = composer(m);
    if (field.value !== text) {
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await advance(0);
    }
    sendButton(m).click();
    await advance(100);
  }

  // The same text sent once before, long answered.
  const kEarlier = { id: 'tk-old', session_id: kFirst, state: 'completed', prompt: 'Prepara el informe', result: 'Hecho.', created_at: '2026-01-05T08:00:00Z' };
  const keys = (m: MountedNotch) => m.sent('POST /hosted/tasks').map((request) => (request.body as { idempotency_key: string }).idempotency_key);

  it.each([
    ['the same text again from the chat view', true, async (m: MountedNotch) => send(m, 'Prepara el informe')],
    ['the same text after leaving the chat view and coming back', true, async (m: MountedNotch) => {
      await openPanel('home');
      await openChat(kFirst);
      expect(sendButton(m).textContent).toContain('Reintentar el mismo envío');
      await send(m, 'Prepara el informe');
    }],
    ['an edited text', false, async (m: MountedNotch) => send(m, 'Prepara el informe de marzo')],
    ['the same text in another conversation', false, async (m: MountedNotch) => {
      await openChat(kSecond);
      expect(sendButton(m).textContent).toContain('Enviar tarea');
      await send(m, 'Prepara el informe');
    }],
    ['the same text after a message sent in another conversation', true, async (m: MountedNotch) => {
      await openChat(kSecond);
      await send(m, 'Reserva la sala');
      await openChat(kFirst);
      await send(m, 'Prepara el informe');
    }],
    ['the same text after a refresh that lists only an earlier message with that text', true, async (m: MountedNotch) => {
      await advance(6000);
      await send(m, 'Prepara el informe');
    }],
    ['the same text once the conversation\'s tasks list the message', false, async (m: MountedNotch) => {
      m.records['GET /hosted/tasks'] = [200, [kEarlier, { id: 'tk-new', session_id: kFirst, state: 'queued', prompt: 'Prepara el informe' }]];
      await advance(6000);
      expect(sendButton(m).textContent).toContain('Enviar tarea');
      await send(m, 'Prepara el informe');
    }],
  ] as [string, boolean, (m: MountedNotch) => Promise<void>][])('after a sending whose outcome is unknown, %s reuses its key: %s', async (_name, reused, retry) => {
    const m = await mount({ 'POST /hosted/tasks': [502, { error: 'bad_gateway' }], 'GET /hosted/tasks': [200, [kEarlier]] });
    await openChat(kFirst);
    await send(m, 'Prepara el informe');
    expect(m.root.querySelector('.wl-composer .wl-alert')?.textContent).toBe('No hemos podido confirmar el envío. Reintenta esta misma tarea para evitar duplicados.');
    expect(sendButton(m).textContent).toContain('Reintentar el mismo envío');
    m.records['POST /hosted/tasks'] = [200, { id: 'tk-9', state: 'queued' }];
    await retry(m);
    const sentKeys = keys(m);
    const [first, second] = [sentKeys[0], sentKeys[sentKeys.length - 1]];
    expect(second).toMatch(/^task-[0-9a-f]{32}$/);
    expect(second === first).toBe(reused);
  });

  it('a message its conversation\'s tasks listed while its sending had no answer yet counts as arrived', async () => {
    const posts = new Hold();
    const m = await mount({ 'POST /hosted/tasks': posts, 'GET /hosted/tasks': [200, [kEarlier]] });
    await openChat(kFirst);
    await send(m, 'Prepara el informe');
    m.records['GET /hosted/tasks'] = [200, [kEarlier, { id: 'tk-new', session_id: kFirst, state: 'queued', prompt: 'Prepara el informe' }]];
    await advance(6000);
    posts.fail(0);
    await advance(100);
    expect(sendButton(m).textContent).toContain('Enviar tarea');
  });

  it('a sent message clears the key: the same text sent again is a new message', async () => {
    const m = await mount();
    await openChat(kFirst);
    await send(m, 'Hola');
    await send(m, 'Hola');
    const [first, second] = keys(m);
    expect(second).not.toBe(first);
    expect(sendButton(m).textContent).toContain('Enviar tarea');
  });
});

describe('review dialog', () => {
  const kDraft = {
    id: 'ad-1', kind: 'action', state: 'pending', tool: 'calendario.crear', revision: 2, session_id: 'ss-11111111111111111111111111111111',
    arguments: { dia: '2026-01-09', plazas: 3, sala: true, asistentes: ['ana@example.com', 'luis@example.com'], detalles: { planta: 2 } },
  };
  const kEmail = {
    id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 5, subject: 'Reserva', to: ['recepcion@example.com'],
    body: 'Hola.', body_html: '<p>Hola.</p>',
  };

  // The notch with one pending draft (or native request), its review dialog open.
  async function reviewing(draft: Record<string, unknown> | undefined, request?: Record<string, unknown>): Promise<MountedNotch> {
    const m = await mount({
      'GET /hosted/native-permissions': [200, request ? [request] : []],
      'GET /hosted/action-drafts': [200, draft ? [draft] : []],
      'GET /hosted/action-drafts/ad-1': [200, draft],
      'PUT /hosted/action-drafts/ad-1': [200, { revision: 9 }],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
      'GET /hosted/native-permissions/np-1/review': [200, { kind: 'command', tool: 'shell', command: 'ls' }],
      'POST /hosted/native-permissions/np-1/decide': [200, { state: 'rejected' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    return m;
  }

  const dialog = (m: MountedNotch) => m.root.querySelector('.wl-review') as HTMLElement;
  const button = (m: MountedNotch, label: string) =>
    [...dialog(m).querySelectorAll('button')].find((b) => b.textContent?.startsWith(label)) as HTMLButtonElement;
  const field = (m: MountedNotch, name: string) =>
    [...dialog(m).querySelectorAll('.wl-fact')].find((fact) => fact.querySelector('dt')?.textContent === name)?.querySelector('input, textarea') as HTMLInputElement;
  const emailField = (m: MountedNotch, at: number) => dialog(m).querySelectorAll<HTMLInputElement>('.wl-review-email input, .wl-review-email textarea')[at];
  function type(element: HTMLInputElement, value: string) {
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  }
  function tick(element: HTMLInputElement, checked: boolean) {
    element.checked = checked;
    element.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const outcome = (m: MountedNotch) => dialog(m).querySelector('.wl-review-outcome p')?.textContent;

  async function editAndSave(m: MountedNotch, edit: () => void, press = 'Guardar'): Promise<void> {
    button(m, 'Editar').click();
    await advance(0);
    edit();
    await advance(0);
    button(m, press).click();
    await advance(100);
  }

  it.each([
    ['a text field', kDraft, (m: MountedNotch) => type(field(m, 'dia'), '2026-01-10'), { arguments: { ...kDraft.arguments, dia: '2026-01-10' } }],
    ['a number field, as a number', kDraft, (m: MountedNotch) => type(field(m, 'plazas'), '4'), { arguments: { ...kDraft.arguments, plazas: 4 } }],
    ['a yes-or-no field, as a boolean', kDraft, (m: MountedNotch) => tick(field(m, 'sala'), false), { arguments: { ...kDraft.arguments, sala: false } }],
    ['a list, one item a line', kDraft, (m: MountedNotch) => type(field(m, 'asistentes'), 'ana@example.com\n\neva@example.com\n'),
      { arguments: { ...kDraft.arguments, asistentes: ['ana@example.com', 'eva@example.com'] } }],
    ['an object, as JSON', kDraft, (m: MountedNotch) => type(field(m, 'detalles'), '{"planta": 3}'), { arguments: { ...kDraft.arguments, detalles: { planta: 3 } } }],
    ['a field of a draft that names its arguments "fields"', { ...kDraft, arguments: undefined, fields: { dia: '2026-01-09', plazas: 3 } },
      (m: MountedNotch) => type(field(m, 'dia'), '2026-01-11'), { fields: { dia: '2026-01-11', plazas: 3 } }],
    ['the subject of an email', kEmail, (m: MountedNotch) => type(emailField(m, 1), 'Reserva confirmada'),
      { subject: 'Reserva confirmada', to: kEmail.to, body: kEmail.body, body_html: kEmail.body_html }],
    ['the recipients of an email, as a list', kEmail, (m: MountedNotch) => type(emailField(m, 0), 'recepcion@example.com, eva@example.com'),
      { subject: kEmail.subject, to: ['recepcion@example.com', 'eva@example.com'], body: kEmail.body, body_html: kEmail.body_html }],
    ['the text of an email, whose HTML then no longer applies', kEmail, (m: MountedNotch) => type(emailField(m, 2), 'Hola de nuevo.'),
      { subject: kEmail.subject, to: kEmail.to, body: 'Hola de nuevo.' }],
  ] as [string, Record<string, unknown>, (m: MountedNotch) => void, Record<string, unknown>][])('saving an edit of %s sends the draft back as it came', async (_name, draft, edit, members) => {
    const m = await reviewing(draft);
    await editAndSave(m, () => edit(m));
    // Every member the console does not keep for itself goes back: its kind and tool too.
    expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => request.body)).toEqual([{ revision: draft.revision, kind: draft.kind, tool: draft.tool, ...members }]);
    expect(outcome(m)).toBe('Guardado');
  });

  it('a number field that does not read as a number is refused before anything is sent', async () => {
    const m = await reviewing(kDraft);
    await editAndSave(m, () => type(field(m, 'plazas'), ''));
    expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
    expect(outcome(m)).toBe('Hay un valor que el servidor no acepta. Revisa los campos.');
  });

  it('Control-Enter in the note asks for the changes and approves nothing', async () => {
    const m = await reviewing(kDraft);
    button(m, 'Pedir cambios al agente').click();
    await advance(0);
    const note = dialog(m).querySelector('.wl-review-note textarea') as HTMLTextAreaElement;
    type(note as unknown as HTMLInputElement, 'La sala pequeña, por favor');
    await advance(0);
    note.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.body)).toEqual([
      { decision: 'reject', revision: 2, note: 'La sala pequeña, por favor', changes: true },
    ]);
  });

  it('Control-Enter with the focus on the note\'s own button asks for the changes and approves nothing', async () => {
    const m = await reviewing(kDraft);
    button(m, 'Pedir cambios al agente').click();
    await advance(0);
    type(dialog(m).querySelector('.wl-review-note textarea') as HTMLInputElement, 'Otro día');
    await advance(0);
    const send = button(m, 'Enviar petición');
    send.focus();
    send.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.body)).toEqual([
      { decision: 'reject', revision: 2, note: 'Otro día', changes: true },
    ]);
  });

  it('Control-Enter in a note left empty sends nothing: no request for changes, no approval', async () => {
    const m = await reviewing(kDraft);
    button(m, 'Pedir cambios al agente').click();
    await advance(0);
    const note = dialog(m).querySelector('.wl-review-note textarea') as HTMLTextAreaElement;
    type(note as unknown as HTMLInputElement, '   ');
    await advance(0);
    note.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('POST /hosted/action-drafts/ad-1/decide')).toEqual([]);
  });

  describe('an email written only in HTML', () => {
    const kHtmlOnly = {
      id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 5, subject: 'Reserva', to: ['recepcion@example.com'],
      body_html: '<p>Hola,</p><p>Confirmo la <b>reserva</b>.<br>Gracias.</p><script>x()</script>',
    };
    const kText = 'Hola,\n\nConfirmo la reserva.\nGracias.';

    it('opens its editor with the text of the HTML, saying that editing sends plain text', async () => {
      const m = await reviewing(kHtmlOnly);
      button(m, 'Editar').click();
      await advance(0);
      expect(emailField(m, 2).value).toBe(kText);
      expect(dialog(m).querySelector('.wl-review-email .wl-hint')?.textContent).toBe('Si cambias el mensaje, se enviará como texto sin formato.');
    });

    it.each([
      ['only the subject: the HTML goes back untouched', (m: MountedNotch) => type(emailField(m, 1), 'Reserva confirmada'),
        { subject: 'Reserva confirmada', to: kHtmlOnly.to, body_html: kHtmlOnly.body_html }],
      ['the message: the text with the edit, without the HTML', (m: MountedNotch) => type(emailField(m, 2), `${emailField(m, 2).value}\nUn saludo.`),
        { subject: 'Reserva', to: kHtmlOnly.to, body: `${kText}\nUn saludo.` }],
    ] as [string, (m: MountedNotch) => void, Record<string, unknown>][])('editing %s', async (_name, edit, members) => {
      const m = await reviewing(kHtmlOnly);
      await editAndSave(m, () => edit(m));
      expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => request.body)).toEqual([{ revision: 5, kind: 'email', tool: 'email', ...members }]);
    });
  });

  describe('recipients', () => {
    const email = (to: unknown) => ({ ...kEmail, to });
    const kObjects = [{ email: 'ana@example.com', name: 'Pérez, Ana' }, { email: 'luis@example.com' }];
    const kStrings = ['"Pérez, Ana" <ana@example.com>', 'luis@example.com'];

    it.each([
      ['objects', kObjects],
      ['texts with a display name', kStrings],
    ])('given as %s, show with each name whole', async (_name, to) => {
      const m = await reviewing(email(to));
      expect(dialog(m).querySelector('.wl-review-email label span')?.textContent).toBe('"Pérez, Ana" <ana@example.com>, luis@example.com');
      button(m, 'Editar').click();
      await advance(0);
      expect(emailField(m, 0).value).toBe('"Pérez, Ana" <ana@example.com>, luis@example.com');
    });

    it.each([
      ['objects, one added', kObjects, '"Pérez, Ana" <ana@example.com>, luis@example.com, Eva <eva@example.com>',
        [...kObjects, { email: 'eva@example.com', name: 'Eva' }]],
      ['objects, a name changed and one removed', kObjects, 'Ana Pérez <ana@example.com>',
        [{ email: 'ana@example.com', name: 'Ana Pérez' }]],
      ['texts, one added', kStrings, '"Pérez, Ana" <ana@example.com>, luis@example.com, eva@example.com',
        [...kStrings, 'eva@example.com']],
      ['one text holding the list', 'ana@example.com', 'ana@example.com, "Ruiz, Eva" <eva@example.com>', 'ana@example.com, "Ruiz, Eva" <eva@example.com>'],
    ] as [string, unknown, string, unknown][])('edited, given as %s, go back in their form', async (_name, to, typed, sent) => {
      const m = await reviewing(email(to));
      await editAndSave(m, () => type(emailField(m, 0), typed));
      expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => (request.body as { to: unknown }).to)).toEqual([sent]);
    });

    it.each([
      ['an unclosed quote', '"Pérez, Ana <ana@example.com>', 'Falta cerrar unas comillas, un paréntesis o un «<».'],
      ['an address without a domain', 'ana@example.com, ana@', '«ana@» no es una dirección de correo.'],
      ['a name without an address', 'Ana Pérez; luis@example.com', '«Ana Pérez» no es una dirección de correo.'],
    ])('edited into %s, are refused before anything is sent, saying what is wrong beside them', async (_name, typed, said) => {
      const m = await reviewing(email(kObjects));
      button(m, 'Editar').click();
      await advance(0);
      type(emailField(m, 0), typed);
      await advance(0);
      // Nothing is said while the employee is still typing.
      expect(dialog(m).querySelector('.wl-field-error')).toBeNull();
      button(m, 'Guardar').click();
      await advance(100);
      expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
      expect(outcome(m)).toBeUndefined();
      expect(dialog(m).querySelector('.wl-review-email .wl-field-error')?.textContent).toBe(said);
      button(m, 'Enviar').click();
      await advance(100);
      expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
      expect(m.sent('POST /hosted/action-drafts/ad-1/decide')).toEqual([]);
      type(emailField(m, 0), 'ana@example.com');
      await advance(0);
      expect(dialog(m).querySelector('.wl-field-error')).toBeNull();
    });

    it('edited with ";" between them, are read as a list', async () => {
      const m = await reviewing(email(kStrings));
      await editAndSave(m, () => type(emailField(m, 0), '"Pérez, Ana" <ana@example.com>; luis@example.com;eva@example.com'));
      expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => (request.body as { to: unknown }).to)).toEqual([[...kStrings, 'eva@example.com']]);
    });

    // Recipients the page does not read, or reads only in part: each is shown, marked when its
    // form is unknown, on the card and in the dialog, and "Enviar" approves only what was shown.
    const kLong = `"${'Departamento de compras '.repeat(20).trim()}" <compras@example.com>`;
    it.each([
      ['one object', { email: 'ana@example.com', name: 'Ana' }, ['Ana <ana@example.com>'], [], 'Para Ana <ana@example.com>'],
      ['a list holding an object of another shape', ['recepcion@example.com', { address: 'eva@example.com' }], ['recepcion@example.com'],
        ['{"address":"eva@example.com"}'], 'Para recepcion@example.com, ⚠ {"address":"eva@example.com"}'],
      ['one object of another shape', { address: 'eva@example.com' }, [], ['{"address":"eva@example.com"}'], 'Para ⚠ {"address":"eva@example.com"}'],
      ['a list holding a blank text and a number', ['recepcion@example.com', ' ', 7], ['recepcion@example.com'], ['" "', '7'],
        'Para recepcion@example.com, ⚠ " ", ⚠ 7'],
      ['a recipient of 500 characters', [kLong], [kLong], [], `Para ${kLong.slice(0, 119)}…`],
      ['a recipient of 120 characters', [kLong.slice(-120)], [kLong.slice(-120)], [], `Para ${kLong.slice(-120)}`],
    ] as [string, unknown, string[], string[], string][])('given as %s, are all shown', async (_name, to, read, unread, card) => {
      const m = await mount({ 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [email(to)]] });
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      expect([...view(m).querySelectorAll('.wl-approval .wl-soft')].map((line) => line.textContent)).toContain(card);
      m.unmount();
      const r = await reviewing(email(to));
      expect(dialog(r).querySelector('.wl-review-email label span')?.textContent).toBe(read.join(', '));
      expect([...dialog(r).querySelectorAll('.wl-recipients-unread li')].map((item) => item.textContent)).toEqual(unread);
      button(r, 'Enviar').click();
      await advance(100);
      expect(r.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.body)).toEqual([{ decision: 'approve', revision: 5 }]);
    });

    it('none at all: the card says so', async () => {
      const m = await mount({ 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [email(null)]] });
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      expect(view(m).querySelector('.wl-approval .wl-title')?.textContent).toBe('Reserva');
      // (an empty "to" is sent too: it shows as it came)
      expect([...view(m).querySelectorAll('.wl-approval .wl-soft')].map((line) => line.textContent)).toEqual(['Para null']);
    });

    it('of a form the page does not read stay, shown, beside an edit of the others', async () => {
      const m = await reviewing(email(['recepcion@example.com', { address: 'eva@example.com' }]));
      button(m, 'Editar').click();
      await advance(0);
      expect(emailField(m, 0).value).toBe('recepcion@example.com');
      expect([...dialog(m).querySelectorAll('.wl-recipients-unread li')].map((item) => item.textContent)).toEqual(['{"address":"eva@example.com"}']);
      await editAndSave(m, () => type(emailField(m, 0), 'recepcion@example.com, luis@example.com'));
      expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => (request.body as { to: unknown }).to)).toEqual([
        ['recepcion@example.com', 'luis@example.com', { address: 'eva@example.com' }],
      ]);
    });

    it.each([
      ['one object, a name changed', { email: 'ana@example.com', name: 'Ana' }, 'Ana Pérez <ana@example.com>', { email: 'ana@example.com', name: 'Ana Pérez' }],
      ['one object, one added', { email: 'ana@example.com', name: 'Ana' }, 'Ana <ana@example.com>, eva@example.com',
        [{ email: 'ana@example.com', name: 'Ana' }, { email: 'eva@example.com' }]],
    ] as [string, unknown, string, unknown][])('edited, given as %s, go back in their form', async (_name, to, typed, sent) => {
      const m = await reviewing(email(to));
      await editAndSave(m, () => type(emailField(m, 0), typed));
      expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => (request.body as { to: unknown }).to)).toEqual([sent]);
    });

    // Every member that names who receives the e-mail or who appears to send it, those the page
    // does not read too: each shows on the card and in the dialog under its own label, and
    // "Enviar" approves what was shown.
    it.each([
      ['copies and blind copies', { to: ['a@x.com'], cc: ['jefe@x.com'], bcc: ['espia@fuera.com'] },
        ['Para a@x.com', 'CC jefe@x.com', 'CCO espia@fuera.com'], []],
      ['a sender and an address for replies', { to: ['a@x.com'], from: 'Jefa <jefa@x.com>', reply_to: ['respuestas@fuera.com'] },
        ['De Jefa <jefa@x.com>', 'Para a@x.com', 'Responder a respuestas@fuera.com'], []],
      ['no "to" but a list of recipients', { to: [], recipients: ['a@x.com', 'b@x.com'] }, ['Para []', 'Destinatarios a@x.com, b@x.com'], []],
      ['a copy in a form the page does not read', { to: ['a@x.com'], cc: [{ address: 'jefe@x.com' }] },
        ['Para a@x.com', 'CC ⚠ {"address":"jefe@x.com"}'], []],
      // (one that holds nothing shows too: it is sent, and may mean "clear this")
      ['a member the page does not read', { to: ['a@x.com'], notify: ['jefa@x.com'], tags: [], meta: {}, note: '', extra: null },
        ['Para a@x.com'], ['notify: ["jefa@x.com"]', 'tags: []', 'meta: {}', 'note: ""', 'extra: null']],
      ['arguments, which an e-mail\'s review does not show as fields, and another member', { to: ['a@x.com'], arguments: { cc: 'otro@x.com' }, notify: 'jefa@x.com' },
        ['Para a@x.com'], ['arguments: {"cc":"otro@x.com"}', 'notify: "jefa@x.com"']],
    ] as [string, Record<string, unknown>, string[], string[]][])('given %s, are all shown', async (_name, people, lines, unread) => {
      const draft = { ...kEmail, to: undefined, ...people };
      const m = await mount({ 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [draft]] });
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      const cardLines = [...view(m).querySelectorAll('.wl-approval p.wl-soft')].map((line) => line.textContent);
      // (the card shows three of them, and how many more)
      const more = unread.length > 3 ? ` y ${unread.length - 3} más` : '';
      expect(cardLines).toEqual(unread.length > 0 ? [...lines, `${unread.slice(0, 3).map((text) => `⚠ ${text}`).join(', ')}${more}`] : lines);
      m.unmount();
      const r = await reviewing(draft);
      const rows = [...dialog(r).querySelectorAll('.wl-review-people')].map((row) => row.textContent);
      // "Para" is shown as its own field even when it is empty.
      expect(rows).toEqual(lines.filter((line) => !line.startsWith('Para ')));
      expect([...dialog(r).querySelectorAll('.wl-members-unread li')].map((item) => item.textContent)).toEqual(unread);
      expect(button(r, 'Enviar').disabled).toBe(false);
      button(r, 'Enviar').click();
      await advance(100);
      expect(r.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.body)).toEqual([{ decision: 'approve', revision: 5 }]);
    });

    it.each([
      ['an empty "to"', { to: [] }],
      ['no "to", only a sender and an address for replies', { to: undefined, from: 'jefa@x.com', reply_to: 'jefa@x.com' }],
      ['"to" emptied in the editor', { to: ['a@x.com'] }],
    ] as [string, Record<string, unknown>][])('with %s, cannot be sent, and the dialog says why', async (name, people) => {
      const r = await reviewing({ ...kEmail, ...people });
      if (name.includes('emptied')) {
        button(r, 'Editar').click();
        await advance(0);
        type(emailField(r, 0), '  ');
        await advance(0);
      }
      expect(button(r, 'Enviar').disabled).toBe(true);
      expect(dialog(r).querySelector('.wl-review-actions p')?.textContent).toBe('Este correo no tiene destinatarios, así que no se puede enviar.');
      dialog(r).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
      await advance(100);
      expect(r.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
      expect(r.sent('POST /hosted/action-drafts/ad-1/decide')).toEqual([]);
    });

    it('an edit of the subject sends every member that names someone back as it came', async () => {
      const others = { cc: ['jefe@x.com'], bcc: 'espia@fuera.com', from: { email: 'jefa@x.com', name: 'Jefa' }, reply_to: [], notify: ['otra@x.com'] };
      const r = await reviewing({ ...kEmail, ...others });
      await editAndSave(r, () => type(emailField(r, 1), 'Reserva confirmada'));
      expect(r.sent('PUT /hosted/action-drafts/ad-1').map((request) => request.body)).toEqual([{
        revision: 5, kind: 'email', tool: 'email', subject: 'Reserva confirmada', to: kEmail.to, body: kEmail.body, body_html: kEmail.body_html, ...others,
      }]);
    });

    it('200 of them: a few on the card with how many more, all in the dialog', async () => {
      const many = Array.from({ length: 200 }, (_, at) => `r${at}@x.com`);
      const m = await mount({ 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [email(many)]] });
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      expect([...view(m).querySelectorAll('.wl-approval p.wl-soft')].map((line) => line.textContent)).toEqual(['Para r0@x.com, r1@x.com, r2@x.com y 197 más']);
      m.unmount();
      const r = await reviewing(email(many));
      expect(dialog(r).querySelector('.wl-review-email label span')?.textContent).toBe(many.join(', '));
    });

    it('on the approval card, show as they came', async () => {
      const m = await mount({ 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, [email(kObjects)]] });
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      expect([...view(m).querySelectorAll('.wl-approval .wl-soft')].map((line) => line.textContent)).toContain('Para "Pérez, Ana" <ana@example.com>, luis@example.com');
    });
  });

  it('an item whose full content names no expiry still ends when its listing said; then only "Cerrar" is offered, and says why', async () => {
    const m = await mount({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [{ ...kDraft, expires_at: '2026-01-05T09:00:05Z' }]],
      'GET /hosted/action-drafts/ad-1': [200, kDraft],
      'PUT /hosted/action-drafts/ad-1': [200, { revision: 3 }],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    expect(dialog(m).querySelector('.wl-review-head')?.textContent).toContain('Caduca en');
    // Edited, with a request for changes being written, as it expires.
    button(m, 'Editar').click();
    await advance(0);
    type(field(m, 'dia'), '2026-01-10');
    button(m, 'Pedir cambios al agente').click();
    await advance(0);
    type(dialog(m).querySelector('.wl-review-note textarea') as HTMLInputElement, 'Otro día');
    await advance(5000);
    expect(dialog(m).querySelector('.wl-review-head .wl-alert')?.textContent).toBe('Caducó');
    const footer = dialog(m).querySelector('.wl-review-actions') as HTMLElement;
    expect([...footer.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Cerrar']);
    expect(footer.querySelector('p')?.textContent).toBe('Ha caducado: ya no se puede aprobar, cambiar ni rechazar.');
    expect(dialog(m).querySelector('.wl-review-note')).toBeNull();
    expect([...dialog(m).querySelectorAll('.wl-review-modes button')].map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([['Vista previa', 'true']]);
    expect(dialog(m).querySelector('.wl-review-body input, .wl-review-body textarea')).toBeNull();
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
    expect(m.sent('POST /hosted/action-drafts/ad-1/decide')).toEqual([]);
    // Nothing can be kept of the edit: the dialog closes without asking.
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await advance(100);
    expect(m.root.querySelector('.wl-review')).toBeNull();
  });

  it('an item decided before it expires keeps saying its outcome, not that it expired', async () => {
    const m = await reviewing({ ...kEmail, expires_at: '2026-01-05T09:00:05Z' });
    button(m, 'Enviar').click();
    await advance(5000);
    expect(dialog(m).querySelector('.wl-review-head .wl-alert')?.textContent).toBe('Caducó');
    expect(outcome(m)).toBe('Aprobado. Se ejecutará en cuanto tu agente lo recoja.');
    expect(dialog(m).querySelector('.wl-review-actions p')).toBeNull();
  });

  it('"Editar y reenviar" of an e-mail sends every person it names in the version', async () => {
    const session = 'ss-11111111111111111111111111111111';
    const m = await mount({
      'GET /hosted/native-permissions': [200, [{ id: 'np-1', state: 'pending', title: 'Correo', tool: 'email', has_review: true, session_id: session }]],
      'GET /hosted/action-drafts': [200, []],
      'GET /hosted/native-permissions/np-1/review': [200, { kind: 'email', subject: 'Reserva', to: ['a@x.com'], cc: ['jefe@x.com'], notify: 'otra@x.com', body: 'Hola.' }],
      'POST /hosted/native-permissions/np-1/decide': [200, { state: 'rejected' }],
      'POST /hosted/tasks': [200, { id: 'tk-9', state: 'queued' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    await editAndSave(m, () => type(emailField(m, 1), 'Reserva confirmada'), 'Editar y reenviar');
    expect(m.sent('POST /hosted/tasks').map((request) => (request.body as { prompt: string }).prompt)).toEqual([
      'Reserva confirmada\na@x.com\nCC: jefe@x.com\nnotify: "otra@x.com"\n\nHola.',
    ]);
  });

  it('closing with unsaved edits asks first', async () => {
    const m = await reviewing(kDraft);
    const question = () => m.root.querySelector('.wl-review-question p')?.textContent;
    button(m, 'Editar').click();
    await advance(0);
    type(field(m, 'dia'), '2026-01-10');
    await advance(0);
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await advance(0);
    expect(question()).toBe('Hay cambios sin guardar. ¿Descartarlos?');
    button(m, 'Seguir editando').click();
    await advance(0);
    expect(question()).toBeUndefined();
    (dialog(m).querySelector('.wl-review-close') as HTMLButtonElement).click();
    await advance(0);
    button(m, 'Descartar').click();
    await advance(100);
    expect(m.root.querySelector('.wl-review')).toBeNull();
    expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
  });

  it('"Enviar" is disabled while its approval is under way: pressed again, it sends nothing more', async () => {
    const decisions = new Hold();
    const m = await reviewing(kEmail);
    m.records['POST /hosted/action-drafts/ad-1/decide'] = decisions;
    button(m, 'Enviar').click();
    await advance(0);
    expect(button(m, 'Enviar').disabled).toBe(true);
    button(m, 'Enviar').click();
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    decisions.answer(0, 200, { state: 'approved' });
    await advance(100);
    expect(decisions.count).toBe(1);
    expect(outcome(m)).toBe('Aprobado. Se ejecutará en cuanto tu agente lo recoja.');
  });

  // An edited native request: the agent's is rejected and the employee's version goes to the chat.
  // When that sending has no known outcome the dialog says so, and the same text sent from the
  // composer goes with the same key.
  it.each([
    ['sent', [200, { id: 'tk-9', state: 'queued' }], 'Tarea recibida', undefined],
    ['answered with 502', [502, { error: 'bad_gateway' }],
      'Se rechazó la original, pero no hemos podido confirmar el envío de tu versión. Si no aparece en el chat, pégala allí y envíala: se reintentará el mismo envío, sin duplicados.', true],
    ['refused with 400', [400, { error: 'bad_request' }],
      'Se rechazó la original, pero no se pudo enviar tu versión al agente. Cópiala y pégala en el chat:', false],
  ] as [string, [number, unknown], string, boolean | undefined][])('"Editar y reenviar", its version %s', async (_name, reply, said, reused) => {
    const session = 'ss-11111111111111111111111111111111';
    const r = await reviewing(undefined, { id: 'np-1', state: 'pending', title: 'Listar', tool: 'shell', has_review: true, session_id: session });
    r.records['POST /hosted/tasks'] = reply;
    button(r, 'Editar').click();
    await advance(0);
    type(dialog(r).querySelector('.wl-review-body textarea') as HTMLInputElement, 'ls -la\n');
    await advance(0);
    button(r, 'Editar y reenviar').click();
    await advance(100);
    expect(r.sent('POST /hosted/native-permissions/np-1/decide').map((request) => request.body)).toEqual([{ decision: 'reject' }]);
    expect(outcome(r)).toBe(said);
    expect([...dialog(r).querySelectorAll('.wl-review-actions button')].map((b) => b.textContent)).toEqual(['Cerrar']);
    if (reused === undefined) {
      // Decided: the edit that went is not asked about.
      dialog(r).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      await advance(100);
      expect(r.root.querySelector('.wl-review')).toBeNull();
      return;
    }
    expect(dialog(r).querySelector('.wl-version')?.textContent).toBe('ls -la');
    button(r, 'Cerrar').click();
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
    const composer = r.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
    composer.value = 'ls -la';
    composer.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    expect((r.root.querySelector('.wl-composer .wl-primary') as HTMLButtonElement).textContent).toContain(reused ? 'Reintentar el mismo envío' : 'Enviar tarea');
    r.records['POST /hosted/tasks'] = [200, { id: 'tk-9', state: 'queued' }];
    (r.root.querySelector('.wl-composer .wl-primary') as HTMLButtonElement).click();
    await advance(100);
    const [first, second] = r.sent('POST /hosted/tasks').map((request) => request.body as { prompt: string; idempotency_key: string });
    expect(second.prompt).toBe(first.prompt);
    expect(second.idempotency_key === first.idempotency_key).toBe(reused);
  });

  it('"Rechazar" says the proposal was dismissed', async () => {
    const m = await reviewing(undefined, { id: 'np-1', state: 'pending', title: 'Listar', tool: 'shell', has_review: true });
    button(m, 'Rechazar').click();
    await advance(100);
    expect(m.sent('POST /hosted/native-permissions/np-1/decide').map((request) => request.body)).toEqual([{ decision: 'reject' }]);
    expect(outcome(m)).toBe('Propuesta descartada');
    const footer = dialog(m).querySelector('.wl-review-actions') as HTMLElement;
    expect([footer.querySelector('p'), [...footer.querySelectorAll('button')].map((b) => b.textContent)]).toEqual([null, ['Cerrar']]);
  });
});

describe('computer view', () => {
  const kCode = 'P'.repeat(48);

  it('"Revisar permiso" on a grant about to end asks for the consent view for the acting conversation', async () => {
    const m = await mount({
      [`GET /hosted/desktop/sessions/${kSession}/activity`]: [200, { active: true, expires_soon: true, steps: [] }],
      'POST /hosted/desktop/pairings': [200, { pairing_code: kCode, expires_at: Date.parse('2026-01-05T09:05:00Z') / 1000 }],
    });
    desktopState();
    await advance(2000);
    await openPanel('desktop');
    const review = [...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Revisar permiso') as HTMLButtonElement;
    review.click();
    await advance(100);
    expect(m.routes().filter((route) => route.startsWith('desktop-pair/'))).toEqual([`desktop-pair/${kNonce}/${kCode}/QWNtZQ/${kWorker}/${kSession}`]);
    expect(m.sent('POST /hosted/desktop/pairings').map((request) => request.body)).toEqual([{ name: 'Veldro' }]);
  });
});

describe('the computer view\'s captures', () => {
  const kActivity = `GET /hosted/desktop/sessions/${kSession}/activity`;
  const kCapture = 'GET /hosted/desktop/steps/ef-1/capture';
  // A PNG as the console stores it (its signature is what the view checks).
  const kPng = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
  const step = (state: string, effect = 'ef-1') => ({ effect_id: effect, action: 'get_desktop_state', state, at: '2026-01-05T08:59:50Z' });
  const activity = (...steps: unknown[]) => [200, { active: true, steps }] as [number, unknown];
  const shown = (m: MountedNotch) => [...view(m).querySelectorAll('img.wl-capture')].map((image) => image.getAttribute('src'));

  // The employee's pointer over the notch, which keeps it open past its minute at rest.
  const looking = (m: MountedNotch) => notch(m).dispatchEvent(new MouseEvent('pointermove', { bubbles: true }));

  async function computerView(steps: unknown[], capture: Records[string] = [404, { error: 'not_found' }]): Promise<MountedNotch> {
    const m = await mount({ [kActivity]: activity(...steps), [kCapture]: capture });
    desktopState();
    await advance(2000);
    await openPanel('desktop');
    return m;
  }

  // The step's change is seen at the next read of the activity (1.5 s) and asks at once, as soon
  // as two seconds have passed since the last ask; without a change the next ask waits its period.
  it.each([
    ['the step completes meanwhile', (m: MountedNotch) => { m.records[kActivity] = activity(step('completed')); }, kCaptureGapMs + 500],
    ['nothing changes', () => {}, kCaptureRetryMs + 500],
  ])('a capture that was not there yet shows once the console holds it: %s', async (_, change, within) => {
    const m = await computerView([step('running')]);
    expect(m.sent(kCapture)).toHaveLength(1);
    expect(shown(m)).toEqual([]);
    m.records[kCapture] = [200, kPng];
    change(m);
    await advance(within - 1000);
    expect(shown(m)).toEqual([]);
    await advance(1000);
    expect(shown(m)).toEqual([`data:image/png;base64,${Buffer.from(kPng).toString('base64')}`]);
    // Once every step has its capture nothing more is asked, at rest or as the activity moves on.
    const asked = m.sent(kCapture).length;
    await advance(30_000);
    m.records[kActivity] = activity(step('completed'), step('queued', 'ef-2'));
    await advance(30_000);
    expect(m.sent(kCapture)).toHaveLength(asked);
  });

  it('a change asks at once; the next ask without one waits its whole period', async () => {
    const m = await computerView([step('running')]);
    expect(m.sent(kCapture)).toHaveLength(1);
    m.records[kActivity] = activity(step('completed'));
    await advance(kCaptureGapMs + 100);
    expect(m.sent(kCapture)).toHaveLength(2);
    await advance(kCaptureRetryMs - 1000);
    expect(m.sent(kCapture)).toHaveLength(2);
    await advance(1500);
    expect(m.sent(kCapture)).toHaveLength(3);
  });

  it('a change while the capture is being asked for asks again once the answer says it was not there', async () => {
    const held = new Hold();
    const m = await computerView([step('running')], held);
    m.records[kActivity] = activity(step('completed'));
    await advance(1600);
    expect(held.count).toBe(1);
    m.records[kCapture] = [404, { error: 'not_found' }];
    held.answer(0, 404, { error: 'not_found' });
    await advance(1000);
    expect(m.sent(kCapture)).toHaveLength(2);
    // That ask answered the change: the next one waits its period.
    await advance(kCaptureRetryMs - 1500);
    expect(m.sent(kCapture)).toHaveLength(2);
    await advance(1500);
    expect(m.sent(kCapture)).toHaveLength(3);
  });

  // At rest one ask a period; with changes never two within the gap; without answers never two at
  // once (a request ends at the client's time limit).
  const moving = (m: MountedNotch, tick: number) => {
    m.records[kActivity] = activity(step(tick % 2 ? 'running' : 'completed'), step('queued', `ef-x${tick}`));
  };
  it.each([
    ['the activity stays the same', (_: MountedNotch, __: number) => {}, 60_000 / kCaptureRetryMs + 1],
    ['the activity changes at every read', moving, 60_000 / kCaptureGapMs],
    ['the console does not answer while the activity changes', (m: MountedNotch, tick: number) => {
      if (tick === 0) m.records[kCapture] = new Hold();
      moving(m, tick);
    }, Math.ceil(60_000 / kGetLimitMs)],
  ])('a capture that never comes is asked for a bounded number of times a minute: %s', async (_, change, most) => {
    const m = await computerView([step('completed')]);
    const before = m.sent(kCapture).length;
    for (let tick = 0; tick < 40; ++tick) {
      change(m, tick);
      looking(m);
      await advance(1500);
    }
    expect(view(m).querySelectorAll('.wl-steps li').length).toBeGreaterThanOrEqual(1);
    const asked = m.sent(kCapture).length - before;
    expect(asked).toBeGreaterThanOrEqual(m.records[kCapture] instanceof Hold ? 2 : 6);
    expect(asked).toBeLessThanOrEqual(most);
  });

  it.each([
    ['the capture', (held: Hold) => held.answerBytes(0, kPng)],
    ['not found', (held: Hold) => held.answer(0, 404, { error: 'not_found' })],
  ])('an answer for a step that left the list is dropped, and nothing more is asked for it: %s', async (_, answer) => {
    const held = new Hold();
    const m = await computerView([step('running')], held);
    expect(held.count).toBe(1);
    m.records[kActivity] = activity(step('completed', 'ef-2'));
    await advance(2000);
    expect(view(m).querySelectorAll('.wl-steps li')).toHaveLength(1);
    answer(held);
    await advance(100);
    expect(shown(m)).toEqual([]);
    await advance(60_000);
    expect(held.count).toBe(1);
  });
});

describe('swipe right to confirm', () => {
  const kSimple = { id: 'ad-1', kind: 'action', state: 'pending', tool: 'crm.actualizar', revision: 1, arguments: { id: 7 } };

  // A horizontal drag of `dx` px across a confirmation button (its box stubbed, as jsdom lays
  // nothing out), released at its end.
  function swipe(target: HTMLElement, dx: number): void {
    target.getBoundingClientRect = () => ({ left: 0, top: 0, right: 200, bottom: 40, width: 200, height: 40, x: 0, y: 0, toJSON() {} });
    target.setPointerCapture = () => undefined;
    const at = Date.now();
    pointer(target, 'pointerdown', 100, 20, at);
    for (let step = 1; step <= 10; step += 1) pointer(target, 'pointermove', 100 + (dx * step) / 10, 20, at + step * 30);
    pointer(target, 'pointerup', 100 + dx, 20, at + 300);
  }

  const primary = (m: MountedNotch, within: string) => m.root.querySelector(`${within} .wl-primary`) as HTMLButtonElement;
  const decisions = (m: MountedNotch) => m.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => (request.body as { decision: string }).decision);

  async function card(): Promise<MountedNotch> {
    const m = await mount({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [kSimple]],
      'GET /hosted/action-drafts/ad-1': [200, kSimple],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(0);
    return m;
  }

  it.each([
    ['a swipe right on "Aprobar"', ['approve'], 700, 80],
    ['a swipe left', [], 700, -80],
    ['a swipe too short', [], 700, 40],
    ['a swipe right within 600 ms of the item appearing', [], 0, 80],
  ] as [string, string[], number, number][])('on the approval card, %s decides %j', async (_name, decided, wait, dx) => {
    const m = await card();
    await advance(wait);
    swipe(primary(m, '.wl-approval'), dx);
    await advance(100);
    expect(decisions(m)).toEqual(decided);
  });

  // A drag from `from` px into the 200 px wide button, released `dx` px further and `dy` px lower.
  function drag(target: HTMLElement, from: number, dx: number, ms: number, dy = 0): void {
    target.getBoundingClientRect = () => ({ left: 0, top: 0, right: 200, bottom: 40, width: 200, height: 40, x: 0, y: 0, toJSON() {} });
    target.setPointerCapture = () => undefined;
    const at = Date.now();
    pointer(target, 'pointerdown', from, 20, at);
    for (let step = 1; step <= 10; step += 1) pointer(target, 'pointermove', from + (dx * step) / 10, 20 + (dy * step) / 10, at + (ms * step) / 10);
    pointer(target, 'pointerup', from + dx, 20 + dy, at + ms);
  }

  it.each([
    ['a quick flick of 20 px', [], 100, 20, 40, 0],
    ['a drag of 80 px begun on its right third', ['approve'], 180, 80, 300, 0],
    ['a drag of 80 px that ends far below it', [], 100, 80, 300, 60],
  ] as [string, string[], number, number, number, number][])('on the approval card, %s decides %j', async (_name, decided, from, dx, ms, dy) => {
    const m = await card();
    await advance(700);
    drag(primary(m, '.wl-approval'), from, dx, ms, dy);
    await advance(100);
    expect(decisions(m)).toEqual(decided);
  });

  it('in the review dialog, a swipe right on the primary action approves', async () => {
    const m = await card();
    await advance(700);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    swipe(primary(m, '.wl-review-actions'), 80);
    await advance(100);
    expect(decisions(m)).toEqual(['approve']);
    expect(m.root.querySelector('.wl-review-outcome p')?.textContent).toBe('Aprobado. Se ejecutará en cuanto tu agente lo recoja.');
  });
});

describe('layout reports', () => {
  const quiet: Records = { 'GET /hosted/native-permissions': [200, []], 'GET /hosted/action-drafts': [200, []], 'GET /hosted/tasks': [200, []] };
  const running = [200, [{ id: 'tk-1', state: 'running', session_id: 'ss-11111111111111111111111111111111' }]] as [number, unknown];
  const layouts = (m: MountedNotch) => m.routes().filter((route) => /^(peek|compact|card|workspace|review)(-instant)?$/.test(route));
  const key = (target: EventTarget, name: string) => target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));

  it.each([
    ['Escape, then a task starts', ['card', 'peek-instant', 'compact'], async (m: MountedNotch) => {
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(0);
      key(window, 'Escape');
      await advance(0);
    }],
    ['opening from the keyboard, then a task starts, then folding with the pointer', ['card-instant', 'compact'], async (m: MountedNotch) => {
      key(m.root.querySelector('.notch-handle') as HTMLElement, 'Enter');
      await advance(0);
      m.records['GET /hosted/tasks'] = running;
      await advance(3000);
      (m.root.querySelector('.notch-fold') as HTMLElement).click();
      await advance(0);
    }],
  ] as [string, string[], (m: MountedNotch) => Promise<void>][])('%s: %j', async (_name, expected, act) => {
    const m = await mount(quiet);
    await advance(100);
    const before = layouts(m).length;
    await act(m);
    m.records['GET /hosted/tasks'] = running;
    await advance(6000);
    expect(layouts(m).slice(before)).toEqual(expected);
  });
});

describe("the views' clock", () => {
  const kWeek = 7 * 24 * 60 * 60 * 1000;
  // Every render of the notch asks the model how many tasks run.
  const renders = () => vi.spyOn(NotchModel.prototype, 'runningCount');

  it('open on a card at rest, its ticks render nothing; the expiry line still comes when the access falls within a week', async () => {
    const m = await mount({}, kNativeProps, { accessExpiresAt: Date.now() + kWeek + 4500 });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(1000);
    expect(view(m).dataset.view).toBe('approval');
    const spy = renders();
    await advance(3000);
    expect(spy).not.toHaveBeenCalled();
    expect(m.root.querySelector('.notch-expiry')).toBeNull();
    await advance(2000);
    expect(spy).toHaveBeenCalled();
    expect(m.root.querySelector('.notch-expiry')?.textContent).toMatch(/^Tu acceso caduca/);
  });

  it('a view that reads the clock follows it: a queued task turns late on the tick it falls due', async () => {
    const session = 'ss-11111111111111111111111111111111';
    // Queued 44.5 s before the fake clock's start: late (45 s) within the first second.
    const queued = { id: 'tk-q', session_id: session, state: 'queued', prompt: 'Hola', created_at: '2026-01-05T08:59:15.500Z' };
    const m = await mount({ 'GET /hosted/tasks': [200, [queued]], 'GET /hosted/task-page': [200, { items: [queued], next: null }] });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
    const line = () => view(m).querySelector('.wl-entry .wl-agent')?.textContent;
    expect(line()).toBe('Preparando tu tarea');
    await advance(1000);
    expect(line()).toMatch(/^Tu runtime todavía no está listo/);
  });

  // A request expiring 20 s after the fake clock's start, and a console that repeats the same
  // list on every refresh: the bytes never change, the clock does.
  const kExpiring = {
    id: 'np-1', state: 'pending', title: 'Leer el calendario', tool: 'calendar',
    created_at: '2026-01-05T08:59:00Z', expires_at: '2026-01-05T09:00:20Z',
  };
  const kOnlyExpiring: Records = {
    'GET /hosted/native-permissions': [200, [kExpiring]], 'GET /hosted/action-drafts': [200, []], 'GET /hosted/tasks': [200, []],
    'GET /hosted/connectors/connections': [200, []],
  };
  const badge = (m: MountedNotch) => (m.root.querySelector('.notch-mark') as HTMLElement).dataset.badge;
  const lastLayout = (m: MountedNotch) => m.routes().filter((route) => /^(peek|compact|card|workspace|review)(-instant)?$/.test(route)).at(-1);

  // The views' clock ticks every second while open, every 15 s while collapsed (at :15, :30).
  it.each([
    ['open on the approval card', true, '09:00:20.500', false],
    ['collapsed', false, '09:00:30.500', false],
    ['open on the approval card, the console no longer answering', true, '09:00:20.500', true],
    ['collapsed, the console no longer answering', false, '09:00:30.500', true],
  ])('%s, an approval whose expiry passes between two identical replies is gone on the next tick after it', async (_name, open, gone, silent) => {
    const m = await mount(kOnlyExpiring);
    if (open) (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(19_000);
    expect(badge(m)).toBe('approval');
    expect(lastLayout(m)).toBe(open ? 'card' : 'compact');
    const asked = m.sent('GET /hosted/native-permissions').length;
    if (silent) m.records['GET /hosted/native-permissions'] = new Hold();
    await advance(Date.parse(`2026-01-05T${gone}Z`) - Date.now());
    expect(m.sent('GET /hosted/native-permissions').length).toBeGreaterThan(asked);
    expect(badge(m)).toBe('');
    if (open) {
      expect(view(m).querySelector('.wl-approval')).toBeNull();
      expect(view(m).textContent).toBe('Todo al día.');
    } else {
      expect(lastLayout(m)).toBe('peek');
    }
  });

  it('an expired approval no longer holds the open notch against the fold', async () => {
    const m = await mount(kOnlyExpiring);
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(61_000);
    expect(notch(m).dataset.open).toBe('false');
  });
});

describe('files view', () => {
  const kText = new TextEncoder().encode('Acta de la reunión');
  const kDigest = createHash('sha256').update(kText).digest('hex');

  it.each([
    ['listed with its SHA-256', ['nota.txt'], { sha256: kDigest }],
    ['listed without a SHA-256', [], {}],
    ['listed with another SHA-256', [], { sha256: 'f'.repeat(64) }],
  ] as [string, string[], object][])('a selected text %s is shared: %j', async (_name, shared, listed) => {
    const m = await mount({
      'GET /hosted/attachments': [200, [{ id: 'at-1', name: 'nota.txt', size: kText.length, mime: 'text/plain', ...listed }]],
      'GET /hosted/attachments/at-1/source': [200, kText],
    });
    m.bridge.auto('workspace_share', true, 'opened');
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: 'ss-11111111111111111111111111111111' } }));
    await openPanel('files');
    const box = view(m).querySelector('.wl-files input[type="checkbox"]') as HTMLInputElement;
    box.click();
    await advance(0);
    ([...view(m).parentElement!.querySelectorAll('button')].find((b) => b.textContent === 'Compartir texto seleccionado') as HTMLButtonElement).click();
    // The digest is the browser's own work, done in real time.
    await vi.waitFor(async () => {
      await advance(10);
      expect(view(m).querySelector('[role="status"]')?.textContent).toBe(shared.length
        ? 'Compartir del sistema abierto; confirma allí el envío.'
        : 'No se pudo completar la operación. Revisa la conexión y tu acceso.');
    });
    expect(m.bridge.calls.filter((call) => call.cmd === 'workspace_share').map((call) => call.args.name)).toEqual(shared);
  });
});

describe('native dialogs opened from the notch', () => {
  const kCode = 'F'.repeat(40);
  const kShared = { id: `lf-${'1'.repeat(32)}`, name: 'Informes', state: 'ready' };
  const native = (change: object) => window.dispatchEvent(new CustomEvent('veldro-local-folders', {
    detail: { worker: kWorker, online: false, paired: true, picking: false, enabled: true, error: null, platform: 'linux', folders: [], ...change },
  }));
  const button = (m: MountedNotch, text: string) => [...m.root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;
  const open = (m: MountedNotch) => notch(m).dataset.open;

  // The folders view opened from the settings, "Añadir carpeta" pressed, and the computer picking.
  async function chooseFolder(): Promise<MountedNotch> {
    const m = await mount({ 'POST /hosted/desktop/files/pairings': [200, { pairing_code: kCode }] });
    await openPanel('settings');
    button(m, 'Carpetas').click();
    await advance(100);
    native({});
    await advance(0);
    button(m, 'Añadir carpeta').click();
    await advance(0);
    expect(m.routes()).toContain(`folders-add/${kNonce}/${kWorker}/${kCode}/es`);
    native({ picking: true });
    return m;
  }

  it('the folder chooser: the notch stays open while it is up, shows the share in the folders view after, then folds a minute later', async () => {
    const m = await chooseFolder();
    await advance(120_000);
    expect(open(m)).toBe('true');
    native({ folders: [kShared] });
    await advance(0);
    expect(view(m).querySelector('[data-state="ready"]')?.textContent).toContain('Informes');
    await advance(59_000);
    expect(open(m)).toBe('true');
    await advance(1000);
    expect(open(m)).toBe('false');
  });

  // The computer lost its folder pairing: the alert points at "Añadir carpeta" only while it is
  // there to press (a company that switched sharing off hides it).
  it.each([
    ['on', { enabled: true, folders: [] }, true],
    ['off by the company', { enabled: false, folders: [] }, false],
  ] as [string, object, boolean][])('a lost pairing, with sharing %s', async (_name, copy, offered) => {
    const m = await mount({ 'GET /hosted/desktop/files': [200, copy] });
    await openPanel('settings');
    button(m, 'Carpetas').click();
    await advance(100);
    native({ paired: false, enabled: null, folders: [kShared] });
    await advance(0);
    expect(button(m, 'Añadir carpeta') !== undefined).toBe(offered);
    const alerts = [...view(m).querySelectorAll('.wl-alert')].map((line) => line.textContent);
    expect(alerts.some((line) => line?.includes('Añadir carpeta'))).toBe(offered);
    if (!offered) expect(alerts).toEqual(['Tu empresa no ha activado el acceso a carpetas · Pídeselo a tu administrador']);
  });

  it('the folder chooser holds the notch open after the page switches to another view, until it closes', async () => {
    const m = await chooseFolder();
    await advance(0);
    await openPanel('chat');
    expect(button(m, 'Añadir carpeta')).toBeUndefined();
    await advance(120_000);
    expect(open(m)).toBe('true');
    native({ folders: [kShared] });
    await advance(59_000);
    expect(open(m)).toBe('true');
    await advance(1000);
    expect(open(m)).toBe('false');
  });

  it('the share picker: the notch stays open while it is up and shows its outcome in the files view after', async () => {
    const kText = new TextEncoder().encode('Acta de la reunión');
    const m = await mount({
      'GET /hosted/attachments': [200, [{ id: 'at-1', name: 'nota.txt', size: kText.length, mime: 'text/plain', sha256: createHash('sha256').update(kText).digest('hex') }]],
      'GET /hosted/attachments/at-1/source': [200, kText],
    });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: 'ss-11111111111111111111111111111111' } }));
    await openPanel('files');
    (view(m).querySelector('.wl-files input[type="checkbox"]') as HTMLInputElement).click();
    await advance(0);
    button(m, 'Compartir texto seleccionado').click();
    // The digest is the browser's own work, done in real time.
    await vi.waitFor(async () => {
      await advance(0);
      expect(m.bridge.pending('workspace_share')).toBe(1);
    });
    await advance(120_000);
    expect(open(m)).toBe('true');
    m.bridge.settle('workspace_share', true, 'opened');
    await advance(0);
    expect(view(m).querySelector('[role="status"]')?.textContent).toBe('Compartir del sistema abierto; confirma allí el envío.');
    await advance(59_000);
    expect(open(m)).toBe('true');
    await advance(1000);
    expect(open(m)).toBe('false');
  });
});

describe('command palette', () => {
  it.each([
    ['es', 'carpetas', 'Carpetas de este ordenador'],
    ['en', 'folders', 'Folders on this computer'],
  ])('in %s, "%s" finds the folders view and Enter opens it', async (lang, query, label) => {
    localStorage.setItem('veldro-central.lang', lang);
    const m = await mount();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    const field = m.root.querySelector('.wl-palette input') as HTMLInputElement;
    field.value = query;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    expect([...m.root.querySelectorAll('.wl-palette-entry')].map((entry) => entry.textContent)).toEqual([label]);
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await advance(100);
    await advance(100);
    expect(notch(m).dataset.view).toBe('folders');
  });
});

describe('chat log', () => {
  it.each([
    ['10 s', '2026-01-05T08:59:50Z', 'Preparando tu tarea'],
    ['a minute', '2026-01-05T08:59:00Z', 'Tu runtime todavía no está listo. Avisa a tu administrador.ReintentarCancelar'],
  ])('a task queued %s ago reads %j', async (_name, createdAt, line) => {
    const session = 'ss-11111111111111111111111111111111';
    const queued = { id: 'tk-q', session_id: session, state: 'queued', prompt: 'Hola', created_at: createdAt };
    const m = await mount({ 'GET /hosted/tasks': [200, [queued]], 'GET /hosted/task-page': [200, { items: [queued], next: null }] });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
    expect(view(m).querySelector('.wl-entry .wl-agent')?.textContent).toBe(line);
  });

  it('a reply\'s link whose text names another host than it leads to is flagged, as an e-mail\'s is', async () => {
    const session = 'ss-11111111111111111111111111111111';
    const done = { id: 'tk-d', session_id: session, state: 'completed', prompt: 'Hola', result: 'Paga en [banco.example.com](https://banco.example.net/pago).' };
    const m = await mount({ 'GET /hosted/tasks': [200, [done]], 'GET /hosted/task-page': [200, { items: [done], next: null }] });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
    expect(view(m).querySelector('.wl-delivery .wl-md')?.textContent?.trim()).toBe('Paga en banco.example.com ⚠ El enlace lleva a banco.example.net.');
  });
});

describe('replies that come back out of order', () => {
  const kA = 'ss-44444444444444444444444444444444';
  const kB = 'ss-55555555555555555555555555555555';
  const entry = (session: string, id: string, prompt: string) => ({ id, session_id: session, state: 'completed', prompt, result: 'Hecho.', created_at: '2026-01-05T08:00:00Z' });
  const prompts = (m: MountedNotch) => [...view(m).querySelectorAll('.wl-you')].map((line) => line.textContent);

  async function chatting(): Promise<{ m: MountedNotch; pages: Hold }> {
    const pages = new Hold();
    const m = await mount({
      'GET /hosted/tasks': [200, []],
      'GET /hosted/sessions': [200, [{ id: kA, title: 'A' }, { id: kB, title: 'B' }]],
      'GET /hosted/task-page': pages,
    });
    return { m, pages };
  }
  const openChat = async (session: string) => {
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session } }));
    await advance(100);
  };

  it.each([
    ['the one left first', [0, 1]],
    ['the one left last', [1, 0]],
  ])('the history of a conversation left, answering %s, never replaces the one shown', async (_name, order) => {
    const { m, pages } = await chatting();
    await openChat(kA);
    await openChat(kB);
    const bodies = [{ items: [entry(kA, 'tk-a', 'Pregunta A')] }, { items: [entry(kB, 'tk-b', 'Pregunta B')] }];
    for (const at of order) {
      pages.answer(at, 200, bodies[at]);
      await advance(0);
    }
    expect(prompts(m)).toEqual(['Pregunta B']);
  });

  it('earlier messages of a conversation left land without touching the one shown', async () => {
    const { m, pages } = await chatting();
    await openChat(kA);
    pages.answer(0, 200, { items: [entry(kA, 'tk-a2', 'Segunda A')], next: 'c1' });
    await advance(0);
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Mensajes anteriores') as HTMLButtonElement).click();
    await advance(0);
    await openChat(kB);
    pages.answer(2, 200, { items: [entry(kB, 'tk-b', 'Pregunta B')] });
    await advance(0);
    pages.answer(1, 200, { items: [entry(kA, 'tk-a1', 'Primera A')] });
    await advance(0);
    expect(prompts(m)).toEqual(['Pregunta B']);
    expect(pages.path(1)).toContain('after=c1');
  });

  it('a conversation added here stays while refreshes that started before it answer without it', async () => {
    const kNew = 'ss-66666666666666666666666666666666';
    const sessions = new Hold();
    const m = await mount({ 'GET /hosted/tasks': [200, []], 'GET /hosted/sessions': sessions, 'POST /hosted/sessions': [200, { id: kNew }] });
    const listed = [{ id: kA, title: 'A' }];
    sessions.answer(0, 200, listed);
    await advance(0);
    // Opening the chat refreshes at once: that refresh started before the conversation exists.
    window.dispatchEvent(new Event('veldro-open-chat'));
    await advance(0);
    expect(sessions.count).toBe(2);
    const composer = m.root.querySelector('.wl-composer textarea') as HTMLTextAreaElement;
    composer.value = 'Informe semanal';
    composer.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    (m.root.querySelector('.wl-composer .wl-primary') as HTMLButtonElement).click();
    await advance(100);
    const chip = () => view(m).querySelector('.wl-chip')?.textContent;
    expect(chip()).toBe('Informe semanal');
    sessions.answer(1, 200, listed);
    await advance(0);
    expect(chip()).toBe('Informe semanal');
    // A refresh that started after it: the console's word holds again.
    await advance(2500);
    expect(sessions.count).toBe(3);
    sessions.answer(2, 200, listed);
    await advance(0);
    expect(chip()).toBe('Nueva conversación');
  });

  it.each([['older first', [0, 1]], ['newer first', [1, 0]]])('the connector catalog, the search answering %s: the search shows', async (_name, order) => {
    const catalog = new Hold();
    const m = await mount({ 'GET /hosted/connectors/catalog': catalog });
    await openPanel('connections');
    const search = view(m).querySelector('input[type="search"]') as HTMLInputElement;
    search.value = 'hojas';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    search.form?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await advance(0);
    const bodies = [{ items: [{ slug: 'hojas', name: 'Hojas' }, { slug: 'tickets', name: 'Tickets' }] }, { items: [{ slug: 'hojas', name: 'Hojas' }] }];
    for (const at of order) {
      catalog.answer(at, 200, bodies[at]);
      await advance(0);
    }
    const lists = view(m).querySelectorAll('.wl-files');
    expect([...lists[lists.length - 1].querySelectorAll('li > span:first-child')].map((name) => name.textContent)).toEqual(['Hojas']);
    expect(catalog.path(1)).toContain('search=hojas');
  });

  it('a sign-in to a runtime starts once: its button is off while the start is under way', async () => {
    const starts = new Hold();
    const m = await mount({ 'POST /hosted/runtime-logins': starts });
    await openPanel('settings');
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Entornos del agente') as HTMLButtonElement).click();
    await advance(100);
    const signIn = () => [...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Iniciar sesión') as HTMLButtonElement;
    signIn().click();
    await advance(0);
    expect(signIn().disabled).toBe(true);
    signIn().click();
    await advance(0);
    expect(starts.count).toBe(1);
  });

  it('a sign-in to a runtime: an older read of its state that failed does not undo the newer one that completed', async () => {
    const logins = new Hold();
    const m = await mount({
      'POST /hosted/runtime-logins': [200, { id: 'rl-1', url: 'https://login.example.com', user_code: 'ABCD' }],
      'GET /hosted/runtime-logins/rl-1': logins,
    });
    const told: string[] = [];
    const listen = (event: Event) => told.push((event as CustomEvent<{ action: string }>).detail.action);
    window.addEventListener('veldro-ui-feedback', listen);
    await openPanel('settings');
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Entornos del agente') as HTMLButtonElement).click();
    await advance(100);
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Iniciar sesión') as HTMLButtonElement).click();
    await advance(4100);
    expect(logins.count).toBe(2);
    logins.answer(1, 200, { state: 'completed' });
    await advance(0);
    logins.answer(0, 200, { state: 'failed' });
    await advance(0);
    window.removeEventListener('veldro-ui-feedback', listen);
    expect(told.filter((action) => action === 'connected' || action === 'attention')).toEqual(['connected']);
  });
});

describe('"Reintentar" sends once while its sending is in flight', () => {
  const kConversation = 'ss-11111111111111111111111111111111';

  it.each([
    ['on the failed card', 'POST /hosted/tasks', async (m: MountedNotch) => {
      m.records['GET /hosted/tasks'] = [200, [{ id: 'tk-f', session_id: kConversation, state: 'failed', prompt: 'Informe' }]];
      await advance(6000);
      expect(notch(m).dataset.view).toBe('failed');
    }],
    ['in the chat log, for a runtime not ready', 'POST /hosted/tasks/tk-q/cancel', async () => {
      window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: kConversation } }));
      await advance(100);
    }],
  ] as [string, string, (m: MountedNotch) => Promise<void>][])('%s', async (_name, key, show) => {
    const queued = { id: 'tk-q', session_id: kConversation, state: 'queued', prompt: 'Hola', created_at: '2026-01-05T08:58:00Z' };
    const m = await mount({
      'GET /hosted/tasks': [200, [{ id: 'tk-f', session_id: kConversation, state: 'running', prompt: 'Informe' }, queued]],
      'GET /hosted/task-page': [200, { items: [queued] }],
      [key]: new Hold(),
    });
    await show(m);
    const retry = [...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Reintentar') as HTMLButtonElement;
    retry.click();
    retry.click();
    await advance(0);
    retry.click();
    await advance(100);
    expect(m.sent(key)).toHaveLength(1);
  });
});

describe('"Reintentar" sends one task', () => {
  const kConversation = 'ss-11111111111111111111111111111111';
  const retryButton = (m: MountedNotch) => [...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Reintentar') as HTMLButtonElement | undefined;
  const keys = (m: MountedNotch) => m.sent('POST /hosted/tasks').map((request) => (request.body as { idempotency_key: string }).idempotency_key);

  it('on the failed card, pressed again after an unknown outcome, which it says, with the key of the first press', async () => {
    const m = await mount({
      'GET /hosted/tasks': [200, [{ id: 'tk-f', session_id: kConversation, state: 'running', prompt: 'Informe' }]],
      'POST /hosted/tasks': [502, { error: 'bad_gateway' }],
    });
    m.records['GET /hosted/tasks'] = [200, [{ id: 'tk-f', session_id: kConversation, state: 'failed', prompt: 'Informe' }]];
    await advance(6000);
    expect(notch(m).dataset.view).toBe('failed');
    expect(view(m).querySelector('.wl-failed [role="alert"]')).toBeNull();
    retryButton(m)?.click();
    await advance(100);
    expect(view(m).querySelector('.wl-failed [role="alert"]')?.textContent).toBe('No hemos podido confirmar el envío. Reintenta esta misma tarea para evitar duplicados.');
    retryButton(m)?.click();
    await advance(100);
    m.records['POST /hosted/tasks'] = [200, { id: 'tk-n', state: 'queued' }];
    retryButton(m)?.click();
    await advance(100);
    const sent = keys(m);
    expect(sent).toHaveLength(3);
    expect(new Set(sent).size).toBe(1);
  });

  it('in the chat log, a late task retried stays retried until the list no longer shows it queued', async () => {
    const queued = { id: 'tk-q', session_id: kConversation, state: 'queued', prompt: 'Hola', created_at: '2026-01-05T08:58:00Z' };
    const m = await mount({
      'GET /hosted/tasks': [200, [queued]],
      'GET /hosted/task-page': [200, { items: [queued] }],
      'POST /hosted/tasks/tk-q/cancel': [200, { state: 'cancelled' }],
      'POST /hosted/tasks': [200, { id: 'tk-n', state: 'queued' }],
    });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: kConversation } }));
    await advance(100);
    retryButton(m)?.click();
    await advance(100);
    // The console's list has not moved yet: the task still shows queued, and late.
    await advance(3000);
    expect(retryButton(m)?.disabled).toBe(true);
    retryButton(m)?.click();
    await advance(100);
    expect(m.sent('POST /hosted/tasks/tk-q/cancel')).toHaveLength(1);
    expect(m.sent('POST /hosted/tasks')).toHaveLength(1);
    // Still waiting for a runtime, now assigned: still retried.
    m.records['GET /hosted/tasks'] = [200, [{ ...queued, state: 'assigned' }]];
    await advance(3000);
    expect(retryButton(m)?.disabled).toBe(true);
    retryButton(m)?.click();
    await advance(100);
    expect(m.sent('POST /hosted/tasks')).toHaveLength(1);
    m.records['GET /hosted/tasks'] = [200, [{ ...queued, state: 'cancelled' }, { ...queued, id: 'tk-n', created_at: '2026-01-05T09:00:01Z' }]];
    await advance(3000);
    expect(retryButton(m)).toBeUndefined();
  });
});

describe('words in the page language', () => {
  const kDraft = {
    id: 'ad-1', kind: 'action', state: 'pending', tool: 'calendario.crear', revision: 2, session_id: 'ss-11111111111111111111111111111111',
    arguments: { dia: '2026-01-09' },
  };
  const decisions = (m: MountedNotch) => m.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.body);

  // The approval card with one simple draft, in `lang`, once its decision guard has passed.
  async function approving(lang: 'es' | 'en'): Promise<MountedNotch> {
    localStorage.setItem('veldro-central.lang', lang);
    const m = await mount({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [kDraft]],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    return m;
  }

  it.each([
    ['es', ['N', 'S'], 'Tu agente quiere ejecutar calendario.crear'],
    ['en', ['N', 'Y'], 'Your agent wants to run calendario.crear'],
  ] as const)('the approval card in %s shows the keys %j and the tool by its own id, as it acts', async (lang, hints, eyebrow) => {
    const m = await approving(lang);
    expect([...view(m).querySelectorAll('.wl-approval kbd')].map((kbd) => kbd.textContent)).toEqual(hints);
    expect(view(m).querySelector('.wl-approval .wl-eyebrow')?.textContent).toBe(eyebrow);
  });

  it.each([
    ['es', 's', [{ decision: 'approve', revision: 2 }]],
    ['es', 'y', [{ decision: 'approve', revision: 2 }]],
    ['en', 'y', [{ decision: 'approve', revision: 2 }]],
    ['en', 's', []],
  ] as const)('in %s the key %s approves: %j', async (lang, key, sent) => {
    const m = await approving(lang);
    window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    await advance(100);
    expect(decisions(m)).toEqual(sent);
  });

  it.each([
    ['es', 'r', 1],
    ['es', 'e', 1],
    ['en', 'e', 1],
    ['en', 'r', 0],
  ] as const)('in %s the key %s opens the review: %d', async (lang, key, dialogs) => {
    const m = await approving(lang);
    window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    await advance(100);
    expect(m.root.querySelectorAll('.wl-review')).toHaveLength(dialogs);
  });

  it('the acting card says in English why the grant could not be reviewed', async () => {
    localStorage.setItem('veldro-central.lang', 'en');
    const m = await mount({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, []],
      [`GET /hosted/desktop/sessions/${kSession}/activity`]: [200, { active: true, expires_soon: true, steps: [] }],
      'POST /hosted/desktop/pairings': [503, { error: 'unavailable' }],
    });
    desktopState();
    await advance(2000);
    await openPanel('desktop');
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Review permission') as HTMLButtonElement).click();
    await advance(100);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await advance(100);
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(100);
    expect(notch(m).dataset.view).toBe('acting');
    expect(view(m).querySelector('.wl-acting [role="alert"]')?.textContent).toBe('I could not prepare the access. Try again.');
  });

  it('the desktop request watch says in English that the company has not turned the computer on', async () => {
    localStorage.setItem('veldro-central.lang', 'en');
    const m = await mount({
      'GET /hosted/tasks': [200, [{ id: 'tk-r', session_id: kSession, state: 'running', prompt: 'Informe' }]],
      [`GET /hosted/desktop/sessions/${kSession}/activity`]: [200, { requested: 'company_disabled', active: false, steps: [] }],
    });
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { session: kSession } }));
    await advance(2100);
    expect(m.root.querySelector('.notch-note')?.textContent).toBe('Your company has not turned on the use of this computer · Ask your administrator');
  });

  it('the folders view says in English what went wrong on the computer side', async () => {
    localStorage.setItem('veldro-central.lang', 'en');
    const m = await mount();
    await openPanel('settings');
    ([...view(m).querySelectorAll('button')].find((b) => b.textContent === 'Folders') as HTMLButtonElement).click();
    await advance(100);
    window.dispatchEvent(new CustomEvent('veldro-local-folders', {
      detail: { worker: kWorker, online: true, paired: true, picking: false, enabled: true, error: 'El selector de carpetas se cerró.', platform: 'linux', folders: [] },
    }));
    await advance(100);
    expect(view(m).querySelector('[role="alert"]')?.textContent).toBe('The folder chooser closed.');
  });

  it('notices turned off in the system point at the desktop\'s own settings, not a Mac\'s', async () => {
    localStorage.setItem(`veldro-notify:${kWorker}`, '1');
    Object.defineProperty(window, '__VELDRO_WORKSPACE_NOTIFICATIONS', {
      value: { configure: async () => ({ supported: true, enabled: false, authorization: 'denied' }), offer: async () => 'submitted' },
      configurable: true,
    });
    const m = await mount();
    delete (window as { __VELDRO_WORKSPACE_NOTIFICATIONS?: unknown }).__VELDRO_WORKSPACE_NOTIFICATIONS;
    await openPanel('settings');
    const row = view(m).querySelector('.wl-setting .wl-soft');
    expect(row?.textContent).toBe('Actívalo en la configuración de notificaciones de tu escritorio. Abrir la configuración');
    (row?.querySelector('button') as HTMLButtonElement).click();
    expect(m.routes()).toContain('notification-settings');
  });

  it('the home cards count in the singular', async () => {
    const m = await mount({
      'GET /hosted/routines/home': [200, { cards: ['activity', 'connections'], mods: null }],
      'GET /hosted/tasks': [200, []],
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [kDraft]],
      'GET /hosted/connectors/connections': [200, [
        { id: 'cn-1', slug: 'hojas', name: 'Hojas', status: 'connected', healthy: true },
        { id: 'cn-2', slug: 'correo', name: 'Correo', status: 'expired' },
      ]],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(100);
    (m.root.querySelector('.notch-tabs button') as HTMLElement).click();
    await advance(100);
    expect([...view(m).querySelectorAll('.wl-tile .wl-soft')].map((line) => line.textContent)).toEqual([
      '1 novedad', '1 conectada · 1 necesita atención',
    ]);
  });
});
