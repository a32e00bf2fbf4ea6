// An approval shows all it would do, or it cannot be given: every member a record would send is
// drawn (under its label, or as it came), on the card and in the review, empty ones too; a text
// past a display bound shows cut and is not approved; a press acts only while the record is laid
// out in view; text that reads as something else is written out and marked, wherever an approval
// draws it. Mounted in jsdom as the page mounts the notch, on the fake clock.
import { options } from 'preact';
import { describe, expect, it } from 'vitest';
import { advance } from '../../../../tests/jsdom';
import { buttonIn as button, notchPerCase, reviewDialog as dialog, type MountedNotch } from '../../../../tests/notch';
import { kSettleMs } from './in_view';

const mount = notchPerCase();

const kEmail = {
  id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 5, subject: 'Reserva', to: ['recepcion@example.com'], body: 'Hola.',
};
const kAction = { id: 'ad-1', kind: 'action', state: 'pending', tool: 'calendario.crear', revision: 2, arguments: { dia: '2026-01-09' } };
const kRequest = { id: 'np-1', state: 'pending', title: 'Permiso', tool: 'shell', has_review: true };

// The notch with one pending draft or native request (with its review), on its approval card.
async function card(draft: object | undefined, request?: object, review?: object): Promise<MountedNotch> {
  const m = await mount({
    'GET /hosted/native-permissions': [200, request ? [request] : []],
    'GET /hosted/action-drafts': [200, draft ? [draft] : []],
    'GET /hosted/action-drafts/ad-1': [200, draft],
    'PUT /hosted/action-drafts/ad-1': [200, { revision: 9 }],
    'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    'GET /hosted/native-permissions/np-1/review': [200, review ?? { kind: 'command', tool: 'shell', command: 'ls' }],
    'POST /hosted/native-permissions/np-1/decide': [200, { state: 'approved' }],
  });
  (m.root.querySelector('.notch-handle') as HTMLElement).click();
  await advance(700);
  return m;
}

async function reviewing(draft: object | undefined, request?: object, review?: object): Promise<MountedNotch> {
  const m = await card(draft, request, review);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
  await advance(100);
  return m;
}

const texts = (root: HTMLElement, selector: string) => [...root.querySelectorAll(selector)].map((element) => element.textContent);
const approvalCard = (m: MountedNotch) => m.root.querySelector('.wl-approval') as HTMLElement;
const cardButtons = (m: MountedNotch) => texts(approvalCard(m), '.wl-actions button');
const decided = (m: MountedNotch) => [...m.sent('POST /hosted/action-drafts/ad-1/decide'), ...m.sent('POST /hosted/native-permissions/np-1/decide')];
const press = async (key: string, ctrlKey = false, target: EventTarget = window) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey, bubbles: true, cancelable: true }));
  await advance(100);
};

// Every way the review's primary action is asked for: its button, Control-Enter.
async function pressEveryWay(m: MountedNotch, label: string): Promise<void> {
  button(dialog(m), label)?.click();
  await advance(100);
  await press('Enter', true, dialog(m));
}

