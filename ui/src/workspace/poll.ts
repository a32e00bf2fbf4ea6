// The console reads the page repeats on its refresh periods. At rest the console answers each
// route with the same bytes every time: a reply whose bytes equal those last applied for its
// route is neither decoded nor parsed, and its reader changes nothing. The readers keep their own
// order (a reply counts only when no later-started read was applied already) and hand only the
// replies they apply to `apply`, so the bytes kept are always those of what is shown.
import { readJsonBytes } from './json';

export type Applied = 'changed' | 'unchanged';

function sameBytes(a: Uint8Array | null, b: Uint8Array | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

export class ReplyMemory {
  // Per route, the bytes of the reply last applied (null: an empty 204).
  private readonly last = new Map<string, Uint8Array | null>();

  // Hands the parsed body of `bytes` (undefined for 204) to `use`, unless they are the bytes last
  // applied for `path`. A body that does not parse, or a `use` that throws, throws and leaves the
  // route with no bytes kept, so the next reply counts as changed.
  apply<T = unknown>(path: string, bytes: Uint8Array | undefined, use: (body: T | undefined) => void): Applied {
    const reply = bytes ?? null;
    const last = this.last.get(path);
    if (last !== undefined && sameBytes(last, reply)) return 'unchanged';
    this.last.delete(path);
    const body = reply === null ? undefined : (readJsonBytes(reply) as T);
    // Kept before `use`, which may forget them again.
    this.last.set(path, reply);
    try {
      use(body);
    } catch (error) {
      this.last.delete(path);
      throw error;
    }
    return 'changed';
  }

  // The next reply of `path` counts as changed: for a reader whose shown state moved away from
  // what the console last said (a failure shown, a change made here, a record left out).
  forget(path: string): void {
    this.last.delete(path);
  }
}
