// Whether what an approving control would approve is laid out where the person reads it: the
// controls ask at every press (button, key, swipe) and keep themselves off while it is not. A
// window smaller than the page's layout, one unbroken word wider than the window, or a clamped
// line would otherwise leave part of it out of sight while it is approved.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

// The least of a scrolling box that must show in the window: about two lines, or all it holds.
export const kSeenMin = 36;

const kSlack = 1;

function insideWindow(box: DOMRect): boolean {
  return box.left >= -kSlack && box.right <= window.innerWidth + kSlack && box.top >= -kSlack && box.bottom <= window.innerHeight + kSlack;
}

// A box whose text is cut by its own bounds (a clamp, an ellipsis, a hidden overflow).
function clipped(element: Element): boolean {
  return element.scrollHeight > element.clientHeight + kSlack || element.scrollWidth > element.clientWidth + kSlack;
}

// A scrolling box (the review's body): nothing in it wider than it, the box across the window
// inside it, and at least kSeenMin of it (or all it holds, when less) within the window.
export function scrolledInView(scroller: Element): boolean {
  if (scroller.scrollWidth > scroller.clientWidth + kSlack) return false;
  const box = scroller.getBoundingClientRect();
  if (box.left < -kSlack || box.right > window.innerWidth + kSlack) return false;
  const seen = Math.min(box.bottom, window.innerHeight) - Math.max(box.top, 0);
  return seen + kSlack >= Math.min(kSeenMin, scroller.scrollHeight);
}

// Boxes shown whole (a card's lines): each unclipped and inside the window.
export function wholeInView(elements: Iterable<Element>): boolean {
  for (const element of elements) {
    if (clipped(element) || !insideWindow(element.getBoundingClientRect())) return false;
  }
  return true;
}

// How long what is approved may stay out of view before the controls say so: the window follows
// the page's layout a moment after the page asks (a dialog that opens in a smaller window is first
// laid out in it), and a line said then would itself change the height asked for. A press in the
// meantime still acts only on what is in view: the controls ask `seen` again.
export const kSettleMs = 300;

// The answer of `seen` after every render and every change of the window's or the element's size,
// for a control that keeps itself off while what it approves is not in view: true at once, false
// once it has held for kSettleMs.
export function useInView(seen: () => boolean, watched: () => Element | null | undefined): boolean {
  const [inView, setInView] = useState(true);
  const timer = useRef<number | undefined>(undefined);
  const check = () => {
    if (seen()) {
      window.clearTimeout(timer.current);
      timer.current = undefined;
      setInView(true);
    } else if (timer.current === undefined) {
      timer.current = window.setTimeout(() => {
        timer.current = undefined;
        setInView(seen());
      }, kSettleMs);
    }
  };
  useLayoutEffect(check);
  useEffect(() => {
    window.addEventListener('resize', check);
    const element = watched();
    const observer = element && typeof ResizeObserver !== 'undefined' ? new ResizeObserver(check) : undefined;
    if (element) observer?.observe(element);
    return () => {
      window.removeEventListener('resize', check);
      observer?.disconnect();
      window.clearTimeout(timer.current);
    };
  }, []);
  return inView;
}
