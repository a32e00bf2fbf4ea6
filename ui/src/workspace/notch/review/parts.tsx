// What every surface of the review draws with: the attributes that mark an element as a member's
// drawing (for the gate at the press), the mark under a text shown cut at its bound, and a row under
// a label.
import type { ComponentChildren } from 'preact';
import { fill, type NotchTexts } from '../texts';
import type { ReviewContent } from './record';

// What marks an element as the drawing of a member: its path, and whether it shows it cut.
export function memberAttributes(cut: ReviewContent['cut'], key: string | undefined): Record<string, string> {
  if (key === undefined) return {};
  return cut.has(key) ? { 'data-member': key, 'data-cut': '' } : { 'data-member': key };
}

// The mark under a text shown cut at its bound: how much of how much shows.
export function CutMark({ cuts, where, t, lang }: { cuts: ReviewContent['cut']; where: string | undefined; t: NotchTexts; lang: string }) {
  const cut = where === undefined ? undefined : cuts.get(where);
  if (!cut) return null;
  const number = new Intl.NumberFormat(lang);
  return <p class="wl-cut" role="note">{fill(t.cutMark, { shown: number.format(cut[0]), total: number.format(cut[1]) })}</p>;
}

// A row of the record under a label: the label, then the member's value.
export function LabelRow({ label, children, member, class: kind = 'wl-review-row' }: { label: string; children: ComponentChildren; member?: Record<string, string>; class?: string }) {
  return <p class={kind}><span class="wl-review-label">{label}</span> <span {...member}>{children}</span></p>;
}
