// The workspace page's local storage: language, shortcut, the notices preference, the
// deliveries already seen and the keys of sendings whose outcome is not known. A storage failure
// is ignored and the default used.
import { isAccelerator, kDefaultAccelerator } from './accelerator';
import { workspaceAddress } from './properties';
import { isTaskId } from './store';

export type Language = 'es' | 'en';

const kLanguageKey = 'veldro-central.lang';
export const kShortcutKey = 'veldro-notch.shortcut';
const kNotifyPrefix = 'veldro-notify:';
const kSeenPrefix = 'veldro.notices.v1:';
const kSendingsPrefix = 'veldro.sendings.v1:';
export const kUpdateLaterKey = 'veldro.update.later';
const kSeenIdsMax = 2048;
const kSeenTextMax = 200_000;
const kSeenId = /^[A-Za-z0-9_-]{1,64}$/;

export function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Whether the storage took the change; a refusal is otherwise ignored: the page goes on with what
// it holds.
export function write(key: string, value: string | null): boolean {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function language(): Language {
  return read(kLanguageKey) === 'en' ? 'en' : 'es';
}

export function setLanguage(lang: Language): void {
  write(kLanguageKey, lang);
  document.documentElement.lang = lang;
}

// The stored shortcut when it is a valid accelerator, else the default.
export function shortcut(): string {
  const stored = read(kShortcutKey);
  return isAccelerator(stored) ? stored : kDefaultAccelerator;
}

export function notifyPreference(workerId: string): boolean {
  return read(kNotifyPrefix + workerId) === '1';
}

export function setNotifyPreference(workerId: string, on: boolean): void {
  write(kNotifyPrefix + workerId, on ? '1' : null);
}

// A key of the worker's records on one workspace origin.
function workerKey(prefix: string, origin: string, workerId: string): string | undefined {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return undefined;
  }
  if (origin.length > 256 || (url.protocol !== 'http:' && url.protocol !== 'https:') || url.origin !== origin) return undefined;
  return `${prefix}${encodeURIComponent(origin)}:${workerId}`;
}

// Deliveries already seen; a value too long or of another shape counts as empty.
export function seenDeliveries(origin: string, workerId: string): Set<string> {
  const key = workerKey(kSeenPrefix, origin, workerId);
  const text = key === undefined ? null : read(key);
  if (text === null || text.length > kSeenTextMax) return new Set();
  try {
    const value = JSON.parse(text) as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return new Set();
    const { version, ids } = value as { version?: unknown; ids?: unknown };
    if (Object.keys(value).length !== 2 || version !== 1 || !Array.isArray(ids) || ids.length > kSeenIdsMax) return new Set();
    if (!ids.every((id) => typeof id === 'string' && kSeenId.test(id))) return new Set();
    return new Set(ids as string[]);
  } catch {
    return new Set();
  }
}

// Records one more delivery as seen, keeping the newest 2048.
export function markDeliverySeen(origin: string, workerId: string, id: string): void {
  const key = workerKey(kSeenPrefix, origin, workerId);
  if (key === undefined || !kSeenId.test(id)) return;
  const ids = [...seenDeliveries(origin, workerId)].filter((seen) => seen !== id);
  ids.push(id);
  write(key, JSON.stringify({ version: 1, ids: ids.slice(-kSeenIdsMax) }));
}

// A sending whose outcome is not known: what it was meant to do (its parts, such as the
// conversation and the text), its idempotency key, until when the key is kept, and the tasks that
// the same message had before it (any other that appears is the message itself, arrived).
export interface KeptSending {
  intent: string[];
  key: string;
  until: number;
  listed: string[];
}

export const kSendingsMax = 32;
// A key is kept for a day from its sending: an entry that says it lasts longer (the clock was put
// back) lasts a day from its reading.
export const kSendingKeptMs = 24 * 60 * 60 * 1000;
// An entry is at most this long as JSON: a message of 32,000 characters fits with its
// conversation; one written mostly in escapes does not, and its key is kept in memory only. So 32
// entries stay within the bound of the whole value.
const kSendingTextMax = 60_000;
const kSendingsTextMax = kSendingsMax * kSendingTextMax + 64;
const kSendingKey = /^(task|mod|drop|delegation|run|routine)-[0-9a-f]{32}$/;

