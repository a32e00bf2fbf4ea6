// The swipe gesture: the element follows a dragging pointer along one axis with growing resistance,
// a long or quick enough release commits a swipe, and the element springs back.
import { pageHidden, reducedMotion } from './native';

export type Axis = 'x' | 'y' | 'free';
export type Direction = 'up' | 'down' | 'left' | 'right';

export interface SwipeOptions {
  axis?: Axis;
  // The release must fall inside the element, as carried along the axis by the drag (so a drag
  // begun near its far edge still counts, one that leaves it across the axis does not); only the
  // distance rule commits.
  commitWithin?: boolean;
  // The element that moves (the swiped element by default).
  motionElement?: HTMLElement;
  // Read at the press and again at the release: a swipe commits only when both agree.
  identity?: () => unknown;
  // Read at the release; false refuses the swipe.
  enabled?: () => boolean;
  onSwipe(direction: Direction): void;
}

export interface Swipe {
  destroy(): void;
}

export const kLockPx = 10;
export const kDominance = 1.25;
export const kResistancePx = 120;
export const kCommitPx = 64;
export const kFlickPx = 16;
export const kFlickPxPerMs = 0.38;
const kSpringPeriodS = 0.26;
const kSpringDamping = 0.86;
const kStepS = 1 / 240;
const kMaxFrameS = 0.05;
const kRestPx = 0.75;
const kRestPxPerS = 15;
// Velocity is measured over the last stretch of the drag.
const kVelocityWindowMs = 100;

// The offset shown for a movement, starting from where the element stood at the press.
export function followOffset(base: number, movement: number): number {
  const shown = (base + movement) / (1 + Math.abs(movement) / kResistancePx);
  return Math.max(-kResistancePx, Math.min(kResistancePx, shown));
}

// What the browser may still do with a touch on the element: pan across the swipe's axis, never
// along it, so that it does not cancel the pointer once the finger moves.
const kTouchAction: Record<Axis, string> = { x: 'pan-y', y: 'pan-x', free: 'none' };

// Whether a release commits: far enough, or (unless the release must fall inside) quick enough
// in the same direction.
export function commits(movement: number, velocity: number, commitWithin: boolean): boolean {
  if (Math.abs(movement) >= kCommitPx) return true;
  if (commitWithin) return false;
  return Math.abs(movement) >= kFlickPx && Math.abs(velocity) >= kFlickPxPerMs && Math.sign(velocity) === Math.sign(movement);
}

const kControls = 'button, input, select, textarea, a[href], label, summary, [role="button"], [contenteditable=""], [contenteditable="true"]';

