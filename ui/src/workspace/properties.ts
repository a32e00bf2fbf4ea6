// The window properties the native side defines for the workspace page, read afresh at each use,
// the feature switches they give, and the identifier shapes the page checks.

declare global {
  interface Window {
    __VELDRO_WORKSPACE_ADDRESS?: unknown;
    __VELDRO_NATIVE_CONTROL_VERSION?: unknown;
    __VELDRO_NATIVE_NONCE?: unknown;
    __VELDRO_INITIAL_ACCESS?: unknown;
    __VELDRO_NOTCH_FIT_VERSION?: unknown;
    __VELDRO_LOCAL_DESKTOP_VERSION?: unknown;
    __VELDRO_UPDATE_VERSION?: unknown;
    __VELDRO_UPDATE_STATE?: unknown;
    __VELDRO_CONNECTOR_AUTHORIZATION_VERSION?: unknown;
  }
}

export const kNotchFragment = '#/wimble-notch';
const kLoopbackHosts: ReadonlySet<string> = new Set(['localhost', '127.0.0.1', '[::1]']);

export const kNonce = /^[0-9a-f]{32}$/;
export const kWorkerId = /^wk-[0-9a-f]{32}$/;
export const kSessionId = /^ss-[0-9a-f]{32}$/;
export const kTaskId = /^tk-[0-9a-f]{32}$/;
export const kFolderId = /^lf-[0-9a-f]{32}$/;

// C0 and C1 control characters, DEL, and the bidi controls (Unicode's Bidi_Control: an override
// would make a name read as another), as the native side cleans names.
export const kControl = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;

export class PageError extends Error {}

export function fail(text: string): never {
  throw new PageError(text);
}

// https, or http on a loopback host.
export function consoleScheme(url: URL): boolean {
  return url.protocol === 'https:' || (url.protocol === 'http:' && kLoopbackHosts.has(url.hostname));
}

// Whether the text holds a query, even an empty one ("?" before any fragment).
export function hasQuery(text: string): boolean {
  const hash = text.indexOf('#');
  return (hash < 0 ? text : text.slice(0, hash)).includes('?');
}

// Defined means the page runs in the notch.
export function notchMode(win: Window = window): boolean {
  return win.__VELDRO_WORKSPACE_ADDRESS !== undefined;
}

// The checked workspace address, or "workspace-origin-refused".
export function workspaceAddress(win: Window = window): URL {
  const text = win.__VELDRO_WORKSPACE_ADDRESS;
  const url = typeof text === 'string' ? parseUrl(text) : undefined;
  if (!url || !consoleScheme(url) || url.username !== '' || url.password !== '' || hasQuery(url.href) || url.hash !== kNotchFragment) {
    fail('workspace-origin-refused');
  }
  return url;
}

export function controlVersion3(win: Window = window): boolean {
  return win.__VELDRO_NATIVE_CONTROL_VERSION === 3;
}

// The route nonce, when the control version is 3 and the nonce has its shape.
export function routeNonce(win: Window = window): string | undefined {
  const nonce = win.__VELDRO_NATIVE_NONCE;
  return controlVersion3(win) && typeof nonce === 'string' && kNonce.test(nonce) ? nonce : undefined;
}

export function fitEnabled(win: Window = window): boolean {
  return controlVersion3(win) && win.__VELDRO_NOTCH_FIT_VERSION === 1;
}

// Top-level document showing its own notch fragment, with a route nonce: what the desktop,
// update, connector and folder features share.
function notchDocument(win: Window): boolean {
  let top = false;
  try {
    top = win.top === win.self;
  } catch {
    top = false;
  }
  return top && win.location.hash === kNotchFragment && routeNonce(win) !== undefined;
}

export function desktopEnabled(win: Window = window): boolean {
  return notchDocument(win) && win.__VELDRO_LOCAL_DESKTOP_VERSION === 2;
}

export function updatesEnabled(win: Window = window): boolean {
  return notchDocument(win) && win.__VELDRO_UPDATE_VERSION === 1;
}

export function connectorEnabled(win: Window = window): boolean {
  return notchDocument(win) && win.__VELDRO_CONNECTOR_AUTHORIZATION_VERSION === 1;
}

export function foldersEnabled(win: Window = window): boolean {
  return notchDocument(win);
}

// The bearer value the native side hands the page, taken once and deleted at once.
export function takeInitialAccess(win: Window = window): string | undefined {
  const access = win.__VELDRO_INITIAL_ACCESS;
  try {
    delete win.__VELDRO_INITIAL_ACCESS;
  } catch {
    // a property that cannot be deleted stays; the page still reads it only once
  }
  return typeof access === 'string' && access.length >= 1 && access.length <= 4096 ? access : undefined;
}

// A plain object (not an array) whose sorted key set is exactly `keys`.
export function exactKeys(value: unknown, keys: readonly string[]): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const own = Object.keys(value).sort();
  const wanted = [...keys].sort();
  return own.length === wanted.length && own.every((key, at) => key === wanted[at]);
}

// The bytes of a text in UTF-8, as TextEncoder writes it (a lone surrogate as U+FFFD), counted
// without writing it: a record near a megabyte is counted in a few milliseconds.
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let at = 0; at < text.length; ++at) {
    const unit = text.charCodeAt(at);
    if (unit < 0x80) continue;
    if (unit < 0x800) bytes += 1;
    else if (unit >= 0xd800 && unit <= 0xdbff && (text.charCodeAt(at + 1) & 0xfc00) === 0xdc00) {
      // A pair: two units, four bytes.
      bytes += 2;
      ++at;
    } else bytes += 2;
  }
  return bytes;
}

export function codePoints(text: string): number {
  return [...text].length;
}

export function parseUrl(text: string, base?: string | URL): URL | undefined {
  try {
    return new URL(text, base);
  } catch {
    return undefined;
  }
}