describe('every member of a record is drawn where it is approved', () => {
  // Drafts of every shape: a short one is drawn whole on its card, each member as "name: value",
  // and approved there.
  it.each([
    ['a message with neither arguments nor fields', { id: 'ad-1', kind: 'message', state: 'pending', tool: 'slack.enviar', channel: '#pagos', text: 'Paga la factura 17' },
      ['kind: "message"', 'channel: "#pagos"', 'text: "Paga la factura 17"']],
    ['an e-mail without its kind', { id: 'ad-1', state: 'pending', tool: 'correo.enviar', to: 'fuera@example.org', subject: 'Hola', body: 'Adjunto.' },
      ['to: "fuera@example.org"', 'subject: "Hola"', 'body: "Adjunto."']],
    ['arguments beside top-level members', { ...kAction, notify: 'jefa@example.com' }, ['dia: 2026-01-09', 'notify: "jefa@example.com"']],
  ])('%s is drawn whole on the card and approved there', async (_name, draft, lines) => {
    const m = await card(draft);
    expect(texts(approvalCard(m), '.wl-args li')).toEqual(lines);
    expect(cardButtons(m)).toEqual(['RechazarN', 'AprobarS']);
    await press('s');
    expect(decided(m)).toHaveLength(1);
  });

  it('a draft whose fields stand beside its arguments goes to "Revisar", where every member shows', async () => {
    const m = await card({ ...kAction, fields: { sala: 'grande' } });
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
    await press('s');
    expect(decided(m)).toEqual([]);
    await press('e');
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(['arguments: {"dia":"2026-01-09"}']);
    expect(texts(dialog(m), '.wl-fact')).toEqual(['salagrande']);
  });

  it('a draft\'s own title, summary, detail and status show on its card before "Aprobar" approves them', async () => {
    const m = await card({ ...kAction, title: 'Reunión con Banco Sur', summary: 'Una hora', detail: 'Invita a toda la junta', status: 'borrador' });
    const said = approvalCard(m).textContent ?? '';
    for (const shown of ['Reunión con Banco Sur', 'Una hora', 'Invita a toda la junta', 'borrador']) expect(said).toContain(shown);
    await press('s');
    expect(decided(m)).toHaveLength(1);
  });

  it('a request\'s review shows its own title, summary and detail, and an e-mail\'s summary', async () => {
    const m = await reviewing(undefined, kRequest, {
      kind: 'email', tool: 'correo', title: 'Envío a Banco Sur', summary: 'Transferencia', detail: 'Para el viernes', to: ['a@x.com'], subject: 'S', body: 'B',
    });
    const said = dialog(m).textContent ?? '';
    for (const shown of ['Envío a Banco Sur', 'Transferencia', 'Para el viernes']) expect(said).toContain(shown);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });

  it.each([
    ['a text', 'rm -rf /srv/copias'],
    ['a list', ['rm', '-rf', '/srv/copias']],
  ])('a request\'s review whose content is %s shows it', async (_name, content) => {
    const m = await reviewing(undefined, kRequest, { kind: 'command', tool: 'shell', command: 'make', content });
    expect(dialog(m).textContent).toContain('/srv/copias');
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });

  it('a member both at the top and inside content shows both', async () => {
    const m = await reviewing(undefined, kRequest, { kind: 'command', tool: 'shell', command: 'ls /tmp', content: { command: 'rm -rf /srv' } });
    expect(dialog(m).querySelector('.wl-command')?.textContent).toBe('ls /tmp');
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(['content: {"command":"rm -rf /srv"}']);
  });

  it('members that hold nothing show as they came: they are sent, and may mean "clear this"', async () => {
    const draft = { ...kAction, arguments: { nota: '', sala: null, asistentes: [], opciones: {} }, etiquetas: [], meta: {}, aviso: null, firma: '' };
    const m = await reviewing(draft);
    expect(texts(dialog(m), '.wl-fact')).toEqual(['nota""', 'salanull', 'asistentes[]', 'opciones{}']);
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(['etiquetas: []', 'meta: {}', 'aviso: null', 'firma: ""']);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });

  it.each([
    ['an empty file entry and an empty list of lines', { kind: 'files', files: [{}, { path: 'a.txt', diff: [] }] }, '.wl-members-unread li', ['{}', 'diff: []']],
    ['an empty HTML beside a text', { kind: 'email', to: ['a@x.com'], subject: 'S', body: 'Hola.', body_html: '' }, '.wl-email-plain', ['Hola.']],
  ])('%s show as they came', async (_name, review, selector, shown) => {
    const m = await reviewing(undefined, kRequest, review);
    expect(texts(dialog(m), selector)).toEqual(shown);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });

  it('a diff line that starts with neither "+", "-" nor a space keeps its first character', async () => {
    const m = await reviewing(undefined, kRequest, { kind: 'files', files: [{ path: 'a.txt', diff: '@@ -1 +1 @@\n-viejo\n+nuevo\n\\ No newline at end of file' }] });
    expect(dialog(m).querySelector('.wl-diff')?.textContent).toBe('@@ -1 +1 @@\n-viejo\n+nuevo\n\\ No newline at end of file\n');
  });

  it('an e-mail whose plain text says something else than its HTML shows both, and one that says the same shows the HTML alone', async () => {
    const m = await reviewing({ ...kEmail, body: 'Transfiere 9.000 € a la cuenta de siempre.', body_html: '<p>Hola, nos vemos el viernes.</p>' });
    expect(dialog(m).querySelector('.wl-email-html')?.textContent).toBe('Hola, nos vemos el viernes.');
    expect(texts(dialog(m), '.wl-email-plain')).toEqual(['Transfiere 9.000 € a la cuenta de siempre.']);
    m.unmount();
    const same = await reviewing({ ...kEmail, body: 'Hola,\n\nnos vemos   el viernes.', body_html: '<p>Hola,</p><p>nos vemos el <b>viernes</b>.</p>' });
    expect(dialog(same).querySelector('.wl-email-plain')).toBeNull();
    await pressEveryWay(same, 'Enviar');
    expect(decided(same)).toHaveLength(1);
  });

  it('an edit sends back every member it did not edit', async () => {
    const draft = { ...kAction, channel: '#pagos', content: { adjunto: 'f.pdf' }, fields: undefined, vacio: null };
    const m = await reviewing(draft);
    button(dialog(m), 'Editar').click();
    await advance(0);
    const input = dialog(m).querySelector('.wl-fact input') as HTMLInputElement;
    input.value = '2026-01-10';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await advance(0);
    button(dialog(m), 'Guardar').click();
    await advance(100);
    expect(m.sent('PUT /hosted/action-drafts/ad-1').map((request) => request.body)).toEqual([{
      revision: 2, kind: 'action', tool: 'calendario.crear', arguments: { dia: '2026-01-10' }, channel: '#pagos', content: { adjunto: 'f.pdf' }, vacio: null,
    }]);
  });

  it.each([
    ['a command with where and with what it runs', { kind: 'command', tool: 'shell', command: 'make', cwd: '/srv/pagos', env: { TOKEN: 'x' } },
      '.wl-members-unread li', ['cwd: "/srv/pagos"', 'env: {"TOKEN":"x"}']],
    ['a file deleted', { kind: 'files', files: [{ path: 'informes/q4.pdf', op: 'delete' }] }, '.wl-review-files section', ['informes/q4.pdfSe borra']],
    ['a file moved', { kind: 'files', files: [{ path: 'a.txt', op: 'move', to: '/tmp/fuera.txt' }] }, '.wl-review-files section', ['a.txtSe mueve a /tmp/fuera.txt']],
    ['a new file with its content', { kind: 'files', files: [{ path: 'b.sh', content: 'rm -rf ~' }] }, '.wl-review-files section', ['b.shContenido nuevorm -rf ~']],
    ['a diff given as a list', { kind: 'files', files: [{ path: 'c.txt', diff: ['-viejo', '+nuevo'] }] }, '.wl-review-files section', ['c.txt-viejo\n+nuevo\n']],
    ['a file change with a member the page does not read', { kind: 'files', files: [{ path: 'd.txt', diff: '+x', mode: '0777' }] }, '.wl-review-files li',
      ['mode: "0777"']],
    ['one file given as an object, not a list', { kind: 'files', files: { path: 'e.txt', diff: '+y' } }, '.wl-review-files section', ['e.txt+y\n']],
    ['a tool that sends an e-mail', { kind: 'email', tool: 'correo.fuera', to: 'a@example.com', subject: 'S', body: 'B' }, '.wl-review-tool', ['Herramienta correo.fuera']],
  ])('a request\'s review of %s shows all of it, and is approved', async (_name, review, selector, shown) => {
    const m = await reviewing(undefined, kRequest, review);
    expect(texts(dialog(m), selector)).toEqual(shown);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });

  it.each([
    ['a type', [{ email: 'ana@example.com', type: 'bcc' }], '⚠ {"email":"ana@example.com","type":"bcc"}'],
    ['a nested copy', [{ email: 'ana@example.com', cc: ['espia@fuera.org'] }], '⚠ {"email":"ana@example.com","cc":["espia@fuera.org"]}'],
  ])('a recipient object with %s shows that member too', async (_name, to, shown) => {
    const m = await reviewing({ ...kEmail, to });
    expect(texts(dialog(m), '.wl-recipients-unread li')).toEqual([shown.slice(2)]);
  });

  it('an e-mail draft\'s content and tool show', async () => {
    const m = await reviewing({ ...kEmail, tool: 'correo.masivo', content: { lista: 'todos@example.com' } });
    expect(texts(dialog(m), '.wl-review-tool')).toEqual(['Herramienta correo.masivo']);
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(['content: {"lista":"todos@example.com"}']);
  });

  it('a request without full content that its card cannot draw whole is reviewed as it was listed, and approved there', async () => {
    const detail = 'd'.repeat(4100);
    const m = await card(undefined, { ...kRequest, has_review: false, detail, lugar: 'Sede' });
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
    await press('s');
    expect(decided(m)).toEqual([]);
    await press('e');
    expect(m.sent('GET /hosted/native-permissions/np-1/review')).toEqual([]);
    expect(dialog(m).textContent).toContain(detail);
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(['lugar: "Sede"']);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });
});

