// The shared page module of the setup panel and the consent view: the command-call helper, the
// swipe gesture, the mark Zelk, the latest-request-wins rule, and the shared stylesheet (fonts,
// palette, the mark, the panel).
import './focus.css';

export { invoke } from './command';
export { LatestWins } from './latest';
export { attachSwipe } from './swipe';
export type { Direction, Swipe, SwipeOptions } from './swipe';
export { createMark } from './mark';
export type { Connection, Gesture, Mark, MarkOptions, Mood } from './mark';
export { nativeVisible, pageHidden, reducedMotion } from './native';
