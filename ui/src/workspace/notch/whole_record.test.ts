// An approval shows all it would do, or it cannot be given: every member a record would send shows
// under its label or as its JSON text, a text past a display bound shows cut and is not
// approved, a press acts only while the record is laid out in view, and text that reads as
// something else is marked. Mounted in jsdom as the page mounts the notch, on the fake clock.
import { describe, expect, it } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { buttonIn as button, notchPerCase, reviewDialog as dialog, type MountedNotch } from '../../../tests/notch';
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
const cardButtons = (m: MountedNotch) => texts(m.root.querySelector('.wl-approval') as HTMLElement, '.wl-actions button');
const decided = (m: MountedNotch) => [...m.sent('POST /hosted/action-drafts/ad-1/decide'), ...m.sent('POST /hosted/native-permissions/np-1/decide')];

// Every way the review's primary action is asked for: its button, Control-Enter.
async function pressEveryWay(m: MountedNotch, label: string): Promise<void> {
  button(dialog(m), label)?.click();
  await advance(100);
  dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
  await advance(100);
}

describe('the whole record, for every kind', () => {
  it('an e-mail whose plain text says something else than its HTML shows both, and one that says the same shows the HTML alone', async () => {
    const m = await reviewing({ ...kEmail, body: 'Transfiere 9.000 € a la cuenta de siempre.', body_html: '<p>Hola, nos vemos el viernes.</p>' });
    expect(dialog(m).querySelector('.wl-email-html')?.textContent).toBe('Hola, nos vemos el viernes.');
    expect(texts(dialog(m), '.wl-email-plain')).toEqual(['Transfiere 9.000 € a la cuenta de siempre.']);
    m.unmount();
    const same = await reviewing({ ...kEmail, body: 'Hola,\n\nnos vemos   el viernes.', body_html: '<p>Hola,</p><p>nos vemos el <b>viernes</b>.</p>' });
    expect(dialog(same).querySelector('.wl-email-plain')).toBeNull();
  });

  // Drafts of every shape: what the card shows is all that would be sent, or the card sends the
  // employee to the review, which shows every member.
  it.each([
    ['a message with neither arguments nor fields', { id: 'ad-1', kind: 'message', state: 'pending', tool: 'slack.enviar', channel: '#pagos', text: 'Paga la factura 17' },
      ['channel: "#pagos"', 'text: "Paga la factura 17"']],
    ['an e-mail without its kind', { id: 'ad-1', state: 'pending', tool: 'correo.enviar', to: 'fuera@example.org', subject: 'Hola', body: 'Adjunto.' },
      ['to: "fuera@example.org"', 'subject: "Hola"', 'body: "Adjunto."']],
    ['arguments beside top-level members', { ...kAction, notify: 'jefa@example.com' }, ['notify: "jefa@example.com"']],
    ['fields beside arguments', { ...kAction, fields: { sala: 'grande' } }, ['arguments: {"dia":"2026-01-09"}']],
  ])('%s goes to "Revisar", where every member shows', async (_name, draft, others) => {
    const m = await card(draft);
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true }));
    await advance(100);
    expect(decided(m)).toEqual([]);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    expect(texts(dialog(m), '.wl-members-unread li')).toEqual(others);
  });

  it('a draft of only short arguments is still approved on the card', async () => {
    const m = await card(kAction);
    expect(cardButtons(m)).toEqual(['RechazarN', 'AprobarS']);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true }));
    await advance(100);
    expect(decided(m).map((request) => request.body)).toEqual([{ decision: 'approve', revision: 2 }]);
  });

  it('an edit sends back every member it did not edit', async () => {
    const draft = { ...kAction, channel: '#pagos', content: { adjunto: 'f.pdf' }, fields: undefined };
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
      revision: 2, kind: 'action', tool: 'calendario.crear', arguments: { dia: '2026-01-10' }, channel: '#pagos', content: { adjunto: 'f.pdf' },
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
    ['a tool that sends an e-mail', { kind: 'email', tool: 'correo.fuera', to: 'a@example.com', subject: 'S', body: 'B' }, '.wl-review-tool', ['Herramienta correo.fuera']],
  ])('a request\'s review of %s shows all of it', async (_name, review, selector, shown) => {
    const m = await reviewing(undefined, kRequest, review);
    expect(texts(dialog(m), selector)).toEqual(shown);
  });

  it('a path over 1,000 characters shows cut, with its length, and is not approved', async () => {
    const path = `${'carpeta/'.repeat(130)}final.txt`;
    const m = await reviewing(undefined, kRequest, { kind: 'files', files: [{ path, diff: '+x' }] });
    expect(dialog(m).querySelector('.wl-review-files h4')?.textContent).toBe(path.slice(0, 1000));
    // (Spanish groups no digits of a four-digit number.)
    expect(texts(dialog(m), '.wl-cut')).toEqual([`⚠ Recortado: se muestran 1000 de ${path.length} caracteres.`]);
    expect(button(dialog(m), 'Aprobar').disabled).toBe(true);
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

  it('a request without review whose detail is past its bound is not approved on the card', async () => {
    const m = await card(undefined, { ...kRequest, has_review: false, detail: 'd'.repeat(4100) });
    const approval = m.root.querySelector('.wl-approval') as HTMLElement;
    expect(approval.querySelector('.wl-clamp, .wl-approval-said .wl-soft')?.textContent).toBe(`${'d'.repeat(4000)}…`);
    expect(button(approval, 'Aprobar').disabled).toBe(true);
    expect(approval.querySelector('[role="note"]')?.textContent).toBe('Parte del contenido es demasiado larga para mostrarla entera, así que no se puede aprobar aquí.');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true }));
    await advance(100);
    expect(decided(m)).toEqual([]);
  });
});

