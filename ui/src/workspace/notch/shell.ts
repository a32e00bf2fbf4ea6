// The notch shell: collapsed or open on a view, the review dialog, the palette, the drop zone and
// the alert card over it, and the timers that open and collapse it (hover, idle, alert, drag).
import type { ViewName } from './layout';

export const kHoverOpenMs = 650;
export const kHoverOpenBusyMs = 200;
export const kIdleCollapseMs = 60_000;
export const kCountdownMs = 10_000;
export const kAlertCollapseMs = 5200;
// A held view is looked at again this often.
const kHeldRecheckMs = 1000;

export type AutoOpen = 'connector' | 'drag';
export type AlertKind = 'finished' | 'failed';

export interface ShellState {
  open: boolean;
  // The current view while open; the last one while collapsed.
  view: ViewName;
  review?: string; // the approval under review
  palette: boolean;
  dropZone: boolean;
  // The drop intake on show: dropped on the open chat view or elsewhere.
  drop?: { onChat: boolean };
  alert?: { kind: AlertKind; taskId: string };
  auto?: AutoOpen;
  countdown: boolean;
  // The last change came from the keyboard or the palette shortcut.
  instant: boolean;
}

export interface ShellHooks {
  busy(): boolean;
  defaultView(): ViewName;
  // The view must stay open: pending approvals in the approval view, a fresh step in the acting view.
  held(view: ViewName): boolean;
  // Escape in the acting view.
  stopControl(): void;
}

export interface OpenOptions {
  instant?: boolean;
  auto?: AutoOpen;
  palette?: boolean;
}

