// The notch views' own rules: the drop intake and its limits, the feedback events, the mini marks,
// the palette's search, the approval card's decision guard and drafts, the update notice's
// put-off, and the fake console's records against the page's allow-list.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { allowed } from '../routes';
import type { UpdateStatus } from '../payloads';
import { DecisionGuard, kDecisionGuardMs, needsReview } from './approval/press';
import { runtimeLate } from './chat';
import { gather, inTurns, kindOf, suggestions, type DropEntry, type Intake } from './drop';
import { readFeedback } from './feedback_view';
import { colourOf, miniLabel, miniMarks } from './mini_marks';
import { paletteEntries, search, type PaletteEntry } from './palette';
import { editedRecipients, parseAddressList, shownRecipients } from './recipients';
import { readDraft, type NativeRequest } from './records';
import { notchTexts } from './texts';
import { kPutOffMs, noticeKind, putOffNotice } from './update_notice';

const kMiB = 1024 * 1024;

function file(name: string, size = 10, type = ''): DropEntry {
  return { kind: 'file', name, size, type, read: async () => new Uint8Array(size) };
}

function folder(name: string, entries: DropEntry[]): DropEntry {
  return { kind: 'folder', name, entries: async () => entries };
}

const many = (count: number, size = 10) => Array.from({ length: count }, (_, at) => file(`f${at}.txt`, size));

describe('drop intake', () => {
  const es = notchTexts('es');

  it.each([
    ['32 small files', many(32), undefined],
    ['33 small files', many(33), 'dropTooMany'],
    ['33 files inside a folder', [folder('Fotos', many(33))], 'dropTooMany'],
    ['128 MiB in 16 files', many(16, 8 * kMiB), undefined],
    ['128 MiB and one byte', [...many(16, 8 * kMiB), file('extra.txt', 1)], 'dropTooBig'],
    ['hidden files only', [file('.DS_Store'), file('~$informe.docx'), file('Thumbs.db'), file('desktop.ini'), file('Icon\r')], 'dropNothing'],
    ['one file over 8 MiB only', [file('video.mov', 8 * kMiB + 1)], 'dropNothing'],
  ] as [string, DropEntry[], string | undefined][])('%s', async (_name, entries, error) => {
    const result = await gather(entries);
    expect('error' in result ? result.error : undefined).toBe(error);
  });

  it('refuses with the texts the employee reads', () => {
    expect(es.dropTooMany).toBe('Son demasiados archivos: una petición admite 32. Suelta menos o una carpeta más pequeña.');
    expect(es.dropTooBig).toBe('Pesa demasiado: una petición admite 128 MB en total.');
    expect(es.dropNothing).toBe('No había nada que se pueda adjuntar.');
  });

  it('walks folders and counts what it skipped as hidden, large and unreadable', async () => {
    const unreadable: DropEntry = { kind: 'folder', name: 'Privado', entries: () => Promise.reject(new Error('denied')) };
    const lazyBroken: DropEntry = { kind: 'lazy', name: 'roto.pdf', open: () => Promise.reject(new Error('gone')) };
    const result = await gather([
      folder('Proyecto', [file('a.md'), file('.git'), folder('docs', [file('b.md', 20), file('grande.bin', 8 * kMiB + 1)]), unreadable]),
      lazyBroken,
    ]);
    if (!('intake' in result)) throw new Error(result.error);
    const intake: Intake = result.intake;
    expect(intake.files.map((f) => f.name)).toEqual(['a.md', 'b.md']);
    expect(intake).toMatchObject({ folders: ['Proyecto'], hidden: 1, large: 1, unreadable: 2, total: 30 });
    expect(suggestions(intake)).toEqual(['sAnalyzeFolder', 'sOrganize', 'sSummarize']);
  });

  it.each([
    [[file('a.pdf'), file('b.docx')], ['sSummarize', 'sAnalyze', 'sKeyData']],
    [[file('datos.csv')], ['sAnalyzeData', 'sFigures', 'sKeyData']],
    [[file('foto', 10, 'image/png')], ['sDescribe', 'sExtractText']],
    [[file('main.cpp')], ['sReviewCode', 'sExplain']],
    [[file('a.pdf'), file('b.png')], ['sAnalyze', 'sSummarize']],
  ] as [DropEntry[], string[]][])('suggests by the kind of the files: %#', async (entries, expected) => {
    const result = await gather(entries);
    if (!('intake' in result)) throw new Error(result.error);
    expect(suggestions(result.intake)).toEqual(expected);
  });

  it('reads the kind by extension before the MIME type', () => {
    expect(kindOf('tabla.xlsx', 'image/png')).toBe('sheet');
    expect(kindOf('sin-extension', 'application/pdf')).toBe('document');
  });

  it('uploads three at a time, keeping the order of the results', async () => {
    let running = 0;
    let most = 0;
    const results = await inTurns([1, 2, 3, 4, 5, 6, 7], 3, async (n) => {
      most = Math.max(most, ++running);
      await new Promise((done) => setTimeout(done, 8 - n));
      --running;
      return n * 10;
    });
    expect(most).toBe(3);
    expect(results).toEqual([10, 20, 30, 40, 50, 60, 70]);
  });
});

