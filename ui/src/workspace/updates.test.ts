// The update actions the page offers and sends, and connector links it continues.
import { beforeEach, describe, expect, it } from 'vitest';
import { kNativeProps, kNonce, nativeProps, recordNavigations, routes } from '../../tests/workspace';
import { connectorLinkId, continueConnector } from './connector';
import type { UpdatePhase } from './payloads';
import { rowAction, rowShown, UpdateIntent } from './updates';

const status = (phase: UpdatePhase) =>
  ({ phase, current_version: '0.1.21', version: '0.2.0', percent: null, code: null, notes: null });
let seen: string[];

beforeEach(() => {
  nativeProps();
  seen = recordNavigations();
});

describe('update actions', () => {
  it.each([
    ['ready', 'install', false], ['available', 'download', false], ['idle', 'check', false], ['error', 'check', false],
    ['checking', 'check', true], ['downloading', 'check', true], ['installing', 'check', true], ['blocked', 'check', true],
  ] as const)('in the phase %s the row offers %s (disabled: %s)', (phase, action, disabled) => {
    expect(rowAction(status(phase))).toEqual({ action, disabled });
  });

  it('shows no row without a state or in the phases disabled and unsupported', () => {
    expect(rowShown(undefined)).toBe(false);
    expect(rowShown(status('disabled'))).toBe(false);
    expect(rowShown(status('unsupported'))).toBe(false);
    expect(rowShown(status('manual'))).toBe(true);
  });

  it('after "Actualizar ahora" downloads while available and installs once ready and idle', () => {
    let activity = 1;
    const intent = new UpdateIntent(() => activity);
    intent.follow(status('available'));
    expect(seen).toEqual([]);
    intent.choose();
    intent.follow(status('available'));
    intent.follow(status('ready'));
    activity = 0;
    intent.follow(status('ready'));
    expect(routes(seen)).toEqual([`update/${kNonce}/download`, `update/${kNonce}/install`]);
  });
});

describe('connector links', () => {
  it.each([
    ['https://connect.veldro.com/link/abc_1-Z', 'abc_1-Z'],
    ['http://connect.veldro.com/link/abc', undefined],
    ['https://connect.veldro.com.evil.example/link/abc', undefined],
    ['https://connect.veldro.com:8443/link/abc', undefined],
    ['https://user@connect.veldro.com/link/abc', undefined],
    ['https://connect.veldro.com/link/abc?x=1', undefined],
    ['https://connect.veldro.com/link/abc#x', undefined],
    ['https://connect.veldro.com/link/a.b', undefined],
    ['https://connect.veldro.com/link/a/b', undefined],
    ['https://connect.veldro.com/link/', undefined],
    [`https://connect.veldro.com/link/${'x'.repeat(161)}`, undefined],
    ['https://CONNECT.veldro.com/link/abc', undefined],
  ])('%s gives %s', (link, id) => {
    expect(connectorLinkId(link)).toBe(id);
  });

  it('continues through the native side, or as a new window without the route; an expired link is not opened', () => {
    expect(continueConnector('https://connect.veldro.com/link/abc', Date.now() - 1)).toBe(false);
    expect(continueConnector('https://connect.veldro.com/link/abc')).toBe(true);
    expect(routes(seen)).toEqual([`authorize-connector/${kNonce}/abc`]);
    const opened: unknown[] = [];
    window.open = ((url: string) => (opened.push(url), null)) as typeof window.open;
    nativeProps({ ...kNativeProps, __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: undefined });
    expect(continueConnector('https://connect.veldro.com/link/abc')).toBe(true);
    expect(opened).toEqual(['https://connect.veldro.com/link/abc']);
  });
});