describe('nothing that is approved is out of view', () => {
  // jsdom lays nothing out: the review's body is given the box a 656 x 168 window leaves it.
  it('a review whose body has no room in the window is not approved, and says why', async () => {
    const m = await reviewing(kAction);
    const body = dialog(m).querySelector('.wl-review-body') as HTMLElement;
    Object.defineProperty(body, 'scrollHeight', { value: 120, configurable: true });
    body.getBoundingClientRect = () => ({ left: 14, right: 642, top: 90, bottom: 90, width: 628, height: 0, x: 14, y: 90, toJSON: () => ({}) });
    window.dispatchEvent(new Event('resize'));
    // A press at once approves nothing; the controls say so once the window had its moment to follow.
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(decided(m)).toEqual([]);
    await advance(kSettleMs);
    expect(button(dialog(m), 'Aprobar').disabled).toBe(true);
    expect(dialog(m).querySelector('.wl-review-actions p')?.textContent).toBe('Lo que aprobarías no se ve entero en la ventana. Agrándala para aprobar.');
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(decided(m)).toEqual([]);
  });

  it('a request without review whose detail overflows its two lines is shown whole on the card', async () => {
    const m = await mount({
      'GET /hosted/native-permissions': [200, [{ ...kRequest, has_review: false, detail: 'Borra las copias de 2019 y también las de 2020.' }]],
      'GET /hosted/action-drafts': [200, []],
    });
    // Every clamped box holds more than its two lines.
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollHeight');
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get() { return (this as HTMLElement).classList.contains('wl-clamp') ? 60 : 0; } });
    try {
      (m.root.querySelector('.notch-handle') as HTMLElement).click();
      await advance(700);
      expect(m.root.querySelector('.wl-approval .wl-clamp')).toBeNull();
      expect(texts(m.root.querySelector('.wl-approval') as HTMLElement, '.wl-approval-said p')).toEqual(['Permiso', 'Borra las copias de 2019 y también las de 2020.']);
    } finally {
      if (height) Object.defineProperty(HTMLElement.prototype, 'scrollHeight', height);
    }
  });
});

describe('deceptive characters are marked', () => {
  const flagged = (root: HTMLElement) => root.querySelectorAll('[data-deceptive]').length;
  it.each([
    ['a right-to-left override in "to"', { ...kEmail, to: ['\u202Emoc.etneilc-ocnab@ofni'] }, '.wl-review-email label span', '⟨U+202E⟩moc.etneilc-ocnab@ofni'],
    ['a zero-width space in a copy', { ...kEmail, cc: ['jefa@exa\u200Bmple.com'] }, '.wl-review-people span:last-child', 'jefa@exa⟨U+200B⟩mple.com'],
    ['a Cyrillic "о" in a sender\'s domain', { ...kEmail, from: 'info@bancо-cliente.com' }, '.wl-review-people span:last-child', 'info@bancо-cliente.com'],
    ['a right-to-left override in a value', { ...kAction, arguments: { iban: 'ES12\u202E3456' } }, '.wl-fact dd', 'ES12⟨U+202E⟩3456'],
  ])('%s is written out and flagged', async (_name, draft, selector, reads) => {
    const m = await reviewing(draft);
    const shown = dialog(m).querySelector(selector) as HTMLElement;
    expect(shown.firstChild?.textContent).toBe(reads);
    expect(flagged(shown)).toBe(1);
    expect(shown.querySelector('[data-deceptive]')?.textContent).toBe(' ⚠ Contiene caracteres invisibles o letras de otro alfabeto que se parecen.');
  });

  it('a short argument with a hidden character is not approved on the card', async () => {
    const m = await card({ ...kAction, arguments: { para: 'ana\u200B@example.com' } });
    expect(cardButtons(m)).toEqual(['RechazarN', 'RevisarR']);
  });
});
