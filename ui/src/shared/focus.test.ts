// The shared page module: the command-call helper, the mark Zelk and the swipe gesture.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgeOf, installBridge } from '../../tests/bridge';
import { advance, pointer as pointerEvent, setNativeVisible } from '../../tests/jsdom';
import { invoke } from './command';
import { createMark, expressionOf, markSize, movementOf, type Gesture, type Mark } from './mark';
import { attachSwipe, commits, followOffset, type Direction } from './swipe';

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="box"><button id="inner">b</button></div>';
});

afterEach(() => {
  delete (window as { __VELDRO_NATIVE_VISIBLE?: unknown }).__VELDRO_NATIVE_VISIBLE;
  delete (window as { __VELDRO_IPC__?: unknown }).__VELDRO_IPC__;
  vi.useRealTimers();
});

describe('invoke', () => {
  it('passes the reply and the error text through, with an empty object for no arguments', async () => {
    installBridge();
    const bridge = bridgeOf(window);
    bridge.auto('console_address', true, 'https://acme.example.com/');
    bridge.auto('expand_setup', false, 'Falta la ruvo.');
    await expect(invoke('console_address')).resolves.toBe('https://acme.example.com/');
    await expect(invoke('expand_setup', { expanded: true, animate: false })).rejects.toBe('Falta la ruvo.');
    expect(bridge.calls).toEqual([
      { cmd: 'console_address', args: {} },
      { cmd: 'expand_setup', args: { expanded: true, animate: false } },
    ]);
  });

  it('fails without a bridge', async () => {
    await expect(invoke('console_address')).rejects.toBeInstanceOf(Error);
  });
});

