// The visibility-aware interval most periodic work of the page runs on: it ticks only while the
// document and the native window are visible, and ticks at once each time they are shown again.
import { pageHidden } from '../shared/native';

export interface Interval {
  stop(): void;
}

export function visibleInterval(callback: () => void, periodMs: number, options: { immediate?: boolean } = {}): Interval {
  let timer: ReturnType<typeof setInterval> | undefined;
  let stopped = false;
  const start = (callNow: boolean) => {
    timer = setInterval(callback, periodMs);
    if (callNow) callback();
  };
  const halt = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const onVisibility = () => {
    if (stopped) return;
    if (pageHidden()) halt();
    else if (timer === undefined) start(true);
  };
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('veldro-native-visibility', onVisibility);
  if (!pageHidden()) start(options.immediate !== false);
  return {
    stop() {
      stopped = true;
      halt();
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('veldro-native-visibility', onVisibility);
    },
  };
}
