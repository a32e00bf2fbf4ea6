// Update actions from the page: the one action the update row offers, the employee's intent to
// update from the notice, and the manual download link.
import { quietly, updateRoute, type UpdateAction } from './navigation';
import { currentUpdateStatus, type UpdateStatus } from './payloads';
import { workspaceAddress } from './properties';

const kBusyPhases: ReadonlySet<string> = new Set(['checking', 'downloading', 'installing', 'blocked']);

// No row without a valid state, nor in the phases disabled and unsupported.
export function rowShown(status: UpdateStatus | undefined): status is UpdateStatus {
  return status !== undefined && status.phase !== 'disabled' && status.phase !== 'unsupported';
}

export function rowAction(status: UpdateStatus): { action: UpdateAction; disabled: boolean } {
  const action: UpdateAction = status.phase === 'ready' ? 'install' : status.phase === 'available' ? 'download' : 'check';
  return { action, disabled: kBusyPhases.has(status.phase) };
}

export function runRowAction(): void {
  const status = currentUpdateStatus();
  if (!rowShown(status)) return;
  const { action, disabled } = rowAction(status);
  if (!disabled) updateRoute(action);
}

// The link of the manual phase, on the workspace origin.
export function manualDownloadUrl(): string {
  return `${workspaceAddress().origin}/downloads/VeldroBot-linux-x86_64.deb`;
}

// "Actualizar ahora": from then on download while available and install once ready and idle.
export class UpdateIntent {
  private wanted = false;

  constructor(private readonly activity: () => number) {}

  get chosen(): boolean {
    return this.wanted;
  }

  choose(): void {
    this.wanted = true;
    this.follow();
  }

  // Called on each update state and each activity change.
  follow(status: UpdateStatus | undefined = currentUpdateStatus()): void {
    if (!this.wanted || !status) return;
    if (status.phase === 'available') quietly(() => updateRoute('download'));
    else if (status.phase === 'ready' && this.activity() === 0) quietly(() => updateRoute('install'));
  }
}
