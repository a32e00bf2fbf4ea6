// The approval card's items: the worker's pending native permission requests and action drafts,
// which of them may be approved on the card and which must be reviewed first, and the console's
// decision routes.
import type { Intent, Posting } from '../client';
import { utf8Length } from '../properties';
import { deception } from './deceptive';
import { jsonText } from './members';
import type { ActionDraft, Approval, NativeRequest } from './records';

// A decision this soon after an item appears is a click meant for what was there before.
export const kDecisionGuardMs = 600;
const kSimpleArgs = 3;
const kSimpleText = 60;
const kSimpleBytes = 200;

// Native requests first, then drafts, each oldest first.
export function approvalItems(requests: readonly NativeRequest[], drafts: readonly ActionDraft[]): Approval[] {
  const byAge = <T extends Approval>(list: readonly T[]) => [...list].sort((a, b) => (a.createdAt ?? 0) - (b.createdAt ?? 0));
  return [...byAge(requests), ...byAge(drafts)];
}

// A draft simple enough to approve from the card: not an email, nothing to send but its tool and
// at most three short scalar arguments without line breaks (at most 200 bytes of them), all of
// which the card shows, none reading as something else (deceptive.ts).
export function simpleDraft(draft: ActionDraft): boolean {
  if (draft.email || draft.others.length > 0 || draft.args.length > kSimpleArgs) return false;
  const scalars = draft.args.every(([name, value]) =>
    deception(name) === undefined && (value === null || typeof value === 'boolean' || (typeof value === 'number' && Number.isFinite(value)) ||
    (typeof value === 'string' && value.length <= kSimpleText && !/[\r\n]/.test(value) && deception(value) === undefined)));
  return scalars && utf8Length(JSON.stringify(Object.fromEntries(draft.args))) <= kSimpleBytes;
}

// Approve on the card, or review first.
export function needsReview(item: Approval): boolean {
  return item.kind === 'request' ? item.reviewable : !simpleDraft(item);
}

// A request the card shows cut past a bound: it is not approved from the card.
export function cutOnCard(item: Approval): boolean {
  return item.kind === 'request' && item.cut !== undefined;
}

export function approvalKey(item: Approval): string {
  return `${item.kind}:${item.id}`;
}

// The first three arguments of an action draft, as "name: value".
export function argumentLines(draft: ActionDraft): string[] {
  return draft.args.slice(0, 3).map(([name, value]) => `${name}: ${typeof value === 'string' ? value : jsonText(value)}`);
}

// Remembers since when the card has shown its item, so that a decision too soon after is ignored:
// a click or key meant for what was there before.
export class DecisionGuard {
  private key: string | undefined;
  private since = 0;

  // The card shows this item (again after `hidden`, or another one): its 600 ms start over.
  shown(item: Approval, now: number): void {
    const key = approvalKey(item);
    if (key === this.key) return;
    this.key = key;
    this.since = now;
  }

  hidden(): void {
    this.key = undefined;
  }

  // A shown item's decision counts only 600 ms after it appeared.
  allows(item: Approval, now: number): boolean {
    return this.key === approvalKey(item) && now - this.since >= kDecisionGuardMs;
  }
}

export type Decision = 'approve' | 'reject';

// What is decided on an item, from its card or its review: one decision or edit under way at a time.
export function decisionIntent(item: Approval): Intent {
  return ['decision', item.kind, item.id];
}

export function decide(posting: Posting, item: Approval, decision: Decision, extra: Record<string, unknown> = {}): Promise<unknown> {
  if (item.kind === 'request') return posting.write('POST', `/hosted/native-permissions/${item.id}/decide`, { decision, ...extra });
  return posting.write('POST', `/hosted/action-drafts/${item.id}/decide`, { decision, revision: item.revision, ...extra });
}