describe('feedback events', () => {
  it.each([
    [{ action: 'copied', animate: true }, 'copy'],
    [{ action: 'copied', animate: false, gesture: 'save' }, 'save'],
    [{ action: 'permission_denied', animate: true }, 'shield'],
    [{ action: 'copied', animate: 'yes' }, undefined],
    [{ action: 'copied' }, undefined],
    [{ action: 'copied', animate: true, extra: 1 }, undefined],
    [{ action: 'flew', animate: true }, undefined],
    [{ action: 'copied', animate: true, gesture: 'dance' }, undefined],
    [{ action: 'toString', animate: true }, undefined],
    [['copied', true], undefined],
    [null, undefined],
  ])('%j gives the gesture %s', (detail, gesture) => {
    expect(readFeedback(detail)?.gesture).toBe(gesture);
  });

  it('takes the pressed control\'s gesture for opened, selected, updated and processing only', () => {
    expect(readFeedback({ action: 'opened', animate: true }, 'mail')?.gesture).toBe('mail');
    expect(readFeedback({ action: 'processing', animate: true }, 'settings')?.gesture).toBe('settings');
    expect(readFeedback({ action: 'copied', animate: true }, 'mail')?.gesture).toBe('copy');
    expect(readFeedback({ action: 'opened', animate: true, gesture: 'files' }, 'mail')?.gesture).toBe('files');
    expect(readFeedback({ action: 'opened', animate: true }, 'nonsense')?.gesture).toBe('listen');
  });
});

describe('mini marks', () => {
  it('colours a conversation by h = h × 31 + code as an unsigned 32-bit number, mod 6', () => {
    // "ab": 97 × 31 + 98 = 3105, 3105 mod 6 = 3.
    expect(colourOf('ab')).toBe('rose');
    expect(colourOf('')).toBe('green');
    // Long ids wrap past 2^32 and stay unsigned, whatever their top bit.
    const ids = ['ss-11111111111111111111111111111111', 'ss-22222222222222222222222222222222', `ss-${'f'.repeat(32)}`, 'ss-0', 'ss-9'];
    const expected = ids.map((id) => {
      let h = 0n;
      for (const c of id) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
      return ['green', 'amber', 'violet', 'rose', 'cyan', 'blue'][Number(h % 6n)];
    });
    expect(ids.map(colourOf)).toEqual(expected);
  });

  it('puts approvals first, then the latest task update, then the newest conversation', () => {
    const approval = { kind: 'request', id: 'np-1', title: 'Permiso', detail: '', sessionId: 'ss-c', reviewable: false } as NativeRequest;
    const marks = miniMarks(
      [
        { id: 't1', state: 'running', session_id: 'ss-a', updated_at: 100 },
        { id: 't2', state: 'queued', session_id: 'ss-b', updated_at: 200 },
        { id: 't3', state: 'completed', session_id: 'ss-d', updated_at: 900 },
        { id: 't4', state: 'assigned', session_id: 'ss-e' },
        { id: 't5', state: 'queued', session_id: 'ss-f' },
      ],
      [approval],
      [{ id: 'ss-e', title: 'E', createdAt: 1 }, { id: 'ss-f', title: 'F', createdAt: 2 }],
    );
    expect(marks.map((m) => [m.session, m.state])).toEqual([
      ['ss-c', 'awaiting'], ['ss-b', 'working'], ['ss-a', 'working'], ['ss-f', 'working'], ['ss-e', 'working'],
    ]);
    // Each carries its conversation's title when the console listed it.
    expect(marks.map((m) => m.title)).toEqual([undefined, undefined, undefined, 'F', 'E']);
  });

  it.each([
    ['es', { title: 'Informe', state: 'awaiting' }, 'Informe: espera tu aprobación'],
    ['es', { title: 'Informe', state: 'working' }, 'Informe: en marcha'],
    ['es', { title: '  ', state: 'working' }, 'Conversación sin título: en marcha'],
    ['es', { state: 'awaiting' }, 'Conversación sin título: espera tu aprobación'],
    ['en', { title: 'Report', state: 'awaiting' }, 'Report: waiting for your approval'],
    ['en', { state: 'working' }, 'Untitled conversation: working'],
  ] as const)('names a mark in %s by its title and state: %j', (lang, mark, label) => {
    expect(miniLabel({ session: 'ss-1', colour: 'green', ...mark }, notchTexts(lang))).toBe(label);
  });
});

