// The workspace page's command side: the handshake, the bridge functions and their reply checks,
// and the save and share routines.
import { beforeEach, describe, expect, it } from 'vitest';
import { freshBridge } from '../../tests/jsdom';
import type { Bridge } from '../../tests/bridge';
import { kNonce, kSession, kTask, kWorker, nativeProps } from '../../tests/workspace';
import {
  bridgeFunctions, checkHandshake, checkReply, checkStatus, connectNative, kMaxReplyBytes, safeName, saveFile, shareFile,
  workspaceFetch, type Handshake,
} from './contract';

const kHandshake: Handshake = {
  protocol: 3,
  ui_version: '0.1.21',
  origin: 'https://console.example.com/',
  nonce: kNonce,
  share_supported: true,
  notifications_supported: true,
};

let bridge: Bridge;
beforeEach(() => {
  nativeProps();
  bridge = freshBridge();
});

async function errorOf(work: () => Promise<unknown>): Promise<string | undefined> {
  try {
    await work();
    return undefined;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

const bytes = (text: string) => new TextEncoder().encode(text);

describe('handshake', () => {
  it('sends protocol 3 and "0.1.21" and defines the bridge functions, frozen', async () => {
    bridge.auto('workspace_handshake', true, kHandshake);
    expect(await connectNative()).toEqual(kHandshake);
    expect(bridge.calls).toEqual([{ cmd: 'workspace_handshake', args: { protocol: 3, uiVersion: '0.1.21' } }]);
    for (const name of ['__VELDRO_WORKSPACE_REQUEST', '__VELDRO_WORKSPACE_SAVE', '__VELDRO_WORKSPACE_NOTIFICATIONS', '__VELDRO_WORKSPACE_SHARE']) {
      const property = Object.getOwnPropertyDescriptor(window, name);
      expect(property, name).toMatchObject({ writable: false, configurable: false });
      expect(typeof property?.value).toMatch(/function|object/);
    }
  });

  it.each([
    ['an extra key', { ...kHandshake, extra: 1 }],
    ['a missing key', { ...kHandshake, share_supported: undefined }],
    ['protocol 2', { ...kHandshake, protocol: 2 }],
    ['another version', { ...kHandshake, ui_version: '0.1.22' }],
    ['an uppercase nonce', { ...kHandshake, nonce: kNonce.toUpperCase() }],
    ['an origin with a user name', { ...kHandshake, origin: 'https://u@console.example.com/' }],
    ['an origin with a query', { ...kHandshake, origin: 'https://console.example.com/?a' }],
    ['an origin with a fragment', { ...kHandshake, origin: 'https://console.example.com/#/wimble-notch' }],
    ['an http origin off loopback', { ...kHandshake, origin: 'http://console.example.com/' }],
    ['a text flag', { ...kHandshake, notifications_supported: 'true' }],
    ['an array', [kHandshake]],
  ])('a reply with %s is refused', (_name, reply) => {
    expect(() => checkHandshake(JSON.parse(JSON.stringify(reply)))).toThrow('workspace-handshake-refused');
  });

  it('takes a console below the root and http on loopback', () => {
    expect(checkHandshake({ ...kHandshake, origin: 'https://console.example.com/team/app' }).origin).toContain('/team/');
    expect(checkHandshake({ ...kHandshake, origin: 'http://[::1]:9000/' }).nonce).toBe(kNonce);
  });
});

describe('request function', () => {
  const { request } = bridgeFunctions(kHandshake);
  const ok = (body: number[] = [123, 125], status = 200) => ({ status, content_type: 'application/json', bytes: Uint8Array.from(body) });

  it('sends the nonce, path, method, accept and body, and answers a standard response', async () => {
    bridge.auto('workspace_request', true, ok([...bytes('{"a":1}')]));
    const response = await request('/hosted/tasks', { method: 'POST', body: '{"x":1}' });
    expect(await response.json()).toEqual({ a: 1 });
    expect(response.headers.get('content-type')).toBe('application/json');
    expect(bridge.calls[0].args).toEqual({ nonce: kNonce, path: '/hosted/tasks', method: 'POST', accept: 'application/json', body: '{"x":1}' });
    await request('/hosted/attachments/f1/source', { headers: { Accept: 'application/octet-stream' } });
    expect(bridge.calls[1].args).toMatchObject({ method: 'GET', accept: 'application/octet-stream', body: null });
  });

  it.each([
    ['a path that is not text', () => request(42)],
    ['a body that is not text', () => request('/hosted/tasks', { method: 'POST', body: new Uint8Array(2) })],
    ['a path outside the list', () => request('/hosted/secrets')],
    ['a lowercase method', () => request('/hosted/me', { method: 'get' })],
    ['another accept value', () => request('/hosted/me', { headers: { accept: 'text/html' } })],
  ])('refuses %s before the command', async (_name, call) => {
    expect(await errorOf(call)).toBe('workspace-request-refused');
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ['status 199', { ...ok(), status: 199 }],
    ['status 600', { ...ok(), status: 600 }],
    ['a text status', { ...ok(), status: '200' }],
    ['no content type', { status: 200, bytes: [] }],
    ['bytes as text', { ...ok(), bytes: 'abc' }],
    ['bytes as an array of numbers', { ...ok(), bytes: [123, 125] }],
    ['a byte 256 in an array', { ...ok(), bytes: [1, 256] }],
    ['a byte -1 in an array', { ...ok(), bytes: [-1] }],
    ['a byte 1.5 in an array', { ...ok(), bytes: [1.5] }],
    ['bytes as an ArrayBuffer', { ...ok(), bytes: new ArrayBuffer(2) }],
    ['bytes as 16-bit units', { ...ok(), bytes: new Uint16Array(2) }],
    ['bytes as an object with a length', { ...ok(), bytes: { length: 2, 0: 1, 1: 2 } }],
    [`${kMaxReplyBytes + 1} bytes`, { ...ok(), bytes: new Uint8Array(kMaxReplyBytes + 1) }],
  ])('refuses a reply with %s', (_name, reply) => {
    expect(() => checkReply(reply)).toThrow('workspace-response-refused');
  });

  it('takes a reply of exactly the cap', () => {
    expect([...checkReply(ok([1, 2, 3]), 3).bytes]).toEqual([1, 2, 3]);
    expect(() => checkReply(ok([1, 2, 3, 4]), 3)).toThrow('workspace-response-refused');
    const full = new Uint8Array(kMaxReplyBytes);
    expect(checkReply({ ...ok(), bytes: full }).bytes).toBe(full);
  });

  // The body is handed on as it came: its bytes are neither read one by one nor copied.
  it('checks the body by its kind and length, not byte by byte', async () => {
    const body = Uint8Array.from(bytes('{"a":1}'));
    let reads = 0;
    const watched = new Proxy(body, {
      get(target, key) {
        if (typeof key === 'string' && /^\d+$/.test(key)) ++reads;
        const value = Reflect.get(target, key, target);
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
    expect(checkReply({ ...ok(), bytes: watched }).bytes).toBe(watched);
    expect(reads).toBe(0);
    bridge.auto('workspace_request', true, { ...ok(), bytes: body });
    expect(await (await request('/hosted/me')).json()).toEqual({ a: 1 });
  });

  it('a reply over the cap from the native side fails the request', async () => {
    bridge.auto('workspace_request', true, { ...ok(), bytes: new Uint8Array(kMaxReplyBytes + 1) });
    expect(await errorOf(() => request('/hosted/me'))).toBe('workspace-response-refused');
  });

  it('204, 205 and 304 give a response without body; 404 passes as a response', async () => {
    for (const status of [204, 205, 304]) {
      bridge.auto('workspace_request', true, ok([], status));
      const response = await request('/hosted/me');
      expect(response.status).toBe(status);
      expect(response.body).toBeNull();
    }
    bridge.auto('workspace_request', true, ok([...bytes('gone')], 404));
    expect(await (await request('/hosted/me')).text()).toBe('gone');
  });

  it("passes the command's own error on unchanged", async () => {
    bridge.auto('workspace_request', false, 'La conexión fue cancelada.');
    expect(await errorOf(() => request('/hosted/me'))).toBe('La conexión fue cancelada.');
  });

  it('an abort signal fails at once when it already fired, and wins over a later reply', async () => {
    const early = new AbortController();
    early.abort(new Error('gone before'));
    expect(await errorOf(() => request('/hosted/me', { signal: early.signal }))).toBe('gone before');
    expect(bridge.calls).toEqual([]);
    const late = new AbortController();
    const pending = request('/hosted/me', { signal: late.signal });
    late.abort(new Error('too slow'));
    expect(await errorOf(() => pending)).toBe('too slow');
    bridge.settle('workspace_request', true, ok());
  });

  // The handshake test above defined the request function for good.
  it('the wrapper upper-cases the method and checks the allow-list before the bridge', async () => {
    bridge.auto('workspace_request', true, ok());
    await workspaceFetch('/hosted/me', { method: 'get' });
    expect(bridge.calls[0].args.method).toBe('GET');
    expect(await errorOf(() => workspaceFetch('/hosted/nothing'))).toBe('workspace-request-refused');
    expect(bridge.calls).toHaveLength(1);
  });
});

describe('save and share', () => {
  const { save, share } = bridgeFunctions(kHandshake);

  it.each(['', 'a/b', 'a\\b', 'a:b', 'a*b', 'a?b', 'a"b', 'a<b', 'a>b', 'a|b', 'a\u0001b', 'a\u0085b', 'a\u202eb', 'a\u200fb', '.', '..', 'x'.repeat(121)])(
    'refuses the name %j',
    async (name) => {
      expect(await errorOf(() => save(name, [1]))).toBe('workspace-save-refused');
      expect(await errorOf(() => share(name, [65]))).toBe('workspace-share-refused');
      expect(bridge.calls).toEqual([]);
    },
  );

  it('saves 1 byte to 8 MiB, and checks the reply', async () => {
    expect(await errorOf(() => save('a.md', []))).toBe('workspace-save-refused');
    expect(await errorOf(() => save('a.md', new Uint8Array(8 * 1024 * 1024 + 1)))).toBe('workspace-save-refused');
    bridge.auto('workspace_save', true, 'saved');
    expect(await save('a.md', new Uint8Array([104, 105]))).toBe('saved');
    expect(bridge.calls[0].args).toEqual({ nonce: kNonce, name: 'a.md', bytes: [104, 105] });
    bridge.auto('workspace_save', true, 'done');
    expect(await errorOf(() => save('a.md', [1]))).toBe('workspace-save-response-refused');
  });

  it('shares strict UTF-8 without NUL with its SHA-256, asking the still-wanted test twice', async () => {
    bridge.auto('workspace_share', true, 'opened');
    expect(await share('a.md', bytes('abc'))).toBe('opened');
    expect(bridge.calls[0].args).toEqual({
      nonce: kNonce, name: 'a.md', bytes: [97, 98, 99], sha256: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    });
    expect(await errorOf(() => share('a.md', bytes('a\u0000b')))).toBe('workspace-share-refused');
    expect(await errorOf(() => share('a.md', [0xc3]))).toMatch(/decod|invalid|utf/i);
    let asked = 0;
    expect(await share('a.md', bytes('abc'), () => ++asked < 2)).toBe('cancelled');
    expect(asked).toBe(2);
    expect(bridge.calls).toHaveLength(1);
    bridge.auto('workspace_share', true, 'saved');
    expect(await errorOf(() => share('a.md', bytes('abc')))).toBe('workspace-share-response-refused');
  });

  it('sharing that the native side does not offer is unavailable', async () => {
    const { share: off } = bridgeFunctions({ ...kHandshake, share_supported: false });
    expect(await errorOf(() => off('a.md', [65]))).toBe('workspace-share-unavailable');
  });

  it('the routines make the name safe, refuse empty or oversized contents and ask before reading', async () => {
    expect(safeName('a/b:c')).toBe('a_b_c');
    expect(safeName('')).toBe('Veldro.md');
    expect(safeName('\u007fx'.repeat(100))).toHaveLength(120);
    // The handshake test defined the bridge functions for good; alone, this test defines them.
    if (!window.__VELDRO_WORKSPACE_SAVE) {
      Object.defineProperty(window, '__VELDRO_WORKSPACE_SAVE', { value: bridgeFunctions(kHandshake).save });
      Object.defineProperty(window, '__VELDRO_WORKSPACE_SHARE', { value: bridgeFunctions(kHandshake).share });
    }
    bridge.auto('workspace_save', true, 'saved');
    bridge.auto('workspace_share', true, 'opened');
    const content = (text: string, name = 'r.md') => ({ name, size: bytes(text).length, bytes: () => bytes(text) });
    expect(await errorOf(() => saveFile(content('')))).toBe('file-too-large');
    expect(await saveFile(content('x', 'a/b'))).toBe('saved');
    expect(await saveFile(content('x', ''))).toBe('saved');
    expect(bridge.calls.map((call) => call.args.name)).toEqual(['a_b', 'Veldro.md']);
    let read = false;
    const unread = { name: 'r.md', size: 1, bytes: () => ((read = true), bytes('x')) };
    expect(await saveFile(unread, () => false)).toBe('cancelled');
    expect(read).toBe(false);
    expect(await errorOf(() => shareFile(content('a\u0000')))).toBe('workspace-share-refused');
    expect(await shareFile(content('ok', 'x|y'))).toBe('opened');
    expect(bridge.calls.at(-1)?.args.name).toBe('x_y');
  });
});

describe('notices object', () => {
  const { notices } = bridgeFunctions(kHandshake);
  const status = { supported: true, enabled: true, authorization: 'authorized' };

  it('configure sends a channel and checks the status', async () => {
    bridge.auto('workspace_notifications', true, status);
    expect(await notices.configure(kWorker, null, () => {})).toEqual(status);
    expect(bridge.calls[0].args).toEqual({ nonce: kNonce, workerId: kWorker, enabled: null, review: { __channel__: 1 } });
    expect(await errorOf(() => notices.configure('wk-1', true, () => {}))).toBe('workspace-notifications-refused');
  });

  it.each([
    ['enabled without authorization', { supported: true, enabled: true, authorization: 'denied' }],
    ['unsupported but authorized', { supported: false, enabled: false, authorization: 'authorized' }],
    ['supported but unavailable', { supported: true, enabled: false, authorization: 'unavailable' }],
    ['an unknown authorization', { supported: true, enabled: false, authorization: 'maybe' }],
    ['an extra key', { ...status, extra: true }],
  ])('refuses a status %s', (_name, reply) => {
    expect(() => checkStatus(reply)).toThrow('workspace-notifications-response-refused');
  });

  it('without native notices configure answers unavailable without a command', async () => {
    const { notices: off } = bridgeFunctions({ ...kHandshake, notifications_supported: false });
    expect(await off.configure(kWorker, true, () => {})).toEqual({ supported: false, enabled: false, authorization: 'unavailable' });
    expect(bridge.calls).toEqual([]);
  });

  it('the review channel passes only messages of this nonce and worker, exactly shaped', async () => {
    bridge.auto('workspace_notifications', true, status);
    const reviews: unknown[] = [];
    await notices.configure(kWorker, true, (ref) => reviews.push(ref));
    const channel = (bridge.calls[0].args.review as { __channel__: number }).__channel__;
    const good = { nonce: kNonce, worker_id: kWorker, session_id: kSession, task_id: kTask };
    bridge.send(channel, { ...good, nonce: 'f'.repeat(32) });
    bridge.send(channel, { ...good, worker_id: `wk-${'e'.repeat(32)}` });
    bridge.send(channel, { ...good, extra: 1 });
    bridge.send(channel, { ...good, task_id: 'tk-1' });
    bridge.send(channel, good);
    expect(reviews).toEqual([{ worker_id: kWorker, session_id: kSession, task_id: kTask }]);
  });

  it('offer checks the reference, the language and the reply', async () => {
    const reference = { worker_id: kWorker, session_id: kSession, task_id: kTask };
    bridge.auto('workspace_notify', true, 'submitted');
    expect(await notices.offer(reference, 'en')).toBe('submitted');
    expect(bridge.calls[0].args).toEqual({ nonce: kNonce, reference, language: 'en' });
    expect(await errorOf(() => notices.offer(reference, 'fr'))).toBe('workspace-notifications-refused');
    expect(await errorOf(() => notices.offer({ ...reference, task_id: kSession }, 'es'))).toBe('workspace-notifications-refused');
    bridge.auto('workspace_notify', true, 'posted');
    expect(await errorOf(() => notices.offer(reference, 'es'))).toBe('workspace-notifications-response-refused');
  });
});