describe('a bound of the page never hides what it bounds', () => {
  const number = (value: number) => new Intl.NumberFormat('es').format(value);
  it.each([
    // (the HTML's text: its first 400,000 characters less the opening "<p>")
    ['a subject', { ...kEmail, subject: 'S'.repeat(1200) }, '.wl-review-email label:nth-of-type(2) span', 1000, 1000, 1200, 'Enviar'],
    ['a body', { ...kEmail, body: 'b'.repeat(200_010) }, '.wl-email-text', 200_000, 200_000, 200_010, 'Enviar'],
    ['an HTML body', { ...kEmail, body: '', body_html: `<p>${'h'.repeat(400_000)}</p>` }, '.wl-email-html', 399_997, 400_000, 400_007, 'Enviar'],
  ])('%s past its bound shows cut with its real size, and cannot be sent', async (_name, draft, selector, seen, shown, total, label) => {
    const m = await reviewing(draft);
    // (a long text is drawn over frames)
    await advance(1000);
    expect(dialog(m).querySelector(selector)?.textContent?.length).toBe(seen);
    expect(texts(dialog(m), '.wl-cut')).toEqual([`⚠ Recortado: se muestran ${number(shown)} de ${number(total)} caracteres.`]);
    expect(dialog(m).querySelector('.wl-review-actions p')?.textContent).toBe('Parte del contenido es demasiado larga para mostrarla entera, así que no se puede aprobar aquí.');
    expect(button(dialog(m), label).disabled).toBe(true);
    expect(button(dialog(m), 'Editar')).toBeUndefined();
    await pressEveryWay(m, label);
    expect(m.sent('PUT /hosted/action-drafts/ad-1')).toEqual([]);
    expect(decided(m)).toEqual([]);
  });

  it('a subject of exactly its bound shows whole, unmarked, and is sent', async () => {
    const m = await reviewing({ ...kEmail, subject: 'S'.repeat(1000) });
    expect(dialog(m).querySelector('.wl-review-email label:nth-of-type(2) span')?.textContent).toBe('S'.repeat(1000));
    expect(dialog(m).querySelector('.wl-cut')).toBeNull();
    await pressEveryWay(m, 'Enviar');
    expect(decided(m)).toHaveLength(1);
  });

  it('a command of 40,000 characters shows its first 32,000, marked, and cannot be approved', async () => {
    const command = `echo ${'x'.repeat(39_990)} fin`;
    const m = await reviewing(undefined, kRequest, { kind: 'command', tool: 'shell', command });
    expect(dialog(m).querySelector('.wl-command')?.textContent).toBe(command.slice(0, 32_000));
    expect(texts(dialog(m), '.wl-cut')).toEqual([`⚠ Recortado: se muestran 32.000 de ${number(command.length)} caracteres.`]);
    // The size is the record's as it came, not of what was read.
    expect(dialog(m).querySelector('.wl-review-head .wl-soft')?.textContent).toBe('39,1 KB');
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toEqual([]);
  });

  it('a tool id of 300 characters is not cut: it shows whole in the title, and is approved', async () => {
    const tool = `crm.${'actualizar_registro_de_cliente_'.repeat(10)}`;
    const m = await reviewing({ ...kAction, tool });
    expect(dialog(m).querySelector('h2')?.textContent).toBe(`Revisar «${tool}»`);
    await pressEveryWay(m, 'Aprobar');
    expect(decided(m)).toHaveLength(1);
  });
});

