// The review of a command: the command as it would run (drawn over frames when long), or its
// editor.
import type { ComponentChildren } from 'preact';
import type { NotchTexts } from '../texts';
import { LongText } from './frames';
import { CutMark, memberAttributes } from './parts';
import type { ReviewContent } from './record';

export function CommandView({ content, editing, change, frames, t, lang, tool, heading, others }: {
  content: ReviewContent; editing: boolean; change: (patch: Partial<ReviewContent>) => void; frames: number; t: NotchTexts; lang: string;
  tool: ComponentChildren; heading: ComponentChildren; others: ComponentChildren;
}) {
  const at = (key: string | undefined) => memberAttributes(content.cut, key);
  const mark = (where: string | undefined) => <CutMark cuts={content.cut} where={where} t={t} lang={lang} />;
  return (
    <div class="wl-review-record">
      {tool}
      {heading}
      {editing ? <textarea rows={6} aria-label={t.command} value={content.command} {...at(content.commandTaken?.key)} onInput={(event) => change({ command: (event.target as HTMLTextAreaElement).value })} />
      : <LongText class="wl-command" member={at(content.commandTaken?.key)} text={content.command} frames={frames} t={t} value />}
      {mark(content.commandTaken?.key)}
      {others}
    </div>
  );
}
