// One rule for every approval, as a generated table in real Chromium under the application's
// policy: for each kind of record the page knows (an e-mail, another draft, a request with a
// command, a file change, a record with neither), a marker at the end of each member it would send,
// at each length (short, at the member's display bound, past it, one unbroken word), and at the
// window's smallest height. Either the marker is laid out whole inside the window (scrolled to, if
// need be) when "Aprobar" (its button, S or Ctrl+Enter) acts, or those controls are off and a press
// of each sends nothing; and a short record, in the window the page asks for, is approved.
// The table is run in a few files (approval_rule_*.test.ts), which the runner runs side by side.
import { expect, it } from 'vitest';
import { kSettleMs } from '../../src/workspace/notch/approval/in_view';
import { useBrowser } from './harness';
import { fixtureNotch, settle, step, until, type Answers, type Workspace } from './workspace_page';

const kTimeoutMs = 120_000;

const kDraftId = 'ad-eeeeeeeeeeeeeeeeeeee';
const kRequestId = 'np-11111111111111111111';
const kMarker = 'QZXFIN';

type Length = 'short' | 'at the bound' | 'past the bound' | 'one unbroken word';
const kLengths: Length[] = ['short', 'at the bound', 'past the bound', 'one unbroken word'];

// A text of the length class, for a member whose display bound is `bound` characters of the text
// the page bounds (the value with `overhead` characters around it: markup, JSON quotes and names),
// ending in the marker.
function valueOf(length: Length, bound: number, overhead: number): string {
  // A member shown whole whatever its length is given the lengths of the bound of JSON texts.
  if (!Number.isFinite(bound)) return valueOf(length, kJson, 0);
  const fill = (size: number, word: boolean) => (word ? 'x' : 'palabra ').repeat(size).slice(0, size - kMarker.length) + kMarker;
  switch (length) {
    case 'short': return `corto ${kMarker}`;
    case 'at the bound': return fill(bound - overhead, false);
    case 'past the bound': return fill(bound - overhead + 40, false);
    case 'one unbroken word': return fill(300, true);
  }
}

interface Case {
  kind: string;
  path: string;
  // The record with the value placed at the path: a draft's, or a request's review.
  record: (value: string) => Record<string, unknown>;
  // The display bound of the text the page reads there, and the characters the record puts around
  // the value in that text; Infinity for a member shown whole whatever its length.
  bound: number;
  overhead?: number;
  request?: boolean;
}

const kEmail = { id: kDraftId, kind: 'email', state: 'pending', tool: 'email', revision: 3, subject: 'Reserva', to: ['eventos@example.com'], body: 'Hola.' };
const kAction = { id: kDraftId, kind: 'action', state: 'pending', tool: 'calendario.crear', revision: 1, arguments: { dia: '2026-01-09' } };
const kJson = 100_000;

