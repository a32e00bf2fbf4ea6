// The native side's published values: folder state, update status and desktop state, each taken
// only in its exact shape.
import { describe, expect, it } from 'vitest';
import { kNativeProps, kSession, kWorker, nativeProps } from '../../tests/workspace';
import { currentUpdateStatus, desktopState, folderState, updateStatus } from './payloads';

const kFolder = { id: `lf-${'1'.repeat(32)}`, name: 'Informes', state: 'ready' };
const kFolders = { worker: kWorker, online: true, paired: true, picking: false, enabled: null, error: null, platform: 'linux', folders: [kFolder] };
const kUpdate = { phase: 'available', current_version: '0.1.21', version: '0.2.0', percent: null, code: null, notes: 'Mejoras' };
const kDesktop = { active: true, awaiting: false, revision: 3, origin: 'https://console.example.com', company: 'Compañía', worker: kWorker, session: kSession };

describe('folder state', () => {
  it('takes the exact shape, also with no worker, an error text and 64 folders', () => {
    expect(folderState(kFolders)).toEqual(kFolders);
    expect(folderState({ ...kFolders, worker: '', enabled: false, error: 'x'.repeat(300) })).toBeDefined();
    expect(folderState({ ...kFolders, folders: Array(64).fill(kFolder) })).toBeDefined();
  });

  it.each([
    ['65 folders', { folders: Array(65).fill(kFolder) }],
    ['an uppercase folder id', { folders: [{ ...kFolder, id: kFolder.id.toUpperCase() }] }],
    ['a folder with an extra key', { folders: [{ ...kFolder, size: 1 }] }],
    ['a folder name with a control character', { folders: [{ ...kFolder, name: 'a\u0007' }] }],
    ['a folder name with a right-to-left override', { folders: [{ ...kFolder, name: 'a\u202efdp.exe' }] }],
    ['a folder name of 256 characters', { folders: [{ ...kFolder, name: 'n'.repeat(256) }] }],
    ['an unknown folder state', { folders: [{ ...kFolder, state: 'gone' }] }],
    ['an error of 301 characters', { error: 'e'.repeat(301) }],
    ['an empty error', { error: '' }],
    ['another platform', { platform: 'bsd' }],
    ['a text flag', { online: 'true' }],
    ['a session id as worker', { worker: kSession }],
    ['a missing key', { picking: undefined }],
    ['no word on the pairing', { paired: undefined }],
    ['a text pairing flag', { paired: 'false' }],
  ])('ignores a detail with %s', (_name, change) => {
    expect(folderState(JSON.parse(JSON.stringify({ ...kFolders, ...change })))).toBeUndefined();
  });
});

describe('update status', () => {
  it.each([
    ['an unknown phase', { phase: 'paused' }],
    ['a version of four numbers', { version: '0.2.0.1' }],
    ['a version number of nine digits', { current_version: '123456789.0.0' }],
    ['percent 101', { percent: 101 }],
    ['percent 2.5', { percent: 2.5 }],
    ['an unknown code', { code: 'offline' }],
    ['notes of 1001 characters', { notes: 'n'.repeat(1001) }],
    ['an extra key', { extra: 1 }],
  ])('a value with %s is no state', (_name, change) => {
    expect(updateStatus({ ...kUpdate, ...change })).toBeUndefined();
  });

  it('is read only while the update routes are enabled', () => {
    nativeProps({ ...kNativeProps, __VELDRO_UPDATE_STATE: kUpdate });
    expect(currentUpdateStatus()).toEqual(kUpdate);
    nativeProps({ ...kNativeProps, __VELDRO_UPDATE_STATE: kUpdate, __VELDRO_UPDATE_VERSION: 2 });
    expect(currentUpdateStatus()).toBeUndefined();
  });
});

describe('desktop state', () => {
  it('takes the exact shape', () => {
    expect(desktopState(kDesktop)).toEqual(kDesktop);
    expect(desktopState({ ...kDesktop, origin: 'http://127.0.0.1:8080', active: false, awaiting: true })).toBeDefined();
  });

  it.each([
    ['active and awaiting together', { awaiting: true }],
    ['revision 0', { revision: 0 }],
    ['an unsafe revision', { revision: 2 ** 53 }],
    ['an origin with a path', { origin: 'https://console.example.com/' }],
    ['an http origin off loopback', { origin: 'http://console.example.com' }],
    ['a company with a C1 control', { company: 'Acme\u0085' }],
    ['a company with a bidi isolate', { company: 'Acme\u2067' }],
    ['a company of 121 characters', { company: 'c'.repeat(121) }],
    ['a task id as session', { session: `tk-${'b'.repeat(32)}` }],
    ['an extra key', { extra: true }],
  ])('ignores a detail with %s', (_name, change) => {
    expect(desktopState({ ...kDesktop, ...change })).toBeUndefined();
  });
});
