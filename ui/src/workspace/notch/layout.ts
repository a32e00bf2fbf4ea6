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
  overflow: number;
  foot: number;
  innerHeight: number;
}

// The height the content wants, or nothing when it fits its base.
export function wantedHeight({ overflow, foot, innerHeight }: Measure, base: number): number | undefined {
  if (overflow <= 0 && foot <= 0) return undefined;
  let wanted = 0;
  if (overflow > 0) wanted = innerHeight + overflow;
  if (foot > 0) wanted = Math.max(wanted, base + foot);
  const height = Math.min(kFitCeiling, Math.max(kFitFloor, Math.ceil(wanted)));
  return height > base ? height : undefined;
}

// Within one view and one foot height the fit never shrinks; a change of either starts over.
export class FitMemory {
  private key: string | undefined;
  private height: number | undefined;

  next(view: ViewName, measure: Measure): number | undefined {
    const key = `${view}\n${measure.foot}`;
    const wanted = wantedHeight(measure, baseHeight(view));
    if (key !== this.key) {
      this.key = key;
      this.height = wanted;
    } else if (wanted !== undefined && (this.height === undefined || wanted > this.height)) {
      this.height = wanted;
    }
    return this.height;
  }

  reset(): void {
    this.key = undefined;
    this.height = undefined;
  }
}

// The largest overflow of the measured containers in the view, and the update notice's foot.
export function measureView(root: ParentNode, innerHeight: number): Measure {
  const view = root.querySelector('.wl-view');
  let overflow = 0;
  if (view) {
    for (const element of view.querySelectorAll<HTMLElement>(kMeasured)) {
      overflow = Math.max(overflow, element.scrollHeight - element.clientHeight);
    }
  }
  if (overflow <= kOverflowSlack) overflow = 0;
  const notice = root.querySelector('.notch-update-notice');
  const foot = notice ? Math.ceil(notice.getBoundingClientRect().height) + kFootGap : 0;
  return { overflow, foot, innerHeight };
}

// The layout name to send: the chosen class, or fit-N for an open view without the review
// dialog when the fit feature is on and the content needs it.
export function layoutName(inputs: LayoutInputs, fit: number | undefined): LayoutName | `fit-${number}` {
  const chosen = chooseLayout(inputs);
  if (fit !== undefined && inputs.open && !inputs.review) return `fit-${fit}`;
  return chosen;
}
