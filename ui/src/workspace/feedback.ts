// The page's own feedback events: views report what just happened and the mark reacts.
import type { Gesture } from '../shared/mark';

export type FeedbackAction =
  | 'tool_started' | 'tool_finished' | 'connecting' | 'awaiting_oauth' | 'connected' | 'disconnected' | 'uploading'
  | 'uploaded' | 'runtime_selected' | 'accepted' | 'dismissed' | 'reviewed' | 'copied' | 'exported' | 'reply_saved'
  | 'file_saved' | 'submitted' | 'saved' | 'selected' | 'attention' | 'permission_denied' | 'processing' | 'opened'
  | 'searching' | 'search_ready' | 'updated' | 'navigated' | 'cancelled';

export function feedback(action: FeedbackAction, gesture?: Gesture, animate = true): void {
  const detail: { action: FeedbackAction; animate: boolean; gesture?: Gesture } = { action, animate };
  if (gesture) detail.gesture = gesture;
  window.dispatchEvent(new CustomEvent('veldro-ui-feedback', { detail }));
}

// The error of a failed console call.
export function failureFeedback(error: unknown): void {
  feedback((error as { status?: unknown } | null)?.status === 403 ? 'permission_denied' : 'attention');
}
