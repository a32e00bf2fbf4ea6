// The notch views' host: the collapsed pill, the open notch with its header and current view, the
// layout it reports (with the fit of its content), the mark and the views' feedback, the palette,
// the drop zone and the review dialog.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { pageHidden } from '../../shared/native';
import { feedback as dispatchFeedback } from '../feedback';
import { visibleInterval } from '../interval';
import { reportLayout } from '../layout';
import type { NotchApp, ViewHost } from '../notch_app';
import { desktopEnabled, fitEnabled } from '../properties';
import { language } from '../storage';
import { useUpdateStatus } from '../update_row';
import { approvalKey } from './approval/press';
import { ActingView, ApprovalView, EmptyView, FailedView, FinishedView, MenuView, OverviewView } from './cards';
import type { Approval } from './records';
import { ChatView } from './chat';
import type { ViewContext } from './context';
import { DropView } from './drop_view';
import { entriesOf, gather } from './drop';
import { ControlGesture, kAnnounceMs, readFeedback } from './feedback_view';
import { endWithDay, longDate, startOfDay } from './format';
import { FitMemory, kDeepViews, kMenuViews, layoutName, measureView, ReviewFit, reviewHeight, type ViewName } from './layout';
import { Mark, type Reaction } from './mark_view';
import { miniLabel, miniMarks, type MiniMark } from './mini_marks';
import { NotchModel, type Badge } from './model';
import { desktopLine } from './native_line';
import { PaletteView } from './palette_view';
import { fill, notchTexts, type NotchTexts, type TextKey } from './texts';
import { UpdateNotice } from './update_notice_view';
import { noticeKind } from './update_notice';

export const kClockOpenMs = 1000;
export const kClockCollapsedMs = 15_000;
export const kExpiryNoticeMs = 7 * 24 * 60 * 60 * 1000;
const kPillMiniMarks = 4;
const kHomeViews: ReadonlySet<ViewName> = new Set<ViewName>(['overview', 'empty']);
const kNoMiniColumn: ReadonlySet<ViewName> = new Set<ViewName>(['conversations', 'menu', 'settings']);

// The chunks loaded on first use: each loaded once.
type MenuChunk = typeof import('./LagoonMenuViews');
type DeepChunk = typeof import('./LagoonDeepViews');
type ReviewChunk = typeof import('./review/ReviewModal');
let menuChunk: Promise<MenuChunk> | undefined;
let deepChunk: Promise<DeepChunk> | undefined;
let reviewChunk: Promise<ReviewChunk> | undefined;
export const loadMenuViews = () => (menuChunk ??= import('./LagoonMenuViews'));
export const loadDeepViews = () => (deepChunk ??= import('./LagoonDeepViews'));
export const loadReviewModal = () => (reviewChunk ??= import('./review/ReviewModal'));

function Lazy<M>({ load, t, render }: { load: () => Promise<M>; t: { homeLoading: string; genericFailure: string }; render: (module: M) => JSX.Element | null }) {
  const [module, setModule] = useState<M | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let alive = true;
    load().then((loaded) => alive && setModule(() => loaded), () => alive && setFailed(true));
    return () => {
      alive = false;
    };
  }, [load]);
  if (module) return render(module);
  return <div class="wl-stack"><p class={failed ? 'wl-alert' : 'wl-soft'}>{failed ? t.genericFailure : t.homeLoading}</p></div>;
}

function CurrentView({ ctx, view }: { ctx: ViewContext; view: ViewName }) {
  switch (view) {
    case 'overview': return <OverviewView ctx={ctx} />;
    case 'empty': return <EmptyView ctx={ctx} />;
    case 'approval': return <ApprovalView ctx={ctx} />;
    case 'finished': return <FinishedView ctx={ctx} />;
    case 'failed': return <FailedView ctx={ctx} />;
    case 'acting': return <ActingView ctx={ctx} />;
    case 'menu': return <MenuView ctx={ctx} />;
    case 'chat': return <ChatView ctx={ctx} />;
    case 'drop': return <DropView ctx={ctx} />;
  }
  if (kMenuViews.has(view)) return <Lazy load={loadMenuViews} t={ctx.t} render={(chunk) => <chunk.MenuViews ctx={ctx} view={view} />} />;
  if (kDeepViews.has(view)) return <Lazy load={loadDeepViews} t={ctx.t} render={(chunk) => <chunk.DeepViews ctx={ctx} view={view} />} />;
  return null;
}