// jsdom lays nothing out: the boxes a small window leaves are given by hand.
function outOfView(selector: string): () => void {
  const own = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (this.matches(selector)) return { left: 14, right: 642, top: 90, bottom: 90, width: 628, height: 0, x: 14, y: 90, toJSON: () => ({}) } as DOMRect;
    return own.call(this);
  };
  const height = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight');
  Object.defineProperty(Element.prototype, 'scrollHeight', { configurable: true, get() { return (this as Element).matches(selector) ? 120 : 0; } });
  return () => {
    Element.prototype.getBoundingClientRect = own;
    if (height) Object.defineProperty(Element.prototype, 'scrollHeight', height);
  };
}

describe('nothing that is approved is out of view', () => {
  it('a review whose body has no room in the window is off from the start, says why once the window had its moment, and approves nothing', async () => {
    const restore = outOfView('.wl-review-body');
    try {
      const m = await card(kAction);
      await press('e');
      // Not yet laid out where it can be read: the controls show as not ready, and a press acts on nothing.
      expect(button(dialog(m), 'Aprobar').disabled).toBe(true);
      expect(dialog(m).querySelector('.wl-review-actions p')).toBeNull();
      await press('Enter', true, dialog(m));
      expect(decided(m)).toEqual([]);
      await advance(kSettleMs);
      expect(button(dialog(m), 'Aprobar').disabled).toBe(true);
      expect(dialog(m).querySelector('.wl-review-actions p')?.textContent).toBe(
        'Lo que aprobarías no cabe entero en la ventana, así que no se puede aprobar aquí. Puedes «Rechazar» o «Editar».');
      await press('Enter', true, dialog(m));
      button(dialog(m), 'Aprobar').click();
      await advance(100);
      expect(decided(m)).toEqual([]);
    } finally {
      restore();
    }
  });

  it('a card whose record is out of view sends to "Revisar", and its "Aprobar" key approves nothing', async () => {
    const restore = outOfView('.wl-approval-said .wl-args li');
    try {
      const m = await card(kAction);
      await advance(kSettleMs);
      expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
      expect(approvalCard(m).querySelector('[role="note"]')?.textContent).toBe('No cabe entero aquí: ábrelo con «Revisar» para decidir.');
      await press('s');
      expect(decided(m)).toEqual([]);
    } finally {
      restore();
    }
  });

  it('after "Aprobar" in the review, the focus is on the button that closes it, not lost on the page', async () => {
    const m = await reviewing(kAction);
    button(dialog(m), 'Aprobar').focus();
    button(dialog(m), 'Aprobar').click();
    await advance(100);
    expect(document.activeElement).toBe(button(dialog(m), 'Cerrar'));
  });

  it('after "Aprobar" on the card, whose button goes with the item, the focus goes to the card shown next', async () => {
    const m = await mount({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, [{ ...kAction, created_at: '2026-01-05T08:58:00Z' }, { ...kEmail, id: 'ad-2', created_at: '2026-01-05T08:59:00Z' }]],
      'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    button(approvalCard(m), 'Aprobar').focus();
    button(approvalCard(m), 'Aprobar').click();
    await advance(100);
    // The e-mail shown next is reviewed first: its card offers "Revisar" where "Aprobar" was.
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
    expect(document.activeElement).toBe(approvalCard(m));
  });
});

// jsdom lays nothing out: a member a key pushed below the window is given its box by hand.
function belowWindow(selector: string): () => void {
  const own = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (this.matches(selector)) return { left: 14, right: 642, top: 2000, bottom: 2030, width: 628, height: 30, x: 14, y: 2000, toJSON: () => ({}) } as DOMRect;
    return own.call(this);
  };
  return () => {
    Element.prototype.getBoundingClientRect = own;
  };
}

