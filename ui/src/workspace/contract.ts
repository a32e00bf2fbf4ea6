// The workspace page's command side: the handshake, the frozen bridge functions it defines (request,
// save, share, notices), the checks of every reply, and the request wrapper and the save and share
// routines the rest of the page goes through.
import { invoke } from '../shared/command';
import { whileDialogUp } from './dialogs';
import {
  consoleScheme, exactKeys, fail, hasQuery, kControl, kNonce, kSessionId, kTaskId, kWorkerId, notchMode, parseUrl,
  PageError,
} from './properties';
import { allowed, type Method } from './routes';

export const kProtocol = 3;
export const kUiVersion = '0.1.21';
export const kMaxReplyBytes = 40_000_000;
export const kMaxFileBytes = 8 * 1024 * 1024;
const kMaxName = 120;

export interface Handshake {
  protocol: 3;
  ui_version: string;
  origin: string;
  nonce: string;
  share_supported: boolean;
  notifications_supported: boolean;
}

export interface DeliveryRef {
  worker_id: string;
  session_id: string;
  task_id: string;
}

export type Authorization = 'not_determined' | 'denied' | 'authorized' | 'unavailable';

export interface NoticeStatus {
  supported: boolean;
  enabled: boolean;
  authorization: Authorization;
}

export type Accept = 'application/json' | 'application/octet-stream';

export interface RequestOptions {
  method?: string;
  headers?: HeadersInit;
  body?: unknown;
  signal?: AbortSignal | null;
}

// A still-wanted test: asked before reading the content and before each command.
export type Wanted = () => boolean;

export interface Notices {
  configure(workerId: string, enabled: boolean | null, onReview: (ref: DeliveryRef) => void): Promise<NoticeStatus>;
  offer(reference: DeliveryRef, language: string): Promise<'submitted' | 'ignored'>;
}

declare global {
  interface Window {
    __VELDRO_WORKSPACE_REQUEST?: (path: unknown, options?: RequestOptions) => Promise<Response>;
    __VELDRO_WORKSPACE_SAVE?: (name: unknown, bytes: unknown) => Promise<'saved' | 'cancelled'>;
    __VELDRO_WORKSPACE_NOTIFICATIONS?: Notices;
    __VELDRO_WORKSPACE_SHARE?: (name: unknown, bytes: unknown, wanted?: Wanted) => Promise<'opened' | 'cancelled'>;
  }
}

interface FrameworkChannel {
  onmessage(value: unknown): void;
}

function ipcChannel(onmessage: (value: unknown) => void): FrameworkChannel {
  const ipc = window.__VELDRO_IPC__ as unknown as { Channel?: new (handler: (value: unknown) => void) => FrameworkChannel };
  if (!ipc || typeof ipc.Channel !== 'function') throw new PageError('the native bridge is missing');
  return new ipc.Channel(onmessage);
}

// ---- reply checks

export function checkHandshake(reply: unknown): Handshake {
  const keys = ['nonce', 'notifications_supported', 'origin', 'protocol', 'share_supported', 'ui_version'];
  if (!exactKeys(reply, keys)) fail('workspace-handshake-refused');
  const origin = typeof reply.origin === 'string' ? parseUrl(reply.origin) : undefined;
  const good =
    reply.protocol === kProtocol &&
    reply.ui_version === kUiVersion &&
    origin !== undefined &&
    consoleScheme(origin) &&
    origin.username === '' &&
    origin.password === '' &&
    !(reply.origin as string).includes('#') &&
    !hasQuery(reply.origin as string) &&
    typeof reply.nonce === 'string' &&
    kNonce.test(reply.nonce) &&
    typeof reply.share_supported === 'boolean' &&
    typeof reply.notifications_supported === 'boolean';
  if (!good) fail('workspace-handshake-refused');
  return reply as unknown as Handshake;
}

