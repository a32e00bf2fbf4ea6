// The workspace page's local storage: language, shortcut, the notices preference, the
// deliveries already seen and the keys of sendings whose outcome is not known. A storage failure
// is ignored and the default used.
import { isAccelerator, kDefaultAccelerator } from './accelerator';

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

export function write(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // ignored: the page goes on with what it holds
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
// An entry is at most this long as JSON: a message of 32,000 characters fits with its
// conversation; one written mostly in escapes does not, and its key is kept in memory only. So 32
// entries stay within the bound of the whole value.
const kSendingTextMax = 60_000;
const kSendingsTextMax = kSendingsMax * kSendingTextMax + 64;
const kSendingKey = /^(task|mod|drop|delegation)-[0-9a-f]{32}$/;

const strings = (list: unknown): list is string[] => Array.isArray(list) && list.every((item) => typeof item === 'string');

function keptSending(value: unknown): KeptSending | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value) || Object.keys(value).length !== 4) return undefined;
  const { intent, key, until, listed } = value as Partial<Record<keyof KeptSending, unknown>>;
  if (!strings(intent) || !strings(listed) || !listed.every((id) => kSeenId.test(id))) return undefined;
  if (typeof key !== 'string' || !kSendingKey.test(key) || typeof until !== 'number' || !Number.isFinite(until)) return undefined;
  return JSON.stringify(value).length <= kSendingTextMax ? { intent, key, until, listed } : undefined;
}

// The kept sendings; a value too long or of another shape counts as none, and so does an entry
// of another shape.
export function keptSendings(origin: string, workerId: string): KeptSending[] {
  const key = workerKey(kSendingsPrefix, origin, workerId);
  const text = key === undefined ? null : read(key);
  if (text === null || text.length > kSendingsTextMax) return [];
  try {
    const value = JSON.parse(text) as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return [];
    const { version, items } = value as { version?: unknown; items?: unknown };
    if (Object.keys(value).length !== 2 || version !== 1 || !Array.isArray(items) || items.length > kSendingsMax) return [];
    return items.map(keptSending).filter((item) => item !== undefined);
  } catch {
    return [];
  }
}

// Keeps these sendings (the newest 32; an entry too large to keep is left out), or none.
export function keepSendings(origin: string, workerId: string, items: readonly KeptSending[]): void {
  const key = workerKey(kSendingsPrefix, origin, workerId);
  if (key === undefined) return;
  const kept = items.filter((item) => keptSending(item) !== undefined).slice(-kSendingsMax);
  write(key, kept.length === 0 ? null : JSON.stringify({ version: 1, items: kept }));
}