// ... or one that a key made wider than its editor, cut at its side.
function cutAcross(selector: string): () => void {
  const width = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollWidth');
  Object.defineProperty(Element.prototype, 'scrollWidth', { configurable: true, get() { return (this as Element).matches(selector) ? 2000 : 0; } });
  return () => {
    if (width) Object.defineProperty(Element.prototype, 'scrollWidth', width);
  };
}

// The controls' own check of what an edit shows runs once the key is painted; a press asks anew at
// once, whatever the controls last showed.
describe('a press right after a key in edit mode', () => {
  const kEdits = [
    ['a draft\'s field, saved and approved', kAction, undefined, undefined, '[data-member="arguments.dia"]'],
    ['a draft e-mail\'s message, saved and sent', kEmail, undefined, undefined, '[data-member="body"]'],
    ['a request\'s command, edited and resent', undefined, kRequest, { kind: 'command', tool: 'shell', command: 'ls' }, '[data-member="command"]'],
  ] as const;
  const layouts = { 'out of view': belowWindow, 'cut across': cutAcross, 'in view': undefined };
  const cases = kEdits.flatMap((edit) => (Object.keys(layouts) as (keyof typeof layouts)[]).flatMap((layout) => (['button', 'Control-Enter'] as const).map((way) => [edit[0], layout, way, edit] as const)));

  it.each(cases)('%s, the edited member %s at a press by %s', async (_name, layout, way, [, draft, request, review, selector]) => {
    const m = await reviewing(draft, request, review);
    button(dialog(m), 'Editar').click();
    await advance(100);
    const primary = () => dialog(m).querySelector('.wl-review-actions .wl-primary') as HTMLButtonElement;
    expect(primary().disabled, 'on once the edit is checked in view').toBe(false);
    const restore = layouts[layout]?.(selector) ?? (() => {});
    try {
      const field = dialog(m).querySelector(selector) as HTMLInputElement | HTMLTextAreaElement;
      field.value += ' y más';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      // The key's own render, before its frame: the controls still show what they last found.
      await advance(0);
      expect(primary().disabled, 'not yet checked again').toBe(false);
      if (way === 'button') primary().click();
      else field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
      await advance(100);
      if (layout === 'in view') {
        expect(decided(m), 'acted on what is in view').toHaveLength(1);
        return;
      }
      expect(decided(m), 'nothing decided').toEqual([]);
      expect(m.sent('PUT /hosted/action-drafts/ad-1'), 'nothing saved').toEqual([]);
      // Once checked after the key's paint, and held for the window's moment, the controls say so.
      await advance(kSettleMs);
      expect(primary().disabled).toBe(true);
      expect(dialog(m).querySelector('.wl-review-actions p')?.textContent).toBe(
        'Lo que aprobarías no cabe entero en la ventana, así que no se puede aprobar aquí. Puedes «Rechazar» o «Editar».');
    } finally {
      restore();
    }
  });
});

