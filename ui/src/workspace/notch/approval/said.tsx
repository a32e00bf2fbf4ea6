// The one component every text of an approval surface is drawn through (card lines, the eyebrow,
// titles, the tool, values, bodies, file contents, diffs, JSON): unseen characters written out and
// a text that reads as something else flagged (deceptive.ts), and a number a double cannot hold
// drawn as the text it came as, marked.
import type { ComponentChildren } from 'preact';
import { isLosslessNumber } from '../../json';
import { marked } from './deceptive';
import { holdsExact, jsonText } from './drawn';
import type { NotchTexts } from '../texts';

// `value`: the text is a member's whole value, so that an empty one shows as "".
export function Said({ text, t, value = false }: { text: string; t: NotchTexts; value?: boolean }) {
  return (
    <>
      {saidText(text, value)}
      <SaidMark text={text} t={t} value={value} />
    </>
  );
}

const read = (text: string, value: boolean) => marked(value && text === '' ? '""' : text);

// What Said draws of a text, and the flag it puts after it: a view that draws a long text in pieces
// draws these.
export function saidText(text: string, value = false): string {
  return read(text, value).shown;
}

export function SaidMark({ text, t, value = false }: { text: string; t: NotchTexts; value?: boolean }) {
  return read(text, value).deception ? <span class="wl-flag" data-deceptive=""> ⚠ {t.deceptiveText}</span> : null;
}

// The mark beside a number drawn as the text it came as.
export function ExactMark({ t }: { t: NotchTexts }) {
  return <span class="wl-flag" data-exact=""> ⚠ {t.exactNumber}</span>;
}

// A value as a view draws it: a text as it is (`json`: as its JSON text, quoted), an empty text as
// "" so that it shows; a number kept as its text with its digits, marked; anything else as its
// JSON text.
export function valueText(value: unknown, json = false): string {
  if (typeof value === 'string') return json || value === '' ? JSON.stringify(value) : value;
  if (isLosslessNumber(value)) return value.value;
  return jsonText(value);
}

export function Shown({ value, t, json = false }: { value: unknown; t: NotchTexts; json?: boolean }) {
  return (
    <>
      <Said text={valueText(value, json)} t={t} />
      {typeof value === 'object' && value !== null && holdsExact(value) ? <ExactMark t={t} /> : null}
    </>
  );
}

// A text template of the page's with its one `{name}` drawn as `children` (a member drawn through
// this component, between the template's own words).
export function Template({ text, name, children }: { text: string; name: string; children: ComponentChildren }) {
  const at = text.indexOf(`{${name}}`);
  if (at < 0) return <>{text}</>;
  return <>{text.slice(0, at)}{children}{text.slice(at + name.length + 2)}</>;
}
