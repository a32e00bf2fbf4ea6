// What every notch view receives: the model, the texts of the page language and the views' clock.
import type { Language } from '../storage';
import type { NotchModel } from './model';
import type { NotchTexts } from './texts';

export interface ViewContext {
  model: NotchModel;
  t: NotchTexts;
  lang: Language;
  // The views' clock: every second while open, every 15 s while collapsed.
  now: number;
  // The start of the clock's day: what a time shown with its day (format.ts) is counted from.
  // Reading it, unlike `now`, does not have the clock render the views each tick: they render
  // when the day changes.
  today: number;
}
