// Checks of what the native side publishes to the page: the folder state, the update status and
// the desktop state. A value of any other shape is ignored.
import { codePoints, consoleScheme, exactKeys, kControl, kFolderId, kSessionId, kWorkerId, parseUrl, updatesEnabled, utf8Length } from './properties';

export interface SharedFolder {
  id: string;
  name: string;
  state: 'ready' | 'permission' | 'missing';
}

export interface FolderState {
  worker: string;
  online: boolean;
  // The computer holds a pairing the relay takes: false before the first one and once the relay
  // refused it, until the next "Añadir carpeta" pairs again.
  paired: boolean;
  picking: boolean;
  enabled: boolean | null;
  error: string | null;
  platform: 'macos' | 'windows' | 'linux';
  folders: SharedFolder[];
}

export type UpdatePhase =
  | 'disabled' | 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready' | 'installing' | 'error'
  | 'blocked' | 'unsupported' | 'manual';
export type UpdateCode =
  | 'trust_unconfigured' | 'busy' | 'activity_unknown' | 'network' | 'signature' | 'invalid_release' | 'install_failed'
  | 'unsupported_package';

export interface UpdateStatus {
  phase: UpdatePhase;
  current_version: string;
  version: string | null;
  percent: number | null;
  code: UpdateCode | null;
  notes: string | null;
}

export interface DesktopState {
  active: boolean;
  awaiting: boolean;
  revision: number;
  origin: string;
  company: string;
  worker: string;
  session: string;
}

const kPhases: ReadonlySet<string> = new Set([
  'disabled', 'idle', 'checking', 'up-to-date', 'available', 'downloading', 'ready', 'installing', 'error', 'blocked',
  'unsupported', 'manual',
]);
const kCodes: ReadonlySet<string> = new Set([
  'trust_unconfigured', 'busy', 'activity_unknown', 'network', 'signature', 'invalid_release', 'install_failed',
  'unsupported_package',
]);
const kVersion = /^\d{1,8}\.\d{1,8}\.\d{1,8}$/;

function plainText(value: unknown, min: number, max: number): value is string {
  if (typeof value !== 'string' || kControl.test(value)) return false;
  const length = codePoints(value);
  return length >= min && length <= max;
}

function isFolder(value: unknown): value is SharedFolder {
  return (
    exactKeys(value, ['id', 'name', 'state']) &&
    typeof value.id === 'string' && kFolderId.test(value.id) &&
    plainText(value.name, 1, 255) &&
    (value.state === 'ready' || value.state === 'permission' || value.state === 'missing')
  );
}

export function folderState(detail: unknown): FolderState | undefined {
  if (!exactKeys(detail, ['enabled', 'error', 'folders', 'online', 'paired', 'picking', 'platform', 'worker'])) return undefined;
  const good =
    typeof detail.worker === 'string' && (detail.worker === '' || kWorkerId.test(detail.worker)) &&
    typeof detail.online === 'boolean' &&
    typeof detail.paired === 'boolean' &&
    typeof detail.picking === 'boolean' &&
    (detail.enabled === null || typeof detail.enabled === 'boolean') &&
    (detail.error === null || plainText(detail.error, 1, 300)) &&
    (detail.platform === 'macos' || detail.platform === 'windows' || detail.platform === 'linux') &&
    Array.isArray(detail.folders) && detail.folders.length <= 64 && detail.folders.every(isFolder);
  return good ? (detail as unknown as FolderState) : undefined;
}

export function updateStatus(value: unknown): UpdateStatus | undefined {
  if (!exactKeys(value, ['code', 'current_version', 'notes', 'percent', 'phase', 'version'])) return undefined;
  const good =
    typeof value.phase === 'string' && kPhases.has(value.phase) &&
    typeof value.current_version === 'string' && kVersion.test(value.current_version) &&
    (value.version === null || (typeof value.version === 'string' && kVersion.test(value.version))) &&
    (value.percent === null || (Number.isInteger(value.percent) && (value.percent as number) >= 0 && (value.percent as number) <= 100)) &&
    (value.code === null || (typeof value.code === 'string' && kCodes.has(value.code))) &&
    (value.notes === null || (typeof value.notes === 'string' && value.notes.length <= 1000));
  return good ? (value as unknown as UpdateStatus) : undefined;
}

// The update state, read afresh and only while the update routes are enabled.
export function currentUpdateStatus(win: Window = window): UpdateStatus | undefined {
  return updatesEnabled(win) ? updateStatus(win.__VELDRO_UPDATE_STATE) : undefined;
}

function isOrigin(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 2048) return false;
  const url = parseUrl(value);
  return url !== undefined && consoleScheme(url) && url.origin === value;
}

export function desktopState(detail: unknown): DesktopState | undefined {
  if (!exactKeys(detail, ['active', 'awaiting', 'company', 'origin', 'revision', 'session', 'worker'])) return undefined;
  const good =
    typeof detail.active === 'boolean' &&
    typeof detail.awaiting === 'boolean' &&
    !(detail.active && detail.awaiting) &&
    Number.isSafeInteger(detail.revision) && (detail.revision as number) >= 1 &&
    isOrigin(detail.origin) &&
    plainText(detail.company, 1, 120) && utf8Length(detail.company as string) <= 512 &&
    typeof detail.worker === 'string' && kWorkerId.test(detail.worker) &&
    typeof detail.session === 'string' && kSessionId.test(detail.session);
  return good ? (detail as unknown as DesktopState) : undefined;
}
