// A long record is drawn over several frames (its rows a slice a frame, a long text a piece a
// frame), and nothing of it is approved before all of it is drawn: until then the controls show as
// not ready, saying nothing, and no way of pressing posts. Mounted in jsdom as the page mounts the
// notch, on the fake clock, with the page's frames held and run one at a time by the test.
import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { advance, pointer } from '../../../../tests/jsdom';
import { notchPerCase, reviewDialog as dialog, type MountedNotch } from '../../../../tests/notch';
import { holds } from '../../../../tests/property';
import { kSettleMs } from '../approval/in_view';
import { kPieceChars, kSliceChars, pieces, sliceEnds } from './frames';

const mount = notchPerCase();

// The page's frames: each request waits until the test runs the next frame (jsdom has none of its
// own), so that a press can come between two of them.
function heldFrames() {
  let queue = new Map<number, FrameRequestCallback>();
  let last = 0;
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    queue.set(++last, callback);
    return last;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => queue.delete(id));
  return async () => {
    const due = queue;
    queue = new Map();
    for (const callback of due.values()) callback(performance.now());
    await advance(0);
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

// Lines of ordinary words, `chars` characters in all.
function prose(chars: number): string {
  const words = ['factura', 'proveedor', 'importe', 'revisión', 'trimestre', 'pedido', 'entrega', 'cuenta', 'pago', 'contrato'];
  let text = '';
  for (let at = 0; text.length < chars; ++at) text += words[at % words.length] + (at % 12 === 11 ? '\n' : ' ');
  return text.slice(0, chars);
}

const named = (prefix: string, count: number, chars: number) =>
  Object.fromEntries(Array.from({ length: count }, (_, at) => [`${prefix}_${String(at).padStart(3, '0')}`, prose(chars)]));

const kDraft = { id: 'ad-1', kind: 'action', state: 'pending', tool: 'hoja.actualizar', revision: 1, fields: named('campo', 160, 400) };
const kEmail = {
  id: 'ad-1', kind: 'email', state: 'pending', tool: 'email', revision: 1, to: ['direccion@example.com'], subject: 'Cierre',
  body: prose(3 * kPieceChars), ...named('nota', 8, 2000),
};

// The notch with the draft pending, its review opened with the page's frames held: the first
// frame of the record is drawn, no more.
async function opened(draft: object): Promise<{ m: MountedNotch; frame: () => Promise<void> }> {
  const m = await mount({
    'GET /hosted/native-permissions': [200, []],
    'GET /hosted/action-drafts': [200, [draft]],
    'GET /hosted/action-drafts/ad-1': [200, draft],
    'POST /hosted/action-drafts/ad-1/decide': [200, { state: 'approved' }],
  });
  (m.root.querySelector('.notch-handle') as HTMLElement).click();
  await advance(700);
  const frame = heldFrames();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
  await advance(200);
  return { m, frame };
}

const primary = (m: MountedNotch) => dialog(m).querySelector('.wl-review-actions .wl-primary') as HTMLButtonElement;
const decided = (m: MountedNotch) => m.sent('POST /hosted/action-drafts/ad-1/decide');
// Ready: the gate has checked the whole record and turned the approving control on.
const ready = (m: MountedNotch) => !primary(m).disabled;

// Every way the review's approval is asked for: Control-Enter, S (the card's key), a swipe on the
// control, and a click forced past its disabled state (the press itself checks what is drawn).
async function pressEveryWay(m: MountedNotch): Promise<void> {
  dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true, cancelable: true }));
  const button = primary(m);
  button.getBoundingClientRect = () => ({ left: 0, top: 0, right: 200, bottom: 40, width: 200, height: 40, x: 0, y: 0, toJSON() {} });
  button.setPointerCapture = () => undefined;
  const at = Date.now();
  pointer(button, 'pointerdown', 100, 20, at);
  for (let step = 1; step <= 10; step += 1) pointer(button, 'pointermove', 100 + 8 * step, 20, at + step * 30);
  pointer(button, 'pointerup', 180, 20, at + 300);
  const disabled = button.disabled;
  button.disabled = false;
  button.click();
  button.disabled = disabled;
  await advance(0);
}

