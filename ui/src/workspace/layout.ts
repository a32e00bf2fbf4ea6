// The layout the page reports to the native side: sent once each time the chosen name changes.
import { layoutRoute, quietly, type LayoutName } from './navigation';

let last: string | undefined;

export function reportLayout(name: LayoutName | `fit-${number}`, instant: boolean): void {
  if (name === last) return;
  last = name;
  quietly(() => layoutRoute(name, instant));
}

// For tests: forget what was sent.
export function resetLayout(): void {
  last = undefined;
}
