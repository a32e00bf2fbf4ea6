// Members drawn as they are: a generic record's fields under their names (each a row drawn again
// only when its own value changes, or its editor), and every member a view does not draw under a
// label, as its JSON text, marked. Long lists of either are drawn in slices (frames.tsx).
import type { ComponentChildren } from 'preact';
import { useMemo, useRef } from 'preact/hooks';
import { childKey } from '../approval/drawn';
import { ExactMark, Said, Shown } from '../approval/said';
import type { Revision } from '../records';
import { still } from '../still';
import type { NotchTexts } from '../texts';
import { FieldEditor } from './editor';
import { rangesIn, type Range } from './frames';
import { CutMark, memberAttributes } from './parts';
import type { Other, ReviewContent } from './record';

// The members the view does not draw under a label, as they came, marked: drawn again only when
// they change (never, in an edit). A long list is drawn in slices (`ranges`), each a list of its
// own, so that a slice added lays out only itself.
export const OthersList = still(({ others, cuts, heading, t, lang, ranges = [[0, 0, others.length]] }: {
  others: Other[]; cuts: ReviewContent['cut']; heading: string; t: NotchTexts; lang: string; ranges?: Range[];
}) => (
  <div class="wl-members-unread">
    <p>⚠ {heading}</p>
    {ranges.map(([slice, from, to]) => <OthersSlice key={slice} others={others} from={from} to={to} cuts={cuts} t={t} lang={lang} />)}
  </div>
));

const OthersSlice = still(({ others, from, to, cuts, t, lang }: { others: Other[]; from: number; to: number; cuts: ReviewContent['cut']; t: NotchTexts; lang: string }) => (
  <ul>
    {others.slice(from, to).map((one) => <OtherRow key={one.key} one={one} cuts={cuts} t={t} lang={lang} />)}
  </ul>
));

const OtherRow = still(({ one, cuts, t, lang }: { one: Other; cuts: ReviewContent['cut']; t: NotchTexts; lang: string }) => (
  <li {...memberAttributes(cuts, one.key)}>
    <code>{one.name ? <><Said text={one.name} t={t} />: </> : null}<Said text={one.text} t={t} />{one.exact ? <ExactMark t={t} /> : null}</code>
    <CutMark cuts={cuts} where={one.key} t={t} lang={lang} />
  </li>
));

// One field of a record's fields, as its label and its value (or its editor): drawn again only
// when its own value changes.
const FieldRow = still(({ name, member, value, original, editing, revision, at, onField, t }: {
  name: string; member: string; value: unknown; original: unknown; editing: boolean; revision: Revision; at: number;
  onField: (at: number, name: string, value: unknown) => void; t: NotchTexts;
}) => (
  <div class="wl-fact">
    <dt><Said text={name} t={t} /></dt>
    {editing ? (
      <dd><FieldEditor key={String(revision)} label={name} original={original} value={value} member={{ 'data-member': member }} on={(next) => onField(at, name, next)} /></dd>
    ) : <dd data-member={member}><Shown value={value} t={t} /></dd>}
  </div>
));

// The fields [from, to) of a record, as a list of their own (one slice of a long record's).
const FieldSlice = still(({ fields, from, to, member, original, editing, revision, onField, t }: {
  fields: [string, unknown][]; from: number; to: number; member: string; original: [string, unknown][] | undefined; editing: boolean; revision: Revision;
  onField: (at: number, name: string, value: unknown) => void; t: NotchTexts;
}) => (
  <dl class="wl-facts">
    {fields.slice(from, to).map(([name, value], n) => (
      <FieldRow
        key={name} name={name} member={childKey(member, name)} value={value} original={original?.[from + n]?.[1] ?? value} editing={editing}
        revision={revision} at={from + n} onField={onField} t={t}
      />
    ))}
  </dl>
));

// A generic record: its own title, summary and detail, its fields (or their editors), then its
// other members. `rows`: how many of the review's rows are drawn, in slices that end at `ends`.
export function GenericView({ content, original, editing, change, ends, rows, t, heading, others }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void;
  ends: number[]; rows: number; t: NotchTexts; heading: ComponentChildren; others: ComponentChildren;
}) {
  // A field's edit, the same function at every render: only the edited field's row draws again.
  const fields = useRef(content.fields);
  fields.current = content.fields;
  const onField = useMemo(() => (index: number, name: string, next: unknown) => change({ fields: fields.current.map((field, i) => (i === index ? [name, next] : field)) }), [change]);
  const member = content.fieldsMember;
  return (
    <div class="wl-review-record">
      {heading}
      {member ? rangesIn(ends, rows, 0, content.fields.length).map(([slice, from, to]) => (
        <FieldSlice
          key={slice} fields={content.fields} from={from} to={to} member={member.key} original={original?.fields} editing={editing}
          revision={content.revision} onField={onField} t={t}
        />
      )) : null}
      {others}
    </div>
  );
}