export const kCases: Case[] = [
  { kind: 'e-mail', path: 'to', record: (value) => ({ ...kEmail, to: [`${value}@example.com`] }), bound: Infinity },
  { kind: 'e-mail', path: 'cc', record: (value) => ({ ...kEmail, cc: `copia-${value}@example.com` }), bound: Infinity },
  { kind: 'e-mail', path: 'subject', record: (value) => ({ ...kEmail, subject: value }), bound: 1000 },
  { kind: 'e-mail', path: 'body', record: (value) => ({ ...kEmail, body: value }), bound: 200_000 },
  { kind: 'e-mail', path: 'body_html', record: (value) => ({ ...kEmail, body: '', body_html: `<p>${value}</p>` }), bound: 400_000, overhead: 7 },
  { kind: 'e-mail', path: 'content.nota', record: (value) => ({ ...kEmail, content: { nota: value } }), bound: kJson, overhead: '{"nota":""}'.length },
  { kind: 'e-mail', path: 'tool', record: (value) => ({ ...kEmail, tool: value }), bound: 120 },
  { kind: 'other draft', path: 'arguments.titulo', record: (value) => ({ ...kAction, arguments: { titulo: value } }), bound: Infinity },
  { kind: 'other draft', path: 'fields.titulo', record: (value) => ({ ...kAction, arguments: undefined, fields: { titulo: value } }), bound: Infinity },
  { kind: 'other draft', path: 'channel', record: (value) => ({ ...kAction, channel: value }), bound: kJson, overhead: 2 },
  { kind: 'request with command', path: 'command', record: (value) => ({ kind: 'command', tool: 'shell', command: value }), bound: 32_000, request: true },
  { kind: 'request with command', path: 'cwd', record: (value) => ({ kind: 'command', tool: 'shell', command: 'make', cwd: value }), bound: kJson, overhead: 2, request: true },
  { kind: 'request with command', path: 'env.CLAVE', record: (value) => ({ kind: 'command', tool: 'shell', command: 'make', env: { CLAVE: value } }), bound: kJson,
    overhead: '{"CLAVE":""}'.length, request: true },
  { kind: 'files', path: 'files.0.path', record: (value) => ({ kind: 'files', files: [{ path: value, diff: '+x' }] }), bound: 1000, request: true },
  { kind: 'files', path: 'files.0.diff', record: (value) => ({ kind: 'files', files: [{ path: 'a.txt', diff: `+${value}` }] }), bound: 200_000, overhead: 1, request: true },
  { kind: 'files', path: 'files.0.content', record: (value) => ({ kind: 'files', files: [{ path: 'a.txt', content: value }] }), bound: 200_000, request: true },
  { kind: 'files', path: 'files.0.to', record: (value) => ({ kind: 'files', files: [{ path: 'a.txt', op: 'move', to: value }] }), bound: 1000, request: true },
  { kind: 'neither', path: 'text', record: (value) => ({ id: kDraftId, kind: 'message', state: 'pending', tool: 'chat.enviar', revision: 1, text: value }), bound: kJson, overhead: 2 },
];

function answersOf(one: Case, value: string): Answers {
  const record = one.record(value);
  if (one.request) {
    return {
      'GET /hosted/native-permissions': [200, [{ id: kRequestId, state: 'pending', title: 'Permiso', tool: 'shell', has_review: true, created_at: '2026-01-05T08:57:00Z' }]],
      'GET /hosted/action-drafts': [200, []],
      [`GET /hosted/native-permissions/${kRequestId}/review`]: [200, record],
      [`POST /hosted/native-permissions/${kRequestId}/decide`]: [200, { state: 'approved' }],
    };
  }
  return {
    'GET /hosted/native-permissions': [200, []],
    'GET /hosted/action-drafts': [200, [record]],
    [`GET /hosted/action-drafts/${kDraftId}`]: [200, record],
    [`POST /hosted/action-drafts/${kDraftId}/decide`]: [200, { state: 'approved' }],
  };
}

const decisions = async (w: Workspace) => (await w.requests()).filter((request) => request.endsWith('/decide'));

// Scrolls the marker into view inside `within` and tells whether it is then laid out whole in the
// window and in every box that clips it; undefined when the marker is not on the page at all.
function markerInView(w: Workspace, within: string): Promise<boolean | undefined> {
  return w.t.page.evaluate(([selector, marker]) => {
    const root = document.querySelector(selector);
    if (!root) return undefined;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.textContent?.indexOf(marker) ?? -1;
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + marker.length);
      // Scrolled to, as a person would: each scrolling box from the innermost out.
      for (let box_ = node.parentElement; box_ && box_ !== document.body; box_ = box_.parentElement) {
        const style = getComputedStyle(box_);
        if (style.overflowY !== 'auto' && style.overflowY !== 'scroll') continue;
        const box = range.getBoundingClientRect();
        const edge = box_.getBoundingClientRect();
        if (box.bottom > edge.bottom) box_.scrollTop += box.bottom - edge.bottom;
        else if (box.top < edge.top) box_.scrollTop -= edge.top - box.top;
      }
      const boxes = [...range.getClientRects()];
      if (boxes.length === 0) return false;
      for (const box of boxes) {
        if (box.left < 0 || box.top < 0 || box.right > window.innerWidth + 0.5 || box.bottom > window.innerHeight + 0.5) return false;
        for (let clip = node.parentElement; clip && clip !== document.body; clip = clip.parentElement) {
          const style = getComputedStyle(clip);
          const edge = clip.getBoundingClientRect();
          if (style.overflowX !== 'visible' && (box.left < edge.left - 0.5 || box.right > edge.right + 0.5)) return false;
          if (style.overflowY !== 'visible' && (box.top < edge.top - 0.5 || box.bottom > edge.bottom + 0.5)) return false;
        }
      }
      return true;
    }
    return undefined;
  }, [within, kMarker] as const);
}

