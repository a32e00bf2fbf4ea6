// The console's numbers keep their digits from its reply to what the page sends back: a draft whose
// values no double holds exactly shows them as they came, and an edit of another member, its save
// and its approval send them back as the same text.
import { describe, expect, it } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { buttonIn, JsonText, notchPerCase, reviewDialog, type MountedNotch } from '../../../tests/notch';
import { factsOf } from './content';
import { readPanel } from './panel';

const mount = notchPerCase();

const kDigits = ['98765432109876543210', '999.99999999999999999', '1e-400'];
const kRounded = ['98765432109876540000', '1000', '0'];

// A transfer whose account no double holds, with its amount and a minimum of the same kind.
function transfer(revision = '4'): string {
  return `{"id":"ad-1","kind":"transfer","state":"pending","tool":"banco.transferir","revision":${revision},` +
    `"session_id":"ss-11111111111111111111111111111111","fields":{"cuenta_destino":${kDigits[0]},"importe":${kDigits[1]},` +
    `"minimo":${kDigits[2]},"concepto":"Factura 17"}}`;
}

async function reviewing(draft: string, put = '{"revision":5}'): Promise<MountedNotch> {
  const m = await mount({
    'GET /hosted/native-permissions': [200, []],
    'GET /hosted/action-drafts': [200, new JsonText(`[${draft}]`)],
    'GET /hosted/action-drafts/ad-1': [200, new JsonText(draft)],
    'PUT /hosted/action-drafts/ad-1': [200, new JsonText(put)],
    'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
  });
  (m.root.querySelector('.notch-handle') as HTMLElement).click();
  await advance(700);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
  await advance(100);
  return m;
}

function fieldOf(m: MountedNotch, name: string): HTMLInputElement {
  const fact = [...reviewDialog(m).querySelectorAll('.wl-fact')].find((item) => item.querySelector('dt')?.textContent === name);
  return fact?.querySelector('input, textarea') as HTMLInputElement;
}

// In edit mode, types `value` into the field `name`.
async function edit(m: MountedNotch, name: string, value: string): Promise<void> {
  buttonIn(reviewDialog(m), 'Editar').click();
  await advance(0);
  const field = fieldOf(m, name);
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await advance(0);
}

describe('numbers no double holds exactly', () => {
  it('show as they came on the card and in the review, never rounded', async () => {
    const m = await reviewing(transfer());
    const said = `${m.root.querySelector('.wl-approval')?.textContent ?? ''} ${reviewDialog(m).textContent ?? ''}`;
    for (const digits of kDigits) expect(said).toContain(digits);
    for (const rounded of kRounded.slice(0, 1)) expect(said).not.toContain(rounded);
    // The edit form starts from the same digits.
    buttonIn(reviewDialog(m), 'Editar').click();
    await advance(0);
    expect(kDigits.map((_, at) => fieldOf(m, ['cuenta_destino', 'importe', 'minimo'][at]).value)).toEqual(kDigits);
  });

  it('an edit of another member sends them back as the same text, and the approval after it too', async () => {
    const m = await reviewing(transfer('98765432109876543211'), '{"revision":98765432109876543212}');
    await edit(m, 'concepto', 'Factura 18');
    buttonIn(reviewDialog(m), 'Aprobar').click();
    await advance(100);
    const [put] = m.sent('PUT /hosted/action-drafts/ad-1');
    expect(put.text).toBe(
      `{"revision":98765432109876543211,"kind":"transfer","tool":"banco.transferir","fields":{"cuenta_destino":${kDigits[0]},` +
      `"importe":${kDigits[1]},"minimo":${kDigits[2]},"concepto":"Factura 18"}}`,
    );
    // The revision the save answered is the one decided on, as it came.
    expect(m.sent('POST /hosted/action-drafts/ad-1/decide').map((request) => request.text)).toEqual(['{"decision":"approve","revision":98765432109876543212}']);
  });

  it('a number typed into a field keeps every digit typed', async () => {
    const m = await reviewing(transfer());
    await edit(m, 'cuenta_destino', '12345678901234567890123');
    buttonIn(reviewDialog(m), 'Guardar').click();
    await advance(100);
    expect(m.sent('PUT /hosted/action-drafts/ad-1')[0].text).toContain('"cuenta_destino":12345678901234567890123,');
  });
});

describe('in an agent reply', () => {
  it('facts and panel cells show the digits they came with; a fact given twice is no list of facts', () => {
    expect(factsOf(`{"cuenta":${kDigits[0]},"importe":${kDigits[1]}}`)).toEqual([['cuenta', kDigits[0]], ['importe', kDigits[1]]]);
    expect(factsOf('{"cuenta":"ES12","cuenta":"ES99"}')).toBeUndefined();
    const panel = readPanel(`{"format":"veldro-view","version":1,"title":"t","blocks":[{"type":"list","items":[${kDigits.join(',')}]}]}`);
    expect(panel?.blocks[0].type === 'list' && panel.blocks[0].items.map(String)).toEqual(kDigits);
  });
});

describe('a reply that is not strict JSON', () => {
  it('a review whose command is given twice does not load, and nothing can be approved', async () => {
    const m = await mount({
      'GET /hosted/native-permissions': [200, [{ id: 'np-1', state: 'pending', title: 'Permiso', tool: 'shell', has_review: true }]],
      'GET /hosted/action-drafts': [200, []],
      'GET /hosted/native-permissions/np-1/review': [200, new JsonText('{"kind":"command","tool":"shell","command":"ls","command":"rm -rf ~"}')],
    });
    (m.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(700);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
    await advance(100);
    expect(reviewDialog(m).textContent).toContain('No se pudo cargar el contenido completo.');
    expect(reviewDialog(m).textContent).not.toContain('rm -rf');
    expect(buttonIn(reviewDialog(m), 'Aprobar').disabled).toBe(true);
  });
});