describe('command palette search', () => {
  const t = notchTexts('es');
  const conversations = Array.from({ length: 35 }, (_, at) => ({ id: `ss-${at}`, title: `Conversación ${at}` }));
  const entries = paletteEntries(t, true, conversations);
  const labels = (list: PaletteEntry[]) => list.map((entry) => entry.label);

  it('ignores case and accents and needs every word', () => {
    expect(labels(search(entries, 'CONVERSACION 12'))).toEqual(['Conversación 12']);
    expect(labels(search(entries, 'ajustes idioma'))).toEqual([t.settings]);
    expect(search(entries, 'ajustes nada')).toEqual([]);
  });

  it('offers at most 30 conversations and 40 results, in group order', () => {
    expect(entries.filter((entry) => entry.group === 'conversations')).toHaveLength(30);
    const all = search(entries, '');
    expect(all).toHaveLength(40);
    expect(all.map((entry) => entry.group).join(',')).toMatch(/^(do,)+(go,)+(conversations,?)+$/);
  });

  it('offers the team entry to coordinators only', () => {
    expect(labels(paletteEntries(t, false, [])).includes(t.delegate)).toBe(false);
    expect(labels(entries).includes(t.delegate)).toBe(true);
  });
});

describe('approval card', () => {
  const now = 1_000_000;
  const draft = (extra: Record<string, unknown>) => readDraft({ id: 'ad-1', tool: 'crm.update', state: 'pending', ...extra }, now);

  it('ignores a decision within 600 ms of the card showing the item', () => {
    const item = draft({ arguments: { id: 7 } });
    const other = readDraft({ id: 'ad-2', tool: 'crm.update', state: 'pending' }, now);
    if (!item || !other) throw new Error('no draft');
    const guard = new DecisionGuard();
    expect(guard.allows(item, now)).toBe(false);
    guard.shown(item, now);
    expect(guard.allows(item, now + kDecisionGuardMs - 1)).toBe(false);
    expect(guard.allows(item, now + kDecisionGuardMs)).toBe(true);
    // The same item shown again is no new appearance; another one is.
    guard.shown(item, now + 5000);
    expect(guard.allows(item, now + 5000)).toBe(true);
    guard.shown(other, now + 6000);
    expect(guard.allows(item, now + 7000)).toBe(false);
    expect(guard.allows(other, now + 6000 + 100)).toBe(false);
    // Hidden with the notch and shown again: it appears anew.
    guard.hidden();
    guard.shown(other, now + 9000);
    expect(guard.allows(other, now + 9000 + 100)).toBe(false);
  });

  it.each([
    [{ arguments: { id: 7, done: true, note: null } }, false],
    [{ arguments: { a: 1, b: 2, c: 3, d: 4 } }, true],
    [{ arguments: { note: 'x'.repeat(61) } }, true],
    [{ arguments: { note: 'dos\nlíneas' } }, true],
    [{ arguments: { list: [1] } }, true],
    [{ kind: 'email', arguments: {} }, true],
    // 200 bytes of arguments as JSON, then 201; "ñ" counts two bytes.
    [{ arguments: { a: 'x'.repeat(60), b: 'y'.repeat(60), c: 'z'.repeat(58) } }, false],
    [{ arguments: { a: 'x'.repeat(60), b: 'y'.repeat(60), c: 'z'.repeat(59) } }, true],
    [{ arguments: { a: 'x'.repeat(60), b: 'y'.repeat(60), c: 'ñ'.repeat(29) } }, false],
    [{ arguments: { a: 'x'.repeat(60), b: 'y'.repeat(60), c: `${'ñ'.repeat(29)}z` } }, true],
  ])('a draft %j needs review: %s', (extra, review) => {
    const item = draft(extra);
    if (!item) throw new Error('no draft');
    expect(needsReview(item)).toBe(review);
  });

  it('reads an expired or decided draft as not pending', () => {
    expect(draft({ expires_at: new Date(now - 1).toISOString() })).toBeUndefined();
    expect(draft({ state: 'approved' })).toBeUndefined();
  });
});

