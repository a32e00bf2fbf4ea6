// The workspace page's surroundings in jsdom: the window properties the native side would define,
// and the navigations the page makes, recorded instead of leaving the page.
import { bridgeFunctions } from '../src/workspace/contract';
import { setNavigator } from '../src/workspace/navigation';
import type { Bridge } from './bridge';

export const kNonce = '0123456789abcdef0123456789abcdef';
export const kWorker = `wk-${'a'.repeat(32)}`;
export const kSession = `ss-${'b'.repeat(32)}`;
export const kTask = `tk-${'c'.repeat(32)}`;
export const kAddress = 'https://console.example.com/#/wimble-notch';

// The handshake reply of these tests' native side.
export const kHandshake = {
  protocol: 3, ui_version: '0.1.21', origin: 'https://console.example.com/', nonce: kNonce, share_supported: true, notifications_supported: true,
} as const;

export const kNativeProps: Record<string, unknown> = {
  __VELDRO_NATIVE_NONCE: kNonce,
  __VELDRO_NATIVE_CONTROL_VERSION: 3,
  __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: 1,
  __VELDRO_UPDATE_VERSION: 1,
  __VELDRO_LOCAL_DESKTOP_VERSION: 2,
  __VELDRO_NOTCH_FIT_VERSION: 1,
  __VELDRO_WORKSPACE_ADDRESS: kAddress,
  __VELDRO_INITIAL_ACCESS: 'native-owned-access',
};

// Defines the properties (configurable, so each test can start over) and the page's fragment.
export function nativeProps(props: Record<string, unknown> = kNativeProps, fragment = '#/wimble-notch'): void {
  for (const name of Object.keys(kNativeProps)) delete (window as unknown as Record<string, unknown>)[name];
  delete (window as unknown as Record<string, unknown>).__VELDRO_UPDATE_STATE;
  for (const [name, value] of Object.entries(props)) {
    if (value !== undefined) Object.defineProperty(window, name, { value, writable: false, configurable: true });
  }
  window.location.hash = fragment;
}

export function recordNavigations(): string[] {
  const seen: string[] = [];
  setNavigator((url) => seen.push(url));
  return seen;
}

// The route part of recorded navigations: what follows /__veldro-window__/.
export function routes(seen: readonly string[]): string[] {
  return seen.map((url) => url.replace(/^.*\/__veldro-window__\//, ''));
}

// A console reply as the workspace bridge gives it: the JSON body as an array of byte values.
export function jsonReply(value: unknown, status = 200) {
  return { status, content_type: 'application/json', bytes: new TextEncoder().encode(JSON.stringify(value)) };
}

export type ConsoleAnswers = Record<string, (method: string) => unknown>;

// Defines the request function of a handshake with `kNonce` and has the bridge stand-in answer
// each console request by its path, as the console would; a path without an answer is not found.
export function answerConsole(bridge: Bridge, answers: () => ConsoleAnswers): { method: string; path: string }[] {
  return answerConsoleBy(bridge, (method, path) => {
    const answered = answers()[path];
    return answered ? answered(method) : jsonReply(null, 404);
  });
}

// The same with one function that answers each request by its method and path (query included).
export function answerConsoleBy(bridge: Bridge, answer: (method: string, path: string) => unknown): { method: string; path: string }[] {
  const sent: { method: string; path: string }[] = [];
  Object.defineProperty(window, '__VELDRO_WORKSPACE_REQUEST', { value: bridgeFunctions(kHandshake).request, configurable: true });
  const invoke = window.__VELDRO_IPC__!.invoke;
  Object.defineProperty(window, '__VELDRO_IPC__', {
    value: {
      ...window.__VELDRO_IPC__,
      invoke(cmd: string, args: { path: string; method: string }) {
        const reply = invoke(cmd, args);
        if (cmd !== 'workspace_request') return reply;
        sent.push({ method: args.method, path: args.path });
        bridge.settle(cmd, true, answer(args.method, args.path));
        return reply;
      },
    },
    configurable: true,
  });
  return sent;
}
