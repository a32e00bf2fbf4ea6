// The animated mark Zelk: a small figure whose face follows the page's mood and connection, plays
// a short movement for each reaction, blinks and glances while idle, and rests while unseen.
import { pageHidden, reducedMotion } from './native';

export type Mood = 'idle' | 'attention' | 'success' | 'working' | 'sleep' | 'notice' | 'awaiting' | 'error';
export type Connection = 'connected' | 'connecting' | 'disconnected' | 'failed';
export type Gesture =
  | 'acknowledge' | 'offer' | 'attention' | 'gather' | 'listen' | 'work' | 'search' | 'mail'
  | 'files' | 'upload' | 'download' | 'link' | 'linked' | 'unlink' | 'switch' | 'desktop' | 'wait'
  | 'shield' | 'handoff' | 'review' | 'copy' | 'save' | 'recover' | 'settings' | 'write';
export type Expression =
  | 'idle' | 'review' | 'success' | 'working' | 'offline' | 'connecting' | 'error' | 'wait' | 'relieved';
export type Movement = 'nod' | 'lean-back' | 'lean-forward' | 'lift' | 'dip';

export interface MarkOptions {
  mood?: Mood;
  presentation?: string;
  size?: number;
  label?: string;
  decorative?: boolean;
  reactionRevision?: number;
}

export interface Mark {
  readonly element: HTMLElement;
  setMood(mood: Mood): void;
  setConnection(connection: Connection, animate?: boolean): void;
  setListening(listening: boolean): void;
  setPresentation(name: string): void;
  setSize(px: number): void;
  setAccessibility(label: string | undefined, decorative: boolean): void;
  notify(revision: number): void;
  react(gesture: Gesture, revision: number, animate?: boolean): void;
  clearReaction(): void;
  setPaused(paused: boolean): void;
  destroy(): void;
}

export const kReactionMs = 240;
export const kBlinkEveryMs = 5200;
export const kFirstBlinkMs = 1400;
export const kGlanceEveryMs = 13000;
export const kFirstGlanceMs = 6000;
export const kListenAtMostEveryMs = 6000;
export const kDrowsyAfterMs = 180000;
export const kDrowsyCheckMs = 15000;
const kBlinkMs = 140;
const kGlanceMs = 700;

export function markSize(px: unknown): number {
  if (typeof px !== 'number' || !Number.isFinite(px)) return 40;
  return Math.min(512, Math.max(8, px));
}

interface Face {
  mood: Mood;
  connection?: Connection;
  gesture?: Gesture;
  wasConnected: boolean; // a connection was made before the current one
}

export function expressionOf({ mood, connection, gesture, wasConnected }: Face): Expression {
  if (connection === 'failed') return 'error';
  if (connection === 'disconnected') return 'offline';
  if (connection === 'connecting') return 'connecting';
  if (mood === 'error') return 'error';
  const base: Expression =
    mood === 'attention' ? 'review'
    : mood === 'success' || mood === 'notice' ? 'success'
    : mood === 'working' ? 'working'
    : mood === 'sleep' ? 'offline'
    : 'idle';
  if (mood === 'awaiting') {
    if (gesture === 'shield') return 'error';
    return gesture === 'attention' || gesture === 'recover' ? 'review' : 'wait';
  }
  if (mood === 'attention') return gesture === 'shield' ? 'error' : 'review';
  switch (gesture) {
    case 'wait': return 'wait';
    case 'review': case 'attention': return 'review';
    case 'shield': return 'error';
    case 'acknowledge': case 'save': case 'handoff': return 'success';
    case 'offer': return mood === 'working' ? base : 'success';
    case 'linked': return wasConnected ? 'relieved' : base;
    case 'work': case 'search': case 'gather': case 'write': return 'working';
    default: return base;
  }
}

