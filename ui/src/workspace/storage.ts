// The workspace page's local storage: language, shortcut, the notices preference and the
// deliveries already seen. A storage failure is ignored and the default used.
import { isAccelerator, kDefaultAccelerator } from './accelerator';

export type Language = 'es' | 'en';

const kLanguageKey = 'veldro-central.lang';
export const kShortcutKey = 'veldro-notch.shortcut';
const kNotifyPrefix = 'veldro-notify:';
const kSeenPrefix = 'veldro.notices.v1:';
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

function seenKey(origin: string, workerId: string): string | undefined {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return undefined;
  }
  if (origin.length > 256 || (url.protocol !== 'http:' && url.protocol !== 'https:') || url.origin !== origin) return undefined;
  return `${kSeenPrefix}${encodeURIComponent(origin)}:${workerId}`;
}

// Deliveries already seen; a value too long or of another shape counts as empty.
export function seenDeliveries(origin: string, workerId: string): Set<string> {
  const key = seenKey(origin, workerId);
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
  const key = seenKey(origin, workerId);
  if (key === undefined || !kSeenId.test(id)) return;
  const ids = [...seenDeliveries(origin, workerId)].filter((seen) => seen !== id);
  ids.push(id);
  write(key, JSON.stringify({ version: 1, ids: ids.slice(-kSeenIdsMax) }));
}
