// The update notice under the home cards: which notice the update status, the employee's intent
// and a put-off record give, and putting it off for a day.
import type { UpdateStatus } from '../payloads';
import { kUpdateLaterKey, read, write } from '../storage';

export type NoticeKind = 'available' | 'downloading' | 'deferred' | 'installing' | 'manual' | 'signature' | 'failed';

export const kPutOffMs = 24 * 60 * 60 * 1000;

// The key a put-off record carries for this status.
export function putOffKey(status: UpdateStatus): string {
  return `${status.phase === 'error' ? 'error:' : 'version:'}${status.version ?? status.current_version}`;
}

// Whether the notice is put off: a record for this key, not yet past and at most 24 h ahead.
export function putOff(status: UpdateStatus, now: number): boolean {
  const text = read(kUpdateLaterKey);
  if (text === null) return false;
  try {
    const record = JSON.parse(text) as { key?: unknown; until?: unknown };
    if (typeof record !== 'object' || record === null || record.key !== putOffKey(status)) return false;
    return typeof record.until === 'number' && record.until > now && record.until <= now + kPutOffMs;
  } catch {
    return false;
  }
}

export function putOffNotice(status: UpdateStatus, now: number): void {
  write(kUpdateLaterKey, JSON.stringify({ key: putOffKey(status), until: now + kPutOffMs }));
}

export function noticeKind(status: UpdateStatus | undefined, chosen: boolean, busy: boolean, now: number): NoticeKind | undefined {
  if (!status) return undefined;
  const off = () => putOff(status, now);
  switch (status.phase) {
    case 'available':
      if (chosen) return 'downloading';
      return off() ? undefined : 'available';
    case 'downloading':
      return chosen ? 'downloading' : undefined;
    case 'ready':
    case 'blocked':
      if (chosen) return busy ? 'deferred' : 'installing';
      return off() ? undefined : 'available';
    case 'installing':
      return 'installing';
    case 'manual':
      return off() ? undefined : 'manual';
    case 'error':
      if (status.code === 'signature' || status.code === 'invalid_release') return off() ? undefined : 'signature';
      return chosen ? 'failed' : undefined;
    default:
      return undefined;
  }
}
