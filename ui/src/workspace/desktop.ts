// Computer control from the page's side: the desktop state it accepts from the native side, asking
// for the consent view (by the employee or when the agent requests it), and stopping control.
import { LatestWins } from '../shared/latest';
import type { ConsoleClient, Intent, Posting } from './client';
import { feedback } from './feedback';
import { own } from './lookup';
import { readIdentity } from './identity';
import { nearestNumber } from './json';
import { desktopPairRoute, desktopStatusRoute, desktopStopRoute, quietly } from './navigation';
import { desktopState, type DesktopState } from './payloads';
import { desktopEnabled, workspaceAddress } from './properties';
import { isActiveTask, type Store } from './store';

export const kPairingFailed = 'No he podido preparar el acceso. Vuelve a intentarlo.';
export const kPolicyOff = 'Tu empresa todavía no ha permitido el control del ordenador para tu cuenta.';
export const kCompanyDisabled = 'Tu empresa no ha activado el uso de este ordenador · Pídeselo a tu administrador';
export const kWatchMs = 2000;
// What the native side says when a consent view the employee did not close went (its word on
// `veldro-desktop-withdrawn`), as its notice says it.
export const kConsentNeverShown = 'El permiso no llegó a mostrarse y no se ha concedido.';
export const kConsentEnded = 'El permiso se cerró inesperadamente y no se ha concedido.';
export const kConsentEndedActive = 'El permiso se cerró inesperadamente; el control del ordenador sigue activo.';
const kWithdrawn: Record<string, string> = {
  'never-shown': kConsentNeverShown,
  ended: kConsentEnded,
  'ended-active': kConsentEndedActive,
};

// Asking for the consent view (by the employee or for the agent) and stopping control: one of each
// under way at a time.
export const kPairIntent: Intent = ['desktop-pair'];
export const kStopIntent: Intent = ['desktop-stop'];

export interface DesktopHooks {
  // The selected conversation's session id, creating a conversation (within `posting`) when none
  // is selected.
  ensureConversation(posting: Posting): Promise<string>;
  // A message for the computer view, or the note under the views (undefined clears it).
  say(text: string | undefined): void;
  note(text: string | undefined): void;
}

interface Pairing {
  code: string;
  expiresAt: number; // seconds
}

function readPairing(body: unknown): Pairing | undefined {
  const record = body as { pairing_code?: unknown; expires_at?: unknown } | null;
  const expiresAt = nearestNumber(record?.expires_at);
  if (typeof record?.pairing_code !== 'string' || expiresAt === undefined) return undefined;
  return { code: record.pairing_code, expiresAt };
}

export class DesktopBridge {
  private company: string | undefined;
  private revision = 0;
  private asked = new Set<string>();
  private watch: ReturnType<typeof setInterval> | undefined;
  private watched: string | undefined;
  private readonly watchReads = new LatestWins();
  private stopped = false;
  private learning = false;
  // Raised by a cancel: an ask under way then goes no further.
  private asks = 0;
  private readonly onState = (event: Event) => this.accept((event as CustomEvent).detail);
  private readonly onWithdrawn = (event: Event) => {
    const detail: unknown = (event as CustomEvent).detail;
    const line = typeof detail === 'string' ? own(kWithdrawn, detail) : undefined;
    if (line !== undefined) this.hooks.say(line);
  };
  private readonly unsubscribe: () => void;

  constructor(
    private readonly client: ConsoleClient,
    private readonly store: Store,
    private readonly workerId: string,
    private readonly hooks: DesktopHooks,
  ) {
    this.unsubscribe = store.subscribe(() => this.followWatch());
  }

  // The desktop state listener, when the desktop routes are enabled.
  start(): void {
    if (!desktopEnabled()) return;
    window.addEventListener('veldro-desktop-state', this.onState);
    window.addEventListener('veldro-desktop-withdrawn', this.onWithdrawn);
    this.learnCompany();
    this.followWatch();
  }

  // The company of this worker, then the native state again, which is taken only once the
  // company is known. A lookup that fails (a slow or unreachable console, a page whose bridge is
  // not ready yet) is tried again when the next state arrives, so no state is ignored for good.
  private learnCompany(): void {
    if (this.company !== undefined || this.learning || this.stopped) return;
    this.learning = true;
    this.client
      .get('/hosted/me')
      .then(
        (body) => {
          const identity = readIdentity(body);
          if (this.stopped || identity?.role !== 'worker' || identity.subjectId !== this.workerId) return;
          this.company = identity.companyId;
          quietly(desktopStatusRoute);
        },
        () => {},
      )
      .finally(() => {
        this.learning = false;
      });
  }

  stop(): void {
    this.stopped = true;
    window.removeEventListener('veldro-desktop-state', this.onState);
    window.removeEventListener('veldro-desktop-withdrawn', this.onWithdrawn);
    this.unsubscribe();
    this.setWatch(undefined);
  }

  accept(detail: unknown): DesktopState | undefined {
    const state = desktopState(detail);
    if (state && this.company === undefined) this.learnCompany();
    if (!state || this.company === undefined || state.worker !== this.workerId || state.company !== this.company) return undefined;
    let origin: string;
    try {
      origin = workspaceAddress().origin;
    } catch {
      return undefined;
    }
    if (state.origin !== origin || state.revision <= this.revision) return undefined;
    this.revision = state.revision;
    const was = this.store.get().desktopActive;
    this.store.set({ desktopActive: state.active, desktopAwaiting: state.awaiting, desktopSession: state.session });
    if (state.active && !was) feedback('connected', 'desktop');
    if (!state.active && was) feedback('cancelled');
    return state;
  }

