// The gate at every approving press (a button, a key, a swipe, an edit's save-and-approve): the
// record the press acts on is walked for its leaves (drawn.ts), and the press acts only when each
// has an element drawn for it (`data-member`, its path; one drawn for a member covers the member's
// whole value) laid out where the person reads it: inside the window, or reachable by scrolling
// its own box, with nothing wider than the window. The controls ask at every press and keep
// themselves off, saying why, while the answer is no.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Leaf } from './drawn';

// The least of a scrolling box that must show in the window: about two lines, or all it holds.
export const kSeenMin = 36;

const kSlack = 1;

// Why a press would not act: a leaf with nothing drawn for it, drawn only cut at a bound of the
// page's, or drawn out of view.
export type Refusal = 'absent' | 'cut' | 'out';

interface Box {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

interface Holder {
  hidden: boolean;
  // Cuts what overflows it across, or up and down; or scrolls up and down (then `seen` is the part
  // of it in the window, or undefined when too little of it is).
  clipsX: boolean;
  clipsY: boolean;
  scrolls: boolean;
  // Its box, read only for a holder that cuts or scrolls: the rest let what they hold show past them.
  box?: Box;
  seen?: Box;
}

const scrolling = (overflow: string) => overflow === 'auto' || overflow === 'scroll';
const clipping = (overflow: string) => overflow !== 'visible';

// One layout read of the page, shared by every element a check looks at.
class Layout {
  private readonly holders = new Map<Element, Holder>();

  holder(element: Element): Holder {
    let found = this.holders.get(element);
    if (found) return found;
    const { display, overflowX, overflowY } = getComputedStyle(element);
    const scrolls = scrolling(overflowY);
    found = { hidden: display === 'none', clipsX: clipping(overflowX), clipsY: clipping(overflowY) && !scrolls, scrolls };
    if (found.clipsX || found.clipsY || scrolls) found.box = element.getBoundingClientRect();
    if (scrolls) found.seen = scrolledSeen(element, found.box as Box);
    this.holders.set(element, found);
    return found;
  }

  // An element drawn for a member: not hidden, nothing of it cut by a box it is in, and within the
  // window across; up and down within the window, or within a scrolling box that is itself seen.
  laidOut(element: Element): boolean {
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility !== 'visible') return false;
    let box: Box = element.getBoundingClientRect();
    if (!acrossWindow(box)) return false;
    // Its own text cut by its bounds (a clamp, an ellipsis, a field narrower than its value); a box
    // that scrolls up and down must not need scrolling across too. (Each read once: with thousands
    // of members drawn, the reads are most of a check's time.)
    const { overflowX, overflowY } = style;
    const scrolls = scrolling(overflowY);
    if ((clipping(overflowX) || scrolls || element instanceof HTMLInputElement) && element.scrollWidth > element.clientWidth + kSlack) return false;
    if (clipping(overflowY) && !scrolls && element.scrollHeight > element.clientHeight + kSlack) return false;
    for (let at = element.parentElement; at && at !== document.documentElement; at = at.parentElement) {
      const holder = this.holder(at);
      if (holder.hidden) return false;
      const { box: held } = holder;
      if (held === undefined) continue;
      if (holder.clipsX && (box.left < held.left - kSlack || box.right > held.right + kSlack)) return false;
      if (holder.scrolls) {
        // Reachable by scrolling this box: from here up, what must be seen is the box itself.
        if (!holder.seen) return false;
        box = holder.seen;
      } else if (holder.clipsY && (box.top < held.top - kSlack || box.bottom > held.bottom + kSlack)) {
        return false;
      }
    }
    return box.top >= -kSlack && box.bottom <= window.innerHeight + kSlack;
  }
}

function acrossWindow(box: Box): boolean {
  return box.left >= -kSlack && box.right <= window.innerWidth + kSlack;
}

// The part of a scrolling box within the window, when the box scrolls nothing sideways, lies
// across the window, and shows at least kSeenMin of itself (or all it holds, when less).
function scrolledSeen(scroller: Element, box: Box): Box | undefined {
  if (scroller.scrollWidth > scroller.clientWidth + kSlack || !acrossWindow(box)) return undefined;
  const top = Math.max(box.top, 0);
  const bottom = Math.min(box.bottom, window.innerHeight);
  return bottom - top + kSlack >= Math.min(kSeenMin, scroller.scrollHeight) ? { left: box.left, right: box.right, top, bottom } : undefined;
}