export class NotchShell {
  private value: ShellState = { open: false, view: 'overview', palette: false, dropZone: false, countdown: false, instant: false };
  private readonly listeners = new Set<(state: ShellState) => void>();
  private lastInteraction = Date.now();
  private interactions = 0;
  private pointerOver = false;
  private idleTimer: ReturnType<typeof setTimeout> | undefined;
  private alertTimer: ReturnType<typeof setTimeout> | undefined;
  private hoverTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly hooks: ShellHooks) {}

  get state(): ShellState {
    return this.value;
  }

  subscribe(listener: (state: ShellState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Opens on a view, or on the default view; an open notch changes view.
  open(view?: ViewName, options: OpenOptions = {}): void {
    const wasOpen = this.value.open;
    const next = view ?? (wasOpen && options.palette ? this.value.view : this.hooks.defaultView());
    this.set({
      open: true,
      view: next,
      instant: options.instant === true,
      auto: wasOpen && options.auto === undefined ? undefined : options.auto,
      palette: options.palette === true || (this.value.palette && wasOpen),
      alert: wasOpen && this.value.alert && next === this.value.alert.kind ? this.value.alert : undefined,
    });
    this.interact();
  }

  setView(view: ViewName, instant = false): void {
    if (!this.value.open) {
      this.open(view, { instant });
      return;
    }
    this.set({ view, instant, alert: view === this.value.alert?.kind ? this.value.alert : undefined, drop: view === 'drop' ? this.value.drop : undefined });
    this.interact();
  }

  collapse(instant = false): void {
    this.clearTimer('idle');
    this.clearTimer('alert');
    this.set({
      open: false, instant, review: undefined, palette: false, dropZone: false, drop: undefined, alert: undefined, auto: undefined,
      countdown: false,
    });
  }

  // Pointer entering or moving over the notch, a key press in it, a drag over the page, a change of view.
  interact(): void {
    this.lastInteraction = Date.now();
    ++this.interactions;
    if (this.value.countdown) this.set({ countdown: false });
    this.armIdle();
  }

  // A native dialog opened from `view` (none: from a collapsed notch) has closed: the notch shows
  // that view again if it was folded meanwhile, and the minute without interaction starts over.
  afterDialog(view: ViewName | undefined): void {
    if (!this.value.open && view !== undefined) {
      this.open(view);
      return;
    }
    if (this.value.open) this.interact();
  }

  setPointerOver(over: boolean): void {
    this.pointerOver = over;
    if (over) this.interact();
  }

  get pointerIsOver(): boolean {
    return this.pointerOver;
  }

  // The pointer resting on the collapsed pill opens it; only a fine pointer that can hover.
  pillEnter(canHover: boolean): void {
    this.clearTimer('hover');
    if (this.value.open || !canHover) return;
    this.hoverTimer = setTimeout(() => {
      this.hoverTimer = undefined;
      if (!this.value.open) this.open();
    }, this.hooks.busy() ? kHoverOpenBusyMs : kHoverOpenMs);
  }

  pillLeave(): void {
    this.clearTimer('hover');
  }

  openReview(approvalId: string): void {
    if (!this.value.open) this.open('approval');
    this.set({ review: approvalId, palette: false });
    this.interact();
  }

  closeReview(): void {
    if (this.value.review === undefined) return;
    this.set({ review: undefined });
    this.interact();
  }

  setPalette(open: boolean, instant = false): void {
    if (open) this.open(undefined, { instant, palette: true });
    else this.set({ palette: false });
  }

  // A task finished or failed while the notch was collapsed.
  alertTask(kind: AlertKind, taskId: string): void {
    if (this.value.open) return;
    this.open(kind);
    this.set({ alert: { kind, taskId } });
    const mark = this.interactions;
    this.clearTimer('alert');
    this.alertTimer = setTimeout(() => {
      this.alertTimer = undefined;
      if (this.value.alert?.taskId === taskId && !this.pointerOver && this.interactions === mark) this.collapse();
    }, kAlertCollapseMs);
  }

  // Files dragged over the page open the notch on its current view with the drop zone.
  dragOver(): void {
    if (!this.value.open) this.open(this.value.view, { auto: 'drag' });
    if (!this.value.dropZone) this.set({ dropZone: true });
    this.interact();
  }

  dragLeft(): void {
    if (this.value.auto === 'drag') {
      this.collapse();
      return;
    }
    if (this.value.dropZone) this.set({ dropZone: false });
  }

  dropped(): void {
    const onChat = this.value.open && this.value.view === 'chat';
    this.set({ dropZone: false, auto: undefined, view: 'drop', drop: { onChat }, alert: undefined });
    this.interact();
  }

  // Escape: collapses at once; in the acting view it stops computer control instead.
  escape(): void {
    if (!this.value.open) return;
    if (this.value.view === 'acting') {
      this.hooks.stopControl();
      this.interact();
      return;
    }
    this.collapse(true);
  }

  dispose(): void {
    this.clearTimer('idle');
    this.clearTimer('alert');
    this.clearTimer('hover');
    this.listeners.clear();
  }

  // The 60 s idle collapse, with its countdown over the last 10 s; a held view waits.
  private armIdle(): void {
    this.clearTimer('idle');
    if (!this.value.open) return;
    const idle = Date.now() - this.lastInteraction;
    const held = this.value.review !== undefined || this.hooks.held(this.value.view);
    if (held) {
      if (this.value.countdown) this.set({ countdown: false });
      this.idleTimer = setTimeout(() => this.armIdle(), kHeldRecheckMs);
      return;
    }
    if (idle >= kIdleCollapseMs) {
      this.collapse();
      return;
    }
    const countdownAt = kIdleCollapseMs - kCountdownMs;
    if (idle >= countdownAt && !this.value.countdown) this.set({ countdown: true });
    this.idleTimer = setTimeout(() => this.armIdle(), (idle < countdownAt ? countdownAt : kIdleCollapseMs) - idle);
  }

  private clearTimer(which: 'idle' | 'alert' | 'hover'): void {
    const key = `${which}Timer` as 'idleTimer' | 'alertTimer' | 'hoverTimer';
    if (this[key] !== undefined) clearTimeout(this[key]);
    this[key] = undefined;
  }

  private set(change: Partial<ShellState>): void {
    this.value = { ...this.value, ...change };
    for (const listener of [...this.listeners]) listener(this.value);
  }
}