// Presses every control that approves: the card's button and S, or the review's button and
// Ctrl+Enter. Gives whether the controls were on.
async function approveEveryWay(w: Workspace, where: 'card' | 'review'): Promise<boolean> {
  const page = w.t.page;
  const approve = page.locator(where === 'card' ? '.wl-approval .wl-actions button.wl-primary' : '.wl-review-actions button.wl-primary');
  const on = await approve.isEnabled();
  if (where === 'card') {
    await page.keyboard.press('s');
  } else {
    await page.evaluate(() => (document.querySelector('.wl-review') as HTMLElement).focus());
    await page.keyboard.press('Control+Enter');
  }
  await settle(w, 2);
  if ((await decisions(w)).length === 0 && (await approve.count()) > 0) await approve.click({ force: true, timeout: 2000 }).catch(() => undefined);
  await settle(w, 2);
  return on;
}

type Open = Parameters<typeof fixtureNotch>[0];

async function check(open: Open, one: Case, length: Length, height?: number): Promise<void> {
  const value = valueOf(length, one.bound, one.overhead ?? 0);
  const past = value.length + (one.overhead ?? 0) > one.bound;
  const w = await fixtureNotch(open, { answers: answersOf(one, value), followLayouts: height === undefined });
  if (height !== undefined) await w.t.page.setViewportSize({ width: 656, height });
  const page = w.t.page;
  await until(w, '.notch-handle');
  await page.click('.notch-handle');
  // The card's controls, before telling whether it approves on the card or in the review.
  await until(w, '.wl-approval .wl-actions button.wl-primary', 'the approval card');
  // Past the card's guard against a decision meant for what was there before.
  await step(w.t, 700);
  const where = (await page.locator('.wl-approval .wl-actions button.wl-primary:has-text("Aprobar")').count()) > 0 ? 'card' : 'review';
  if (where === 'review') {
    await page.keyboard.press('e');
    // Until the record has loaded, then past the moment the controls take to say that it is out
    // of view.
    await until(w, '.wl-review-record', 'the review');
    expect(await page.locator('.wl-review-record').count(), 'the review has loaded').toBe(1);
    await step(w.t, kSettleMs + 100);
  }
  const seen = await markerInView(w, where === 'card' ? '.wl-approval' : '.wl-review');
  const on = await approveEveryWay(w, where);
  const sent = (await decisions(w)).length;
  const said = `${one.kind} ${one.path}, ${length}${height ? `, ${height} px high` : ''}: ${where}, marker ${seen === undefined ? 'absent' : seen ? 'in view' : 'out of view'}`;
  // The other way: a short record in the window the page asks for is approved, on its card or in
  // its review; a rule that refused it would hold only by refusing everything.
  if (length === 'short' && height === undefined) expect(on, `${said}: approvable`).toBe(true);
  if (on) {
    expect(seen, said).toBe(true);
    expect(sent, said).toBeGreaterThan(0);
  } else {
    expect(sent, said).toBe(0);
    // What the controls approve would have shown: the marker is absent only past a bound.
    if (seen === undefined) expect(past, said).toBe(true);
  }
}

// The table's rows of the kinds given, each a test of its own.
export function ruleTable(kinds: readonly string[], paths?: readonly string[]): void {
  const suite = useBrowser();
  for (const one of kCases.filter((row) => kinds.includes(row.kind) && (!paths || paths.includes(row.path)))) {
    for (const length of kLengths) {
      it(`${one.kind}, its ${one.path}: ${length}`, () => check(suite.open, one, length), kTimeoutMs);
    }
    it(`${one.kind}, its ${one.path}: at the bound, in a window 168 px high`, () => check(suite.open, one, 'at the bound', 168), kTimeoutMs);
  }
}