describe('a long record is approved only once all of it is drawn', () => {
  const body = (m: MountedNotch) => dialog(m).querySelector('.wl-email-text');

  it.each([
    ['a draft of 160 fields of 400 characters', kDraft, '.wl-fact', 160],
    ['an e-mail whose body is several pieces long, with long members', kEmail, '.wl-members-unread li', 8],
  ])('%s: not ready, and nothing posted, until its last frame is drawn', async (_name, draft, rowSelector, rowTotal) => {
    const { m, frame } = await opened(draft);
    const drawn = () => dialog(m).querySelectorAll(rowSelector).length === rowTotal && !(body(m) && !body(m)?.hasAttribute('data-member'));
    let frames = 0;
    for (; frames < 200 && !drawn(); ++frames) {
      // Not yet drawn whole: off, saying nothing, and no press posts.
      expect(primary(m).disabled).toBe(true);
      expect(dialog(m).querySelector('.wl-review-actions p')).toBeNull();
      await pressEveryWay(m);
      expect(decided(m)).toEqual([]);
      await frame();
      // Long enough for a refusal to be said, were a check run.
      await advance(kSettleMs);
    }
    expect(frames).toBeGreaterThan(1);
    if ('body' in draft) expect(body(m)?.textContent).toBe(draft.body);
    // Drawn whole: the gate's check turns the control on at a following frame, and it approves.
    for (let more = 0; more < 10 && !ready(m); ++more) await frame();
    expect(ready(m)).toBe(true);
    dialog(m).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    await advance(100);
    expect(decided(m)).toHaveLength(1);
  });

  it('a long text\'s box carries its member only once the whole text is in it', async () => {
    const { m, frame } = await opened(kEmail);
    const total = pieces(kEmail.body).length;
    const seen: [number, boolean][] = [];
    for (let frames = 0; frames < 200 && !ready(m); ++frames) {
      seen.push([body(m)?.querySelectorAll('.wl-piece').length ?? 0, body(m)?.hasAttribute('data-member') === true]);
      await frame();
    }
    expect(total).toBeGreaterThan(2);
    expect(seen.filter(([, member]) => member).every(([pieces]) => pieces === total)).toBe(true);
    expect(seen.some(([pieces]) => pieces < total)).toBe(true);
    expect(body(m)?.getAttribute('data-member')).toBe('body');
  });
});

describe('how a long record is cut over frames', () => {
  // Rows in order, a frame's characters at most (a row longer than that alone), and every row once.
  it('slices rows within a frame\'s characters', async () => {
    const size = fc.oneof(fc.nat({ max: 3 * kSliceChars }), fc.constantFrom(0, 1, kSliceChars / 4, kSliceChars / 2, kSliceChars - 1, kSliceChars, kSliceChars + 1));
    await holds('sliceEnds', fc.property(fc.array(size, { maxLength: 300, size: 'max' }), (sizes) => {
      const ends = sliceEnds(sizes);
      let from = 0;
      for (const end of ends) {
        expect(end).toBeGreaterThan(from);
        const slice = sizes.slice(from, end);
        if (slice.length > 1) expect(slice.reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(kSliceChars);
        // Full: the next row would not have fitted.
        if (end < sizes.length) expect(slice.reduce((a, b) => a + b, 0) + sizes[end]).toBeGreaterThan(kSliceChars);
        from = end;
      }
      expect(from).toBe(sizes.length);
    }), 300);
  });

  // The pieces make the text again, each within its size, none ending inside a surrogate pair,
  // each ending after the last line's end in its second half when there is one.
  it('cuts a text into pieces that read as the text', async () => {
    const size = 40;
    const lines = fc.string({ unit: fc.constantFrom('a', ' ', '\n', '😀', 'é', '\u202E'), maxLength: 400, size: 'max' });
    const line = fc.string({ unit: fc.constantFrom('a', '😀', 'é', '\u202E'), maxLength: 400, size: 'max' });
    await holds('pieces', fc.property(fc.oneof(lines, line), (text) => {
      const parts = pieces(text, size);
      expect(parts.join('')).toBe(text);
      let from = 0;
      parts.forEach((part, at) => {
        expect(part.length).toBeLessThanOrEqual(size);
        if (at < parts.length - 1) {
          const last = part.charCodeAt(part.length - 1);
          expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
          // Cut after the last line's end in its second half, or else as late as it can be.
          const second = text.slice(from + size / 2, from + size);
          if (second.includes('\n')) expect(part.length).toBe(size / 2 + second.lastIndexOf('\n') + 1);
          else expect(part.length).toBeGreaterThanOrEqual(size - 1);
        }
        from += part.length;
      });
    }), 300);
  });
});
