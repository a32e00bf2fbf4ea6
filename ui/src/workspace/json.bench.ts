// The console's JSON read strictly with its numbers' digits (json.ts) against JSON.parse, on
// replies near 1 MB: a record of a 190 KB text and 2,000 members, 2,000 fields of 400 B, and the
// first with one number no double holds. Run with `npx vitest bench --run src/workspace/json.bench.ts`.
import { bench, describe } from 'vitest';
import { readJson, writeJson } from './json';

function prose(bytes: number, seed: number): string {
  const words = ['factura', 'proveedor', 'importe', 'revisión', 'trimestre', 'pedido', 'entrega', 'cuenta', 'pago', 'contrato'];
  let text = '';
  for (let at = seed; text.length < bytes; ++at) text += words[at % words.length] + (at % 12 === 11 ? '\n' : ' ');
  return text.slice(0, bytes);
}

const members: Record<string, unknown> = {};
for (let at = 0; at < 2000; ++at) members[`nota_${at}`] = at % 4 === 0 ? at * 1.25 : prose(380, at);
const kEmail = JSON.stringify({ id: 'ad-1', kind: 'email', revision: 3, body: prose(190_000, 0), ...members });
const kFields = JSON.stringify({ id: 'ad-2', kind: 'action', fields: Object.fromEntries(Array.from({ length: 2000 }, (_, at) => [`campo_${at}`, prose(400, at)])) });
const kExact = kEmail.replace('"revision":3', '"revision":98765432109876543210');

for (const [name, text] of [['e-mail, 190 KB text and 2,000 members', kEmail], ['2,000 fields of 400 B', kFields], ['e-mail with one number no double holds', kExact]]) {
  describe(`${name} (${(text.length / 1e6).toFixed(2)} MB)`, () => {
    bench('JSON.parse', () => {
      JSON.parse(text);
    });
    bench('readJson', () => {
      readJson(text);
    });
    const value = readJson(text);
    bench('JSON.stringify', () => {
      JSON.stringify(value);
    });
    bench('writeJson', () => {
      writeJson(value);
    });
  });
}
