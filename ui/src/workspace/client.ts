// The page's console client over the request wrapper: JSON in and out (read strictly, numbers with
// their digits: json.ts), a time limit per request (8 s for GET, 30 s otherwise), and the sign-out
// hook on the first 401 of the client. It writes to the console only within a post of an intent,
// one at a time per intent: a press, a key or a click that comes while a post of the same intent
// is under way sends nothing.
import { type Accept, workspaceFetch } from './contract';
import { readJsonBytes, writeJson } from './json';

export const kGetLimitMs = 8000;
export const kWriteLimitMs = 30000;

// A console answer outside 2xx; `status` lets views tell 403 from the rest.
export class ConsoleError extends Error {
  constructor(readonly status: number) {
    super(`console answered ${status}`);
  }
}

// What a post is meant to do, as words: its route and what it acts on (a routine's id, a message's
// conversation and text).
export type Intent = readonly string[];

export type WriteMethod = 'POST' | 'PUT' | 'DELETE';

// The one way to write to the console: handed to a post's work, and good only while it runs.
export interface Posting {
  write<T = unknown>(method: WriteMethod, path: string, body?: unknown): Promise<T | undefined>;
}

// Posts under way, by intent.
export interface Posts {
  // `work` with a posting, unless a post of `intent` is under way: then nothing is done and the
  // result is undefined. The intent is under way until `work` has settled.
  post<T>(intent: Intent, work: (posting: Posting) => Promise<T>): Promise<T | undefined>;
  posting(intent: Intent): boolean;
  // Tells `listener` when a post starts or ends; gives the way to stop.
  watchPosts(listener: () => void): () => void;
}

export interface ConsoleClient extends Posts {
  bytes(path: string): Promise<Uint8Array>;
  get<T = unknown>(path: string): Promise<T | undefined>;
  // A JSON GET's body as it came, not yet decoded; undefined for 204.
  raw(path: string): Promise<Uint8Array | undefined>;
}

export function timeLimit(ms: number): { signal: AbortSignal; done(): void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException('the console did not answer in time', 'TimeoutError')), ms);
  return { signal: controller.signal, done: () => clearTimeout(timer) };
}

// Posts by intent, each write going to `write` while its post runs: the console client's, and a
// stand-in console's in tests.
export function intentPosts(write: <T>(method: WriteMethod, path: string, body?: unknown) => Promise<T | undefined>): Posts {
  const underWay = new Set<string>();
  const listeners = new Set<() => void>();
  const told = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    async post<T>(intent: Intent, work: (posting: Posting) => Promise<T>): Promise<T | undefined> {
      const name = JSON.stringify(intent);
      if (underWay.has(name)) return undefined;
      underWay.add(name);
      let open = true;
      told();
      try {
        return await work({
          write<R>(method: WriteMethod, path: string, body?: unknown): Promise<R | undefined> {
            if (!open) return Promise.reject(new Error('console-write-after-its-post'));
            return write<R>(method, path, body);
          },
        });
      } finally {
        open = false;
        underWay.delete(name);
        told();
      }
    },
    posting(intent: Intent): boolean {
      return underWay.has(JSON.stringify(intent));
    },
    watchPosts(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function createConsoleClient(onSignOut: () => void): ConsoleClient {
  let signedOut = false;
  async function send(method: string, path: string, accept: Accept, body?: unknown): Promise<Response> {
    const limit = timeLimit(method.toUpperCase() === 'GET' ? kGetLimitMs : kWriteLimitMs);
    try {
      const response = await workspaceFetch(path, {
        method,
        headers: { accept },
        body: body === undefined ? undefined : writeJson(body),
        signal: limit.signal,
      });
      if (response.status === 401 && !signedOut) {
        signedOut = true;
        onSignOut();
      }
      if (!response.ok) throw new ConsoleError(response.status);
      return response;
    } finally {
      limit.done();
    }
  }
  async function json<T>(method: string, path: string, body?: unknown): Promise<T | undefined> {
    const response = await send(method, path, 'application/json', body);
    if (response.status === 204) return undefined;
    return readJsonBytes(new Uint8Array(await response.arrayBuffer())) as T;
  }
  return {
    ...intentPosts(json),
    async bytes(path: string): Promise<Uint8Array> {
      const response = await send('GET', path, 'application/octet-stream');
      return new Uint8Array(await response.arrayBuffer());
    },
    get<T>(path: string): Promise<T | undefined> {
      return json<T>('GET', path);
    },
    async raw(path: string): Promise<Uint8Array | undefined> {
      const response = await send('GET', path, 'application/json');
      if (response.status === 204) return undefined;
      return new Uint8Array(await response.arrayBuffer());
    },
  };
}