describe('mark', () => {
  let mark: Mark;
  const box = () => document.getElementById('box') as HTMLElement;
  afterEach(() => mark?.destroy());

  it.each([
    [Number.NaN, 40], [Infinity, 40], ['32', 40], [4, 8], [1000, 512], [32, 32],
  ])('size %j gives %d px', (size, px) => {
    expect(markSize(size)).toBe(px);
    mark = createMark(box(), { size: size as number });
    expect(mark.element.style.getPropertyValue('--zelk-size')).toBe(`${px}px`);
  });

  it('is announced as VeldroBot without a label, and hidden when decorative', () => {
    mark = createMark(box());
    expect(mark.element.getAttribute('role')).toBe('img');
    expect(mark.element.getAttribute('aria-label')).toBe('VeldroBot');
    expect(mark.element.className).toBe('zelk-companion enterprise-companion');
    mark.setAccessibility('Conectado', true);
    expect(mark.element.getAttribute('aria-hidden')).toBe('true');
    expect(mark.element.hasAttribute('aria-label')).toBe(false);
  });

  it.each([
    [{ mood: 'idle', connection: 'failed' }, 'error'],
    [{ mood: 'success', connection: 'disconnected' }, 'offline'],
    [{ mood: 'idle', connection: 'connecting' }, 'connecting'],
    [{ mood: 'attention' }, 'review'],
    [{ mood: 'attention', gesture: 'shield' }, 'error'],
    [{ mood: 'awaiting', gesture: 'recover' }, 'review'],
    [{ mood: 'awaiting', gesture: 'mail' }, 'wait'],
    [{ mood: 'sleep' }, 'offline'],
    [{ mood: 'notice' }, 'success'],
    [{ mood: 'working', gesture: 'offer' }, 'working'],
    [{ mood: 'idle', gesture: 'offer' }, 'success'],
    [{ mood: 'idle', gesture: 'linked', wasConnected: true }, 'relieved'],
    [{ mood: 'idle', gesture: 'linked' }, 'idle'],
    [{ mood: 'idle', gesture: 'search' }, 'working'],
    [{ mood: 'error', gesture: 'acknowledge' }, 'error'],
  ] as const)('%j looks %s', (face, expression) => {
    expect(expressionOf({ wasConnected: false, ...face })).toBe(expression);
  });

  it('plays a reaction only for a newer revision, and for 240 ms', async () => {
    mark = createMark(box(), { reactionRevision: 3 });
    mark.react('desktop', 3);
    expect(mark.element.dataset.motion).toBeUndefined();
    mark.react('desktop', 4);
    expect(mark.element.dataset.motion).toBe('lean-forward');
    await advance(239);
    expect(mark.element.dataset.motion).toBe('lean-forward');
    await advance(1);
    expect(mark.element.dataset.motion).toBeUndefined();
    mark.notify(5);
    expect([mark.element.dataset.gesture, mark.element.dataset.motion]).toEqual(['offer', 'dip']);
  });

  it.each([
    ['nod', ['acknowledge', 'save', 'handoff']],
    ['lean-back', ['attention', 'shield', 'recover', 'unlink']],
    ['lean-forward', ['desktop', 'link', 'linked', 'switch']],
    ['lift', ['gather', 'upload', 'work', 'search']],
    ['dip', ['offer', 'listen', 'mail', 'files', 'download', 'copy', 'settings', 'write', 'wait', 'review']],
  ] as [string, Gesture[]][])('moves with a %s for %j', (movement, gestures) => {
    expect(gestures.map(movementOf)).toEqual(gestures.map(() => movement));
  });

  it('in the attention mood plays only attention, recover and shield', async () => {
    mark = createMark(box(), { mood: 'attention' });
    await advance(240);
    const played = (['desktop', 'offer', 'attention', 'recover', 'shield', 'acknowledge'] as Gesture[]).filter((gesture, at) => {
      mark.react(gesture, at + 1);
      const moved = mark.element.dataset.motion !== undefined;
      mark.clearReaction();
      vi.advanceTimersByTime(240);
      return moved;
    });
    expect(played).toEqual(['attention', 'recover', 'shield']);
  });

  it('pauses while the native window is hidden: no movement, eyes centred', () => {
    mark = createMark(box());
    mark.react('search', 1);
    setNativeVisible(false);
    expect(mark.element.dataset.paused).toBe('true');
    expect(mark.element.dataset.motion).toBeUndefined();
    mark.react('search', 2);
    expect(mark.element.dataset.motion).toBeUndefined();
    setNativeVisible(true);
    expect(mark.element.dataset.paused).toBe('false');
  });

  it('blinks first after 1.4 s and then every 5.2 s while idle', async () => {
    mark = createMark(box());
    const blinks: number[] = [];
    new MutationObserver(() => {
      if (mark.element.dataset.blink) blinks.push(Date.now());
    }).observe(mark.element, { attributes: true, attributeFilter: ['data-blink'] });
    const start = Date.now();
    await advance(12000);
    expect(blinks.map((t) => t - start)).toEqual([1400, 6600, 11800]);
  });

  it('turns drowsy after 180 s without the pointer and wakes with it', async () => {
    mark = createMark(box());
    mark.setConnection('connected');
    await advance(179999);
    expect(mark.element.dataset.drowsy).toBeUndefined();
    await advance(1);
    expect(mark.element.dataset.drowsy).toBe('true');
    document.dispatchEvent(new MouseEvent('pointerdown'));
    expect(mark.element.dataset.drowsy).toBeUndefined();
    expect(mark.element.dataset.gesture).toBe('listen');
  });

  // A paused mark at rest costs nothing: no blink, glance or drowsiness check is left to run.
  it('keeps no timer running while paused, and lives again once resumed', async () => {
    mark = createMark(box());
    mark.setPaused(true);
    expect(vi.getTimerCount()).toBe(0);
    mark.setPaused(false);
    await advance(1400);
    expect(mark.element.dataset.blink).toBe('true');
  });

  it('ignores every call after destroy', () => {
    mark = createMark(box());
    mark.destroy();
    mark.setMood('attention');
    mark.react('desktop', 9);
    expect(box().querySelector('.zelk-companion')).toBeNull();
    expect(mark.element.dataset.mood).toBe('idle');
  });
});

