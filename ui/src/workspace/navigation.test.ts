// The window bridge's routes: their forms, the feature switches that enable them, and the
// builders' refusals.
import { beforeEach, describe, expect, it } from 'vitest';
import { kNativeProps, kNonce, kSession, kWorker, nativeProps, recordNavigations } from '../../tests/workspace';
import {
  companySegment, confirmAccessRoute, connectorRoute, desktopPairRoute, desktopStatusRoute, desktopStopRoute,
  foldersAddRoute, foldersRemoveRoute, foldersSettingsRoute, foldersStatusRoute, layoutRoute, notificationSettingsRoute,
  settingsRoute, shortcutRoute, signOutRoute, updateRoute,
} from './navigation';

const kCode = 'A'.repeat(40) + 'b-_12345';
const kFolder = `lf-${'d'.repeat(32)}`;
let seen: string[];

beforeEach(() => {
  nativeProps();
  seen = recordNavigations();
});

function errorOf(route: () => void): string | undefined {
  try {
    route();
    return undefined;
  } catch (error) {
    return (error as Error).message;
  }
}

describe('route forms', () => {
  it('builds every route the page sends, relative to the address or on its origin', () => {
    layoutRoute('peek', false);
    layoutRoute('card', true);
    layoutRoute('fit-208', false);
    settingsRoute();
    confirmAccessRoute();
    signOutRoute();
    notificationSettingsRoute();
    shortcutRoute('Ctrl+Shift+K');
    shortcutRoute('default');
    updateRoute('busy');
    connectorRoute('link_1-A');
    desktopPairRoute(kCode, 'Compañía', kWorker, kSession);
    desktopStatusRoute();
    desktopStopRoute();
    foldersStatusRoute(kWorker);
    foldersAddRoute(kWorker, 'p'.repeat(32), 'en');
    foldersAddRoute(kWorker, 'p'.repeat(32), 'es');
    foldersRemoveRoute(kWorker, kFolder);
    foldersSettingsRoute('full');
    const base = 'https://console.example.com/__veldro-window__/';
    expect(seen).toEqual([
      `${base}peek`,
      `${base}card-instant`,
      `${base}fit-208`,
      `${base}settings`,
      `${base}confirm-access`,
      `${base}sign-out`,
      `${base}notification-settings`,
      `${base}shortcut/${kNonce}/Ctrl+Shift+K`,
      `${base}shortcut/${kNonce}/default`,
      `${base}update/${kNonce}/busy`,
      `${base}authorize-connector/${kNonce}/link_1-A`,
      `${base}desktop-pair/${kNonce}/${kCode}/Q29tcGHDscOtYQ/${kWorker}/${kSession}`,
      `${base}desktop-status/${kNonce}`,
      `${base}desktop-stop/${kNonce}`,
      `${base}folders-status/${kNonce}/${kWorker}`,
      `${base}folders-add/${kNonce}/${kWorker}/${'p'.repeat(32)}/en`,
      `${base}folders-add/${kNonce}/${kWorker}/${'p'.repeat(32)}/es`,
      `${base}folders-remove/${kNonce}/${kWorker}/${kFolder}`,
      `${base}folders-settings/${kNonce}/full`,
    ]);
  });

  it('resolves relative routes in the address directory and origin routes at the root', () => {
    nativeProps({ ...kNativeProps, __VELDRO_WORKSPACE_ADDRESS: 'https://console.example.com/team/app#/wimble-notch' });
    confirmAccessRoute();
    desktopStatusRoute();
    expect(seen).toEqual([
      'https://console.example.com/team/__veldro-window__/confirm-access',
      `https://console.example.com/__veldro-window__/desktop-status/${kNonce}`,
    ]);
  });
});

