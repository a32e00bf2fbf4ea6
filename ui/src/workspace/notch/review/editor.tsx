// The review's editors: a text's (one line or a few) and a field's by the kind of value it came
// with. What does not read as its kind stays the typed text, which saving refuses.
import { useState } from 'preact/hooks';
import { isLosslessNumber, readJson, writeJson } from '../../json';
import { valueText } from '../approval/said';
import { sameKind, shown } from './record';

// A number as the editor reads it: as the console's numbers are read, kept as its text when a
// double cannot hold it; undefined for anything but one JSON number.
function numberOf(typed: string): unknown {
  try {
    const read = readJson(typed);
    return typeof read === 'number' || isLosslessNumber(read) ? read : undefined;
  } catch {
    return undefined;
  }
}

// A text editor: one line for a short text of one line, else a few.
export function TextEditor({ value, on, label, member }: { value: string; on: (value: string) => void; label?: string; member?: Record<string, string> }) {
  const rows = value.length > 60 || value.includes('\n') ? Math.min(10, Math.max(3, value.split('\n').length)) : 1;
  return rows > 1
    ? <textarea rows={rows} aria-label={label} value={value} {...member} onInput={(event) => on((event.target as HTMLTextAreaElement).value)} />
    : <input type="text" aria-label={label} value={value} {...member} onInput={(event) => on((event.target as HTMLInputElement).value)} />;
}

// One field in edit mode, by the kind of value it came with: text, a number, yes or no, a list of
// texts one a line, or anything else as JSON. What does not read as its kind stays the typed text,
// which saving refuses. Each editor is named by its field.
export function FieldEditor({ label, original, value, on, member }: { label: string; original: unknown; value: unknown; on: (value: unknown) => void; member: Record<string, string> }) {
  const list = Array.isArray(original) && original.every((item) => typeof item === 'string');
  const number = typeof original === 'number' || isLosslessNumber(original);
  const [text, setText] = useState(() => (typeof value === 'string' ? value : number ? valueText(value) : list ? (value as string[]).join('\n') : writeJson(value, 2) ?? ''));
  const typed = (next: string) => {
    setText(next);
    if (list) on(next.split('\n').map((line) => line.trim()).filter(Boolean));
    else if (number) on(numberOf(next) ?? next);
    else if (typeof original === 'string') on(next);
    else {
      try {
        const parsed = readJson(next);
        on(sameKind(parsed, original) ? parsed : next);
      } catch {
        on(next);
      }
    }
  };
  if (typeof original === 'boolean') {
    return <input type="checkbox" aria-label={label} checked={value === true} {...member} onChange={(event) => on((event.target as HTMLInputElement).checked)} />;
  }
  if (original === null) return <span {...member}>{shown(original)}</span>;
  if (number) return <input type="text" inputMode="decimal" aria-label={label} value={text} {...member} onInput={(event) => typed((event.target as HTMLInputElement).value)} />;
  if (typeof original === 'string') return <TextEditor value={text} on={typed} label={label} member={member} />;
  return <textarea rows={4} aria-label={label} value={text} {...member} onInput={(event) => typed((event.target as HTMLTextAreaElement).value)} />;
}