describe('swipe', () => {
  const box = () => document.getElementById('box') as HTMLElement;
  let now = 0;
  function pointer(target: Element, type: string, x: number, y: number, at: number) {
    now = at;
    pointerEvent(target, type, x, y, at);
  }
  // A vertical drag of `dy` px from (50, 50) over `ms`, in ten moves.
  function drag(dy: number, ms: number, from: Element = box(), dx = 0) {
    pointer(from, 'pointerdown', 50, 50, now);
    const start = now;
    for (let i = 1; i <= 10; i += 1) pointer(box(), 'pointermove', 50 + (dx * i) / 10, 50 + (dy * i) / 10, start + (ms * i) / 10);
    pointer(box(), 'pointerup', 50 + dx, 50 + dy, start + ms);
  }

  function attach(options: Partial<Parameters<typeof attachSwipe>[1]> = {}) {
    const swipes: Direction[] = [];
    const handle = attachSwipe(box(), { axis: 'y', onSwipe: (d) => swipes.push(d), ...options });
    return { swipes, handle };
  }

  beforeEach(() => {
    box().getBoundingClientRect = () => ({ left: 0, top: 0, right: 100, bottom: 200, width: 100, height: 200, x: 0, y: 0, toJSON() {} });
    box().setPointerCapture = () => undefined;
  });

  it('follows with resistance, within 120 px', () => {
    expect(followOffset(0, 120)).toBe(60);
    expect(followOffset(0, -40)).toBeCloseTo(-30);
    expect(followOffset(100, 100)).toBeCloseTo(109.09, 2);
    expect(followOffset(200, 1000)).toBe(120);
  });

  it.each([
    [70, 0, false, true], [-64, 0, true, true], [63, 0, false, false],
    [20, 0.5, false, true], [20, 0.5, true, false], [20, -0.5, false, false], [15, 1, false, false],
  ])('a release after %d px at %d px/ms (within %s) commits: %s', (movement, velocity, within, expected) => {
    expect(commits(movement, velocity, within)).toBe(expected);
  });

  it('commits long and quick swipes in their direction', () => {
    const { swipes } = attach();
    drag(70, 1000);
    drag(-20, 40); // 0.5 px/ms
    drag(20, 1000); // slow and short
    expect(swipes).toEqual(['down', 'up']);
  });

  it('with commitWithin only the distance counts, and the release must fall inside the box the drag carries along', () => {
    const { swipes } = attach({ commitWithin: true });
    drag(20, 40);
    drag(70, 100);
    // (50, -20) is above the box as it stood, inside it as the drag carried it.
    drag(-70, 100);
    // (105, 120) is beside it, across the axis.
    drag(70, 100, box(), 55);
    expect(swipes).toEqual(['down', 'up']);
  });

  it('lets the browser pan only across the axis of the swipe, and gives the element back as it was', () => {
    const { handle } = attach();
    expect(box().style.touchAction).toBe('pan-x');
    handle.destroy();
    expect(box().style.touchAction).toBe('');
  });

  it.each([
    ['the identity changed', { identity: (() => { let n = 0; return () => n++; })() }],
    ['the gesture is disabled', { enabled: () => false }],
  ])('does not commit when %s', (_, options) => {
    const { swipes } = attach(options);
    drag(70, 100);
    expect(swipes).toEqual([]);
  });

  it('ignores the other axis, presses on nested controls, and swipes while hidden', () => {
    const { swipes } = attach();
    drag(0, 100, box(), 80);
    drag(70, 100, document.getElementById('inner') as Element);
    setNativeVisible(false);
    drag(70, 100);
    expect(swipes).toEqual([]);
    expect(box().style.transform).toBe('');
  });

  it('follows once the pointer has moved 10 px, not before', () => {
    attach();
    pointer(box(), 'pointerdown', 50, 50, 0);
    pointer(box(), 'pointermove', 50, 59, 10);
    expect(box().style.transform).toBe('');
    pointer(box(), 'pointermove', 50, 60, 20);
    expect(box().style.transform).toMatch(/^translate\(0\.00px, [0-9.]+px\)$/);
    pointer(box(), 'pointerup', 50, 60, 30);
  });

  it('swallows the click that ends a drag', () => {
    attach();
    let clicks = 0;
    box().addEventListener('click', () => (clicks += 1));
    drag(70, 100);
    box().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    box().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(clicks).toBe(1);
  });
});