export interface Reply {
  status: number;
  content_type: string;
  bytes: Uint8Array;
}

export function checkReply(reply: unknown, limit: number = kMaxReplyBytes): Reply {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) fail('workspace-response-refused');
  const { status, content_type: type, bytes } = reply as Record<string, unknown>;
  if (!Number.isInteger(status) || (status as number) < 200 || (status as number) > 599) fail('workspace-response-refused');
  // The body arrives as bytes already (the transport's byte-string form): its kind and length are
  // checked, never each byte.
  if (typeof type !== 'string' || Object.prototype.toString.call(bytes) !== '[object Uint8Array]') fail('workspace-response-refused');
  if ((bytes as Uint8Array).length > limit) fail('workspace-response-refused');
  return { status: status as number, content_type: type, bytes: bytes as Uint8Array };
}

export function checkStatus(reply: unknown): NoticeStatus {
  const refused = () => fail('workspace-notifications-response-refused');
  if (!exactKeys(reply, ['authorization', 'enabled', 'supported'])) refused();
  const { supported, enabled, authorization } = reply as Record<string, unknown>;
  if (typeof supported !== 'boolean' || typeof enabled !== 'boolean') refused();
  if (!['not_determined', 'denied', 'authorized', 'unavailable'].includes(authorization as string)) refused();
  if (enabled && !(supported && authorization === 'authorized')) refused();
  if (!supported && authorization !== 'unavailable') refused();
  if (supported && authorization === 'unavailable') refused();
  return { supported: supported as boolean, enabled: enabled as boolean, authorization: authorization as Authorization };
}

export function isDeliveryRef(value: unknown): value is DeliveryRef {
  return (
    exactKeys(value, ['session_id', 'task_id', 'worker_id']) &&
    typeof value.worker_id === 'string' && kWorkerId.test(value.worker_id) &&
    typeof value.session_id === 'string' && kSessionId.test(value.session_id) &&
    typeof value.task_id === 'string' && kTaskId.test(value.task_id)
  );
}

// ---- names and contents

