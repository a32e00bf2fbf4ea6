// The activity heartbeat: every 10 s while the notch is visible (first at once) the page tells the
// updater whether it is busy, idle or signed out, so updates never interrupt work.
import { visibleInterval } from './interval';
import { quietly, updateRoute, type UpdateAction } from './navigation';
import { activityCount, signedIn, type Store } from './store';

export const kHeartbeatMs = 10_000;

export function heartbeatAction(store: Store, now: number): UpdateAction {
  const state = store.get();
  const count = activityCount(state);
  if (!signedIn(state, now) || !Number.isInteger(count) || count < 0) return 'signed-out';
  return count > 0 ? 'busy' : 'idle';
}

function send(action: UpdateAction): void {
  quietly(() => updateRoute(action));
}

// Stopping sends "signed-out" once.
export function startHeartbeat(store: Store): { stop(): void } {
  const interval = visibleInterval(() => send(heartbeatAction(store, Date.now())), kHeartbeatMs);
  let stopped = false;
  return {
    stop() {
      if (stopped) return;
      stopped = true;
      interval.stop();
      send('signed-out');
    },
  };
}
