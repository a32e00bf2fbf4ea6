// The command palette over the open notch: a search field over what to do, where to go and the
// worker's conversations; arrows move, Enter runs, Escape closes.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ViewContext } from './context';
import { kPaletteQueryMax, paletteEntries, search, type PaletteEntry } from './palette';

export function runEntry(ctx: ViewContext, entry: PaletteEntry): void {
  const { model } = ctx;
  model.shell.setPalette(false);
  if ('collapse' in entry.action) {
    model.shell.collapse();
    return;
  }
  if ('view' in entry.action) {
    model.shell.open(entry.action.view);
    return;
  }
  // The palette asks through the page's own open-panel event, as the native side does.
  window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: entry.action }));
}

// Shows only whole rows: the list starts at a row and ends under the last row that fits the room
// the palette leaves it (an entry, not a heading), and moves by whole rows to keep the chosen one
// (with its group's heading when it is the group's first) in view. After a scroll by the person
// (`keepChosen` false) it starts at the row scrolled to, wherever the chosen one is.
export function fitRows(list: HTMLElement, keepChosen = true): void {
  const rows = [...list.querySelectorAll<HTMLElement>('.wl-palette-row')];
  // Read before the list is let out to its room, which may move a list scrolled to its end.
  const scrolled = list.scrollTop;
  list.style.maxHeight = '';
  if (rows.length === 0) return;
  const room = list.clientHeight;
  const top = (at: number) => rows[at].offsetTop;
  const bottom = (at: number) => rows[at].offsetTop + rows[at].offsetHeight;
  // The row the list is scrolled to: the nearest to its top (a snap may stop a pixel off).
  let first = 0;
  rows.forEach((row, at) => {
    if (Math.abs(row.offsetTop - scrolled) < Math.abs(top(first) - scrolled)) first = at;
  });
  const chosen = keepChosen ? rows.findIndex((row) => row.classList.contains('wl-chosen')) : -1;
  if (chosen >= 0 && chosen <= first) first = chosen > 0 && rows[chosen - 1].classList.contains('wl-palette-group') ? chosen - 1 : chosen;
  while (chosen > first && bottom(chosen) - top(first) > room + 0.5) first += 1;
  let end = first + 1;
  while (end < rows.length && bottom(end) - top(first) <= room + 0.5) end += 1;
  // A group's heading is shown with its first entry, never as the last row, where its entries
  // would seem cut off.
  if (end - 1 > first && rows[end - 1].classList.contains('wl-palette-group')) end -= 1;
  if (bottom(rows.length - 1) - top(0) > room + 0.5) list.style.maxHeight = `${bottom(end - 1) - top(first)}px`;
  list.scrollTop = top(first);
}

// How long a scrolled list rests before it is fitted again, where the browser does not tell the
// scroll's end.
const kScrollRestMs = 150;

export const kPaletteListId = 'wl-palette-results';
export const paletteOptionId = (index: number) => `wl-palette-option-${index}`;

export function PaletteView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const [query, setQuery] = useState('');
  const [at, setAt] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const entries = useMemo(
    () => paletteEntries(t, model.console.policy.canCoordinate, model.console.conversations),
    [t, model.console.policy.canCoordinate, model.console.conversations],
  );
  const results = search(entries, query);
  const chosen = Math.min(at, Math.max(0, results.length - 1));
  useEffect(() => field.current?.focus(), []);
  // Fitted when what it shows or the choice changes, not on every render: a render of the notch
  // beneath would pull a list the person scrolled back to the chosen entry.
  useLayoutEffect(() => {
    if (list.current) fitRows(list.current);
  }, [entries, query, chosen]);
  // The window grows to the palette's layout after it opened.
  useEffect(() => {
    const refit = () => list.current && fitRows(list.current);
    window.addEventListener('resize', refit);
    return () => window.removeEventListener('resize', refit);
  }, []);
  // A list scrolled by the wheel or a touch ends, once it rests, on whole rows again and never on
  // a heading: its height was fitted to the rows it showed before. Where the scroll's end is not
  // told, a short rest after the last scroll stands for it.
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    let rest: ReturnType<typeof setTimeout> | undefined;
    const refit = () => {
      if (rest !== undefined) clearTimeout(rest);
      rest = undefined;
      fitRows(element, false);
    };
    const scrolled = () => {
      if (rest !== undefined) clearTimeout(rest);
      rest = setTimeout(refit, kScrollRestMs);
    };
    element.addEventListener('scroll', scrolled, { passive: true });
    element.addEventListener('scrollend', refit);
    return () => {
      if (rest !== undefined) clearTimeout(rest);
      element.removeEventListener('scroll', scrolled);
      element.removeEventListener('scrollend', refit);
    };
  }, []);
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown') setAt((chosen + 1) % Math.max(1, results.length));
    else if (event.key === 'ArrowUp') setAt((chosen - 1 + results.length) % Math.max(1, results.length));
    else if (event.key === 'Enter' && results[chosen]) runEntry(ctx, results[chosen]);
    else if (event.key === 'Escape') model.shell.setPalette(false);
    // The palette is a dialog: Tab stays in its one field, never reaching the buttons under it.
    else if (event.key === 'Tab') field.current?.focus();
    else return;
    event.preventDefault();
    event.stopPropagation();
  };
  const groupNames = { do: t.groupDo, go: t.groupGo, conversations: t.groupConversations };
  // The results in their groups, each entry with its place in the whole list.
  const groups: { group: PaletteEntry['group']; entries: { entry: PaletteEntry; index: number }[] }[] = [];
  results.forEach((entry, index) => {
    if (groups.at(-1)?.group !== entry.group) groups.push({ group: entry.group, entries: [] });
    (groups.at(-1) as (typeof groups)[number]).entries.push({ entry, index });
  });
  // The focus stays in the field; the field points at the chosen entry.
  return (
    <div class="wl-palette" role="dialog" aria-modal="true" aria-label={t.paletteSearch}>
      <input
        ref={field}
        type="text"
        role="combobox"
        aria-label={t.paletteSearch}
        aria-expanded="true"
        aria-autocomplete="list"
        aria-controls={kPaletteListId}
        aria-activedescendant={results[chosen] ? paletteOptionId(chosen) : undefined}
        maxLength={kPaletteQueryMax}
        value={query}
        placeholder={t.paletteSearch}
        onInput={(event) => {
          setQuery((event.target as HTMLInputElement).value.slice(0, kPaletteQueryMax));
          setAt(0);
        }}
        onKeyDown={onKey}
      />
      {results.length === 0 ? <p class="wl-soft wl-palette-none">{t.noMatches}</p> : null}
      <div ref={list} class="wl-palette-results" id={kPaletteListId} role="listbox" aria-label={t.paletteResults}>
        {groups.map(({ group, entries: members }) => (
          <div key={group} role="group" aria-labelledby={`wl-palette-group-${group}`}>
            <div id={`wl-palette-group-${group}`} role="presentation" class="wl-palette-row wl-palette-group">{groupNames[group]}</div>
            {members.map(({ entry, index }) => (
              <div
                key={`${entry.group}:${entry.label}:${index}`}
                id={paletteOptionId(index)}
                role="option"
                aria-selected={index === chosen}
                class={index === chosen ? 'wl-palette-row wl-palette-entry wl-chosen' : 'wl-palette-row wl-palette-entry'}
                // A click chooses without taking the focus from the field.
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => runEntry(ctx, entry)}
              >
                {entry.label}
              </div>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
