// The record as the review draws it: the tool that acts and the record's own title, summary and
// detail, then the surface of its kind (an e-mail, a command, a file change, or generic members),
// then the members that surface does not draw under a label. Drawn again only when what it shows
// changed.
import { Said } from '../approval/said';
import type { AddressProblem } from '../recipients';
import { still } from '../still';
import type { NotchTexts } from '../texts';
import { CommandView } from './command';
import { EmailView } from './email';
import { FilesView } from './files';
import { rangesIn } from './frames';
import { GenericView, OthersList } from './members';
import { CutMark, LabelRow, memberAttributes } from './parts';
import type { ReviewContent } from './record';

// `rows`: how many of its rows are drawn, in slices that end at `ends`; `frames`: how many frames its
// long texts are drawn over.
export const ContentView = still(({ content, original, editing, change, html, t, lang, problem, ends, rows, frames }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void; html: string;
  t: NotchTexts; lang: string; problem?: AddressProblem; ends: number[]; rows: number; frames: number;
}) => {
  const at = (key: string | undefined) => memberAttributes(content.cut, key);
  const mark = (where: string | undefined) => <CutMark cuts={content.cut} where={where} t={t} lang={lang} />;
  // The tool that acts, under its label (a generic review names it in its title).
  const tool = content.toolKey && content.kind !== 'generic' ? (
    <>
      <LabelRow label={t.toolLabel} member={at(content.toolKey)} class="wl-review-tool"><Said text={content.tool} t={t} value /></LabelRow>
      {mark(content.toolKey)}
    </>
  ) : null;
  // The record's own title, summary and detail.
  const heading = content.heading.map(({ label, taken }) => (
    <div key={taken.key}>
      <LabelRow label={t[label]} member={at(taken.key)}><Said text={taken.text} t={t} value /></LabelRow>
      {mark(taken.key)}
    </div>
  ));
  // Every member the view does not show under a label, as it came, marked.
  const others = content.others.length > 0 ? (
    <OthersList
      others={content.others} cuts={content.cut} heading={content.kind === 'email' ? t.membersUnread : t.othersUnread} t={t} lang={lang}
      ranges={rangesIn(ends, rows, content.fields.length, content.others.length)}
    />
  ) : null;
  switch (content.kind) {
    case 'email':
      return (
        <EmailView
          content={content} original={original} editing={editing} change={change} html={html} problem={problem} frames={frames} t={t} lang={lang}
          tool={tool} heading={heading} others={others}
        />
      );
    case 'command':
      return <CommandView content={content} editing={editing} change={change} frames={frames} t={t} lang={lang} tool={tool} heading={heading} others={others} />;
    case 'files':
      return <FilesView content={content} frames={frames} t={t} lang={lang} tool={tool} heading={heading} others={others} />;
    default:
      return <GenericView content={content} original={original} editing={editing} change={change} ends={ends} rows={rows} t={t} heading={heading} others={others} />;
  }
});
