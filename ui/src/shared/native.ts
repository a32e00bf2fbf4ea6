// What the pages read of the native side: the window's visibility, the page's own visibility and
// the employee's motion preference.

declare global {
  interface Window {
    __VELDRO_NATIVE_VISIBLE?: unknown;
    __VELDRO_DESKTOP_PRESENTATION?: unknown;
    __VELDRO_IPC__?: { invoke(command: string, args: unknown): Promise<unknown> };
  }
}

// The native window counts as hidden only when the property is exactly false.
export function nativeVisible(win: Window = window): boolean {
  return win.__VELDRO_NATIVE_VISIBLE !== false;
}

// Hidden for motion and timers: the document is hidden or the native window is.
export function pageHidden(win: Window = window): boolean {
  return win.document.hidden || !nativeVisible(win);
}

export function reducedMotion(win: Window = window): boolean {
  return typeof win.matchMedia === 'function' && win.matchMedia('(prefers-reduced-motion: reduce)').matches;
}
