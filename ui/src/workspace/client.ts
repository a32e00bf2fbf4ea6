// The page's console client over the request wrapper: JSON in and out (read strictly, numbers with
// their digits: json.ts), a time limit per request (8 s for GET, 30 s otherwise), and the sign-out
// hook on the first 401 of the client.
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

export interface ConsoleClient {
  json<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined>;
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
  return {
    async json<T>(method: string, path: string, body?: unknown): Promise<T | undefined> {
      const response = await send(method, path, 'application/json', body);
      if (response.status === 204) return undefined;
      return readJsonBytes(new Uint8Array(await response.arrayBuffer())) as T;
    },
    async bytes(path: string): Promise<Uint8Array> {
      const response = await send('GET', path, 'application/octet-stream');
      return new Uint8Array(await response.arrayBuffer());
    },
    get<T>(path: string): Promise<T | undefined> {
      return this.json<T>('GET', path);
    },
    async raw(path: string): Promise<Uint8Array | undefined> {
      const response = await send('GET', path, 'application/json');
      if (response.status === 204) return undefined;
      return new Uint8Array(await response.arrayBuffer());
    },
  };
}
