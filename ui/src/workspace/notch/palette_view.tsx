// The command palette over the open notch: a search field over what to do, where to go and the
// worker's conversations; arrows move, Enter runs, Escape closes.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ViewContext } from './context';
import { kPaletteQueryMax, paletteEntries, search, type PaletteEntry } from './palette';

export function runEntry(ctx: ViewContext, entry: PaletteEntry): void {
  const { model } = ctx;
  model.shell.setPalette(false);
  if ('collapse' in entry.action) {
    model.shell.collapse();
    return;
  }
  // The palette asks through the page's own open-panel event, as the native side does.
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: entry.action }));
}

export function PaletteView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const [query, setQuery] = useState('');
  const [at, setAt] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const entries = useMemo(
    () => paletteEntries(t, model.console.policy.canCoordinate, model.console.conversations),
    [t, model.console.policy.canCoordinate, model.console.conversations],
  );
  const results = search(entries, query);
  const chosen = Math.min(at, Math.max(0, results.length - 1));
  useEffect(() => field.current?.focus(), []);
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown') setAt((chosen + 1) % Math.max(1, results.length));
    else if (event.key === 'ArrowUp') setAt((chosen - 1 + results.length) % Math.max(1, results.length));
    else if (event.key === 'Enter' && results[chosen]) runEntry(ctx, results[chosen]);
    else if (event.key === 'Escape') model.shell.setPalette(false);
    else return;
    event.preventDefault();
    event.stopPropagation();
  };
  let group = '';
  const groupNames = { do: t.groupDo, go: t.groupGo, conversations: t.groupConversations };
  return (
    <div class="wl-palette" role="dialog" aria-label={t.paletteSearch}>
      <input
        ref={field}
        type="search"
        maxLength={kPaletteQueryMax}
        value={query}
        placeholder={t.paletteSearch}
        aria-controls="wl-palette-results"
        onInput={(event) => {
          setQuery((event.target as HTMLInputElement).value.slice(0, kPaletteQueryMax));
          setAt(0);
        }}
        onKeyDown={onKey}
      />
      <ul class="wl-palette-results" id="wl-palette-results" role="listbox">
        {results.length === 0 ? <li class="wl-soft">{t.noMatches}</li> : null}
        {results.map((entry, index) => {
          const header = entry.group !== group ? groupNames[entry.group] : undefined;
          group = entry.group;
          return (
            <li key={`${entry.group}:${entry.label}:${index}`}>
              {header ? <span class="wl-palette-group">{header}</span> : null}
              <button
                type="button"
                role="option"
                aria-selected={index === chosen}
                class={index === chosen ? 'wl-palette-entry wl-chosen' : 'wl-palette-entry'}
                onClick={() => runEntry(ctx, entry)}
              >
                {entry.label}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
