// Loading a page's markup into the jsdom document of a test, with the bridge stand-in installed.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { vi } from 'vitest';
import { bridgeOf, installBridge, type Bridge } from './bridge';

export function loadBody(page: 'index.html' | 'desktop-consent.html'): void {
  const html = readFileSync(resolve(__dirname, '..', page), 'utf8');
  const body = /<body>([\s\S]*)<\/body>/.exec(html);
  if (!body) throw new Error(`${page} has no body`);
  document.body.innerHTML = body[1];
}

export function freshBridge(): Bridge {
  installBridge();
  return bridgeOf(window);
}

// Lets replies and the work they start run, and moves the fake clock on by `ms`.
export async function advance(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

export function setNativeVisible(visible: boolean): void {
  Object.defineProperty(window, '__VELDRO_NATIVE_VISIBLE', { value: visible, writable: false, configurable: true });
  window.dispatchEvent(new Event('veldro-native-visibility'));
}

export function names(bridge: Bridge): string[] {
  return bridge.calls.map((call) => call.cmd);
}

// Ends the page as a navigation away would, so its listeners go with it.
export function leavePage(): void {
  window.dispatchEvent(new Event('pagehide'));
  document.body.innerHTML = '';
  delete (window as { __VELDRO_NATIVE_VISIBLE?: unknown }).__VELDRO_NATIVE_VISIBLE;
}

// A pointer event as the swipe gesture reads it (jsdom has no PointerEvent): a mouse event with the
// pointer's fields, the primary pointer 1.
export function pointer(target: Element, type: string, x: number, y: number, at: number): void {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 });
  Object.defineProperties(event, {
    pointerId: { value: 1 }, isPrimary: { value: true }, pointerType: { value: 'mouse' }, timeStamp: { value: at },
  });
  target.dispatchEvent(event);
}
