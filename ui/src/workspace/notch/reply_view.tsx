// An agent reply as the notch shows it: a list of facts, or sanitised Markdown; and a personal
// panel's tables, lists, metrics and buttons.
import { useMemo } from 'preact/hooks';
import { factsOf, renderMarkdown } from './content';
import type { Panel, Scalar } from './panel';
import { fill, type NotchTexts } from './texts';

// Links whose text names another host than they lead to are flagged, in `t`'s words.
export function ReplyText({ text, t }: { text: string; t: NotchTexts }) {
  const facts = useMemo(() => factsOf(text), [text]);
  const html = useMemo(() => (facts ? '' : renderMarkdown(text, (host) => fill(t.linkMismatch, { href: host }))), [text, facts, t]);
  if (facts) {
    return (
      <dl class="wl-facts">
        {facts.map(([label, value]) => (
          <div class="wl-fact" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    );
  }
  // Sanitised by DOMPurify: no script, no handler, no style attribute, only http(s) links.
  return <div class="wl-md" dangerouslySetInnerHTML={{ __html: html }} />;
}

// A number kept as its text shows that text (String gives it too).
const cell = (value: Scalar) => (value === null ? '—' : String(value));

// Buttons are shown only where pressing one can send its request (the mod view), disabled while
// their request is under way (`sending`).
export function PanelView({ panel, onAsk, sending }: { panel: Panel; onAsk?: (ask: string) => void; sending?: (ask: string) => boolean }) {
  return (
    <section class="wl-panel" aria-label={panel.title}>
      <h3 class="wl-panel-title">{panel.title}</h3>
      {panel.blocks.map((block, at) => {
        switch (block.type) {
          case 'table':
            return (
              <div class="wl-panel-table" key={at}>
                <table>
                  <thead>
                    <tr>{block.columns.map((column, c) => <th key={c}>{column}</th>)}</tr>
                  </thead>
                  <tbody>
                    {block.rows.map((row, r) => <tr key={r}>{row.map((value, c) => <td key={c}>{cell(value)}</td>)}</tr>)}
                  </tbody>
                </table>
              </div>
            );
          case 'list':
            return <ul class="wl-panel-list" key={at}>{block.items.map((item, i) => <li key={i}>{cell(item)}</li>)}</ul>;
          case 'metrics':
            return (
              <div class="wl-panel-metrics" key={at}>
                {block.items.map((metric, i) => (
                  <div class="wl-metric" key={i}>
                    <span class="wl-metric-value">{cell(metric.value)}{metric.unit ? ` ${metric.unit}` : ''}</span>
                    <span class="wl-metric-label">{metric.label}</span>
                  </div>
                ))}
              </div>
            );
          case 'button':
            return onAsk ? (
              <button type="button" class="wl-btn" key={at} data-zelk-gesture="handoff" disabled={sending?.(block.ask)} onClick={() => onAsk(block.ask)}>{block.label}</button>
            ) : null;
        }
      })}
    </section>
  );
}
