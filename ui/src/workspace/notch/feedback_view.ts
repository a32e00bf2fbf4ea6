// What the notch does with the views' feedback events: checks each detail, announces the action's
// text to screen readers for 2.2 s (nothing while hidden) and has the mark react with a gesture.
import type { Gesture } from '../../shared/mark';
import type { FeedbackAction } from '../feedback';

export const kAnnounceMs = 2200;

export const kDefaultGestures: Record<FeedbackAction, Gesture> = {
  tool_started: 'work',
  tool_finished: 'acknowledge',
  connecting: 'link',
  awaiting_oauth: 'wait',
  connected: 'linked',
  disconnected: 'unlink',
  uploading: 'upload',
  uploaded: 'files',
  runtime_selected: 'switch',
  accepted: 'handoff',
  dismissed: 'acknowledge',
  reviewed: 'review',
  copied: 'copy',
  exported: 'download',
  reply_saved: 'save',
  file_saved: 'save',
  submitted: 'gather',
  saved: 'save',
  selected: 'listen',
  attention: 'recover',
  permission_denied: 'shield',
  processing: 'gather',
  opened: 'listen',
  searching: 'search',
  search_ready: 'search',
  updated: 'acknowledge',
  navigated: 'acknowledge',
  cancelled: 'acknowledge',
};

export const kGestures: ReadonlySet<string> = new Set([
  'acknowledge', 'offer', 'attention', 'gather', 'listen', 'work', 'search', 'mail', 'files', 'upload', 'download', 'link',
  'linked', 'unlink', 'switch', 'desktop', 'wait', 'shield', 'handoff', 'review', 'copy', 'save', 'recover', 'settings', 'write',
]);

// For these, without a gesture of their own, the last pressed or typed-in control's gesture.
const kControlGestureActions: ReadonlySet<string> = new Set(['opened', 'selected', 'updated', 'processing']);

export interface Feedback {
  action: FeedbackAction;
  animate: boolean;
  gesture: Gesture;
}

// A detail of exactly {action, animate} or {action, animate, gesture} with known values.
export function readFeedback(detail: unknown, controlGesture?: string): Feedback | undefined {
  if (typeof detail !== 'object' || detail === null || Array.isArray(detail)) return undefined;
  const keys = Object.keys(detail).sort().join(',');
  if (keys !== 'action,animate' && keys !== 'action,animate,gesture') return undefined;
  const { action, animate, gesture } = detail as { action: unknown; animate: unknown; gesture?: unknown };
  if (typeof animate !== 'boolean' || typeof action !== 'string' || !Object.hasOwn(kDefaultGestures, action)) return undefined;
  if (gesture !== undefined && (typeof gesture !== 'string' || !kGestures.has(gesture))) return undefined;
  let chosen = gesture as Gesture | undefined;
  if (!chosen && kControlGestureActions.has(action) && controlGesture && kGestures.has(controlGesture)) chosen = controlGesture as Gesture;
  return { action: action as FeedbackAction, animate, gesture: chosen ?? kDefaultGestures[action as FeedbackAction] };
}

// The gesture of the control the employee last pressed or typed in.
export class ControlGesture {
  private last: string | undefined;
  private readonly onEvent = (event: Event) => {
    const target = event.target as Element | null;
    const control = target?.closest?.('[data-zelk-gesture]');
    this.last = control?.getAttribute('data-zelk-gesture') ?? undefined;
  };

  constructor(private readonly doc: Document = document) {
    doc.addEventListener('pointerdown', this.onEvent, true);
    doc.addEventListener('keydown', this.onEvent, true);
  }

  get value(): string | undefined {
    return this.last;
  }

  dispose(): void {
    this.doc.removeEventListener('pointerdown', this.onEvent, true);
    this.doc.removeEventListener('keydown', this.onEvent, true);
  }
}
