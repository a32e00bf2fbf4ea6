// Shared folders while the folders view is open: the native folder state, the console's copy,
// and the add, remove and settings routes.
import { LatestWins } from '../shared/latest';
import type { ConsoleClient, Intent } from './client';
import {
  foldersAddRoute, foldersAvailable, foldersRemoveRoute, foldersSettingsRoute, foldersStatusRoute, quietly,
} from './navigation';
import { folderState, type FolderState } from './payloads';
import { ReplyMemory } from './poll';
import { language } from './storage';

export const kFoldersRefreshMs = 10_000;
const kFilesPath = '/hosted/desktop/files';
// "Añadir carpeta": one pairing asked for at a time.
const kAddIntent: Intent = ['folders-add'];
export const kNativeWaitMs = 1500;
export const kOpenTheApp = 'Abre la app VeldroBot de este ordenador para compartir carpetas.';
export const kAddFailed = 'No se pudo preparar la carpeta. Vuelve a intentarlo.';
// How long the computer's first exchange with the relay may take: the relay holds a poll for up
// to 20 s, and the connection and the answer come on top.
export const kConnectingBoundMs = 30_000;

export interface FoldersView {
  native?: FolderState;
  console?: unknown;
  message?: string;
  // The computer started talking to the relay (a first state, or a folder just shared) and has
  // not yet had an answer, for at most kConnectingBoundMs.
  connecting?: boolean;
}

export type FolderLink = 'online' | 'connecting' | 'offline' | 'unpaired';

// The computer lost its pairing (the relay refused it) while folders stay listed: sharing must be
// set up again with "Añadir carpeta".
export function sharingLost(view: FoldersView): boolean {
  const native = view.native;
  return native !== undefined && !native.paired && native.folders.length > 0;
}

// How a ready folder stands: not shared while the computer holds no pairing; available once the
// computer and the console both say so; while only one of them does, or the computer's first
// exchange is under way, it is connecting.
export function folderLink(view: FoldersView, folderId: string): FolderLink {
  if (view.native?.paired === false) return 'unpaired';
  const copy = view.console as { folders?: unknown } | undefined;
  const listed = Array.isArray(copy?.folders) && copy.folders.some(
    (f: unknown) => typeof f === 'object' && f !== null && (f as { id?: unknown }).id === folderId && (f as { online?: unknown }).online === true,
  );
  const computer = view.native?.online === true;
  if (computer && listed) return 'online';
  if (computer || listed || view.connecting === true) return 'connecting';
  return 'offline';
}

export class FoldersSession {
  private view: FoldersView = {};
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private refresh: ReturnType<typeof setInterval> | undefined;
  private readonly consoleReads = new LatestWins();
  private readonly replies = new ReplyMemory();
  private closed = false;
  private connectingTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly onState = (event: Event) => {
    const state = folderState((event as CustomEvent).detail);
    if (!state || this.closed) return;
    const before = this.view.native;
    const known = new Set((before?.folders ?? []).map((f) => f.id));
    const started = !before || state.folders.some((f) => !known.has(f.id));
    let connecting = this.view.connecting === true;
    if (state.online) {
      connecting = false;
      this.stopConnecting();
    } else if (started) {
      connecting = true;
      this.stopConnecting();
      this.connectingTimer = setTimeout(() => {
        this.connectingTimer = undefined;
        if (!this.closed) this.update({ connecting: false });
      }, kConnectingBoundMs);
    }
    this.update({ native: state, message: undefined, connecting });
    this.readConsole();
  };

  constructor(
    private readonly client: ConsoleClient,
    private readonly workerId: string,
    private readonly changed: (view: FoldersView) => void,
  ) {}

  open(): void {
    window.addEventListener('veldro-local-folders', this.onState);
    this.readConsole();
    this.refresh = setInterval(() => this.readConsole(), kFoldersRefreshMs);
    const available = foldersAvailable();
    if (available) quietly(() => foldersStatusRoute(this.workerId));
    this.timers.push(setTimeout(() => {
      if (!this.closed && !this.view.native) this.update({ message: kOpenTheApp });
    }, available ? kNativeWaitMs : 0));
  }

  close(): void {
    this.closed = true;
    window.removeEventListener('veldro-local-folders', this.onState);
    if (this.refresh !== undefined) clearInterval(this.refresh);
    for (const timer of this.timers) clearTimeout(timer);
    this.stopConnecting();
  }

  private stopConnecting(): void {
    if (this.connectingTimer !== undefined) clearTimeout(this.connectingTimer);
    this.connectingTimer = undefined;
  }

  current(): FoldersView {
    return this.view;
  }

  // "Añadir carpeta" is shown once a native state arrived and folder access is not off (the
  // console's `enabled`, else the native one); disabled while the native side is picking.
  addShown(): boolean {
    const native = this.view.native;
    if (!native) return false;
    const consoleEnabled = (this.view.console as { enabled?: unknown } | undefined)?.enabled;
    const enabled = typeof consoleEnabled === 'boolean' ? consoleEnabled : native.enabled;
    return enabled !== false;
  }

  // Off while the native side picks a folder, and while an add asks the console for its pairing.
  addDisabled(): boolean {
    return this.view.native?.picking === true || this.client.posting(kAddIntent);
  }

  // One add at a time: false when one is under way already.
  async add(): Promise<boolean> {
    const added = await this.client.post(kAddIntent, async (posting) => {
      try {
        const reply = await posting.write<{ pairing_code?: unknown }>('POST', '/hosted/desktop/files/pairings');
        if (typeof reply?.pairing_code !== 'string') throw new Error('no pairing code');
        foldersAddRoute(this.workerId, reply.pairing_code, language());
        return true;
      } catch {
        this.update({ message: kAddFailed });
        return false;
      }
    });
    return added === true;
  }

  remove(folderId: string): void {
    foldersRemoveRoute(this.workerId, folderId);
  }

  settings(pane: 'files' | 'full'): void {
    foldersSettingsRoute(pane);
  }

  // Read every 10 s and on each native state: only the latest-started reply counts.
  // The same bytes as the copy applied last change nothing.
  private readConsole(): void {
    const ticket = this.consoleReads.start();
    this.client
      .raw(kFilesPath)
      .then((bytes) => {
        if (!this.closed && this.consoleReads.take(ticket)) this.replies.apply(kFilesPath, bytes, (body) => this.update({ console: body }));
      })
      .catch(() => {});
  }

  private update(change: Partial<FoldersView>): void {
    this.view = { ...this.view, ...change };
    this.changed(this.view);
  }
}
