// The approval rule as a property over generated records (tests/approval_records.ts), mounted in
// jsdom as the page mounts the notch, on the fake clock: for each record, as a draft, as a request
// with full content and as one without, either the approving press (the card's key, the review's
// Control-Enter) acts and every leaf of the record is drawn under its path, or the controls are off,
// say why, and nothing is posted; no text node of the card or the review holds an unseen character;
// an edit's PUT sends every member it did not edit as it came. And the other way: a short, plain
// draft stays approvable from its card. jsdom lays nothing out, so here the gate's layout always
// holds: a refusal can only be a text cut at a bound of the page's, or an e-mail to nobody. The
// console is a stand-in client handing the page the records' own values, so that numbers a double
// cannot hold reach it as the transport gives them (lossless-json's `LosslessNumber`).
import fc from 'fast-check';
import { isLosslessNumber, LosslessNumber, stringify } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { buttonIn, consoleRecords, notchPerCase, reviewDialog, type MountedNotch } from '../../../tests/notch';
import { drawnFor, kBookkeeping, leavesOf, plainDraft, rawHidden, record, seedOf, text } from '../../../tests/approval_records';

// What the employee types into a one-line field.
const oneLine = text.filter((typed) => !/[\r\n]/.test(typed));
import { ConsoleError, intentPosts, type ConsoleClient } from '../client';

const mount = notchPerCase();
const kRuns = Number(process.env.VELDRO_RUNS ?? 150);

interface Sent {
  method: string;
  path: string;
  body: unknown;
}

// The console as a table of [status, value] by "METHOD /path": its values handed over as they are.
function standIn(routes: Record<string, [number, unknown]>, sent: Sent[]): ConsoleClient {
  const answer = (method: string, path: string, body?: unknown) => {
    sent.push({ method, path, body });
    const found = routes[`${method} ${path.split('?')[0]}`];
    if (!found) return Promise.reject(new ConsoleError(404));
    return found[0] >= 200 && found[0] < 300 ? Promise.resolve(found[1]) : Promise.reject(new ConsoleError(found[0]));
  };
  return {
    ...intentPosts((method, path, body) => answer(method, path, body) as Promise<never>),
    get: (path) => answer('GET', path) as Promise<never>,
    raw: async (path) => new TextEncoder().encode(stringify(await answer('GET', path))),
    bytes: () => Promise.reject(new ConsoleError(404)),
  };
}

type Shape = 'draft' | 'request with review' | 'request as listed';

// The notch on the approval card of `body` as a draft, a request's full content, or a request with
// none; the stand-in console and what was sent to it.
async function open(body: Record<string, unknown>, shape: Shape): Promise<{ m: MountedNotch; sent: Sent[] }> {
  const routes: Record<string, [number, unknown]> = Object.fromEntries(Object.entries(consoleRecords()).map(([key, answer]) => [key, answer as [number, unknown]]));
  const draft = { ...body, id: 'ad-1', state: 'pending', revision: 4, tool: typeof body.tool === 'string' && body.tool !== '' ? body.tool : 'herramienta' };
  const listed = { ...body, id: 'np-1', state: 'pending', title: typeof body.title === 'string' && body.title.trim() !== '' ? body.title : 'Permiso', has_review: shape === 'request with review' };
  Object.assign(routes, {
    'GET /hosted/native-permissions': [200, shape === 'draft' ? [] : [shape === 'request with review' ? { id: 'np-1', state: 'pending', title: 'Permiso', has_review: true } : listed]],
    'GET /hosted/action-drafts': [200, shape === 'draft' ? [draft] : []],
    'GET /hosted/action-drafts/ad-1': [200, draft],
    'PUT /hosted/action-drafts/ad-1': [200, { revision: 5 }],
    'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
    'GET /hosted/native-permissions/np-1/review': [200, body],
    'POST /hosted/native-permissions/np-1/decide': [200, { state: 'approved' }],
  });
  const sent: Sent[] = [];
  const m = await mount({}, undefined, undefined, standIn(routes, sent));
  (m.root.querySelector('.notch-handle') as HTMLElement).click();
  await advance(700);
  return { m, sent };
}

