// Shared folders while the folders view is open: the native folder state, the console's copy,
// and the add, remove and settings routes.
import { LatestWins } from '../shared/latest';
import type { ConsoleClient } from './client';
import {
  foldersAddRoute, foldersAvailable, foldersRemoveRoute, foldersSettingsRoute, foldersStatusRoute, quietly,
} from './navigation';
import { folderState, type FolderState } from './payloads';

export const kFoldersRefreshMs = 10_000;
export const kNativeWaitMs = 1500;
export const kOpenTheApp = 'Abre la app VeldroBot de este ordenador para compartir carpetas.';
export const kAddFailed = 'No se pudo preparar la carpeta. Vuelve a intentarlo.';

export interface FoldersView {
  native?: FolderState;
  console?: unknown;
  message?: string;
}

export class FoldersSession {
  private view: FoldersView = {};
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private refresh: ReturnType<typeof setInterval> | undefined;
  private readonly consoleReads = new LatestWins();
  private closed = false;
  private readonly onState = (event: Event) => {
    const state = folderState((event as CustomEvent).detail);
    if (!state || this.closed) return;
    this.update({ native: state, message: undefined });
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

  addDisabled(): boolean {
    return this.view.native?.picking === true;
  }

  async add(): Promise<boolean> {
    try {
      const reply = (await this.client.json('POST', '/hosted/desktop/files/pairings')) as { pairing_code?: unknown } | undefined;
      if (typeof reply?.pairing_code !== 'string') throw new Error('no pairing code');
      foldersAddRoute(this.workerId, reply.pairing_code);
      return true;
    } catch {
      this.update({ message: kAddFailed });
      return false;
    }
  }

  remove(folderId: string): void {
    foldersRemoveRoute(this.workerId, folderId);
  }

  settings(pane: 'files' | 'full'): void {
    foldersSettingsRoute(pane);
  }

  // Read every 10 s and on each native state: only the latest-started reply counts.
  private readConsole(): void {
    const ticket = this.consoleReads.start();
    this.client.get('/hosted/desktop/files').then(
      (body) => {
        if (!this.closed && this.consoleReads.take(ticket)) this.update({ console: body });
      },
      () => {},
    );
  }

  private update(change: Partial<FoldersView>): void {
    this.view = { ...this.view, ...change };
    this.changed(this.view);
  }
}
