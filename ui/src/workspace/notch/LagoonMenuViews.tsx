// The menu views, loaded on first use: activity, conversations, tasks, mods and one mod,
// customize home, settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { displayAccelerator, isAccelerator, isMac, kDefaultAccelerator, recordKey } from '../accelerator';
import { failureFeedback, feedback } from '../feedback';
import { notificationSettingsAvailable, notificationSettingsRoute, quietly, shortcutRoute, signOutRoute } from '../navigation';
import type { NoticeView } from '../notices';
import { forgetSendings, kShortcutKey, setLanguage, shortcut, workspaceOrigin, write } from '../storage';
import { isActiveTask, type Task } from '../store';
import { texts as workspaceTexts } from '../texts';
import { UpdateRow, useUpdateStatus } from '../update_row';
import { submitTask } from './actions';
import { Btn, SendingStatus, type SendingShown } from './cards';
import type { ViewContext } from './context';
import { actionName, clockTime, dayLabel, daysAfter, momentWithDay, startOfDay, toolName } from './format';
import type { ViewName } from './layout';
import { runIntent } from './model';
import { replyPanel } from './panel';
import { fold } from './palette';
import { kHomeCards, readDelegations, type Delegation, type HomeCard, type HomeLayout, type Routine } from './records';
import { PanelView, ReplyText } from './reply_view';
import { counted, fill } from './texts';

const kDay = 24 * 60 * 60 * 1000;

export function MenuViews({ ctx, view }: { ctx: ViewContext; view: ViewName }) {
  switch (view) {
    case 'activity': return <ActivityView ctx={ctx} />;
    case 'conversations': return <ConversationsView ctx={ctx} />;
    case 'tasks': return <TasksView ctx={ctx} />;
    case 'mods': return <ModsView ctx={ctx} />;
    case 'mod': return <ModView ctx={ctx} />;
    case 'customize': return <CustomizeView ctx={ctx} />;
    case 'settings': return <SettingsView ctx={ctx} />;
    default: return null;
  }
}

function Back({ ctx, to = 'menu' }: { ctx: ViewContext; to?: ViewName }) {
  return <button type="button" class="wl-back" onClick={() => ctx.model.shell.setView(to)}>← {ctx.t.back}</button>;
}

// ---- activity

