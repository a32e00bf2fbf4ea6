// The review of a file change: each entry's path, what happens to it (a delete, a move), its new
// content (drawn over frames when long) or its diff's lines (each marked added, removed or kept by
// its first character), and the entry's members the view does not read, as they came.
import type { ComponentChildren } from 'preact';
import { Said } from '../approval/said';
import type { NotchTexts } from '../texts';
import { LongText } from './frames';
import { OthersList } from './members';
import { CutMark, LabelRow, memberAttributes } from './parts';
import type { ReviewContent } from './record';

export function FilesView({ content, frames, t, lang, tool, heading, others }: {
  content: ReviewContent; frames: number; t: NotchTexts; lang: string; tool: ComponentChildren; heading: ComponentChildren; others: ComponentChildren;
}) {
  const at = (key: string | undefined) => memberAttributes(content.cut, key);
  const mark = (where: string | undefined) => <CutMark cuts={content.cut} where={where} t={t} lang={lang} />;
  return (
    <div class="wl-review-files wl-review-record">
      {tool}
      {heading}
      {content.files.map((file) => (
        <section key={file.key}>
          {file.path ? <h4 {...at(file.path.key)}><Said text={file.path.text} t={t} value /></h4> : null}
          {mark(file.path?.key)}
          {file.op?.text === 'delete' ? <p class="wl-alert" {...at(file.op.key)}>{t.fileDelete}</p> : null}
          {file.op && file.op.text !== 'delete' && file.op.text !== 'move' ? <LabelRow label="op" member={at(file.op.key)} class="wl-review-people"><Said text={file.op.text} t={t} value /></LabelRow> : null}
          {file.to ? (
            <>
              <p class="wl-review-people"><span class="wl-review-label" {...(file.op?.text === 'move' ? at(file.op.key) : {})}>{t.fileMove}</span> <span {...at(file.to.key)}><Said text={file.to.text} t={t} value /></span></p>
              {mark(file.to.key)}
            </>
          ) : file.op?.text === 'move' ? <LabelRow label="op" member={at(file.op.key)} class="wl-review-people"><Said text={file.op.text} t={t} value /></LabelRow> : null}
          {file.content ? <><p class="wl-hint">{t.fileContent}</p><LongText class="wl-diff" member={at(file.content.key)} text={file.content.text} frames={frames} t={t} value />{mark(file.content.key)}</> : null}
          {file.diff && file.diff.lines.length > 0 ? (
            <pre class="wl-diff" {...at(file.diff.key)}>
              {file.diff.lines.map((line, n) => (
                <span key={n} data-op={line.op === '+' ? 'add' : line.op === '-' ? 'remove' : 'keep'}>{line.op}<Said text={line.text} t={t} />{'\n'}</span>
              ))}
            </pre>
          ) : null}
          {file.diff ? mark(file.diff.key) : null}
          {file.others.length > 0 ? <OthersList others={file.others} cuts={content.cut} heading={t.othersUnread} t={t} lang={lang} /> : null}
        </section>
      ))}
      {others}
    </div>
  );
}
