// The layout the notch views ask for: the choice table, the fit height of an overflowing view
// with its bounds, and the window following its content both ways.
import { beforeEach, describe, expect, it } from 'vitest';
import { kNativeProps, nativeProps, recordNavigations, routes } from '../../../tests/workspace';
import { reportLayout, resetLayout } from '../layout';
import { layoutRoute } from '../navigation';
import { chooseLayout, FitMemory, layoutName, measureView, ReviewFit, wantedHeight } from './layout';

describe('layout choice', () => {
  it.each([
    [false, 'chat', false, true, 'compact'],
    [false, 'overview', false, false, 'peek'],
    [false, 'chat', true, false, 'peek'],
    [true, 'chat', false, false, 'workspace'],
    [true, 'folders', false, true, 'workspace'],
    [true, 'customize', false, false, 'workspace'],
    [true, 'mod', false, false, 'workspace'],
    [true, 'overview', false, true, 'card'],
    [true, 'settings', false, false, 'card'],
    [true, 'drop', false, false, 'card'],
    [true, 'approval', true, false, 'review'],
    [true, 'chat', true, false, 'review'],
  ] as const)('open %s on %s with review %s and busy %s: %s', (open, view, review, busy, expected) => {
    expect(chooseLayout({ open, view, review, busy })).toBe(expected);
  });

  it('sends the view\'s fit for an open view without the review dialog, the dialog\'s own with it', () => {
    expect(layoutName({ open: true, view: 'overview', review: false, busy: false }, 208)).toBe('fit-208');
    expect(layoutName({ open: true, view: 'overview', review: true, busy: false }, 208)).toBe('review');
    expect(layoutName({ open: true, view: 'overview', review: true, busy: false }, 208, 265)).toBe('fit-265');
    expect(layoutName({ open: true, view: 'chat', review: true, busy: false }, undefined, 168)).toBe('card');
    expect(layoutName({ open: true, view: 'overview', review: true, busy: false }, 208, 'review')).toBe('review');
    expect(layoutName({ open: true, view: 'overview', review: false, busy: false }, undefined, 265)).toBe('card');
    expect(layoutName({ open: false, view: 'overview', review: false, busy: true }, 208)).toBe('compact');
  });
});

describe('the review dialog\'s window', () => {
  it.each([
    ['a short dialog', [['np-1', 265]], [265]],
    ['a dialog shorter than a card', [['np-1', 120]], [168]],
    ['a dialog that grows and shrinks within the bounds', [['np-1', 265], ['np-1', 330], ['np-1', 280]], [265, 330, 280]],
    ['a dialog at the fit ceiling', [['np-1', 560]], [560]],
    ['a dialog over the fit ceiling', [['np-1', 561]], ['review']],
    // At the review layout's width the content fits again: it keeps the review layout.
    ['a large dialog that would fit once wider', [['np-1', 700], ['np-1', 500]], ['review', 'review']],
    ['another item after a large one', [['np-1', 700], ['ad-2', 300]], ['review', 300]],
  ] as const)('%s', (_name, measured, expected) => {
    const memory = new ReviewFit();
    expect(measured.map(([key, wanted]) => memory.next(key, wanted))).toEqual(expected);
  });
});

