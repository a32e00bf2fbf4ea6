// Which records the approval card draws whole, and so may approve itself: the draft rule's bounds
// (three arguments of one short line each, 200 bytes of them), a title, summary and detail within
// theirs, at most eight leaves, and nothing a person must be told of (text that reads as something
// else, a number kept as its text); each bound at its edge and one past it.
import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { approvableOnCard } from './press';
import { readDraft, readRequests } from '../records';

const draft = (members: Record<string, unknown>) => readDraft({ id: 'ad-1', state: 'pending', kind: 'action', tool: 'crm.actualizar', revision: 1, ...members }, 0);
const request = (members: Record<string, unknown>) => readRequests([{ id: 'np-1', state: 'pending', title: 'Permiso', ...members }], 0)[0];
const text = (length: number) => 'a'.repeat(length);
// Arguments whose JSON text is `bytes` long: {"a":"…"}.
const argsOf = (bytes: number) => ({ a: text(bytes - 8) });

describe('the card draws a record whole', () => {
  it.each([
    ['three short arguments', { arguments: { a: 1, b: true, c: 'x' } }, true],
    ['four arguments', { arguments: { a: 1, b: 2, c: 3, d: 4 } }, false],
    ['an argument of 60 characters', { arguments: { a: text(60) } }, true],
    ['an argument of 61 characters', { arguments: { a: text(61) } }, false],
    ['an argument of two lines', { arguments: { a: 'una\ndos' } }, false],
    ['arguments of 68 bytes', { arguments: argsOf(68) }, true],
    ['arguments of 200 bytes', { arguments: { a: text(60), b: text(60), c: text(58) } }, true],
    ['arguments of 201 bytes', { arguments: { a: text(60), b: text(60), c: text(59) } }, false],
    ['an argument holding an object', { arguments: { a: { b: 1 } } }, false],
    ['an empty object as an argument', { arguments: { a: {} } }, true],
    ['fields beside the arguments', { arguments: { a: 1 }, fields: { b: 2 } }, false],
    ['a title of 500 characters', { title: text(500) }, true],
    ['a title of 501 characters', { title: text(501) }, false],
    ['a detail of 4000 characters', { detail: text(4000) }, true],
    ['a detail of 4001 characters', { detail: text(4001) }, false],
    ['eight leaves', { arguments: { a: 1, b: 2, c: 3 }, title: 't', detail: 'd', status: 's' }, true],
    ['nine leaves', { arguments: { a: 1, b: 2, c: 3 }, title: 't', detail: 'd', status: 's', nota: 'n' }, false],
    ['a number kept as its text', { arguments: { cuenta: new LosslessNumber('98765432109876543210') } }, false],
    ['a name that reads as something else', { arguments: { ['cuenta\u200B']: 1 } }, false],
    ['a value that reads as something else', { arguments: { cuenta: 'ES12\u202E34' } }, false],
    ['a member that reads as something else', { nota: 'bancо' }, false],
  ])('a draft with %s: %s', (_name, members, approvable) => {
    const item = draft(members);
    expect(item).toBeDefined();
    expect(approvableOnCard(item!)).toBe(approvable);
  });

  it.each([
    ['without full content', {}, true],
    ['with full content', { has_review: true }, false],
    ['whose detail holds an override', { detail: 'ES12 \u202E9876' }, false],
    ['whose own members are short', { lugar: 'Sede', planta: 2 }, true],
  ])('a request %s: %s', (_name, members, approvable) => {
    expect(approvableOnCard(request(members))).toBe(approvable);
  });

  it('an e-mail draft is reviewed', () => {
    expect(approvableOnCard(draft({ kind: 'email', to: 'a@x.com', subject: 'S' })!)).toBe(false);
  });
});