function MiniMarks({ marks, onOpen, class: kind, t }: { marks: MiniMark[]; onOpen: (session: string) => void; class: string; t: NotchTexts }) {
  return (
    <div class={kind}>
      {marks.map((mark) => {
        const label = miniLabel(mark, t);
        return (
          <button
            type="button" key={mark.session} class="notch-mini" data-colour={mark.colour} data-state={mark.state}
            aria-label={label} title={label} onClick={() => onOpen(mark.session)}
          />
        );
      })}
    </div>
  );
}

const kBadgeText: Record<Exclude<Badge, undefined>, string> = { approval: '!', done: '✓', error: '×', working: '•••', update: '↑' };

function markSize(open: boolean, view: ViewName, peek: boolean): number {
  const notched = document.documentElement.dataset.macNotch === 'true';
  if (!open) return notched ? (peek ? 18 : 20) : 16;
  if (kHomeViews.has(view)) return 38;
  return view === 'approval' || view === 'finished' || view === 'failed' || view === 'acting' ? 36 : 34;
}

const pressedByKeyboard = (event: KeyboardEvent) => event.key === 'Enter' || event.key === ' ';

export function NotchViews({ app, handlers }: { app: NotchApp; handlers: { current: Partial<ViewHost> } }) {
  const lang = language();
  const t = notchTexts(lang);
  const model = useMemo(() => new NotchModel(app), []);
  const [, setVersion] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const root = useRef<HTMLElement>(null);
  const memory = useRef(new FitMemory());
  const [fit, setFit] = useState<{ view: ViewName; height: number } | undefined>(undefined);
  // The window the review dialog on show asked for, by the dialog's item.
  const reviewMemory = useRef(new ReviewFit());
  const [reviewFit, setReviewFit] = useState<{ key: string; asked: number | 'review' } | undefined>(undefined);
  const [announce, setAnnounce] = useState<string | undefined>(undefined);
  const [reaction, setReaction] = useState<Reaction | undefined>(undefined);
  const revision = useRef(0);
  const updateStatus = useUpdateStatus();
  const lastPhase = useRef(updateStatus?.phase);
  const reviewed = useRef<Approval | undefined>(undefined);

  // At once when mounted: the services' events reach the views from the start.
  useLayoutEffect(() => {
    handlers.current = {
      openChat: () => model.shell.open('chat'),
      openPanel: (request) => model.openPanel(request),
      openDelivery: () => model.openDelivery(),
      collapse: () => model.shell.collapse(),
      openConversation: (session) => model.openConversation(session),
      ensureConversation: (posting) => model.ensureConversation(posting),
      say: (text) => model.say(text),
      note: (text) => model.note(text),
      updateChanged: () => setVersion((v) => v + 1),
    };
    const unsubscribe = model.subscribe(() => setVersion((v) => v + 1));
    model.start();
    app.start();
    return () => {
      unsubscribe();
      model.stop();
      app.end();
    };
  }, []);

  const shell = model.shell.state;
  const busy = model.busy();

  // The views' clock: every second while open, every 15 s while collapsed, paused while hidden. A
  // tick renders only when what is shown reads the clock: a view, the review dialog or the update
  // notice that read `ctx.now` since the last render, or the day, the expiry line and the update
  // notice's kind changing with it. The open notch at rest on a card would otherwise render whole every
  // second for nothing.
  const clockRead = useRef(false);
  const renderedAt = useRef(now);
  const ownClock = useRef<(at: number) => string>(() => '');
  useEffect(() => {
    const tick = () => {
      const at = Date.now();
      // What expired leaves the model, which renders the views itself when it does.
      model.data.expire(at);
      if (clockRead.current || ownClock.current(at) !== ownClock.current(renderedAt.current)) setNow(at);
    };
    const clock = visibleInterval(tick, shell.open ? kClockOpenMs : kClockCollapsedMs, { immediate: false });
    return () => clock.stop();
  }, [shell.open]);

  // The fit starts over when the notch collapses.
  useEffect(() => {
    if (!shell.open) {
      memory.current.reset();
      setFit(undefined);
    }
  }, [shell.open]);

  // A review dialog that closed is measured anew when it opens again.
  useEffect(() => {
    if (shell.review !== undefined) return;
    reviewMemory.current = new ReviewFit();
    setReviewFit(undefined);
  }, [shell.review]);

  // The content is measured in the next frame after it changes and after each resize.
  useEffect(() => {
    const element = root.current as HTMLElement;
    let frame: number | undefined;
    const measure = () => {
      frame = undefined;
      const state = model.shell.state;
      if (!state.open || !fitEnabled()) return;
      const key = state.review;
      if (key !== undefined) {
        const wanted = reviewHeight(element);
        if (wanted === undefined) return;
        const asked = reviewMemory.current.next(key, wanted);
        setReviewFit((old) => (old?.key === key && old.asked === asked ? old : { key, asked }));
        return;
      }
      const height = memory.current.next(state.view, measureView(element, window.innerHeight));
      setFit((old) => (height === undefined ? undefined : old?.view === state.view && old.height === height ? old : { view: state.view, height }));
    };
    const schedule = () => {
      if (frame === undefined) frame = requestAnimationFrame(measure);
    };
    const observer = new MutationObserver(schedule);
    observer.observe(element, { childList: true, subtree: true, characterData: true });
    window.addEventListener('resize', schedule);
    schedule();
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
  }, []);

  const review = shell.review !== undefined;
  const fitHeight = fit && shell.open && !review && fit.view === shell.view && fitEnabled() ? fit.height : undefined;
  const reviewAsked = reviewFit !== undefined && reviewFit.key === shell.review ? reviewFit.asked : undefined;
  // Until the review dialog on show is measured, the window stays as it was: it is sized once, to
  // the dialog, rather than first to the largest layout.
  const measuring = shell.open && review && fitEnabled() && reviewAsked === undefined;
  const reported = useRef<ReturnType<typeof layoutName> | undefined>(undefined);
  const layout = measuring && reported.current !== undefined
    ? reported.current
    : layoutName({ open: shell.open, view: shell.view, review, busy }, fitHeight, reviewAsked);
  reported.current = layout;
  // A change of the shell made from the keyboard is reported instant, and so is the fit of the view
  // it opened, measured right after; later reports (a task starting, content that grows) are not.
  const shellKey = `${shell.open}:${shell.view}:${review}`;
  const origin = useRef({ key: shellKey, instant: false, reports: 0 });
  useLayoutEffect(() => {
    if (origin.current.key !== shellKey) origin.current = { key: shellKey, instant: shell.instant, reports: 0 };
  });
  useLayoutEffect(() => {
    const { instant, reports } = origin.current;
    reportLayout(layout, instant && (reports === 0 || (reports === 1 && layout.startsWith('fit-'))));
    origin.current.reports += 1;
  }, [layout]);

  // Feedback: the text for screen readers for 2.2 s (nothing while hidden) and the mark's gesture.
  useEffect(() => {
    const control = new ControlGesture();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onFeedback = (event: Event) => {
      const feedback = readFeedback((event as CustomEvent).detail, control.value);
      if (!feedback) return;
      model.setActionFailed(feedback.action === 'attention' || feedback.action === 'permission_denied');
      setReaction({ gesture: feedback.gesture, revision: ++revision.current, animate: feedback.animate });
      if (pageHidden()) return;
      setAnnounce(notchTexts(language())[`fb_${feedback.action}` as TextKey]);
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => setAnnounce(undefined), kAnnounceMs);
    };
    const onVisibility = () => {
      if (!pageHidden()) return;
      if (timer !== undefined) clearTimeout(timer);
      setAnnounce(undefined);
    };
    window.addEventListener('veldro-ui-feedback', onFeedback);
    window.addEventListener('veldro-native-visibility', onVisibility);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      control.dispose();
      if (timer !== undefined) clearTimeout(timer);
      window.removeEventListener('veldro-ui-feedback', onFeedback);
      window.removeEventListener('veldro-native-visibility', onVisibility);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  // Unseen deliveries and failures grew: the mark offers.
  useEffect(() => {
    if (model.offerRevision > 0) setReaction({ gesture: 'offer', revision: ++revision.current, animate: true });
  }, [model.offerRevision]);

  // The update status's phase changes give feedback.
  useEffect(() => {
    const phase = updateStatus?.phase;
    if (phase === lastPhase.current) return;
    lastPhase.current = phase;
    const say = (action: Parameters<typeof dispatchFeedback>[0], gesture?: Parameters<typeof dispatchFeedback>[1]) => dispatchFeedback(action, gesture);
    if (phase === 'checking') say('searching');
    else if (phase === 'downloading') say('processing', 'download');
    else if (phase === 'ready') say('saved', 'save');
    else if (phase === 'installing') say('processing', 'settings');
    else if (phase === 'blocked') say('attention', 'wait');
    else if (phase === 'error') say('attention');
  }, [updateStatus?.phase]);

  // Keys anywhere in the notch: Command-K or Control-K, Escape; every press is an interaction.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      model.shell.interact();
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        model.shell.setPalette(true, true);
        return;
      }
      if (event.key === 'Escape' && !event.defaultPrevented) {
        event.preventDefault();
        model.shell.escape();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Files dragged over the page.
  useEffect(() => {
    const files = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');
    const onOver = (event: DragEvent) => {
      if (!files(event)) return;
      event.preventDefault();
      model.shell.dragOver();
    };
    const onLeave = (event: DragEvent) => {
      if (event.relatedTarget === null) model.shell.dragLeft();
    };
    const onDrop = (event: DragEvent) => {
      if (!files(event) || !event.dataTransfer) return;
      event.preventDefault();
      const entries = entriesOf(event.dataTransfer);
      model.intake = undefined;
      model.shell.dropped();
      void gather(entries).then((result) => {
        model.intake = result;
        model.changed();
      });
    };
    window.addEventListener('dragenter', onOver);
    window.addEventListener('dragover', onOver);
    window.addEventListener('dragleave', onLeave);
    window.addEventListener('drop', onDrop);
    return () => {
      window.removeEventListener('dragenter', onOver);
      window.removeEventListener('dragover', onOver);
      window.removeEventListener('dragleave', onLeave);
      window.removeEventListener('drop', onDrop);
    };
  }, []);

  // Opening the menu starts loading the menu views at once.
  useEffect(() => {
    if (shell.open && shell.view === 'menu') void loadMenuViews().catch(() => {});
  }, [shell.open, shell.view]);

  clockRead.current = false;
  renderedAt.current = now;
  const ctx: ViewContext = {
    model, t, lang,
    today: startOfDay(now),
    get now() {
      clockRead.current = true;
      return now;
    },
  };
  const state = model.state;
  const home = shell.open && kHomeViews.has(shell.view);
  const notice = noticeKind(updateStatus, app.intent.chosen, model.activity() > 0, now);
  useEffect(() => model.setUpdateNotice(notice === undefined ? undefined : notice === 'signature' || notice === 'failed' ? 'warning' : 'plain'), [notice]);
  const minis = miniMarks(model.tasks, model.approvals(), model.console.conversations);
  const openMini = (session: string) => {
    if (model.openConversation(session)) model.shell.setView('chat');
  };
  const expiresAt = app.accessExpiresAt;
  const expiring = expiresAt !== undefined && expiresAt - now <= kExpiryNoticeMs;
  const badge = model.badge();
  // The "!" badge leads to what waits for the employee; collapsed, the handle opens it.
  const awaitingLabel = badge === 'approval' ? fill(t.seeAwaiting, { count: model.pendingApprovals() }) : undefined;
  // The dialog keeps its item once decided, so that it can show the outcome until it closes.
  const found = review ? model.approvals().find((item) => approvalKey(item) === shell.review) : undefined;
  if (found) reviewed.current = found;
  const reviewItem = found ?? (review && reviewed.current && approvalKey(reviewed.current) === shell.review ? reviewed.current : undefined);
  const running = model.runningCount();
  // What the notch itself shows of the clock: the day (the ends and times that carry it), the
  // expiry line and the update notice's kind (and through it the mark).
  ownClock.current = (at) =>
    `${startOfDay(at)}:${expiresAt !== undefined && expiresAt - at <= kExpiryNoticeMs}:${noticeKind(updateStatus, app.intent.chosen, model.activity() > 0, at)}`;

  const mark = (
    <div class="notch-mark" data-badge={badge ?? ''}>
      <Mark
        size={markSize(shell.open, shell.view, layout === 'peek')}
        mood={model.mood()}
        connection={state.connected ? 'connected' : undefined}
        presentation={shell.open ? 'expanded' : 'compact'}
        paused={!shell.open}
        listening={model.composerFocused}
        reaction={reaction}
      />
      {badge === 'approval' && shell.open ? (
        <button type="button" class="notch-badge" aria-label={awaitingLabel} title={awaitingLabel} onClick={() => model.shell.setView('approval')}>
          {kBadgeText[badge]}
        </button>
      ) : badge ? <span class="notch-badge" aria-hidden="true">{kBadgeText[badge]}</span> : null}
    </div>
  );

  return (
    <section
      ref={root}
      class="ws-notch notch"
      data-open={shell.open ? 'true' : 'false'}
      data-view={shell.open ? shell.view : ''}
      data-layout={layout}
      onPointerEnter={() => model.shell.setPointerOver(true)}
      onPointerMove={() => model.shell.interact()}
      onPointerLeave={() => model.shell.setPointerOver(false)}
    >
      {!shell.open ? (
        <div
          class="ws-pill notch-pill"
          onPointerEnter={(event) => model.shell.pillEnter(event.pointerType !== 'touch' && window.matchMedia('(hover: hover) and (pointer: fine)').matches)}
          onPointerLeave={() => model.shell.pillLeave()}
        >
          <button
            type="button" class="ws-handle notch-handle" aria-label={awaitingLabel ? `${t.open} · ${awaitingLabel}` : t.open}
            onClick={() => model.shell.open()}
            onKeyDown={(event) => {
              if (!pressedByKeyboard(event)) return;
              event.preventDefault();
              model.shell.open(undefined, { instant: true });
            }}
          >
            {mark}
          </button>
          {model.acting() ? (
            <button type="button" class="notch-stop" aria-label={t.stopComputer} disabled={model.stopping()} onClick={() => void model.stopControl()}>■</button>
          ) : (
            <MiniMarks marks={minis.slice(0, kPillMiniMarks)} onOpen={openMini} class="notch-minis" t={t} />
          )}
        </div>
      ) : (
        <>
          <header class="notch-header">
            {mark}
            <nav class="notch-tabs">
              <button type="button" aria-pressed={kHomeViews.has(shell.view)} onClick={() => model.shell.setView(model.defaultView() === 'empty' ? 'empty' : 'overview')}>{t.home}</button>
              <button type="button" aria-pressed={shell.view === 'chat'} onClick={() => model.shell.setView('chat')}>{t.chat}</button>
              <button
                type="button" aria-label={t.newConversation} title={t.newConversation} disabled={state.activity.composerLocked}
                onClick={() => {
                  model.select(undefined);
                  model.shell.setView('chat');
                }}
              >
                +
              </button>
            </nav>
            {desktopEnabled() ? <ComputerIndicator ctx={ctx} /> : null}
            {running > 0 ? <span class="notch-running">{fill(t.running, { count: running })}</span> : null}
            <button type="button" class="notch-more" aria-label={t.more} aria-pressed={shell.view === 'menu'} onClick={() => model.shell.setView('menu')}>⋯</button>
            <button
              type="button" class="notch-fold" aria-label={t.fold}
              onClick={() => model.shell.collapse()}
              onKeyDown={(event) => {
                if (!pressedByKeyboard(event)) return;
                event.preventDefault();
                model.shell.collapse(true);
              }}
            >
              ⌃
            </button>
          </header>
          <div class="notch-body">
            {!kNoMiniColumn.has(shell.view) && minis.length > 0 ? <MiniMarks marks={minis} onOpen={openMini} class="notch-mini-column" t={t} /> : null}
            <div class="wl-view" data-view={shell.view} tabIndex={-1}>
              <CurrentView ctx={ctx} view={shell.view} />
            </div>
          </div>
          {home && notice && updateStatus ? (
            <UpdateNotice ctx={ctx} status={updateStatus} kind={notice} onChange={() => setVersion((v) => v + 1)} />
          ) : null}
          {model.watchNote ? <p class="notch-note">{desktopLine(t, model.watchNote)}</p> : null}
          {expiring ? <p class="notch-expiry">{fill(t.expiry, { date: longDate(expiresAt, lang) })}</p> : null}
          {shell.countdown ? <div class="notch-countdown" aria-hidden="true" /> : null}
          {shell.palette ? <PaletteView ctx={ctx} /> : null}
          {shell.dropZone ? <div class="notch-dropzone">{t.drop}</div> : null}
          {reviewItem ? (
            <Lazy load={loadReviewModal} t={t} render={(chunk) => <chunk.ReviewModal ctx={ctx} item={reviewItem} />} />
          ) : null}
        </>
      )}
      <p class="visually-hidden" role="status" aria-live="polite">{announce}</p>
    </section>
  );
}

function ComputerIndicator({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang, today } = ctx;
  if (!model.acting()) return <span class="notch-computer" data-on="false">{t.computerOff}</span>;
  const desktop = model.console.desktop;
  // "Activo" is said once: the state line already says the control is active.
  const until = desktop?.expiresAt ? fill(t.computerUntilShort, { time: endWithDay(desktop.expiresAt, today, lang) }) : desktop?.neverExpires ? t.computerForeverShort : undefined;
  const line = until ? `${t.computerOn} · ${until}` : t.computerOn;
  // Only the fixed words give way to a narrow header: the end, on a line of its own, and the button
  // beside them stay whole.
  return (
    <span class="notch-computer" data-on="true">
      <span class="notch-computer-text" title={line}>
        <span class="notch-computer-state">{until ? `${t.computerOn} ·` : t.computerOn}</span>
        {until ? <>{' '}<span class="notch-computer-end">{until}</span></> : null}
      </span>
      <button type="button" class="wl-link notch-revoke" disabled={model.stopping()} onClick={() => void model.stopControl()}>{t.revoke}</button>
    </span>
  );
}