const strings = (list: unknown): list is string[] => Array.isArray(list) && list.every((item) => typeof item === 'string');

function keptSending(value: unknown): KeptSending | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value) || Object.keys(value).length !== 4) return undefined;
  const { intent, key, until, listed } = value as Partial<Record<keyof KeptSending, unknown>>;
  // The tasks listed are kept under the rule the task list reads their ids with.
  if (!strings(intent) || !Array.isArray(listed) || !listed.every(isTaskId)) return undefined;
  if (typeof key !== 'string' || !kSendingKey.test(key) || typeof until !== 'number' || !Number.isFinite(until)) return undefined;
  return JSON.stringify(value).length <= kSendingTextMax ? { intent, key, until, listed } : undefined;
}

// The kept sendings whose time has not passed, the end of each at most a day ahead; a value too
// long or of another shape counts as none, and so does an entry of another shape. What is left
// out is written back, so nothing stays past its time.
export function keptSendings(origin: string, workerId: string): KeptSending[] {
  const key = workerKey(kSendingsPrefix, origin, workerId);
  const text = key === undefined ? null : read(key);
  if (key === undefined || text === null) return [];
  const now = Date.now();
  let items: KeptSending[] = [];
  try {
    const value = text.length > kSendingsTextMax ? undefined : (JSON.parse(text) as unknown);
    if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
      const { version, items: listed } = value as { version?: unknown; items?: unknown };
      if (Object.keys(value).length === 2 && version === 1 && Array.isArray(listed) && listed.length <= kSendingsMax) {
        items = listed.map(keptSending).filter((item) => item !== undefined);
      }
    }
  } catch {
    // of another shape: none
  }
  const live = items.filter((item) => item.until > now).map((item) => ({ ...item, until: Math.min(item.until, now + kSendingKeptMs) }));
  const again = live.length === 0 ? null : JSON.stringify({ version: 1, items: live });
  if (again !== text) write(key, again);
  return live;
}

// Keeps these sendings (the newest 32; an entry too large to keep is left out), or none. Gives
// the keys kept, or undefined when the storage refused them.
export function keepSendings(origin: string, workerId: string, items: readonly KeptSending[]): ReadonlySet<string> | undefined {
  const key = workerKey(kSendingsPrefix, origin, workerId);
  if (key === undefined) return undefined;
  const kept = items.filter((item) => keptSending(item) !== undefined).slice(-kSendingsMax);
  if (!write(key, kept.length === 0 ? null : JSON.stringify({ version: 1, items: kept }))) return undefined;
  return new Set(kept.map((item) => item.key));
}

// Whether a change of the storage made by another page is one of the worker's sendings on this
// origin (a clear of the whole storage too).
export function isSendingsKey(storageKey: string | null, origin: string, workerId: string): boolean {
  return storageKey === null || storageKey === workerKey(kSendingsPrefix, origin, workerId);
}

// The origin of the workspace address, when it is a valid one.
export function workspaceOrigin(): string | undefined {
  try {
    return workspaceAddress().origin;
  } catch {
    return undefined;
  }
}

// Signed out (or refused with a 401): the worker's kept sendings go, on every workspace; without
// a known worker, every one kept for this origin.
export function forgetSendings(origin: string | undefined, workerId: string | undefined): void {
  const names: string[] = [];
  try {
    for (let at = 0; at < window.localStorage.length; ++at) names.push(window.localStorage.key(at) ?? '');
  } catch {
    return;
  }
  const ofOrigin = origin === undefined ? undefined : `${kSendingsPrefix}${encodeURIComponent(origin)}:`;
  for (const name of names) {
    if (!name.startsWith(kSendingsPrefix)) continue;
    if (workerId !== undefined ? name.endsWith(`:${workerId}`) : ofOrigin !== undefined && name.startsWith(ofOrigin)) write(name, null);
  }
}