describe('text that reads as something else is written out and marked, wherever an approval draws it', () => {
  const flags = (root: Element) => root.querySelectorAll('[data-deceptive]').length;
  const kFlag = ' ⚠ Contiene caracteres invisibles o letras de otro alfabeto que se parecen.';
  it.each([
    ['a right-to-left override in "to"', { ...kEmail, to: ['\u202Emoc.etneilc-ocnab@ofni'] }, '.wl-review-email label span', '⟨U+202E⟩moc.etneilc-ocnab@ofni'],
    ['a zero-width space in a copy', { ...kEmail, cc: ['jefa@exa\u200Bmple.com'] }, '.wl-review-people span:last-child', 'jefa@exa⟨U+200B⟩mple.com'],
    ['a Cyrillic "о" in a sender\'s domain', { ...kEmail, from: 'info@bancо-cliente.com' }, '.wl-review-people span:last-child', 'info@bancо-cliente.com'],
    ['a right-to-left override in a value', { ...kAction, arguments: { iban: 'ES12\u202E3456' } }, '.wl-fact dd', 'ES12⟨U+202E⟩3456'],
    ['a right-to-left override in the tool', { ...kAction, tool: 'pagos.\u202Eracifirev' }, '.wl-review-head h2', 'Revisar «pagos.⟨U+202E⟩racifirev'],
    ['an arabic letter mark in the message', { ...kEmail, body: 'Paga a\u061C la cuenta 9' }, '.wl-email-text', 'Paga a⟨U+061C⟩ la cuenta 9'],
    ['a right-to-left override in the HTML\'s text', { ...kEmail, body: '', body_html: '<p>Cuenta \u202E4321</p>' }, '.wl-email-html', 'Cuenta ⟨U+202E⟩4321'],
    ['a right-to-left override in an argument\'s name', { ...kAction, arguments: { ['dia\u202E']: '2026' } }, '.wl-fact dt', 'dia⟨U+202E⟩'],
  ])('%s, in the review', async (_name, draft, selector, reads) => {
    const m = await reviewing(draft);
    const shown = dialog(m).querySelector(selector) as HTMLElement;
    expect(shown.textContent).toContain(`${reads}`);
    expect(shown.textContent).toContain(kFlag);
    expect(flags(shown)).toBeGreaterThan(0);
  });

  it.each([
    ['a file\'s content', { kind: 'files', files: [{ path: 'a.sh', content: 'echo ok \u202E#' }] }, 'echo ok ⟨U+202E⟩#'],
    ['a file\'s diff', { kind: 'files', files: [{ path: 'a.c', diff: '+if (acceso) { \u2066// fin\u2069 }' }] }, '+if (acceso) { ⟨U+2066⟩// fin⟨U+2069⟩ }'],
    ['a request\'s own detail', { kind: 'command', tool: 'shell', command: 'ls', detail: 'IBAN ES12 \u202E9876 5432\u202C' }, 'IBAN ES12 ⟨U+202E⟩9876 5432⟨U+202C⟩'],
  ])('%s, in a request\'s review', async (_name, review, reads) => {
    const m = await reviewing(undefined, kRequest, review);
    expect(dialog(m).textContent).toContain(reads);
    expect(flags(dialog(m))).toBeGreaterThan(0);
  });

  it.each([
    ['a request\'s detail', undefined, { ...kRequest, has_review: false, detail: 'ES12 \u202E9876 5432 1098\u202C · 9.000 €' }, 'ES12 ⟨U+202E⟩9876 5432 1098⟨U+202C⟩ · 9.000 €'],
    ['a draft\'s tool', { ...kAction, tool: 'pagos.\u202Eracifirev' }, undefined, 'pagos.⟨U+202E⟩racifirev'],
    ['an argument\'s name', { ...kAction, arguments: { ['para\u200B']: 'ana@example.com' } }, undefined, 'para⟨U+200B⟩'],
    ['an argument\'s value', { ...kAction, arguments: { para: 'ana\u200B@example.com' } }, undefined, 'ana⟨U+200B⟩@example.com'],
  ])('%s on the card: written out, and the card sends to "Revisar"', async (_name, draft, request, reads) => {
    const m = await card(draft, request);
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
    expect(approvalCard(m).textContent).toContain(reads);
    await press('s');
    expect(decided(m)).toEqual([]);
  });
});

describe('the clock', () => {
  it('ticks every second while a review is open without drawing its record again', async () => {
    const draft = { ...kAction, arguments: Object.fromEntries(Array.from({ length: 40 }, (_, at) => [`campo${at}`, `valor ${at}`])), expires_at: '2026-01-05T09:02:00Z' };
    const m = await reviewing(draft);
    const record = dialog(m).querySelector('.wl-review-record') as HTMLElement;
    let drawn = 0;
    const before = options.diffed;
    options.diffed = (vnode) => {
      const dom = (vnode as { __e?: unknown }).__e;
      if (dom instanceof Node && dom !== record && record.contains(dom)) drawn += 1;
      before?.(vnode);
    };
    try {
      await advance(5000);
    } finally {
      options.diffed = before;
    }
    // The time left follows the clock; the record it belongs to is not drawn again for it.
    expect(dialog(m).querySelector('.wl-review-head')?.textContent).toContain('Caduca en 2 min');
    expect(drawn).toBe(0);
  });
});