describe('address lists', () => {
  it.each([
    ['"Pérez, Ana" <ana@example.com>, luis@example.com', [{ name: 'Pérez, Ana', email: 'ana@example.com' }, { email: 'luis@example.com' }]],
    ['"Ana \\"la jefa\\" Pérez" <ana@example.com>', [{ name: 'Ana "la jefa" Pérez', email: 'ana@example.com' }]],
    ['Ana (de compras, planta 2) <ana@example.com>', [{ name: 'Ana', email: 'ana@example.com' }]],
    ['luis@example.com (Luis, ventas)', [{ email: 'luis@example.com' }]],
    ['J. Ruiz <j.ruiz@example.com>,, ', [{ name: 'J. Ruiz', email: 'j.ruiz@example.com' }]],
    ['<eva@example.com>', [{ email: 'eva@example.com' }]],
    ['"a,b"@example.com', [{ email: '"a,b"@example.com' }]],
    ['ana@example.com; "Ruiz; Eva" <eva@example.com>;', [{ email: 'ana@example.com' }, { name: 'Ruiz; Eva', email: 'eva@example.com' }]],
    ['', []],
  ])('%s reads as %j', (text, boxes) => {
    expect(parseAddressList(text)).toEqual(boxes);
  });

  it.each([
    ['"Pérez, Ana <ana@example.com>'], ['Ana <ana@example.com'], ['ana@example.com (sin cerrar'], ['ana@'], ['@example.com'],
    ['Ana Pérez'], ['Equipo: ana@example.com, luis@example.com;'], ['Ana <ana@example.com> sobra'], ['a b@example.com'],
  ])('%s is not an address list', (text) => {
    expect(parseAddressList(text)).toBeUndefined();
  });
});

describe('recipients as the console gives them', () => {
  it.each([
    [undefined, [], []],
    [null, [], []],
    ['', [], []],
    [[], [], []],
    ['ana@example.com, luis@example.com', ['ana@example.com, luis@example.com'], []],
    [[null, { name: 'Ana' }, 'eva@example.com'], ['eva@example.com'], ['null', '{"name":"Ana"}']],
  ])('%j shows as %j, and %j marked', (to, read, unread) => {
    expect(shownRecipients(to)).toMatchObject({ read, unread });
  });

  it.each([undefined, null, ''])('given as %j, a typed list goes back as one text', (to) => {
    expect(editedRecipients(to, 'ana@example.com; Eva <eva@example.com>')).toBe('ana@example.com, Eva <eva@example.com>');
  });
});

describe('chat log', () => {
  const created = 1_000_000;
  it.each([
    [44_999, false],
    [45_000, true],
    [600_000, true],
  ])('a task waiting %d ms says its runtime is not ready: %s', (waited, late) => {
    expect(runtimeLate({ id: 't', state: 'queued', created_at: created }, created + waited)).toBe(late);
  });

  it('a task without a creation time is never late', () => {
    expect(runtimeLate({ id: 't', state: 'queued' }, Number.MAX_SAFE_INTEGER)).toBe(false);
  });
});

describe('update notice', () => {
  const now = Date.UTC(2026, 0, 5, 9);
  const status = (version: string, phase: UpdateStatus['phase'] = 'available'): UpdateStatus =>
    ({ phase, current_version: '1.2.2', version, percent: null, code: null, notes: null });
  afterEach(() => localStorage.clear());

  it('a notice put off for 1.2.3 reappears for 1.2.4 and after 24 h', () => {
    putOffNotice(status('1.2.3'), now);
    expect(noticeKind(status('1.2.3'), false, false, now + 1000)).toBeUndefined();
    expect(noticeKind(status('1.2.4'), false, false, now + 1000)).toBe('available');
    expect(noticeKind(status('1.2.3'), false, false, now + kPutOffMs)).toBe('available');
  });

  it('ignores a put-off record more than 24 h ahead or of another shape', () => {
    localStorage.setItem('veldro.update.later', JSON.stringify({ key: 'version:1.2.3', until: now + kPutOffMs + 1 }));
    expect(noticeKind(status('1.2.3'), false, false, now)).toBe('available');
    localStorage.setItem('veldro.update.later', JSON.stringify({ key: 'version:1.2.3', until: String(now + 1000) }));
    expect(noticeKind(status('1.2.3'), false, false, now)).toBe('available');
  });

  it.each([
    ['available', null, true, false, 'downloading'],
    ['downloading', null, false, false, undefined],
    ['ready', null, true, true, 'deferred'],
    ['ready', null, true, false, 'installing'],
    ['installing', null, false, false, 'installing'],
    ['error', 'signature', false, false, 'signature'],
    ['error', 'network', false, false, undefined],
    ['error', 'network', true, false, 'failed'],
  ] as const)('%s (%s), chosen %s, busy %s: %s', (phase, code, chosen, busy, kind) => {
    expect(noticeKind({ ...status('1.3.0', phase), code }, chosen, busy, now)).toBe(kind);
  });
});

describe('fake console records', () => {
  it('answer only routes the page may ask for', () => {
    const script = JSON.parse(readFileSync(resolve(__dirname, '../../../../testing/console_views.json'), 'utf8')) as {
      routes: { method: string; path: string }[];
    };
    const refused = script.routes.filter((route) => !allowed(route.method, route.path)).map((r) => `${r.method} ${r.path}`);
    expect(refused).toEqual([]);
  });
});