export function attachSwipe(element: HTMLElement, options: SwipeOptions): Swipe {
  const win = element.ownerDocument.defaultView ?? window;
  const axis = options.axis ?? 'free';
  const moving = options.motionElement ?? element;
  const listeners = new AbortController();
  const on = { signal: listeners.signal };
  element.style.touchAction = kTouchAction[axis];

  // Where the element stands and how fast it moves back.
  let offset = { x: 0, y: 0 };
  let speed = { x: 0, y: 0 };
  let frame: number | undefined;
  let lastFrame = 0;

  interface Drag {
    pointer: number;
    startX: number;
    startY: number;
    base: { x: number; y: number };
    // The element's box at the press.
    box: DOMRect;
    identity: unknown;
    locked?: 'x' | 'y';
    abandoned: boolean;
    samples: { t: number; x: number; y: number }[];
  }
  let drag: Drag | undefined;
  let swallowClick = false;

  const show = () => {
    moving.style.transform = offset.x === 0 && offset.y === 0 ? '' : `translate(${offset.x.toFixed(2)}px, ${offset.y.toFixed(2)}px)`;
  };

  const stopSpring = () => {
    if (frame !== undefined) win.cancelAnimationFrame(frame);
    frame = undefined;
  };

  const snap = () => {
    stopSpring();
    offset = { x: 0, y: 0 };
    speed = { x: 0, y: 0 };
    show();
  };

  function springBack() {
    if (pageHidden(win) || reducedMotion(win) || typeof win.requestAnimationFrame !== 'function') {
      snap();
      return;
    }
    const stiffness = (2 * Math.PI / kSpringPeriodS) ** 2;
    const damping = 2 * kSpringDamping * Math.sqrt(stiffness);
    lastFrame = 0;
    const step = (now: number) => {
      if (pageHidden(win)) {
        snap();
        return;
      }
      let left = lastFrame === 0 ? kStepS : Math.min(kMaxFrameS, (now - lastFrame) / 1000);
      lastFrame = now;
      for (; left > 1e-9; left -= kStepS) {
        const dt = Math.min(kStepS, left);
        for (const k of ['x', 'y'] as const) {
          speed[k] += (-stiffness * offset[k] - damping * speed[k]) * dt;
          offset[k] += speed[k] * dt;
        }
      }
      const resting = Math.hypot(offset.x, offset.y) < kRestPx && Math.hypot(speed.x, speed.y) < kRestPxPerS;
      if (resting) {
        snap();
        return;
      }
      show();
      frame = win.requestAnimationFrame(step);
    };
    stopSpring();
    frame = win.requestAnimationFrame(step);
  }

  function velocityAlong(samples: Drag['samples'], k: 'x' | 'y'): number {
    const last = samples[samples.length - 1];
    let first = samples[0];
    for (const sample of samples) {
      if (last.t - sample.t <= kVelocityWindowMs) {
        first = sample;
        break;
      }
    }
    const dt = last.t - first.t;
    return dt > 0 ? (last[k] - first[k]) / dt : 0;
  }

  element.addEventListener('pointerdown', (event) => {
    if (!event.isPrimary || event.button !== 0 || drag) return;
    const target = event.target as Element | null;
    const control = target?.closest?.(kControls);
    if (control && control !== element && element.contains(control)) return;
    stopSpring();
    drag = {
      pointer: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      base: { ...offset },
      box: element.getBoundingClientRect(),
      identity: options.identity?.(),
      abandoned: false,
      samples: [{ t: event.timeStamp, x: event.clientX, y: event.clientY }],
    };
    try {
      element.setPointerCapture(event.pointerId);
    } catch {
      // A pointer the element cannot capture still reports to it while over it.
    }
  }, on);

  element.addEventListener('pointermove', (event) => {
    if (!drag || event.pointerId !== drag.pointer || drag.abandoned) return;
    const dx = event.clientX - drag.startX;
    const dy = event.clientY - drag.startY;
    drag.samples.push({ t: event.timeStamp, x: event.clientX, y: event.clientY });
    if (drag.samples.length > 32) drag.samples.shift();
    if (!drag.locked) {
      if (Math.max(Math.abs(dx), Math.abs(dy)) < kLockPx) return;
      const dominant = Math.abs(dx) >= Math.abs(dy) * kDominance ? 'x' : Math.abs(dy) >= Math.abs(dx) * kDominance ? 'y' : undefined;
      if (!dominant) return;
      if (axis !== 'free' && dominant !== axis) {
        drag.abandoned = true;
        return;
      }
      drag.locked = dominant;
    }
    const k = drag.locked;
    offset = { x: 0, y: 0 };
    offset[k] = followOffset(drag.base[k], k === 'x' ? dx : dy);
    show();
  }, on);

  const release = (event: PointerEvent, cancelled: boolean) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    const ended = drag;
    drag = undefined;
    if (!ended.locked) return;
    swallowClick = true;
    win.setTimeout(() => {
      swallowClick = false;
    }, 0);
    const k = ended.locked;
    ended.samples.push({ t: event.timeStamp, x: event.clientX, y: event.clientY });
    const movement = k === 'x' ? event.clientX - ended.startX : event.clientY - ended.startY;
    const velocity = velocityAlong(ended.samples, k);
    let committed = !cancelled && commits(movement, velocity, options.commitWithin ?? false);
    if (committed && options.commitWithin) {
      // The release, taken back by the movement along the axis, against the box at the press.
      const { box } = ended;
      const x = event.clientX - (k === 'x' ? movement : 0);
      const y = event.clientY - (k === 'y' ? movement : 0);
      committed = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    }
    committed = committed && Object.is(options.identity?.(), ended.identity) && options.enabled?.() !== false && !pageHidden(win);
    springBack();
    if (committed) {
      const direction: Direction = k === 'x' ? (movement < 0 ? 'left' : 'right') : movement < 0 ? 'up' : 'down';
      options.onSwipe(direction);
    }
  };
  element.addEventListener('pointerup', (event) => release(event, false), on);
  element.addEventListener('pointercancel', (event) => release(event, true), on);
  // The click that ends a drag is not a click on whatever lies under the pointer.
  element.addEventListener('click', (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.preventDefault();
    event.stopPropagation();
  }, { capture: true, signal: listeners.signal });

  return {
    destroy() {
      listeners.abort();
      drag = undefined;
      snap();
      element.style.touchAction = '';
    },
  };
}
