// The bootstrap: from the page's start until the console has accepted the access. It checks the
// console's compatibility and the worker's identity, confirms the access to the native side, and
// retries a failure on the visibility-aware interval.
import { createConsoleClient, kGetLimitMs, timeLimit, type ConsoleClient } from './client';
import { workspaceFetch } from './contract';
import { readJsonBytes } from './json';
import { readIdentity, type Identity } from './identity';
import { visibleInterval, type Interval } from './interval';
import { confirmAccessRoute, quietly, signOutRoute } from './navigation';
import { exactKeys, fail, notchMode, PageError, takeInitialAccess } from './properties';
import { reportLayout } from './layout';

export type BootPhase = 'connecting' | 'failed' | 'incompatible' | 'done';

export interface BootView {
  phase: BootPhase;
  retryable: boolean;
  detailsOpen: boolean;
  error?: string;
}

export interface Accepted {
  client: ConsoleClient;
  identity: Identity;
}

const kCapability = /^[a-z][a-z0-9.]{0,63}$/;
const kApiVersion = /^\d+\.\d+\.\d+$/;

// min(30 s, 2 s × 2^min(n, 4)), n the retries already made.
export function retryDelayMs(retries: number): number {
  return Math.min(30_000, 2000 * 2 ** Math.min(retries, 4));
}

export function compatible(body: unknown): boolean {
  if (!exactKeys(body, ['api_version', 'capabilities', 'client_protocol_max', 'client_protocol_min', 'protocol_version'])) return false;
  const { api_version: api, capabilities, client_protocol_min: min, client_protocol_max: max } = body;
  if (body.protocol_version !== 1 || typeof api !== 'string' || !kApiVersion.test(api)) return false;
  if (!Number.isInteger(min) || (min as number) < 1 || (min as number) > 1) return false;
  if (!Number.isInteger(max) || (max as number) < (min as number) || (max as number) < 1) return false;
  if (!Array.isArray(capabilities) || capabilities.length > 64) return false;
  if (!capabilities.every((c) => typeof c === 'string' && kCapability.test(c))) return false;
  return new Set(capabilities).size === capabilities.length && capabilities.includes('workspace.http.v1');
}

export class Bootstrap {
  private access: string | undefined;
  private firstAttempt = true;
  private retries = 0;
  private attempt = 0;
  private running = false;
  private wait: Interval | undefined;
  private view: BootView = { phase: 'connecting', retryable: false, detailsOpen: true };
  private readonly listeners = new Set<(view: BootView) => void>();

  constructor(
    private readonly accepted: (result: Accepted) => void,
    private readonly signedOut: () => void = () => {},
  ) {}

  current(): BootView {
    return this.view;
  }

  subscribe(listener: (view: BootView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.publish();
    void this.run();
  }

  // "Reintentar conexión".
  retryNow(): void {
    if (this.view.phase !== 'failed' || !this.view.retryable || this.running) return;
    this.wait?.stop();
    this.wait = undefined;
    ++this.retries;
    void this.run();
  }

  setDetailsOpen(open: boolean): void {
    this.set({ detailsOpen: open });
  }

  stop(): void {
    this.wait?.stop();
    ++this.attempt;
  }

  // A 401 from the console: drop the access and sign out; nothing is retried after this.
  private signOut = (): void => {
    this.access = undefined;
    this.wait?.stop();
    this.wait = undefined;
    this.signedOut();
    quietly(signOutRoute);
    // Back on the bootstrap screen, which reports no further layout.
    if (this.view.phase === 'done') {
      this.view = { ...this.view, phase: 'failed', retryable: false };
      this.notify();
    }
  };

  private async run(): Promise<void> {
    const attempt = ++this.attempt;
    this.running = true;
    this.set({ phase: 'connecting', retryable: false, error: undefined });
    try {
      const result = await this.tryOnce();
      if (attempt !== this.attempt) return;
      this.running = false;
      this.set({ phase: 'done', retryable: false });
      quietly(confirmAccessRoute);
      this.accepted(result);
    } catch (error) {
      if (attempt !== this.attempt) return;
      this.running = false;
      const text = error instanceof Error ? error.message : String(error);
      const incompatible = text === 'workspace-backend-incompatible';
      const retryable = this.access !== undefined && !incompatible;
      this.set({ phase: incompatible ? 'incompatible' : 'failed', retryable, error: text });
      if (retryable) this.scheduleRetry();
    }
  }

  private scheduleRetry(): void {
    this.wait?.stop();
    const wait = visibleInterval(() => {
      wait.stop();
      if (this.wait !== wait) return;
      this.wait = undefined;
      if (this.access === undefined) return;
      ++this.retries;
      void this.run();
    }, retryDelayMs(this.retries), { immediate: false });
    this.wait = wait;
  }

  private async tryOnce(): Promise<Accepted> {
    if (this.firstAttempt) {
      this.firstAttempt = false;
      this.access = takeInitialAccess();
    }
    if (this.access === undefined) fail('native-access-required');
    if (notchMode()) await this.checkCompatibility();
    const client = createConsoleClient(this.signOut);
    const identity = readIdentity(await client.get('/hosted/me'));
    if (identity?.role !== 'worker') {
      this.access = undefined;
      fail('worker-access-required');
    }
    return { client, identity };
  }

  private async checkCompatibility(): Promise<void> {
    const limit = timeLimit(kGetLimitMs);
    let response: Response;
    try {
      response = await workspaceFetch('/hosted/compatibility', { headers: { accept: 'application/json' }, signal: limit.signal });
    } catch (error) {
      if (error instanceof PageError) throw error;
      fail('workspace-backend-unavailable');
    } finally {
      limit.done();
    }
    if (response.status === 401) {
      this.signOut();
      fail('workspace-backend-unavailable');
    }
    if (response.status === 404) fail('workspace-backend-incompatible');
    if (!response.ok) fail('workspace-backend-unavailable');
    let body: unknown;
    try {
      body = readJsonBytes(new Uint8Array(await response.arrayBuffer()));
    } catch {
      fail('workspace-backend-incompatible');
    }
    if (!compatible(body)) fail('workspace-backend-incompatible');
  }

  private set(change: Partial<BootView>): void {
    this.view = { ...this.view, ...change };
    this.publish();
  }

  private publish(): void {
    if (this.view.phase !== 'done') {
      reportLayout(this.view.phase === 'incompatible' && this.view.detailsOpen ? 'expand' : 'peek', true);
    }
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener(this.view);
  }
}
