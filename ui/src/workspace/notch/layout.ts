// The notch's views, the layout each asks for, and the fit height an open view's content needs:
// what the page sends the native side as its layout route.
import type { LayoutName } from '../navigation';

export type CardView =
  | 'overview' | 'empty' | 'approval' | 'finished' | 'failed' | 'acting' | 'menu' | 'activity' | 'mods' | 'settings' | 'drop';
export type WorkspaceView =
  | 'chat' | 'conversations' | 'tasks' | 'routines' | 'mod' | 'connections' | 'files' | 'knowledge' | 'team' | 'desktop'
  | 'runtimes' | 'folders' | 'customize';
export type ViewName = CardView | WorkspaceView;

export const kWorkspaceViews: ReadonlySet<ViewName> = new Set<ViewName>([
  'chat', 'conversations', 'tasks', 'routines', 'mod', 'connections', 'files', 'knowledge', 'team', 'desktop', 'runtimes',
  'folders', 'customize',
]);
export const kMenuViews: ReadonlySet<ViewName> = new Set<ViewName>(['activity', 'conversations', 'mods', 'mod', 'customize', 'settings', 'tasks']);
export const kDeepViews: ReadonlySet<ViewName> = new Set<ViewName>([
  'files', 'knowledge', 'team', 'desktop', 'runtimes', 'routines', 'connections', 'folders',
]);

export const kCardBase = 168;
export const kWorkspaceBase = 308;
export const kFitFloor = 168;
export const kFitCeiling = 560;
// An overflow this small is rounding, not content.
const kOverflowSlack = 2;
const kFootGap = 8;
export const kMeasured = '.wl-stack, .wl-deep-body, .wl-convs-list, .wl-drop-body';

export interface LayoutInputs {
  open: boolean;
  view: ViewName;
  review: boolean;
  busy: boolean;
}

export function chooseLayout({ open, view, review, busy }: LayoutInputs): LayoutName {
  if (!open) return busy ? 'compact' : 'peek';
  if (review) return 'review';
  return kWorkspaceViews.has(view) ? 'workspace' : 'card';
}

export function baseHeight(view: ViewName): number {
  return kWorkspaceViews.has(view) ? kWorkspaceBase : kCardBase;
}

export interface Measure {
  // How much taller (positive) or shorter (negative) the measured content is than the room it has.
  overflow: number;
  foot: number;
  innerHeight: number;
  // The view has no measured container (a chat frame, say): it takes its base height.
  unmeasured?: boolean;
}

// The height the content wants, or nothing when it asks for its base. The window follows its
// content both ways, within the fit bounds; a card never goes below its base with a foot.
export function wantedHeight({ overflow, foot, innerHeight, unmeasured }: Measure, base: number): number | undefined {
  // Without a container to measure, the window's present height says nothing of this view's.
  if (unmeasured && foot <= 0) return undefined;
  let wanted = unmeasured ? base : innerHeight + overflow;
  if (foot > 0) wanted = Math.max(wanted, base + foot);
  const height = Math.min(kFitCeiling, Math.max(kFitFloor, Math.ceil(wanted)));
  return height === base ? undefined : height;
}

// The fit of the view on show: what its content asks for now, shrinking as well as growing.
export class FitMemory {
  private height: number | undefined;

  next(view: ViewName, measure: Measure): number | undefined {
    this.height = wantedHeight(measure, baseHeight(view));
    return this.height;
  }

  reset(): void {
    this.height = undefined;
  }
}

const px = (value: string) => Number.parseFloat(value) || 0;

// The height of an element's content as laid out, whether it overflows its box or leaves room.
function contentHeight(element: HTMLElement): number {
  if (element.scrollHeight > element.clientHeight) return element.scrollHeight;
  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  const top = box.top + px(style.borderTopWidth) - element.scrollTop;
  let bottom = top + px(style.paddingTop);
  for (const child of element.children) {
    const childStyle = getComputedStyle(child);
    if (childStyle.position === 'absolute' || childStyle.position === 'fixed' || childStyle.display === 'none') continue;
    bottom = Math.max(bottom, child.getBoundingClientRect().bottom + px(childStyle.marginBottom));
  }
  return bottom + px(style.paddingBottom) - top;
}

// The largest difference between the measured containers' content and their room (none when the
// view has no measured container), and the update notice's foot.
export function measureView(root: ParentNode, innerHeight: number): Measure {
  const view = root.querySelector('.wl-view');
  let overflow: number | undefined;
  if (view) {
    for (const element of view.querySelectorAll<HTMLElement>(kMeasured)) {
      const difference = contentHeight(element) - element.clientHeight;
      overflow = overflow === undefined ? difference : Math.max(overflow, difference);
    }
  }
  const unmeasured = overflow === undefined;
  if (overflow === undefined || Math.abs(overflow) <= kOverflowSlack) overflow = 0;
  const notice = root.querySelector('.notch-update-notice');
  const foot = notice ? Math.ceil(notice.getBoundingClientRect().height) + kFootGap : 0;
  return unmeasured ? { overflow, foot, innerHeight, unmeasured } : { overflow, foot, innerHeight };
}

// The height the review dialog asks of the window: the dialog as tall as its content (its body no
// longer scrolling) inside the backdrop's padding, or nothing while no dialog is shown.
export function reviewHeight(root: ParentNode): number | undefined {
  const backdrop = root.querySelector<HTMLElement>('.wl-review-backdrop');
  const dialog = backdrop?.querySelector<HTMLElement>('.wl-review');
  if (!backdrop || !dialog) return undefined;
  const style = getComputedStyle(backdrop);
  const body = dialog.querySelector<HTMLElement>('.wl-review-body');
  const hidden = body ? Math.max(0, body.scrollHeight - body.clientHeight) : 0;
  return Math.ceil(px(style.paddingTop) + dialog.getBoundingClientRect().height + hidden + px(style.paddingBottom));
}

// What the review dialog's window is: fitted to the dialog while it fits the fit bounds, else the
// review layout (800 x 620). Once a dialog has needed the review layout it keeps it until it
// closes: at the review layout's width its content could fit again and then, narrower, not.
export class ReviewFit {
  private key: string | undefined;
  private large = false;

  next(key: string, wanted: number): number | 'review' {
    if (key !== this.key) {
      this.key = key;
      this.large = false;
    }
    this.large ||= wanted > kFitCeiling;
    return this.large ? 'review' : Math.max(kFitFloor, wanted);
  }
}

// The layout name to send: the chosen class, or fit-N for an open view without the review dialog
// when the fit feature is on and the content needs it; with the review dialog, the window the
// dialog asked for (`review`), fit-N while it fits.
export function layoutName(inputs: LayoutInputs, fit: number | undefined, review?: number | 'review'): LayoutName | `fit-${number}` {
  const chosen = chooseLayout(inputs);
  const asked = inputs.review ? review : fit;
  // The card layout is the smallest open height: a view that needs no more is shown as one.
  if (asked !== undefined && asked !== 'review' && inputs.open) return asked <= kCardBase ? 'card' : `fit-${asked}`;
  return chosen;
}