describe('feature switches', () => {
  it('without control version 3 navigates nowhere; layouts and settings set the fragment', () => {
    nativeProps({ ...kNativeProps, __VELDRO_NATIVE_CONTROL_VERSION: undefined });
    layoutRoute('compact', false);
    expect(window.location.hash).toBe('#/wimble');
    window.location.hash = '#/wimble-notch';
    settingsRoute();
    expect(window.location.hash).toBe('#/wimble');
    confirmAccessRoute();
    signOutRoute();
    shortcutRoute('Alt+Space');
    updateRoute('idle');
    expect(errorOf(desktopStatusRoute)).toBe('native-desktop-unavailable');
    expect(errorOf(() => foldersStatusRoute(kWorker))).toBe('native-folders-unavailable');
    expect(errorOf(() => connectorRoute('x'))).toBe('native-connector-authorization-unavailable');
    expect(seen).toEqual([]);
  });

  it.each([
    ['fit', { __VELDRO_NOTCH_FIT_VERSION: 2 }, () => { layoutRoute('fit-300', false); notificationSettingsRoute(); }, undefined],
    ['desktop', { __VELDRO_LOCAL_DESKTOP_VERSION: 1 }, desktopStatusRoute, 'native-desktop-unavailable'],
    ['update', { __VELDRO_UPDATE_VERSION: 2 }, () => updateRoute('check'), undefined],
    ['connector', { __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: 0 }, () => connectorRoute('abc'), 'native-connector-authorization-unavailable'],
    ['nonce', { __VELDRO_NATIVE_NONCE: kNonce.toUpperCase() }, () => { shortcutRoute('Alt+Space'); updateRoute('idle'); }, undefined],
    ['nonce for folders', { __VELDRO_NATIVE_NONCE: 'abc' }, () => foldersStatusRoute(kWorker), 'native-folders-unavailable'],
  ] as const)('a %s switch that is off sends nothing', (_name, change, route, error) => {
    nativeProps({ ...kNativeProps, ...change });
    expect(errorOf(route)).toBe(error);
    expect(seen).toEqual([]);
  });

  it('the desktop, update, connector and folder features need the notch fragment', () => {
    nativeProps(kNativeProps, '#/wimble');
    updateRoute('idle');
    expect(errorOf(desktopStopRoute)).toBe('native-desktop-unavailable');
    expect(errorOf(() => connectorRoute('abc'))).toBe('native-connector-authorization-unavailable');
    expect(errorOf(() => foldersSettingsRoute('files'))).toBe('native-folders-unavailable');
    layoutRoute('peek', false);
    expect(seen).toEqual(['https://console.example.com/__veldro-window__/peek']);
  });

  it('with plain http on localhost the window routes go out and the update, desktop and folder routes do not', () => {
    nativeProps({ ...kNativeProps, __VELDRO_WORKSPACE_ADDRESS: 'http://localhost:8080/#/wimble-notch' });
    layoutRoute('peek', false);
    settingsRoute();
    confirmAccessRoute();
    signOutRoute();
    shortcutRoute('Alt+Space');
    updateRoute('idle');
    expect(errorOf(desktopStatusRoute)).toBe('native-desktop-unavailable');
    expect(errorOf(() => foldersStatusRoute(kWorker))).toBe('native-folders-unavailable');
    expect(seen.map((url) => url.replace('http://localhost:8080/__veldro-window__/', ''))).toEqual([
      'peek', 'settings', 'confirm-access', 'sign-out', `shortcut/${kNonce}/Alt+Space`,
    ]);
  });

  it.each([
    'http://console.example.com/#/wimble-notch',
    'https://user@console.example.com/#/wimble-notch',
    'https://console.example.com/?a=1#/wimble-notch',
    'https://console.example.com/?#/wimble-notch',
    'https://console.example.com/#/wimble',
    'https://console.example.com/',
    'not a url',
  ])('an address %s is refused wherever a route is built', (address) => {
    nativeProps({ ...kNativeProps, __VELDRO_WORKSPACE_ADDRESS: address });
    expect(errorOf(() => layoutRoute('peek', false))).toBe('workspace-origin-refused');
    expect(errorOf(confirmAccessRoute)).toBe('workspace-origin-refused');
    expect(seen).toEqual([]);
  });
});

describe('builders refuse malformed arguments', () => {
  it('fit heights outside 169 to 560 and unknown layouts are not sent', () => {
    for (const name of ['fit-168', 'fit-561', 'fit-0200', 'fit-', 'open-chat', 'Peek']) {
      layoutRoute(name as never, false);
    }
    layoutRoute('fit-169', false);
    layoutRoute('fit-560', true);
    expect(seen.map((url) => url.split('/').pop())).toEqual(['fit-169', 'fit-560-instant']);
  });

  it('shortcuts outside the grammar and update actions outside the list are not sent', () => {
    shortcutRoute('Alt+Alt+A');
    shortcutRoute('alt+Space');
    updateRoute('restart' as never);
    expect(seen).toEqual([]);
  });

  it.each([
    ['a short pairing code', () => desktopPairRoute('abc', 'Acme', kWorker, kSession)],
    ['a company with a line feed', () => desktopPairRoute(kCode, 'Ac\nme', kWorker, kSession)],
    ['an empty company', () => desktopPairRoute(kCode, '', kWorker, kSession)],
    ['a company of 121 characters', () => desktopPairRoute(kCode, 'x'.repeat(121), kWorker, kSession)],
    ['an uppercase worker id', () => desktopPairRoute(kCode, 'Acme', kWorker.toUpperCase(), kSession)],
    ['a task id as session', () => desktopPairRoute(kCode, 'Acme', kWorker, `tk-${'b'.repeat(32)}`)],
  ])('desktop pairing with %s is refused', (_name, route) => {
    expect(errorOf(route)).toBe('native-desktop-unavailable');
    expect(seen).toEqual([]);
  });

  it('the company id is unpadded base64url of its UTF-8 bytes, at most 512 bytes', () => {
    expect(companySegment('Compañía')).toBe('Q29tcGHDscOtYQ');
    expect(companySegment('??>')).toBe('Pz8-');
    expect(companySegment('日'.repeat(120))).toBeDefined();
    expect(companySegment('😀'.repeat(120))).toBeDefined(); // 480 bytes
    expect(companySegment(`${'😀'.repeat(119)}日`)).toBeDefined();
    expect(companySegment('\u0085x')).toBeUndefined();
    expect(companySegment('\u202emoc.etneilc')).toBeUndefined();
    expect(companySegment('Acme\u2066x')).toBeUndefined();
  });

  it.each([
    ['folder pairing code of 31', () => foldersAddRoute(kWorker, 'p'.repeat(31), 'es')],
    ['folder pairing code of 129', () => foldersAddRoute(kWorker, 'p'.repeat(129), 'es')],
    ['uppercase folder id', () => foldersRemoveRoute(kWorker, kFolder.toUpperCase())],
    ['worker id of another shape', () => foldersStatusRoute(kSession)],
  ])('folders with a %s are refused', (_name, route) => {
    expect(errorOf(route)).toBe('native-folders-unavailable');
  });

  it('connector link ids are 1 to 160 characters of letters, digits, "-" and "_"', () => {
    expect(errorOf(() => connectorRoute('x'.repeat(161)))).toBe('native-connector-authorization-unavailable');
    expect(errorOf(() => connectorRoute('a.b'))).toBe('native-connector-authorization-unavailable');
    expect(errorOf(() => connectorRoute(''))).toBe('native-connector-authorization-unavailable');
    connectorRoute('x'.repeat(160));
    expect(seen).toHaveLength(1);
  });
});

