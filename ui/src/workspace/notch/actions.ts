// The views' shared actions on the console and the native side: sending a task, copying, saving
// and sharing a reply, saving a panel into the conversation's files.
import { ConsoleError, type Posting } from '../client';
import { saveFile, sha256Hex, shareFile } from '../contract';
import { failureFeedback, feedback } from '../feedback';
import { base64, randomHex } from './drop';
import { kPanelFileName, panelSaveKey, type ReplyPanel } from './panel';

export type SubmitOutcome = 'sent' | 'forbidden' | 'unknown' | 'failed';

// The text a task is sent with: trimmed and bounded the same way wherever it is typed, so that a
// version pasted into the chat matches the sending it retries (and reuses its key).
const kPromptMax = 32_000;
export function promptText(typed: string): string {
  return typed.trim().slice(0, kPromptMax);
}

export function idempotencyKey(prefix = 'task'): string {
  return `${prefix}-${randomHex(16)}`;
}

// A task into a conversation. A reply that never came may or may not have been taken: the caller
// keeps the key, so that resending with it cannot make a duplicate.
export async function submitTask(
  posting: Posting, sessionId: string, prompt: string, key: string, extra: Record<string, unknown> = {},
): Promise<{ outcome: SubmitOutcome; taskId?: string }> {
  try {
    const reply = await posting.write<{ id?: unknown; task_id?: unknown }>('POST', '/hosted/tasks', {
      session_id: sessionId, prompt, idempotency_key: key, ...extra,
    });
    feedback('submitted');
    const id = reply?.id ?? reply?.task_id;
    return { outcome: 'sent', taskId: typeof id === 'string' ? id : undefined };
  } catch (error) {
    failureFeedback(error);
    return { outcome: failedSending(error) };
  }
}

// What a sending that failed with this error became: a 5xx or no answer at all (time limit,
// bridge failure) may or may not have been taken.
export function failedSending(error: unknown): SubmitOutcome {
  if (!(error instanceof ConsoleError)) return 'unknown';
  if (error.status === 403) return 'forbidden';
  return error.status >= 500 ? 'unknown' : 'failed';
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    feedback('copied');
    return true;
  } catch {
    feedback('attention');
    return false;
  }
}

function utf8(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

// "Guardar respuesta": the reply as a Markdown file; nothing happens when the employee cancels.
export async function saveReply(text: string, wanted: () => boolean): Promise<void> {
  const bytes = utf8(text);
  try {
    const result = await saveFile({ name: 'Veldro.md', size: bytes.length, bytes: () => bytes }, wanted);
    if (result === 'saved') feedback('reply_saved');
  } catch (error) {
    failureFeedback(error);
    throw error;
  }
}

// "Compartir texto": true when the system's sharing opened.
export async function shareReply(text: string, wanted: () => boolean): Promise<boolean> {
  const bytes = utf8(text);
  try {
    return (await shareFile({ name: 'Veldro.md', size: bytes.length, bytes: () => bytes }, wanted)) === 'opened';
  } catch (error) {
    failureFeedback(error);
    return false;
  }
}

// Saves a panel into the conversation's files; the receipt must echo name, size and digest.
export async function savePanel(
  posting: Posting, workerId: string, sessionId: string, taskId: string, found: ReplyPanel,
): Promise<boolean> {
  const bytes = utf8(found.source);
  const key = await panelSaveKey(workerId, sessionId, taskId, found.source);
  const digest = await sha256Hex(bytes);
  try {
    const receipt = await posting.write<Record<string, unknown>>('POST', '/hosted/attachments', {
      session_id: sessionId, name: kPanelFileName, mime: 'application/json', size: bytes.length, sha256: digest,
      content_base64: base64(bytes), idempotency_key: key,
    });
    const confirmed = receipt?.name === kPanelFileName && receipt?.size === bytes.length && receipt?.sha256 === digest;
    if (confirmed) feedback('file_saved');
    else feedback('attention');
    return confirmed;
  } catch (error) {
    failureFeedback(error);
    return false;
  }
}
