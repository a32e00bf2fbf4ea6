// The window bridge's routes: the page asks the native side for window changes and services by
// assigning a /__veldro-window__/ address to its own location; the native side blocks the
// navigation and acts on it, so the page stays where it is.
import { reducedMotion } from '../shared/native';
import {
  codePoints, connectorEnabled, controlVersion3, desktopEnabled, fail, fitEnabled, foldersEnabled, kControl, kFolderId,
  kSessionId, kWorkerId, routeNonce, updatesEnabled, utf8Length, workspaceAddress,
} from './properties';
import { isAccelerator } from './accelerator';
import type { Language } from './storage';

export type LayoutName = 'peek' | 'compact' | 'notice' | 'expand' | 'card' | 'workspace' | 'review';
export type UpdateAction = 'check' | 'download' | 'install' | 'idle' | 'busy' | 'signed-out';

const kLayouts: ReadonlySet<string> = new Set(['peek', 'compact', 'notice', 'expand', 'card', 'workspace', 'review']);
const kUpdateActions: ReadonlySet<string> = new Set(['check', 'download', 'install', 'idle', 'busy', 'signed-out']);
export const kFitMin = 169;
export const kFitMax = 560;
const kPairingCode = /^[A-Za-z0-9_-]{48}$/;
const kFolderPairingCode = /^[A-Za-z0-9_-]{32,128}$/;
const kLinkId = /^[A-Za-z0-9_-]{1,160}$/;

// A location change that a later one in the same task replaces is never started, so the native
// side would not see it: navigations leave one at a time, the next one a task later.
export const kNavigationGapMs = 16;

export function spacedNavigator(assign: (url: string) => void, gapMs: number = kNavigationGapMs): (url: string) => void {
  const waiting: string[] = [];
  let spacing = false;
  const next = () => {
    const url = waiting.shift();
    spacing = url !== undefined;
    if (url === undefined) return;
    assign(url);
    setTimeout(next, gapMs);
  };
  return (url) => {
    waiting.push(url);
    if (!spacing) next();
  };
}

// How a navigation leaves the page; tests record it instead.
let navigateTo = spacedNavigator((url) => window.location.assign(url));

export function setNavigator(navigate: (url: string) => void): void {
  navigateTo = navigate;
}

function relative(route: string): void {
  navigateTo(new URL(`__veldro-window__/${route}`, workspaceAddress()).href);
}

// On the origin: the address must be https (loopback http is refused).
function onOrigin(route: string, refusal: string): void {
  const address = workspaceAddress();
  if (address.protocol !== 'https:') fail(refusal);
  navigateTo(`${address.origin}/__veldro-window__/${route}`);
}

// Runs a route builder whose failure the caller has nothing to do with: an address the page
// refuses navigates nowhere.
export function quietly(route: () => void): void {
  try {
    route();
  } catch {
    // nothing to navigate
  }
}

// Without control version 3 a layout only marks the page's own fragment.
function withoutControl(): boolean {
  if (controlVersion3()) return false;
  window.location.hash = '/wimble';
  return true;
}

// A layout name or fit-N; "-instant" when asked or when the system asks for reduced motion.
export function layoutRoute(name: LayoutName | `fit-${number}`, instant: boolean): void {
  if (withoutControl()) return;
  const fit = /^fit-(\d+)$/.exec(name);
  if (fit) {
    const height = Number(fit[1]);
    if (!fitEnabled() || height < kFitMin || height > kFitMax || String(height) !== fit[1]) return;
  } else if (!kLayouts.has(name)) {
    return;
  }
  relative(instant || reducedMotion() ? `${name}-instant` : name);
}

export function settingsRoute(): void {
  if (withoutControl()) return;
  relative('settings');
}

export function confirmAccessRoute(): void {
  if (controlVersion3()) relative('confirm-access');
}

export function signOutRoute(): void {
  if (controlVersion3()) relative('sign-out');
}

export function notificationSettingsAvailable(): boolean {
  return fitEnabled();
}