function ActivityView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang } = ctx;
  const [delegations, setDelegations] = useState<Delegation[]>([]);
  useEffect(() => {
    model.app.client.get('/hosted/delegations').then((body) => setDelegations(readDelegations(body)), () => {});
  }, []);
  const seen = model.app.seen();
  const openTask = (task: Task) => {
    if (task.session_id && model.openConversation(task.session_id)) model.shell.setView('chat');
  };
  const categories: { key: string; title: string; rows: { id: string; label: string; open: () => void }[] }[] = [
    {
      key: 'approvals', title: t.catApprovals,
      rows: [
        ...model.approvals().map((item) => ({
          id: `${item.kind}:${item.id}`, label: item.kind === 'request' ? item.title : item.email ? item.subject?.text || t.noSubject : fill(t.draftAction, { tool: toolName(item.tool) }),
          open: () => model.shell.setView('approval'),
        })),
        ...(model.state.desktopAwaiting ? [{ id: 'desktop', label: t.desktopAwaiting, open: () => model.shell.setView('desktop') }] : []),
      ],
    },
    {
      key: 'ahead', title: t.catAhead,
      rows: model.tasks.filter((task) => task.state === 'completed' && !seen.has(task.id)).map((task) => ({
        id: task.id, label: task.prompt ?? model.console.conversations.find((c) => c.id === task.session_id)?.title ?? task.id, open: () => openTask(task),
      })),
    },
    {
      key: 'delegations', title: t.catDelegations,
      rows: delegations.filter((d) => d.state !== 'completed' && d.state !== 'cancelled').map((d) => ({
        id: d.id, label: `${d.title}${d.to ? ` · ${d.to}` : ''}`, open: () => model.shell.setView('team'),
      })),
    },
    {
      key: 'computer', title: t.catComputer,
      rows: (model.console.desktop?.steps ?? []).slice(0, 5).map((step, at) => ({
        id: `${step.effectId ?? at}`, label: `${actionName(step.action, lang)}${step.at ? ` · ${momentWithDay(step.at, ctx.today, lang)}` : ''}`, open: () => model.shell.setView('desktop'),
      })),
    },
    {
      key: 'mods', title: t.catMods,
      rows: model.console.routines.filter((r) => r.pinned && r.lastAt !== undefined && ctx.now - r.lastAt < kDay).map((r) => ({
        id: r.id, label: r.name, open: () => {
          model.modId = r.id;
          model.shell.setView('mod');
        },
      })),
    },
  ];
  const shown = [...categories.filter((c) => c.rows.length > 0), ...categories.filter((c) => c.rows.length === 0)];
  const allClear = shown.every((c) => c.rows.length === 0);
  return (
    <div class="wl-stack wl-activity">
      <Back ctx={ctx} />
      {allClear ? (
        <>
          <p class="wl-title">{t.allClear}</p>
          <p class="wl-soft">{t.allClearHint}</p>
        </>
      ) : shown.filter((c) => c.rows.length > 0).map((category) => (
        <section key={category.key} class="wl-category" data-category={category.key}>
          <h3>{category.title} <span class="wl-soft">{category.rows.length}</span></h3>
          <ul>
            {category.rows.map((row) => (
              <li key={row.id}><button type="button" class="wl-link" data-zelk-gesture="review" onClick={row.open}>{row.label}</button></li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

// ---- conversations

const kConversationsPage = 50;

// By calendar days before today's.
function groupOf(at: number | undefined, now: number): 'today' | 'yesterday' | 'thisWeek' | 'older' {
  if (at === undefined) return 'older';
  const days = daysAfter(now, at);
  if (days >= 0) return 'today';
  if (days === -1) return 'yesterday';
  if (days >= -6) return 'thisWeek';
  return 'older';
}

function ConversationsView({ ctx }: { ctx: ViewContext }) {
  const { model, t, now } = ctx;
  const [query, setQuery] = useState('');
  const [shown, setShown] = useState(kConversationsPage);
  const create = () => {
    model.select(undefined);
    model.shell.setView('chat');
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'n') {
        event.preventDefault();
        create();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const words = fold(query).split(/\s+/).filter(Boolean);
  const list = model.console.conversations
    .filter((c) => words.every((word) => fold(c.title).includes(word)))
    .sort((a, b) => (b.updatedAt ?? b.createdAt ?? 0) - (a.updatedAt ?? a.createdAt ?? 0));
  const names = { today: t.today, yesterday: t.yesterday, thisWeek: t.thisWeek, older: t.older };
  let group = '';
  return (
    <div class="wl-convs">
      <div class="wl-convs-bar">
        <input type="search" placeholder={t.searchConversations} value={query} maxLength={120} onInput={(event) => {
          setQuery((event.target as HTMLInputElement).value);
          setShown(kConversationsPage);
        }} />
        <Btn label={t.newShort} keyHint="⌘N" onClick={create} />
      </div>
      <ul class="wl-convs-list">
        {list.length === 0 ? <li class="wl-soft">{query ? t.noMatches : t.homeConversationsEmpty}</li> : null}
        {list.slice(0, shown).map((conversation) => {
          const current = groupOf(conversation.updatedAt ?? conversation.createdAt, now);
          const header = current !== group ? names[current] : undefined;
          group = current;
          return (
            <li key={conversation.id}>
              {header ? <span class="wl-group">{header}</span> : null}
              <button type="button" class="wl-conv" data-zelk-gesture="listen" aria-current={conversation.id === model.state.selectedConversation} onClick={() => {
                model.select(conversation.id);
                model.shell.setView('chat');
              }}>{conversation.title || conversation.id}</button>
            </li>
          );
        })}
        {list.length > shown ? <li><button type="button" class="wl-link" onClick={() => setShown(shown + kConversationsPage)}>{t.loadMore}</button></li> : null}
      </ul>
    </div>
  );
}

// ---- tasks: a week or day calendar

export const kOccurrencesMax = 800;

interface CalendarEntry {
  at: number;
  label: string;
  kind: 'task' | 'routine';
  state: string;
  open: () => void;
}

// The occurrences of interval routines in [from, to): every N hours from the schedule's start,
// at most 800 over all routines.
export function occurrences(routines: readonly Routine[], from: number, to: number): { routine: Routine; at: number }[] {
  const out: { routine: Routine; at: number }[] = [];
  for (const routine of routines) {
    const every = routine.schedule?.everyHours;
    const start = routine.schedule?.at;
    if (!every || start === undefined) continue;
    const step = every * 60 * 60 * 1000;
    let at = start >= from ? start : start + Math.ceil((from - start) / step) * step;
    for (; at < to; at += step) {
      if (out.length >= kOccurrencesMax) return out;
      out.push({ routine, at });
    }
  }
  return out;
}

function TasksView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang, now } = ctx;
  const [mode, setMode] = useState<'week' | 'day'>('week');
  // Calendar days, from Monday's start or today's.
  const today = startOfDay(now);
  const days = mode === 'week' ? 7 : 1;
  const from = mode === 'week' ? startOfDay(now, -((new Date(now).getDay() + 6) % 7)) : today;
  const to = startOfDay(from, days);
  const openTask = (task: Task) => {
    if (task.session_id && model.openConversation(task.session_id)) model.shell.setView('chat');
  };
  const entries: CalendarEntry[] = [
    ...model.tasks.filter((task) => task.created_at !== undefined && task.created_at >= from && task.created_at < to).map((task) => ({
      at: task.created_at as number, label: task.prompt ?? task.id, kind: 'task' as const,
      state: isActiveTask(task) ? t.inProgress : task.state === 'completed' ? t.done : task.state === 'failed' ? t.failed : task.state,
      open: () => openTask(task),
    })),
    ...occurrences(model.console.routines, Math.max(from, now), to).map(({ routine, at }) => ({
      at, label: routine.name, kind: 'routine' as const, state: t.scheduled, open: () => {
        model.modId = routine.id;
        model.shell.setView(routine.pinned ? 'mod' : 'routines');
      },
    })),
  ].sort((a, b) => a.at - b.at);
  const perDay = mode === 'week' ? 3 : 50;
  return (
    <div class="wl-calendar" data-mode={mode}>
      <div class="wl-calendar-bar">
        <Back ctx={ctx} />
        <Btn label={t.week} pressed={mode === 'week'} onClick={() => setMode('week')} />
        <Btn label={t.day} pressed={mode === 'day'} onClick={() => setMode('day')} />
        <Btn label={t.routines} onClick={() => model.shell.setView('routines')} />
      </div>
      <div class="wl-deep-body wl-days">
        {Array.from({ length: days }, (_, index) => {
          const start = startOfDay(from, index);
          const end = startOfDay(from, index + 1);
          const inDay = entries.filter((entry) => entry.at >= start && entry.at < end);
          return (
            <section class="wl-day" key={start} aria-current={start === today}>
              <h4>{start === today ? t.today : dayLabel(start, lang)}</h4>
              {inDay.length === 0 && mode === 'day' ? <p class="wl-soft">{t.nothingDay}</p> : null}
              <ul>
                {inDay.slice(0, perDay).map((entry, at) => (
                  <li key={at} data-kind={entry.kind}>
                    <button type="button" class="wl-link" onClick={entry.open}>{clockTime(entry.at, lang)} {entry.label}</button>
                    <span class="wl-soft"> · {entry.state}</span>
                  </li>
                ))}
                {inDay.length > perDay ? <li class="wl-soft">{fill(t.moreEntries, { count: inDay.length - perDay })}</li> : null}
              </ul>
            </section>
          );
        })}
      </div>
    </div>
  );
}

// ---- mods

function ModSummary({ ctx, routine, full }: { ctx: ViewContext; routine: Routine; full: boolean }) {
  const { model, t, lang } = ctx;
  const [showRun, setShowRun] = useState(false);
  const found = routine.lastResult ? replyPanel(routine.lastResult) : undefined;
  // A button sends its request as a new task in the mod's conversation, once per press: the text
  // sent is shown with its outcome, and a press after an unknown outcome goes with the same key.
  const [asked, setAsked] = useState<SendingShown | undefined>(undefined);
  const session = routine.sessionId;
  const ask = async (text: string) => {
    if (!session || model.isSending(session, text)) return;
    setAsked({ text });
    const outcome = await model.sendMessage(session, text, 'mod', async (key, posting) => (await submitTask(posting, session, text, key)).outcome);
    if (outcome) setAsked({ text, outcome });
  };
  // "Volver a ejecutar" is one run per press, disabled while it is under way.
  const rerun = async () => {
    setAsked({ text: routine.name });
    const outcome = await model.runRoutine(routine.id);
    if (outcome) setAsked({ text: routine.name, outcome });
  };
  // After a reload, what is known of the last sendings: one of unknown outcome keeps its line.
  const asks = found ? found.panel.blocks.flatMap((block) => (block.type === 'button' ? [block.ask] : [])) : [];
  const unknownAsk = session ? asks.find((text) => model.isUnconfirmed(session, text)) : undefined;
  const remembered: SendingShown | undefined = model.sendings.unconfirmed(runIntent(routine.id)) ? { text: routine.name, outcome: 'unknown' }
    : unknownAsk !== undefined ? { text: unknownAsk, outcome: 'unknown' } : undefined;
  const shown = asked ?? remembered;
  const unkept = shown?.text === routine.name ? model.sendings.unkept(runIntent(routine.id)) : model.isUnkept(session, shown?.text ?? '');
  const running = routine.lastState !== undefined && ['queued', 'assigned', 'running'].includes(routine.lastState);
  return (
    <article class="wl-card wl-mod" data-state={routine.lastState ?? ''}>
      <h3>
        {full ? routine.name : <button type="button" class="wl-link" onClick={() => {
          model.modId = routine.id;
          model.shell.setView('mod');
        }}>{routine.name}</button>}
      </h3>
      <p class="wl-soft">
        {running ? t.modUpdating : routine.lastState === 'failed' ? t.modFailedLast : routine.lastAt ? fill(t.modUpdated, { time: momentWithDay(routine.lastAt, ctx.today, lang) }) : t.modPending}
      </p>
      {routine.needs ? <p class="wl-soft">{fill(t.modNeedsConnection, { app: routine.needs })} <button type="button" class="wl-link" onClick={() => model.shell.setView('connections')}>{fill(t.modConnect, { app: routine.needs })}</button></p> : null}
      {found ? <PanelView panel={found.panel} onAsk={full ? (text) => void ask(text) : undefined} sending={(text) => model.isSending(session, text)} /> : null}
      {full ? <SendingStatus t={t} shown={shown} unkept={unkept} /> : null}
      <div class="wl-actions">
        <Btn label={t.modRetry} gesture="work" disabled={running || model.sendings.sending(runIntent(routine.id))} onClick={() => void rerun()} />
        {routine.lastResult ? <Btn label={showRun ? t.modHideRun : t.modSeeRun} onClick={() => setShowRun(!showRun)} /> : null}
      </div>
      {showRun && routine.lastResult ? <ReplyText text={found ? found.rest : routine.lastResult} t={t} /> : null}
    </article>
  );
}

function ModsView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const mods = model.console.routines.filter((r) => r.pinned);
  return (
    <div class="wl-stack wl-mods">
      <div class="wl-row">
        <Back ctx={ctx} />
        <span class="wl-soft">{counted(t, 'modsCount', mods.length, ctx.lang)}</span>
        <Btn label={t.createMod} primary gesture="write" onClick={() => model.openPanel({ ask: t.modPrompt })} />
      </div>
      {mods.length === 0 ? (
        <>
          <p class="wl-title">{t.modsEmptyTitle}</p>
          <p class="wl-soft">{t.modsEmptyHint}</p>
        </>
      ) : mods.map((routine) => <ModSummary ctx={ctx} routine={routine} full={false} key={routine.id} />)}
    </div>
  );
}

function ModView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const mods = model.console.routines.filter((r) => r.pinned);
  const routine = mods.find((r) => r.id === model.modId) ?? mods[0];
  return (
    <div class="wl-deep-body wl-stack">
      <Back ctx={ctx} to="mods" />
      {routine ? <ModSummary ctx={ctx} routine={routine} full /> : <p class="wl-soft">{t.whichMod}</p>}
    </div>
  );
}

// ---- customize home

function CustomizeView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const [home, setHome] = useState<HomeLayout>(model.console.home);
  const [error, setError] = useState<string | undefined>(undefined);
  const mods = model.console.routines.filter((r) => r.pinned);
  const names: Record<HomeCard, string> = {
    agent: t.myAgent, mods: t.mods, tasks: t.tasks, team: t.team, activity: t.activity, conversations: t.conversations, connections: t.connections,
  };
  const available = kHomeCards.filter((card) => card !== 'team' || model.console.policy.canCoordinate);
  const toggle = (card: HomeCard) => {
    const on = home.cards.includes(card);
    if (on && home.cards.length === 1) {
      setError(t.homeLastCard);
      return;
    }
    setError(undefined);
    setHome({ ...home, cards: on ? home.cards.filter((c) => c !== card) : [...home.cards, card] });
  };
  const move = (card: HomeCard, by: number) => {
    const cards = [...home.cards];
    const at = cards.indexOf(card);
    const to = at + by;
    if (at < 0 || to < 0 || to >= cards.length) return;
    [cards[at], cards[to]] = [cards[to], cards[at]];
    setHome({ ...home, cards });
  };
  const toggleMod = (id: string) => {
    const chosen = home.mods ?? [];
    const next = chosen.includes(id) ? chosen.filter((m) => m !== id) : [...chosen, id];
    setHome({ ...home, mods: next.length ? next : null });
  };
  const save = async () => {
    try {
      if (!(await model.data.saveHome(home))) return;
      feedback('saved');
      model.shell.setView('overview');
    } catch (error) {
      failureFeedback(error);
      setError(t.homeSaveError);
    }
  };
  return (
    <div class="wl-deep-body wl-stack wl-customize">
      <Back ctx={ctx} />
      <h3>{t.homeShows}</h3>
      <p class="wl-soft">{t.homeCardsHint}</p>
      <ul class="wl-checks">
        {[...home.cards, ...available.filter((c) => !home.cards.includes(c))].filter((c) => available.includes(c)).map((card) => (
          <li key={card}>
            <label><input type="checkbox" checked={home.cards.includes(card)} onChange={() => toggle(card)} /> {names[card]}</label>
            {home.cards.includes(card) ? (
              <>
                <button type="button" class="wl-arrow" aria-label={fill(t.moveCardUp, { card: names[card] })} title={fill(t.moveCardUp, { card: names[card] })} onClick={() => move(card, -1)}>↑</button>
                <button type="button" class="wl-arrow" aria-label={fill(t.moveCardDown, { card: names[card] })} title={fill(t.moveCardDown, { card: names[card] })} onClick={() => move(card, 1)}>↓</button>
              </>
            ) : null}
          </li>
        ))}
      </ul>
      <h3>{t.homeModsPick}</h3>
      <p class="wl-soft">{mods.length ? t.homeModsHint : t.homeNoMods}</p>
      <ul class="wl-checks">
        {mods.map((r) => (
          <li key={r.id}><label><input type="checkbox" checked={home.mods?.includes(r.id) ?? false} onChange={() => toggleMod(r.id)} /> {r.name}</label></li>
        ))}
      </ul>
      {error ? <p class="wl-alert" role="alert">{error}</p> : null}
      <div class="wl-actions">
        <Btn label={t.save} primary gesture="save" disabled={model.data.savingHome()} onClick={() => void save()} />
        <Btn label={t.resetHome} onClick={() => setHome({ cards: ['agent', 'mods'], mods: null })} />
        <Btn label={t.cancel} onClick={() => model.shell.setView('overview')} />
      </div>
    </div>
  );
}

// ---- settings

function ShortcutRow({ ctx }: { ctx: ViewContext }) {
  const { t } = ctx;
  const [current, setCurrent] = useState(shortcut());
  const [recording, setRecording] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const onKey = (event: KeyboardEvent) => {
    if (!recording) return;
    event.preventDefault();
    event.stopPropagation();
    const recorded = recordKey(event);
    if ('ignored' in recorded) return;
    setRecording(false);
    if ('end' in recorded) return;
    if ('refused' in recorded || !isAccelerator(recorded.accelerator)) {
      feedback('attention');
      return;
    }
    write(kShortcutKey, recorded.accelerator);
    setCurrent(recorded.accelerator);
    quietly(() => shortcutRoute(recorded.accelerator));
    feedback('saved');
  };
  const reset = () => {
    write(kShortcutKey, null);
    setCurrent(kDefaultAccelerator);
    quietly(() => shortcutRoute('default'));
    feedback('updated');
  };
  return (
    <div class="wl-setting">
      <span>{t.shortcut}</span>
      <button type="button" ref={button} class="wl-btn wl-shortcut" aria-pressed={recording} onClick={() => setRecording(true)} onKeyDown={onKey} onBlur={() => setRecording(false)}>
        {recording ? t.recordShortcut : displayAccelerator(current, ctx.lang)}
      </button>
      {current !== kDefaultAccelerator ? <Btn label={t.resetShortcut} onClick={reset} /> : null}
    </div>
  );
}

function NoticesRow({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const notices = model.app.notices;
  const [view, setView] = useState<NoticeView | undefined>(notices?.view());
  useEffect(() => notices?.subscribe(setView), [notices]);
  if (!notices || !view) return null;
  // The Mac's own settings there; elsewhere the desktop's, which the native side opens.
  const mac = isMac();
  return (
    <div class="wl-setting">
      <label><input type="checkbox" role="switch" checked={view.shownOn} onChange={(event) => notices.change((event.target as HTMLInputElement).checked)} /> {t.notify}</label>
      {view.blocked ? (
        <span class="wl-soft">
          {mac ? t.notifyBlocked : t.notifyBlockedDesktop}{' '}
          {notificationSettingsAvailable() ? <button type="button" class="wl-link" onClick={() => quietly(notificationSettingsRoute)}>{mac ? t.openSystemSettings : t.openDesktopSettings}</button> : null}
        </span>
      ) : null}
      {view.error ? <span class="wl-alert">{t.notifyError}</span> : null}
    </div>
  );
}

function SettingsView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang } = ctx;
  const status = useUpdateStatus();
  const choose = (next: 'es' | 'en') => {
    setLanguage(next);
    feedback('updated');
    model.changed();
  };
  return (
    <div class="wl-stack wl-settings">
      <Back ctx={ctx} />
      <NoticesRow ctx={ctx} />
      <div class="wl-setting">
        <span>{t.language}</span>
        <Btn label="ES" pressed={lang === 'es'} onClick={() => choose('es')} />
        <Btn label="EN" pressed={lang === 'en'} onClick={() => choose('en')} />
      </div>
      <ShortcutRow ctx={ctx} />
      <div class="wl-setting">
        <Btn label={t.computer} gesture="desktop" onClick={() => model.shell.setView('desktop')} />
        <Btn label={t.runtimes} gesture="switch" onClick={() => model.shell.setView('runtimes')} />
        <Btn label={t.foldersShort} gesture="files" onClick={() => model.shell.setView('folders')} />
      </div>
      <UpdateRow status={status} t={workspaceTexts(lang)} />
      <div class="wl-setting">
        <Btn label={t.signOut} onClick={() => {
          // What the worker's sendings kept (their texts among them) goes with the access.
          forgetSendings(workspaceOrigin(), model.app.workerId);
          quietly(signOutRoute);
        }} />
      </div>
    </div>
  );
}