// The record the approval acts on, as the page was given it: a draft's, a request's full content, or
// a request as listed (its title the one the listing needs).
function actedOn(body: Record<string, unknown>, shape: Shape): Record<string, unknown> {
  if (shape === 'request with review') return body;
  if (shape === 'draft') return { ...body, tool: typeof body.tool === 'string' && body.tool !== '' ? body.tool : 'herramienta' };
  return { ...body, title: typeof body.title === 'string' && body.title.trim() !== '' ? body.title : 'Permiso' };
}

const decisions = (sent: Sent[]) => sent.filter(({ method, path }) => method === 'POST' && path.endsWith('/decide'));

// Each leaf of the record drawn under `root`, as its path or a member holding it; the paths of those
// that are not.
function undrawn(root: Element, acted: Record<string, unknown>): string[] {
  return leavesOf(acted).map(({ path }) => path).filter((path) => drawnFor(root, path) === undefined);
}

const kShapes: Shape[] = ['draft', 'request with review', 'request as listed'];

describe('the approval rule over generated records', () => {
  it('either every leaf is drawn when an approving press acts, or the controls are off, say why, and nothing is posted; no unseen character is drawn raw', async () => {
    const seed = seedOf('approval rule, jsdom');
    await fc.assert(fc.asyncProperty(record, fc.constantFrom(...kShapes), async (body, shape) => {
      const { m, sent } = await open(body, shape);
      try {
        const card = m.root.querySelector('.wl-approval') as HTMLElement | null;
        if (!card) throw new Error(`no card for ${stringify(body)}`);
        expect(rawHidden(card), 'the card').toEqual([]);
        const acted = actedOn(body, shape);
        const onCard = buttonIn(card, 'Aprobar') !== undefined;
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true }));
        await advance(100);
        if (onCard) {
          expect(decisions(sent), 'approved on the card').toHaveLength(1);
          expect(undrawn(card, acted), 'every leaf drawn on the card').toEqual([]);
          return;
        }
        expect(decisions(sent), 'nothing approved from a card that sends to "Revisar"').toEqual([]);
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
        await advance(100);
        const dialog = reviewDialog(m);
        expect(rawHidden(dialog), 'the review').toEqual([]);
        const primary = dialog.querySelector<HTMLButtonElement>('.wl-review-actions .wl-primary');
        dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
        await advance(100);
        if (decisions(sent).length > 0) {
          expect(undrawn(dialog, acted), 'every leaf drawn in the review').toEqual([]);
          return;
        }
        // Off, and why: a text cut at a bound (marked where it is cut), or an e-mail that names nobody.
        expect(primary?.disabled, 'the primary action is off').toBe(true);
        const why = dialog.querySelector('.wl-review-actions p')?.textContent;
        expect([
          'Parte del contenido es demasiado larga para mostrarla entera, así que no se puede aprobar aquí.',
          'Este correo no tiene destinatarios, así que no se puede enviar.',
        ]).toContain(why);
        if (why?.startsWith('Parte')) expect(dialog.querySelector('.wl-cut')).not.toBeNull();
      } finally {
        m.unmount();
      }
    }), { seed, numRuns: kRuns });
  }, 600_000);

  it('a short, plain draft is drawn whole on its card and approved there', async () => {
    const seed = seedOf('plain drafts, jsdom');
    await fc.assert(fc.asyncProperty(plainDraft, async (body) => {
      const { m, sent } = await open(body, 'draft');
      try {
        const card = m.root.querySelector('.wl-approval') as HTMLElement;
        expect(buttonIn(card, 'Aprobar')?.disabled).toBe(false);
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true }));
        await advance(100);
        expect(decisions(sent).map(({ body: sentBody }) => sentBody)).toEqual([{ decision: 'approve', revision: 4 }]);
        expect(undrawn(card, actedOn(body, 'draft'))).toEqual([]);
      } finally {
        m.unmount();
      }
    }), { seed, numRuns: Math.ceil(kRuns / 3) });
  }, 600_000);

  it('an edit of one field sends every other member back as it came, a number a double cannot hold with its digits', async () => {
    const seed = seedOf('edits, jsdom');
    await fc.assert(fc.asyncProperty(record, oneLine, async (body, typed) => {
      const args = { ...(isPlainObject(body.arguments) ? body.arguments : {}), nota: 'antes' };
      const draft: Record<string, unknown> = { ...body, kind: 'action', arguments: args };
      // The fields edited are its arguments: none given elsewhere.
      delete draft.fields;
      if (isPlainObject(draft.content)) draft.content = Object.fromEntries(Object.entries(draft.content).filter(([name]) => name !== 'fields'));
      const { m, sent } = await open(draft, 'draft');
      try {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
        await advance(100);
        const dialog = reviewDialog(m);
        const edit = buttonIn(dialog, 'Editar');
        // A text past a bound is neither edited nor approved.
        if (!edit) return;
        edit.click();
        await advance(0);
        const field = [...dialog.querySelectorAll('.wl-fact')].find((fact) => fact.querySelector('dt')?.textContent === 'nota')?.querySelector('input, textarea') as HTMLInputElement;
        field.value = typed;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await advance(0);
        const save = buttonIn(dialog, 'Guardar');
        if (typed === 'antes') {
          expect(save).toBeUndefined();
          return;
        }
        save.click();
        await advance(100);
        const [put] = sent.filter(({ method }) => method === 'PUT').map(({ body: sentBody }) => sentBody as Record<string, unknown>);
        const tool = typeof draft.tool === 'string' && draft.tool !== '' ? draft.tool : 'herramienta';
        const expected: Record<string, unknown> = { ...draft, tool, arguments: { ...args, nota: typed } };
        for (const name of kBookkeeping) delete expected[name];
        // Member by member, each one's text as it came.
        expect(Object.keys(put).sort()).toEqual(['revision', ...Object.keys(expected)].sort());
        expect(put.revision).toBe(4);
        for (const [name, member] of Object.entries(expected)) expect(stringify(put[name]), name).toBe(stringify(member));
        // The very values that came: a number kept as its text is the object the console's reply held.
        for (const [name, member] of Object.entries(expected)) {
          if (name !== 'arguments' && isLosslessNumber(member)) expect(put[name]).toBe(member);
        }
      } finally {
        m.unmount();
      }
    }), { seed, numRuns: Math.ceil(kRuns / 3) });
  }, 600_000);
});

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !isLosslessNumber(value);
}