export function movementOf(gesture: Gesture): Movement {
  switch (gesture) {
    case 'acknowledge': case 'save': case 'handoff': return 'nod';
    case 'attention': case 'shield': case 'recover': case 'unlink': return 'lean-back';
    case 'desktop': case 'link': case 'linked': case 'switch': return 'lean-forward';
    case 'gather': case 'upload': case 'work': case 'search': return 'lift';
    default: return 'dip';
  }
}

// Mouth strokes on the body, under the visor.
const kMouths: Record<Expression, string> = {
  success: 'M41 62q7 6 14 0',
  relieved: 'M41 62q7 6 14 0',
  idle: 'M42 63q6 2.5 12 0',
  review: 'M42 64q3-2.5 6-0.5t6-1.5',
  error: 'M41 65q7-5.5 14 0',
  connecting: 'M46 63a2 2.4 0 1 0 4 0a2 2.4 0 1 0-4 0',
  working: 'M42 63.5h12',
  offline: 'M42 63.5h12',
  wait: 'M42 63.5h12',
};

const SVG = 'http://www.w3.org/2000/svg';

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attributes: Record<string, string | number>) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

function drawFigure(): { root: SVGSVGElement; eyes: SVGGElement; mouth: SVGPathElement } {
  const root = svg('svg', { viewBox: '8 8 80 80', 'aria-hidden': 'true', focusable: 'false' });
  const figure = svg('g', { class: 'zelk-figure' });
  figure.append(
    svg('rect', { class: 'zelk-foot', x: 30, y: 68, width: 11, height: 10, rx: 4, fill: '#bec9be' }),
    svg('rect', { class: 'zelk-foot', x: 55, y: 68, width: 11, height: 10, rx: 4, fill: '#bec9be' }),
    svg('rect', { class: 'zelk-body', x: 20, y: 14, width: 56, height: 58, rx: 13, fill: '#bec9be' }),
    svg('rect', { class: 'zelk-visor', x: 26, y: 22, width: 44, height: 30, rx: 8, fill: '#23352f' }),
  );
  const eyes = svg('g', { class: 'zelk-eyes' });
  eyes.append(
    svg('rect', { class: 'zelk-eye', x: 37, y: 32, width: 6, height: 10, rx: 3, fill: '#f5f8ed' }),
    svg('rect', { class: 'zelk-eye', x: 53, y: 32, width: 6, height: 10, rx: 3, fill: '#f5f8ed' }),
  );
  const mouth = svg('path', {
    class: 'zelk-mouth', d: kMouths.idle, fill: 'none', stroke: '#436b57', 'stroke-width': 2.5,
    'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  });
  figure.append(eyes, mouth);
  root.append(figure);
  return { root, eyes, mouth };
}

export function createMark(container: Element, options: MarkOptions = {}): Mark {
  const win = container.ownerDocument.defaultView ?? window;
  const element = container.ownerDocument.createElement('span');
  element.className = 'zelk-companion enterprise-companion';
  const { root, eyes, mouth } = drawFigure();
  element.append(root);
  container.append(element);

  const face: Face = { mood: options.mood ?? 'idle', wasConnected: false };
  let lastRevision = options.reactionRevision ?? 0;
  let ownerPaused = false;
  let outOfView = false;
  let destroyed = false;
  let paused = false;
  let lastPointer = Date.now();
  let lastListen = -Infinity;
  let drowsy = false;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let motionTimer: ReturnType<typeof setTimeout> | undefined;
  let blinkTimer: ReturnType<typeof setTimeout> | undefined;
  let glanceTimer: ReturnType<typeof setTimeout> | undefined;
  let drowsyTimer: ReturnType<typeof setInterval> | undefined;
  const listeners = new AbortController();

  const later = (ms: number, run: () => void) => {
    const id = setTimeout(() => {
      timers.delete(id);
      run();
    }, ms);
    timers.add(id);
    return id;
  };
  const cancel = (id: ReturnType<typeof setTimeout> | undefined) => {
    if (id === undefined) return;
    clearTimeout(id);
    timers.delete(id);
  };

  const expression = () => expressionOf(face);
  const idleAndActive = () => !paused && expression() === 'idle';

  function render() {
    const value = expression();
    element.dataset.mood = face.mood;
    element.dataset.expression = value;
    if (face.connection) element.dataset.connection = face.connection;
    if (face.gesture) element.dataset.gesture = face.gesture;
    else delete element.dataset.gesture;
    mouth.setAttribute('d', kMouths[value]);
  }

  function lookAt(x: number, y: number) {
    eyes.setAttribute('transform', `translate(${x.toFixed(2)} ${y.toFixed(2)})`);
  }

  function stopMotion() {
    cancel(motionTimer);
    motionTimer = undefined;
    delete element.dataset.motion;
  }

  function play(gesture: Gesture) {
    if (paused || expression() === 'wait' || gesture === 'wait' || gesture === 'review') return;
    if (face.mood === 'attention' && gesture !== 'attention' && gesture !== 'recover' && gesture !== 'shield') return;
    stopMotion();
    // Reading the layout between the two writes restarts the animation of the same movement.
    void element.getBoundingClientRect();
    element.dataset.motion = movementOf(gesture);
    motionTimer = later(kReactionMs, () => {
      motionTimer = undefined;
      delete element.dataset.motion;
    });
  }

  function reaction(gesture: Gesture, animate: boolean) {
    face.gesture = gesture;
    render();
    if (animate) play(gesture);
    scheduleLife();
  }

  // Idle life: blinking, glancing and drowsiness run only while the mark is idle and active.
  function scheduleLife() {
    const active = idleAndActive();
    if (!active) {
      cancel(blinkTimer);
      cancel(glanceTimer);
      blinkTimer = glanceTimer = undefined;
      return;
    }
    if (blinkTimer === undefined) blinkTimer = later(kFirstBlinkMs, blink);
    if (glanceTimer === undefined) glanceTimer = later(kFirstGlanceMs, glance);
  }

  function blink() {
    blinkTimer = undefined;
    if (!idleAndActive()) return;
    element.dataset.blink = 'true';
    later(kBlinkMs, () => delete element.dataset.blink);
    blinkTimer = later(kBlinkEveryMs, blink);
  }

  function glance() {
    glanceTimer = undefined;
    if (!idleAndActive()) return;
    lookAt(Math.random() < 0.5 ? -3 : 3, 0);
    later(kGlanceMs, () => {
      if (!paused) lookAt(0, 0);
    });
    glanceTimer = later(kGlanceEveryMs, glance);
  }

  function checkDrowsy() {
    if (drowsy || !idleAndActive()) return;
    if (face.connection === 'failed' || face.connection === 'disconnected') return;
    if (Date.now() - lastPointer < kDrowsyAfterMs) return;
    drowsy = true;
    element.dataset.drowsy = 'true';
  }

  function pointerActivity() {
    lastPointer = Date.now();
    if (drowsy) {
      drowsy = false;
      delete element.dataset.drowsy;
      reaction('listen', true);
    }
  }

  function updatePaused() {
    const next = ownerPaused || outOfView || pageHidden(win) || reducedMotion(win);
    if (next === paused) return;
    paused = next;
    element.dataset.paused = String(paused);
    if (paused) {
      stopMotion();
      lookAt(0, 0);
      delete element.dataset.blink;
      // Drowsiness is checked only on an active mark: a paused one keeps no timer.
      clearInterval(drowsyTimer);
      drowsyTimer = undefined;
    } else if (drowsyTimer === undefined) {
      drowsyTimer = setInterval(checkDrowsy, kDrowsyCheckMs);
    }
    scheduleLife();
  }

  const on = { signal: listeners.signal };
  win.addEventListener('veldro-native-visibility', updatePaused, on);
  win.document.addEventListener('visibilitychange', updatePaused, on);
  const motionQuery = typeof win.matchMedia === 'function' ? win.matchMedia('(prefers-reduced-motion: reduce)') : null;
  motionQuery?.addEventListener('change', updatePaused, on);
  const finePointer = typeof win.matchMedia === 'function' ? win.matchMedia('(pointer: fine)').matches : true;
  win.document.addEventListener('pointermove', (event) => {
    pointerActivity();
    if (paused || !finePointer || event.pointerType === 'touch') return;
    const box = element.getBoundingClientRect();
    const dx = event.clientX - (box.left + box.width / 2);
    const dy = event.clientY - (box.top + box.height / 2);
    lookAt(Math.tanh(dx / 260) * 3, Math.tanh(dy / 200) * 2);
  }, on);
  win.document.addEventListener('pointerdown', pointerActivity, on);
  element.addEventListener('pointerenter', () => {
    pointerActivity();
    const now = Date.now();
    if (expression() !== 'idle' || now - lastListen < kListenAtMostEveryMs) return;
    lastListen = now;
    reaction('listen', true);
  }, on);
  let observer: IntersectionObserver | undefined;
  if (typeof win.IntersectionObserver === 'function') {
    observer = new win.IntersectionObserver((entries) => {
      for (const entry of entries) outOfView = !entry.isIntersecting;
      updatePaused();
    });
    observer.observe(element);
  }
  const mark: Mark = {
    element,
    setMood(mood) {
      if (destroyed || mood === face.mood) return;
      face.mood = mood;
      const gesture: Gesture =
        mood === 'awaiting' ? 'wait'
        : mood === 'working' ? 'work'
        : mood === 'attention' || mood === 'error' ? 'attention'
        : mood === 'success' ? 'acknowledge'
        : 'listen';
      reaction(gesture, true);
    },
    setConnection(connection, animate = true) {
      if (destroyed || connection === face.connection) return;
      if (face.connection === 'connected' && connection !== 'connected') face.wasConnected = true;
      face.connection = connection;
      const gesture: Gesture =
        connection === 'connected' ? 'linked'
        : connection === 'connecting' ? 'link'
        : connection === 'failed' ? 'attention'
        : 'unlink';
      reaction(gesture, animate);
    },
    setListening(listening) {
      if (destroyed) return;
      element.dataset.listening = String(listening);
    },
    setPresentation(name) {
      if (destroyed) return;
      element.dataset.presentation = name;
    },
    setSize(px) {
      if (destroyed) return;
      element.style.setProperty('--zelk-size', `${markSize(px)}px`);
    },
    setAccessibility(label, decorative) {
      if (destroyed) return;
      if (decorative) {
        element.setAttribute('aria-hidden', 'true');
        element.removeAttribute('role');
        element.removeAttribute('aria-label');
      } else {
        element.removeAttribute('aria-hidden');
        element.setAttribute('role', 'img');
        element.setAttribute('aria-label', label || 'VeldroBot');
      }
    },
    notify(revision) {
      mark.react('offer', revision);
    },
    react(gesture, revision, animate = true) {
      if (destroyed || !(revision > lastRevision)) return;
      lastRevision = revision;
      reaction(gesture, animate);
    },
    clearReaction() {
      if (destroyed) return;
      face.gesture = undefined;
      stopMotion();
      render();
      scheduleLife();
    },
    setPaused(flag) {
      if (destroyed) return;
      ownerPaused = flag;
      updatePaused();
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      listeners.abort();
      observer?.disconnect();
      clearInterval(drowsyTimer);
      for (const id of timers) clearTimeout(id);
      timers.clear();
      element.remove();
    },
  };

  if (options.presentation) element.dataset.presentation = options.presentation;
  mark.setSize(options.size as number);
  mark.setAccessibility(options.label, options.decorative ?? false);
  render();
  paused = !(ownerPaused || outOfView || pageHidden(win) || reducedMotion(win));
  updatePaused();
  return mark;
}