  // "Usar este ordenador".
  async useThisComputer(): Promise<boolean> {
    const state = this.store.get();
    const { sending, uploading, submitting, composerLocked, installingUpdate } = state.activity;
    if (state.desktopActive || state.desktopAwaiting || this.pairing() || composerLocked || installingUpdate) return false;
    if (sending || uploading || submitting) return false;
    return this.ask((posting) => this.prepare(posting, undefined, (session) => this.isSelected(session)));
  }

  // "Revisar permiso" while computer control acts: the consent view again for the acting
  // conversation, where the employee reviews and renews the grant (the native side ends the
  // running one as it shows the view).
  async reviewGrant(): Promise<boolean> {
    const state = this.store.get();
    const session = state.desktopSession;
    if (!state.desktopActive || session === undefined || this.pairing() || state.activity.installingUpdate) return false;
    return this.ask((posting) => this.prepare(posting, session, (still) => this.store.get().desktopActive && this.store.get().desktopSession === still));
  }

  // A pairing is being prepared.
  pairing(): boolean {
    return this.client.posting(kPairIntent);
  }

  // The consent view asked for is not wanted any more, whether still being prepared here or made
  // and not shown yet: an ask under way goes no further, and the native side withdraws the view
  // and declines its pairing.
  cancelAsk(): void {
    this.asks += 1;
    quietly(desktopStopRoute);
  }

  // Asks for the consent view once the pairing is prepared, saying why when it cannot; false too
  // when one is being prepared already.
  private async ask(prepare: (posting: Posting) => Promise<boolean | 'policy-off' | 'cancelled'>): Promise<boolean> {
    const asked = await this.client.post(kPairIntent, async (posting) => {
      this.hooks.say(undefined);
      try {
        const ready = await prepare(posting);
        if (ready === 'cancelled') return false;
        if (ready === 'policy-off') {
          this.hooks.say(kPolicyOff);
          return false;
        }
        if (!ready) throw new Error('not ready');
        return true;
      } catch {
        this.hooks.say(kPairingFailed);
        return false;
      }
    });
    return asked === true;
  }

  // A stop is under way.
  stopping(): boolean {
    return this.client.posting(kStopIntent);
  }

  // Every stop control: the console's stop and the native stop together. A press while a stop is
  // under way adds nothing to it.
  async stopControl(sessionId: string | undefined): Promise<boolean> {
    const stopped = await this.client.post(kStopIntent, async (posting) => {
      const consoleStop = sessionId
        ? posting.write('POST', `/hosted/desktop/sessions/${sessionId}/stop`).then(() => true, () => false)
        : Promise.resolve(false);
      let navigated = false;
      try {
        desktopStopRoute();
        navigated = true;
      } catch {
        navigated = false;
      }
      if ((await consoleStop) || navigated) return true;
      feedback('attention');
      this.hooks.say(kPairingFailed);
      return false;
    });
    return stopped ?? true;
  }

  // Checks policy and identity, makes sure of a conversation, creates a pairing and asks for the
  // consent view, unless the conversation is no longer the one to ask for (`current`) or the ask
  // was cancelled meanwhile. Throws on any failure.
  private async prepare(posting: Posting, sessionId: string | undefined, current: (session: string) => boolean): Promise<boolean | 'policy-off' | 'cancelled'> {
    const asked = this.asks;
    const [policy, me] = await Promise.all([this.client.get('/hosted/desktop/policy'), this.client.get('/hosted/me')]);
    if ((policy as { enabled?: unknown } | undefined)?.enabled !== true) return 'policy-off';
    const identity = readIdentity(me);
    if (identity?.role !== 'worker' || identity.subjectId !== this.workerId || identity.companyId === undefined) return false;
    const session = sessionId ?? (await this.hooks.ensureConversation(posting));
    const pairing = readPairing(await posting.write('POST', '/hosted/desktop/pairings', { name: 'Veldro' }));
    if (asked !== this.asks) return 'cancelled';
    if (!pairing || !current(session) || pairing.expiresAt * 1000 <= Date.now()) return false;
    desktopPairRoute(pairing.code, identity.companyId, this.workerId, session);
    return true;
  }

  private isSelected(session: string): boolean {
    return this.store.get().selectedConversation === session;
  }

  // The request watch: while the selected conversation runs a task, every 2 s (also while hidden).
  private followWatch(): void {
    const state = this.store.get();
    const session = state.selectedConversation;
    const running = session !== undefined && (state.snapshot?.tasks.some((task) => task.session_id === session && isActiveTask(task)) ?? false);
    this.setWatch(!this.stopped && running && desktopEnabled() ? session : undefined);
  }

  private setWatch(session: string | undefined): void {
    if (session === this.watched) return;
    if (this.watch !== undefined) clearInterval(this.watch);
    this.watch = undefined;
    this.watched = session;
    if (session !== undefined) this.watch = setInterval(() => this.checkRequest(session), kWatchMs);
  }

  // What a slower, older read says no longer counts once a later-started one has answered.
  private async checkRequest(session: string): Promise<void> {
    const ticket = this.watchReads.start();
    let requested: unknown;
    try {
      requested = ((await this.client.get(`/hosted/desktop/sessions/${session}/activity`)) as { requested?: unknown } | undefined)?.requested;
    } catch {
      return;
    }
    if (this.stopped || this.watched !== session || !this.watchReads.take(ticket)) return;
    if (requested === 'company_disabled') {
      this.hooks.note(kCompanyDisabled);
      return;
    }
    const state = this.store.get();
    if (requested !== 'consent' || state.desktopActive || state.desktopAwaiting || this.asked.has(session) || this.pairing()) return;
    this.asked.add(session);
    try {
      await this.client.post(kPairIntent, (posting) => this.prepare(posting, session, (session) => this.isSelected(session)));
    } catch {
      // errors of the automatic request are ignored
    }
  }
}