describe('numbers a double cannot hold', () => {
  it('show with their digits, marked, and an edit of another field sends them back as their digits', async () => {
    const account = new LosslessNumber('98765432109876543210');
    const body = { kind: 'action', tool: 'banca.transferir', fields: { cuenta_destino: account, concepto: 'Factura 17', importe: 9000 } };
    const { m, sent } = await open(body, 'draft');
    try {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
      await advance(100);
      const dialog = reviewDialog(m);
      const row = [...dialog.querySelectorAll('.wl-fact')].find((fact) => fact.querySelector('dt')?.textContent === 'cuenta_destino') as HTMLElement;
      expect(row.querySelector('dd')?.textContent).toBe('98765432109876543210 ⚠ Número mostrado exactamente como llegó, con todas sus cifras.');
      buttonIn(dialog, 'Editar').click();
      await advance(0);
      const concept = [...dialog.querySelectorAll('.wl-fact')].find((fact) => fact.querySelector('dt')?.textContent === 'concepto')?.querySelector('input') as HTMLInputElement;
      concept.value = 'Factura 18';
      concept.dispatchEvent(new Event('input', { bubbles: true }));
      await advance(0);
      dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
      await advance(100);
      const [put] = sent.filter(({ method }) => method === 'PUT').map(({ body: sentBody }) => sentBody as { fields: Record<string, unknown> });
      expect(put.fields.cuenta_destino).toBe(account);
      expect(stringify(put)).toContain('"cuenta_destino":98765432109876543210');
      expect(decisions(sent)).toHaveLength(1);
    } finally {
      m.unmount();
    }
  });

  it('typed into a number field, goes as typed, digits and all', async () => {
    const body = { kind: 'action', tool: 'banca.transferir', fields: { cuenta_destino: new LosslessNumber('98765432109876543210') } };
    const { m, sent } = await open(body, 'draft');
    try {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
      await advance(100);
      const dialog = reviewDialog(m);
      buttonIn(dialog, 'Editar').click();
      await advance(0);
      const field = dialog.querySelector('.wl-fact input') as HTMLInputElement;
      expect(field.value).toBe('98765432109876543210');
      field.value = '98765432109876543211';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await advance(0);
      buttonIn(dialog, 'Guardar').click();
      await advance(100);
      const [put] = sent.filter(({ method }) => method === 'PUT').map(({ body: sentBody }) => sentBody);
      expect(stringify(put)).toContain('"cuenta_destino":98765432109876543211');
    } finally {
      m.unmount();
    }
  });
});