describe('fit height', () => {
  const measure = (overflow: number, foot = 0, innerHeight = 168) => ({ overflow, foot, innerHeight });

  it.each([
    ['overflow of a card view', measure(40), 168, 208],
    ['overflow of one pixel over the base', measure(1), 168, 169],
    ['no overflow and no foot at the base', measure(0), 168, undefined],
    ['a foot under a card view', measure(0, 50), 168, 218],
    ['the larger of overflow and foot', measure(10, 50), 168, 218],
    ['a wanted height above 560', measure(900), 168, 560],
    ['a workspace view whose content fits its base', measure(0, 0, 308), 308, undefined],
    ['a workspace view overflowing', measure(60, 0, 308), 308, 368],
    ['a fractional height, rounded up', measure(20.2), 168, 189],
    // A window not yet at its size: the clamp reaches the base, which is no fit (never fit-168).
    ['an overflow in a window smaller than the card', measure(30, 0, 120), 168, undefined],
    ['an overflow that reaches exactly the workspace base', measure(8, 0, 300), 308, undefined],
    // The window follows content that needs less room than it has.
    ['a workspace view with 100 px left empty', measure(-100, 0, 308), 308, 208],
    ['a workspace view with less content than a card', measure(-200, 0, 308), 308, 168],
    ['a fitted window whose content fits it exactly', measure(0, 0, 400), 168, 400],
    ['a fitted window whose content shrank', measure(-185, 0, 560), 168, 375],
    ['a card whose content is shorter than the card', measure(-70), 168, undefined],
    ['a card with a foot and short content keeps the foot', measure(-70, 50, 300), 168, 230],
    // A view with nothing to measure (the chat) takes its base, whatever height the window had.
    ['an unmeasured view in a window left at another height', { ...measure(0, 0, 257), unmeasured: true }, 560, undefined],
    ['an unmeasured view with a foot', { ...measure(0, 50, 257), unmeasured: true }, 168, 218],
  ] as const)('%s', (_name, m, base, expected) => {
    expect(wantedHeight(m, base)).toBe(expected);
  });

  it('follows the content both ways within one view, and each view by its own base', () => {
    const memory = new FitMemory();
    expect(memory.next('overview', measure(40))).toBe(208);
    // The window is now 208 high and the content fits it: the fit stays.
    expect(memory.next('overview', measure(0, 0, 208))).toBe(208);
    // The content shrank by 30: so does the window.
    expect(memory.next('overview', measure(-30, 0, 208))).toBe(178);
    expect(memory.next('overview', measure(-30, 0, 178))).toBeUndefined();
    expect(memory.next('files', measure(-200, 0, 308))).toBe(168);
    expect(memory.next('menu', measure(0))).toBeUndefined();
  });

  it('asks for the card layout, never fit-168, for a view that needs no more than a card', () => {
    expect(layoutName({ open: true, view: 'files', review: false, busy: false }, 168)).toBe('card');
    expect(layoutName({ open: true, view: 'files', review: false, busy: false }, 169)).toBe('fit-169');
  });

  it('measures the largest difference of the measured containers, with 2 px or less as none', () => {
    document.body.innerHTML = `
      <section id="notch"><div class="wl-view"><div class="wl-stack" id="a"></div><ul class="wl-convs-list" id="b"></ul>
      <div class="other" id="c"></div></div><aside class="notch-update-notice"></aside></section>`;
    const size = (id: string, scroll: number, client: number) => {
      const element = document.getElementById(id) as HTMLElement;
      Object.defineProperty(element, 'scrollHeight', { value: scroll, configurable: true });
      Object.defineProperty(element, 'clientHeight', { value: client, configurable: true });
    };
    size('a', 150, 120);
    size('b', 200, 150);
    size('c', 900, 100);
    const notice = document.querySelector('.notch-update-notice') as HTMLElement;
    notice.getBoundingClientRect = () => ({ height: 41.2 }) as DOMRect;
    const root = document.getElementById('notch') as HTMLElement;
    expect(measureView(root, 168)).toEqual({ overflow: 50, foot: 50, innerHeight: 168 });
    size('b', 152, 150);
    size('a', 122, 120);
    notice.remove();
    expect(measureView(root, 168)).toEqual({ overflow: 0, foot: 0, innerHeight: 168 });
    size('a', 123, 120);
    expect(measureView(root, 168).overflow).toBe(3);
  });

  it('measures content shorter than its room from the children, padding and margins included', () => {
    document.body.innerHTML = `
      <section id="notch"><div class="wl-view"><div class="wl-stack" id="a" style="padding: 4px 0 10px">
      <p id="p1"></p><p id="p2" style="margin-bottom: 6px"></p><p id="gone" style="position: absolute"></p>
      <p id="pinned" style="position: fixed"></p><p id="hidden" style="display: none"></p></div></div></section>`;
    const stack = document.getElementById('a') as HTMLElement;
    Object.defineProperty(stack, 'scrollHeight', { value: 200, configurable: true });
    Object.defineProperty(stack, 'clientHeight', { value: 200, configurable: true });
    const rect = (id: string, top: number, bottom: number) => {
      (document.getElementById(id) as HTMLElement).getBoundingClientRect = () => ({ top, bottom, height: bottom - top }) as DOMRect;
    };
    rect('a', 40, 240);
    rect('p1', 44, 60);
    rect('p2', 66, 100);
    // Out of the flow or not shown: not content of the stack.
    rect('gone', 44, 900);
    rect('pinned', 44, 900);
    rect('hidden', 44, 900);
    // Content from 40 to 100, plus 6 px margin and 10 px padding: 76 high in 200 of room.
    expect(measureView(document.getElementById('notch') as HTMLElement, 308).overflow).toBe(-124);
    // Nothing measured: no difference.
    document.body.innerHTML = '<section id="empty"><div class="wl-view"></div></section>';
    expect(measureView(document.getElementById('empty') as HTMLElement, 308)).toEqual({ overflow: 0, foot: 0, innerHeight: 308, unmeasured: true });
  });
});

describe('layout route', () => {
  let seen: string[];
  beforeEach(() => {
    nativeProps();
    seen = recordNavigations();
    resetLayout();
  });

  it('sends fit-169 and fit-560 but never fit-168 or beyond 560', () => {
    for (const height of [168, 169, 560, 561] as const) layoutRoute(`fit-${height}`, false);
    layoutRoute('fit-300', true);
    expect(routes(seen)).toEqual(['fit-169', 'fit-560', 'fit-300-instant']);
  });

  it('sends no fit without the fit version', () => {
    nativeProps({ ...kNativeProps, __VELDRO_NOTCH_FIT_VERSION: undefined });
    layoutRoute('fit-300', false);
    layoutRoute('card', false);
    expect(routes(seen)).toEqual(['card']);
  });

  it('sends each chosen name once', () => {
    for (const name of ['card', 'card', 'fit-208', 'fit-208', 'card'] as const) reportLayout(name, false);
    expect(routes(seen)).toEqual(['card', 'fit-208', 'card']);
  });
});