const kNameForbidden = /[/\\:*?"<>|]/;

export function validName(name: unknown): name is string {
  return (
    typeof name === 'string' && name.length > 0 && name.length <= kMaxName && !kNameForbidden.test(name) &&
    !kControl.test(name) && name !== '.' && name !== '..'
  );
}

// Each control character, DEL and forbidden character becomes "_"; cut to 120; empty becomes "Veldro.md".
export function safeName(name: string): string {
  const safe = name.replace(/[\u0000-\u001f\u007f-\u009f/\\:*?"<>|]/g, '_').slice(0, kMaxName);
  return safe === '' ? 'Veldro.md' : safe;
}

// 1 byte to 8 MiB as an array of byte values; byte arrays from any realm (a frame's, a test
// environment's) count. The size is checked before anything is copied.
function fileBytes(bytes: unknown): number[] | undefined {
  const kind = Object.prototype.toString.call(bytes);
  let view: ArrayLike<unknown>;
  if (kind === '[object Uint8Array]') view = bytes as Uint8Array;
  else if (kind === '[object ArrayBuffer]') view = new Uint8Array(bytes as ArrayBuffer);
  else if (Array.isArray(bytes)) view = bytes;
  else return undefined;
  if (view.length < 1 || view.length > kMaxFileBytes) return undefined;
  const list = Array.from(view);
  return list.every((byte) => Number.isInteger(byte) && (byte as number) >= 0 && (byte as number) <= 255) ? (list as number[]) : undefined;
}

// Strict UTF-8 without NUL: the decoder's error for bad UTF-8, "workspace-share-refused" for NUL.
function checkShareText(bytes: Uint8Array): void {
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  if (text.includes('\u0000')) fail('workspace-share-refused');
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// ---- the handshake and the bridge functions

function defineFrozen(name: string, value: unknown): void {
  Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
}

function firstOf<T>(work: Promise<T>, signal: AbortSignal | null | undefined): Promise<T> {
  if (!signal) return work;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

function acceptOf(headers: HeadersInit | undefined): string {
  const value = new Headers(headers ?? {}).get('accept');
  return value === null ? 'application/json' : value;
}

function makeRequest(handshake: Handshake) {
  return async function request(path: unknown, options: RequestOptions = {}): Promise<Response> {
    const body = options.body;
    if (typeof path !== 'string' || (body !== undefined && body !== null && typeof body !== 'string')) {
      fail('workspace-request-refused');
    }
    const method = options.method ?? 'GET';
    if (!allowed(method, path)) fail('workspace-request-refused');
    const signal = options.signal;
    if (signal?.aborted) throw signal.reason;
    const accept = acceptOf(options.headers);
    if (accept !== 'application/json' && accept !== 'application/octet-stream') fail('workspace-request-refused');
    const work = invoke('workspace_request', {
      nonce: handshake.nonce,
      path,
      method,
      accept,
      body: typeof body === 'string' ? body : null,
    });
    const reply = checkReply(await firstOf(work, signal));
    const empty = reply.status === 204 || reply.status === 205 || reply.status === 304;
    return new Response(empty ? null : (reply.bytes as BodyInit), {
      status: reply.status,
      headers: { 'content-type': reply.content_type },
    });
  };
}

function makeSave(handshake: Handshake) {
  return async function save(name: unknown, bytes: unknown): Promise<'saved' | 'cancelled'> {
    const list = fileBytes(bytes);
    if (!validName(name) || !list) fail('workspace-save-refused');
    const reply = await invoke('workspace_save', { nonce: handshake.nonce, name, bytes: list });
    if (reply !== 'saved' && reply !== 'cancelled') fail('workspace-save-response-refused');
    return reply;
  };
}

function makeShare(handshake: Handshake) {
  return async function share(name: unknown, bytes: unknown, wanted: Wanted = () => true): Promise<'opened' | 'cancelled'> {
    if (!handshake.share_supported) fail('workspace-share-unavailable');
    const list = fileBytes(bytes);
    if (!validName(name) || !list) fail('workspace-share-refused');
    const content = Uint8Array.from(list);
    checkShareText(content);
    if (!wanted()) return 'cancelled';
    const sha256 = await sha256Hex(content);
    if (!wanted()) return 'cancelled';
    const reply = await invoke('workspace_share', { nonce: handshake.nonce, name, bytes: list, sha256 });
    if (reply !== 'opened' && reply !== 'cancelled') fail('workspace-share-response-refused');
    return reply;
  };
}

function makeNotices(handshake: Handshake): Notices {
  return Object.freeze({
    async configure(workerId: string, enabled: boolean | null, onReview: (ref: DeliveryRef) => void): Promise<NoticeStatus> {
      if (typeof workerId !== 'string' || !kWorkerId.test(workerId)) fail('workspace-notifications-refused');
      if (enabled !== true && enabled !== false && enabled !== null) fail('workspace-notifications-refused');
      if (!handshake.notifications_supported) return { supported: false, enabled: false, authorization: 'unavailable' };
      const review = ipcChannel((message) => {
        if (!exactKeys(message, ['nonce', 'session_id', 'task_id', 'worker_id'])) return;
        if (message.nonce !== handshake.nonce || message.worker_id !== workerId) return;
        const ref = { worker_id: message.worker_id, session_id: message.session_id, task_id: message.task_id };
        if (isDeliveryRef(ref)) onReview(ref);
      });
      const reply = await invoke('workspace_notifications', { nonce: handshake.nonce, workerId, enabled, review });
      return checkStatus(reply);
    },
    async offer(reference: DeliveryRef, language: string): Promise<'submitted' | 'ignored'> {
      if (!handshake.notifications_supported || !isDeliveryRef(reference) || (language !== 'es' && language !== 'en')) {
        fail('workspace-notifications-refused');
      }
      const reply = await invoke('workspace_notify', { nonce: handshake.nonce, reference, language });
      if (reply !== 'submitted' && reply !== 'ignored') fail('workspace-notifications-response-refused');
      return reply;
    },
  });
}

// The four bridge functions of one handshake.
export function bridgeFunctions(handshake: Handshake) {
  return { request: makeRequest(handshake), save: makeSave(handshake), share: makeShare(handshake), notices: makeNotices(handshake) };
}

// Start-up steps 2 and 3: hand-shake once and define the bridge functions. A failure is swallowed:
// the page goes on without them and its first console request says so.
export async function connectNative(): Promise<Handshake | undefined> {
  try {
    const handshake = checkHandshake(await invoke('workspace_handshake', { protocol: kProtocol, uiVersion: kUiVersion }));
    const bridge = bridgeFunctions(handshake);
    defineFrozen('__VELDRO_WORKSPACE_REQUEST', bridge.request);
    defineFrozen('__VELDRO_WORKSPACE_SAVE', bridge.save);
    if (handshake.notifications_supported) defineFrozen('__VELDRO_WORKSPACE_NOTIFICATIONS', bridge.notices);
    if (handshake.share_supported) defineFrozen('__VELDRO_WORKSPACE_SHARE', bridge.share);
    return handshake;
  } catch {
    return undefined;
  }
}

// ---- what the rest of the page uses

// Every console call of the page in notch mode: method upper-cased and checked before the bridge.
export function workspaceFetch(path: string, options: RequestOptions & { method?: string } = {}): Promise<Response> {
  const method = (options.method ?? 'GET').toUpperCase() as Method;
  if (!allowed(method, path)) return Promise.reject(new PageError('workspace-request-refused'));
  const request = window.__VELDRO_WORKSPACE_REQUEST;
  if (notchMode() && typeof request !== 'function') return Promise.reject(new PageError('workspace-handshake-required'));
  if (typeof request !== 'function') return Promise.reject(new PageError('workspace-request-refused'));
  return request(path, { ...options, method });
}

export interface Content {
  name: string;
  // Read only once the caller still wants the file.
  bytes(): Uint8Array | Promise<Uint8Array>;
  size: number;
}

// The save routine of the page's callers.
export async function saveFile(content: Content, wanted: Wanted = () => true): Promise<'saved' | 'cancelled'> {
  if (content.size < 1 || content.size > kMaxFileBytes) fail('file-too-large');
  const name = safeName(content.name);
  const save = window.__VELDRO_WORKSPACE_SAVE;
  if (typeof save !== 'function') fail('workspace-handshake-required');
  if (!wanted()) return 'cancelled';
  const bytes = await content.bytes();
  if (bytes.length < 1 || bytes.length > kMaxFileBytes) fail('file-too-large');
  if (!wanted()) return 'cancelled';
  return whileDialogUp(() => save(name, bytes));
}

export function shareAvailable(): boolean {
  return notchMode() && typeof window.__VELDRO_WORKSPACE_SHARE === 'function';
}

// The share routine of the page's callers.
export async function shareFile(content: Content, wanted: Wanted = () => true): Promise<'opened' | 'cancelled'> {
  const share = window.__VELDRO_WORKSPACE_SHARE;
  if (!notchMode() || typeof share !== 'function') fail('workspace-share-unavailable');
  if (content.size < 1 || content.size > kMaxFileBytes) fail('file-too-large');
  if (!wanted()) return 'cancelled';
  const bytes = await content.bytes();
  if (bytes.length < 1 || bytes.length > kMaxFileBytes) fail('file-too-large');
  try {
    checkShareText(bytes);
  } catch {
    fail('workspace-share-refused');
  }
  if (!wanted()) return 'cancelled';
  return whileDialogUp(() => share(safeName(content.name), bytes, wanted));
}
