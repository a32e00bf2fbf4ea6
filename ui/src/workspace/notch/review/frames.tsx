// A long record drawn over frames: its rows a slice a frame (each slice a list of its own) and each
// long text a piece a frame (each piece a block of its own), so that no frame's work holds the page;
// the approving controls stay not ready until all of it is drawn.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Said, SaidMark, saidText, valueText } from '../approval/said';
import type { NotchTexts } from '../texts';
import type { ReviewContent } from './record';

// What one frame draws of a long record, in characters of text (laying text out costs by the
// character, whatever the rows it is in): the rows kSliceChars more, at least one, and each long
// text kPieceChars more, so that no frame's work holds the page. The controls stay not ready until
// all is drawn.
export const kSliceChars = 24_000;
export const kPieceChars = 16_000;

// A slice of a list of rows: the slice's number, then the rows [from, to) of the list.
export type Range = [number, number, number];

// The slices of the rows drawn (`rows` of the review's, sliced at `ends`; the last slice takes every
// row after it) that fall in the list of the review's rows [start, start + length), each with its
// rows within that list.
export function rangesIn(ends: readonly number[], rows: number, start: number, length: number): Range[] {
  const out: Range[] = [];
  let from = 0;
  [...ends.slice(0, -1), Infinity].forEach((end, slice) => {
    const a = Math.max(from, start);
    const b = Math.min(end, rows, start + length);
    if (a < b) out.push([slice, a - start, b - start]);
    from = end;
  });
  return out;
}

// The rows a review draws: its fields, then its other members, in that order.
export function rowCount(content: ReviewContent | undefined): number {
  return content ? content.fields.length + content.others.length : 0;
}

// How many rows are drawn once each frame is: rows in order while the frame's characters last, at
// least one a frame. `sizes`: each row's characters.
export function sliceEnds(sizes: readonly number[], budget = kSliceChars): number[] {
  const ends: number[] = [];
  let used = 0;
  sizes.forEach((size, at) => {
    if (at > (ends.at(-1) ?? 0) && used + size > budget) {
      ends.push(at);
      used = 0;
    }
    used += size;
  });
  if (sizes.length > 0) ends.push(sizes.length);
  return ends;
}

export function rowEnds(content: ReviewContent | undefined): number[] {
  if (!content) return [];
  const field = ([name, value]: [string, unknown]) => name.length + (typeof value === 'string' ? value.length : valueText(value).length);
  return sliceEnds([...content.fields.map(field), ...content.others.map((one) => one.name.length + one.text.length)]);
}

// A text as drawn over frames: pieces of about `size` characters, each ending after a line's end
// where one is in its second half (a piece is a block of its own, so that the text reads the same),
// never between the halves of a surrogate pair.
export function pieces(text: string, size = kPieceChars): string[] {
  const out: string[] = [];
  let from = 0;
  while (text.length - from > size) {
    let end = text.lastIndexOf('\n', from + size - 1) + 1;
    if (end <= from + size / 2) {
      end = from + size;
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    }
    out.push(text.slice(from, end));
    from = end;
  }
  out.push(text.slice(from));
  return out;
}

// The texts a review draws a piece a frame (LongText), as shown.
export function longTexts(content: ReviewContent | undefined): string[] {
  if (!content) return [];
  const texts = content.kind === 'email' ? [content.body] : content.kind === 'command' ? [content.command] : [];
  for (const file of content.files) if (file.content) texts.push(file.content.text);
  return texts.map((text) => saidText(text));
}

// How many frames of a record are drawn: one more in each frame until `total`, from one again for
// each new `from` (a record loaded).
export function useSlices(total: number, from: unknown): number {
  const [slices, setSlices] = useState<{ from: unknown; frames: number }>({ from, frames: 1 });
  const frames = slices.from === from ? slices.frames : 1;
  useEffect(() => {
    if (frames >= total) return undefined;
    const frame = requestAnimationFrame(() => setSlices({ from, frames: frames + 1 }));
    return () => cancelAnimationFrame(frame);
  }, [from, frames, total]);
  return Math.min(frames, total);
}

// A long text (a message, a command, a file's content) in its box, drawn a piece more in each of
// `frames`: its member's path (`member`) marks the box only once the whole text is in it, so that
// the gate never finds a text drawn in part.
export function LongText({ text, frames, member, class: kind, t, value = false }: {
  text: string; frames: number; member: Record<string, string>; class: string; t: NotchTexts; value?: boolean;
}) {
  // Marked and cut once a text, not again in each frame that adds a piece.
  const parts = useMemo(() => pieces(saidText(text, value)), [text, value]);
  if (parts.length === 1) return <pre class={kind} {...member}><Said text={text} t={t} value={value} /></pre>;
  const whole = frames >= parts.length;
  const drawn = parts.slice(0, frames);
  return (
    <pre class={kind} {...(whole ? member : {})}>
      {drawn.map((part, at) => <span key={at} class="wl-piece">{part}{whole && at === drawn.length - 1 ? <SaidMark text={text} t={t} value={value} /> : null}</span>)}
    </pre>
  );
}
