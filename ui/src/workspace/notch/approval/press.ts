// The press on an approval: the card's items (the worker's pending native permission requests and
// action drafts), which of them may be approved on the card and which must be reviewed first, the
// guard against a decision meant for what was there before, and the decision sent to the console
// (one under way at a time, by its intent).
import type { Intent, Posting } from '../../client';
import { utf8Length } from '../../properties';
import { isBag, jsonText, recordMarks, walkRecord } from './drawn';
import { kDetailMax, kTitleMax, type ActionDraft, type Approval, type NativeRequest } from '../records';

// A decision this soon after an item appears is a click meant for what was there before.
export const kDecisionGuardMs = 600;
// What the card draws whole: its arguments (at most three short values, 200 bytes of them), a
// title, a summary or detail, the tool, and other short values, at most kCardLeaves in all.
const kCardArgs = 3;
const kCardValue = 60;
const kCardArgBytes = 200;
const kCardLeaves = 8;
const kCardTexts: ReadonlyMap<string, number> = new Map([['title', kTitleMax], ['summary', kDetailMax], ['detail', kDetailMax], ['tool', 1000]]);

// Native requests first, then drafts, each oldest first.
export function approvalItems(requests: readonly NativeRequest[], drafts: readonly ActionDraft[]): Approval[] {
  const byAge = <T extends Approval>(list: readonly T[]) => [...list].sort((a, b) => (a.createdAt ?? 0) - (b.createdAt ?? 0));
  return [...byAge(requests), ...byAge(drafts)];
}

// A value short enough to stand on a card line: nothing, yes or no, a number, a text of a line of
// at most 60 characters, or an empty list or object.
function shortValue(value: unknown): boolean {
  if (value === null || typeof value === 'boolean' || (typeof value === 'number' && Number.isFinite(value))) return true;
  if (typeof value === 'string') return value.length <= kCardValue && !/[\r\n]/.test(value);
  return (Array.isArray(value) && value.length === 0) || (isBag(value) && Object.keys(value).length === 0);
}

// Whether the card can draw the whole record its approval acts on, and so approve it itself: not a
// request with full content nor an e-mail (those are reviewed), nothing in it that reads as
// something else or a number kept as its text (the review says what those are), and every leaf
// within the card's bounds. The card's own press still acts only on what is drawn in view.
export function approvableOnCard(item: Approval): boolean {
  if (item.kind === 'request' ? item.reviewable : item.email) return false;
  const walk = walkRecord(item.record);
  const marks = recordMarks(item.record);
  if (marks.marked || marks.exact || walk.leaves.length > kCardLeaves) return false;
  const args = isBag(item.record.arguments) ? Object.keys(item.record.arguments) : [];
  if (args.length > kCardArgs || utf8Length(jsonText(item.record.arguments ?? {})) > kCardArgBytes) return false;
  return walk.leaves.every(({ keys, value }) => {
    const [top] = keys;
    const bound = keys.length === 1 ? kCardTexts.get(top) : undefined;
    if (bound !== undefined && typeof value === 'string') return value.length <= bound;
    return (keys.length === 1 || (keys.length === 2 && top === 'arguments')) && shortValue(value);
  });
}

// Approve on the card, or review first.
export function needsReview(item: Approval): boolean {
  return !approvableOnCard(item);
}

export function approvalKey(item: Approval): string {
  return `${item.kind}:${item.id}`;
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