export function notificationSettingsRoute(): void {
  if (notificationSettingsAvailable()) relative('notification-settings');
}

export function shortcutRoute(accelerator: string): void {
  const nonce = routeNonce();
  if (nonce === undefined || (accelerator !== 'default' && !isAccelerator(accelerator))) return;
  relative(`shortcut/${nonce}/${accelerator}`);
}

export function updateRoute(action: UpdateAction): void {
  const nonce = routeNonce();
  if (nonce === undefined || !updatesEnabled() || !kUpdateActions.has(action)) return;
  if (workspaceAddress().protocol !== 'https:') return;
  relative(`update/${nonce}/${action}`);
}

export function connectorRoute(linkId: string): void {
  const nonce = routeNonce();
  if (nonce === undefined || !connectorEnabled() || !kLinkId.test(linkId)) fail('native-connector-authorization-unavailable');
  relative(`authorize-connector/${nonce}/${linkId}`);
}

function desktopNonce(): string {
  const nonce = routeNonce();
  if (nonce === undefined || !desktopEnabled()) fail('native-desktop-unavailable');
  return nonce;
}

// The company id as unpadded base64url of its UTF-8 bytes.
export function companySegment(company: string): string | undefined {
  const chars = codePoints(company);
  if (chars < 1 || chars > 120 || utf8Length(company) > 512 || kControl.test(company)) return undefined;
  let binary = '';
  for (const byte of new TextEncoder().encode(company)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function desktopPairRoute(pairingCode: string, company: string, workerId: string, sessionId: string): void {
  const nonce = desktopNonce();
  const encoded = companySegment(company);
  if (!kPairingCode.test(pairingCode) || !encoded || !kWorkerId.test(workerId) || !kSessionId.test(sessionId)) {
    fail('native-desktop-unavailable');
  }
  onOrigin(`desktop-pair/${nonce}/${pairingCode}/${encoded}/${workerId}/${sessionId}`, 'native-desktop-unavailable');
}

export function desktopStatusRoute(): void {
  onOrigin(`desktop-status/${desktopNonce()}`, 'native-desktop-unavailable');
}

export function desktopStopRoute(): void {
  onOrigin(`desktop-stop/${desktopNonce()}`, 'native-desktop-unavailable');
}

function foldersNonce(): string {
  const nonce = routeNonce();
  if (nonce === undefined || !foldersEnabled()) fail('native-folders-unavailable');
  return nonce;
}

export function foldersAvailable(): boolean {
  try {
    foldersNonce();
    return workspaceAddress().protocol === 'https:';
  } catch {
    return false;
  }
}

export function foldersStatusRoute(workerId: string): void {
  const nonce = foldersNonce();
  if (!kWorkerId.test(workerId)) fail('native-folders-unavailable');
  onOrigin(`folders-status/${nonce}/${workerId}`, 'native-folders-unavailable');
}

// The page's language goes along: the folder chooser speaks it.
export function foldersAddRoute(workerId: string, pairingCode: string, lang: Language): void {
  const nonce = foldersNonce();
  if (!kWorkerId.test(workerId) || !kFolderPairingCode.test(pairingCode)) fail('native-folders-unavailable');
  onOrigin(`folders-add/${nonce}/${workerId}/${pairingCode}/${lang === 'en' ? 'en' : 'es'}`, 'native-folders-unavailable');
}

export function foldersRemoveRoute(workerId: string, folderId: string): void {
  const nonce = foldersNonce();
  if (!kWorkerId.test(workerId) || !kFolderId.test(folderId)) fail('native-folders-unavailable');
  onOrigin(`folders-remove/${nonce}/${workerId}/${folderId}`, 'native-folders-unavailable');
}

export function foldersSettingsRoute(pane: 'files' | 'full'): void {
  const nonce = foldersNonce();
  if (pane !== 'files' && pane !== 'full') fail('native-folders-unavailable');
  onOrigin(`folders-settings/${nonce}/${pane}`, 'native-folders-unavailable');
}
