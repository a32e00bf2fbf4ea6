// The small marks of the worker's busy conversations: one per conversation with a running,
// assigned or queued task or a pending approval, in a colour of its own.
import { isActiveTask, type Task } from '../store';
import type { Approval, Conversation } from './records';
import { fill, type NotchTexts } from './texts';

export const kMiniColours = ['green', 'amber', 'violet', 'rose', 'cyan', 'blue'] as const;
export type MiniColour = (typeof kMiniColours)[number];

export interface MiniMark {
  session: string;
  // The conversation's title, when the console listed it.
  title?: string;
  colour: MiniColour;
  state: 'awaiting' | 'working';
}

// h = h × 31 + code, kept as an unsigned 32-bit number, over the id's characters.
export function colourOf(sessionId: string): MiniColour {
  let h = 0;
  for (let at = 0; at < sessionId.length; ++at) h = (Math.imul(h, 31) + sessionId.charCodeAt(at)) >>> 0;
  return kMiniColours[h % kMiniColours.length];
}

// Approvals first, then the latest task update, then the newest conversation.
export function miniMarks(tasks: readonly Task[], approvals: readonly Approval[], conversations: readonly Conversation[]): MiniMark[] {
  const awaiting = new Set(approvals.map((item) => item.sessionId).filter((id): id is string => id !== undefined));
  const latestTask = new Map<string, number>();
  for (const task of tasks) {
    if (!task.session_id || !isActiveTask(task)) continue;
    const at = task.updated_at ?? task.created_at ?? 0;
    latestTask.set(task.session_id, Math.max(latestTask.get(task.session_id) ?? 0, at));
  }
  const created = new Map(conversations.map((c) => [c.id, c.createdAt ?? 0]));
  const titles = new Map(conversations.map((c) => [c.id, c.title]));
  const sessions = new Set([...awaiting, ...latestTask.keys()]);
  return [...sessions]
    .sort((a, b) =>
      Number(awaiting.has(b)) - Number(awaiting.has(a)) ||
      (latestTask.get(b) ?? 0) - (latestTask.get(a) ?? 0) ||
      (created.get(b) ?? 0) - (created.get(a) ?? 0))
    .map((session) => ({ session, title: titles.get(session), colour: colourOf(session), state: awaiting.has(session) ? 'awaiting' : 'working' }));
}

// What a mini mark is, in words: its conversation's title and whether it waits for the employee.
export function miniLabel(mark: MiniMark, t: NotchTexts): string {
  const title = mark.title?.trim() || t.untitledConversation;
  return fill(mark.state === 'awaiting' ? t.miniAwaiting : t.miniWorking, { title });
}