// Whether every leaf has an element drawn for it, whole, laid out in view, under `root`; the first
// refusal met otherwise.
export function coverage(root: Element, leaves: readonly Leaf[]): Refusal | undefined {
  const drawn = new Map<string, Element[]>();
  for (const element of Array.from(root.querySelectorAll('[data-member]'))) {
    const key = element.getAttribute('data-member') as string;
    const list = drawn.get(key);
    if (list) list.push(element);
    else drawn.set(key, [element]);
  }
  const layout = new Layout();
  const verdicts = new Map<Element, boolean>();
  const seen = (element: Element) => {
    let verdict = verdicts.get(element);
    if (verdict === undefined) {
      verdict = layout.laidOut(element);
      verdicts.set(element, verdict);
    }
    return verdict;
  };
  for (const leaf of leaves) {
    let refusal: Refusal = 'absent';
    let covered = false;
    for (const key of leaf.keys) {
      for (const element of drawn.get(key) ?? []) {
        if (element.hasAttribute('data-cut')) {
          if (refusal === 'absent') refusal = 'cut';
        } else if (seen(element)) {
          covered = true;
          break;
        } else {
          refusal = 'out';
        }
      }
      if (covered) break;
    }
    if (!covered) return refusal;
  }
  return undefined;
}

// How long what is approved may stay out of view before the controls say so: the window follows
// the page's layout a moment after the page asks (a dialog that opens in a smaller window is first
// laid out in it), and a line said then would itself change the height asked for. Meanwhile the
// controls show as not ready, and a press acts only on what is in view: the controls ask again.
export const kSettleMs = 300;

// The gate's answer for the controls: not yet known (off, nothing said), in view (on), or refused
// (off, and why).
export type Gate = { state: 'pending' } | { state: 'on' } | { state: 'off'; refusal: Refusal };

// `check` once the first render is painted, once every change of `version` or of what the watched
// elements hold is painted, and on every change of the window's size or theirs: the controls are
// off until the first check passes; a check that fails turns them off at once and says why once
// it has held for kSettleMs. Until `drawn` (what is approved is still being drawn) no check runs
// and the controls stay not ready, saying nothing.
export function useGate(check: () => Refusal | undefined, watched: () => (Element | null | undefined)[], version: unknown, drawn = true): Gate {
  const [gate, setGate] = useState<Gate>({ state: 'pending' });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(check);
  latest.current = check;
  const whole = useRef(drawn);
  whole.current = drawn;
  const run = () => {
    if (!whole.current) {
      clearTimeout(timer.current);
      timer.current = undefined;
      setGate((old) => (old.state === 'pending' ? old : { state: 'pending' }));
      return;
    }
    const refusal = latest.current();
    if (refusal === undefined) {
      clearTimeout(timer.current);
      timer.current = undefined;
      setGate((old) => (old.state === 'on' ? old : { state: 'on' }));
      return;
    }
    setGate((old) => {
      if (old.state === 'off') return old.refusal === refusal ? old : { state: 'off', refusal };
      return old.state === 'pending' ? old : { state: 'pending' };
    });
    if (timer.current === undefined) {
      timer.current = setTimeout(() => {
        timer.current = undefined;
        if (!whole.current) return;
        const again = latest.current();
        setGate((old) => (again === undefined ? (old.state === 'on' ? old : { state: 'on' }) : old.state === 'off' && old.refusal === again ? old : { state: 'off', refusal: again }));
      }, kSettleMs);
    }
  };
  // What changed in the page is checked once it is painted: in a task after the next frame. The
  // check reads the layout of every drawn member, so run in the frame itself it would hold a key's
  // paint in a long record; until it has run, the controls keep their last answer, and a press asks
  // anew anyway. A change of size is told once the page is laid out already, and is checked at once.
  const frame = useRef<number | undefined>(undefined);
  const painted = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const schedule = () => {
    if (frame.current !== undefined || painted.current !== undefined) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = undefined;
      painted.current = setTimeout(() => {
        painted.current = undefined;
        run();
      }, 0);
    });
  };
  useLayoutEffect(schedule, [version]);
  useEffect(() => {
    window.addEventListener('resize', run);
    const sizes = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(run) : undefined;
    // A change of what is drawn, or of how (a style), but for the clock's own lines.
    const changes = new MutationObserver((records) => {
      if (records.some((record) => !(record.target instanceof Element ? record.target : record.target.parentElement)?.closest('[data-clock]'))) schedule();
    });
    for (const element of watched()) {
      if (!element) continue;
      sizes?.observe(element);
      changes.observe(element, { subtree: true, childList: true, characterData: true, attributes: true });
    }
    return () => {
      window.removeEventListener('resize', run);
      sizes?.disconnect();
      changes.disconnect();
      if (frame.current !== undefined) cancelAnimationFrame(frame.current);
      clearTimeout(painted.current);
      clearTimeout(timer.current);
    };
  }, []);
  return gate;
}
