// The card views of the open notch: home cards, empty, approvals, the finished and failed alert
// cards, computer control acting, the menu.
import type { ComponentChildren, Ref } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { attachSwipe } from '../../shared/swipe';
import { continueConnector } from '../connector';
import { isMac } from '../accelerator';
import { failureFeedback, feedback } from '../feedback';
import { isActiveTask, type Task } from '../store';
import type { SubmitOutcome } from './actions';
import { approvalKey, decide, decisionIntent, needsReview, type Decision } from './approval/press';
import { stopReason } from './content';
import { focusAfterDecision } from './focus';
import { coverage, useGate } from './approval/in_view';
import { childKey, isBag, jsonText, RecordReader, walkRecord, type Member } from './approval/drawn';
import { desktopLine } from './native_line';
import type { ViewContext } from './context';
import { actionName, endWithDay, toolName } from './format';
import type { ViewName } from './layout';
import { connectIntent } from './model';
import { replyPanel } from './panel';
import { readDelegations, type Approval, type Routine } from './records';
import { memberLabel, shownList, takePeople } from './recipients';
import { Said, Shown, Template, valueText } from './approval/said';
import { PanelView } from './reply_view';
import { counted, fill, type NotchTexts } from './texts';

// A recipient longer than this is cut on the approval card, and a line shows this many of them.
const kRecipientShown = 120;
const kRecipientsOnCard = 3;

// Command on a Mac, Control elsewhere: the hint names the key the employee has.
export function keyHint(hint: string, mac: boolean = isMac()): string {
  return mac ? hint : hint.replace('⌘', 'Ctrl+');
}

interface BtnProps {
  label: string;
  onClick: () => void;
  primary?: boolean;
  disabled?: boolean;
  gesture?: string;
  keyHint?: string;
  class?: string;
  buttonRef?: Ref<HTMLButtonElement>;
  // A toggle: its state is said to assistive technology, and drawn as chosen when on.
  pressed?: boolean;
}

export function Btn(props: BtnProps) {
  const classes = ['wl-btn', props.primary ? 'wl-primary' : '', props.pressed ? 'wl-on' : '', props.class ?? ''].filter(Boolean).join(' ');
  return (
    <button type="button" ref={props.buttonRef} class={classes} disabled={props.disabled} aria-pressed={props.pressed} data-zelk-gesture={props.gesture} onClick={props.onClick}>
      {props.label}
      {/* Drawn, not said: the button's name is its label alone. */}
      {props.keyHint ? <kbd aria-hidden="true">{keyHint(props.keyHint)}</kbd> : null}
    </button>
  );
}

// What a control that posts sent, and what became of it; no outcome while it is under way.
export interface SendingShown {
  text: string;
  outcome?: SubmitOutcome;
}

// `unkept`: the key of a sending of unknown outcome is held by this page only.
export function SendingStatus({ t, shown, unkept = false }: { t: NotchTexts; shown: SendingShown | undefined; unkept?: boolean }) {
  if (!shown) return null;
  const said = shown.outcome === undefined
    ? t.sendingNow
    : { sent: t.sentOk, unknown: t.submitUnknown, forbidden: t.sendForbidden, failed: t.genericFailure }[shown.outcome];
  return (
    <div class="wl-sending" role="status" data-outcome={shown.outcome ?? 'sending'}>
      <p>{said}</p>
      {shown.outcome === 'unknown' && unkept ? <p class="wl-alert">{t.keyNotKept}</p> : null}
      <blockquote>{shown.text}</blockquote>
    </div>
  );
}

// A confirmation button: pressed, or swiped right across (a deliberate drag of 64 px along it,
// released on its track). A swipe begun on another item (`identity`) or while disabled confirms
// nothing.
export function ConfirmBtn(props: BtnProps & { identity: () => unknown }) {
  const button = useRef<HTMLButtonElement>(null);
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => {
    if (!button.current) return undefined;
    const swipe = attachSwipe(button.current, {
      axis: 'x',
      commitWithin: true,
      identity: () => latest.current.identity(),
      enabled: () => latest.current.disabled !== true,
      onSwipe: (direction) => {
        if (direction === 'right') latest.current.onClick();
      },
    });
    return () => swipe.destroy();
  }, []);
  return <Btn {...props} buttonRef={button} />;
}

function firstLine(text: string | undefined): string {
  return (text ?? '').split('\n').map((line) => line.replace(/^[#>*\-\s]+/, '').trim()).find((line) => line !== '') ?? '';
}

function conversationTitle(ctx: ViewContext, sessionId: string | undefined): string {
  return ctx.model.console.conversations.find((c) => c.id === sessionId)?.title ?? '';
}

// ---- home

function tickerTasks(tasks: readonly Task[]): Task[] {
  const newest = (a: Task, b: Task) => (b.updated_at ?? b.created_at ?? 0) - (a.updated_at ?? a.created_at ?? 0);
  const finished = tasks.filter((task) => task.state === 'completed' || task.state === 'failed').sort(newest);
  const running = tasks.filter((task) => task.state === 'running').sort(newest);
  const queued = tasks.filter((task) => task.state === 'queued' || task.state === 'assigned').sort(newest);
  const finishedShown = running.length + queued.length === 0 ? 3 : 1;
  return [...finished.slice(0, finishedShown), ...running, ...queued].slice(0, 3);
}

function AgentCard({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const runtime = model.console.runtimes.find((r) => r.default) ?? model.console.runtimes[0];
  const open = (task: Task) => {
    if (task.session_id && model.openConversation(task.session_id)) model.shell.setView('chat');
  };
  return (
    <article class="wl-card wl-card-agent">
      <h3>{t.agent}</h3>
      {runtime ? <p class="wl-soft">{runtime.name}</p> : null}
      <ul class="wl-ticker">
        {tickerTasks(model.tasks).map((task) => (
          <li key={task.id} data-state={task.state}>
            <button type="button" class="wl-link" onClick={() => open(task)}>
              {firstLine(task.prompt) || conversationTitle(ctx, task.session_id) || task.id}
            </button>
          </li>
        ))}
      </ul>
    </article>
  );
}

function homeMods(ctx: ViewContext): Routine[] {
  const { routines, home } = ctx.model.console;
  const pinned = routines.filter((routine) => routine.pinned);
  return home.mods === null ? pinned : pinned.filter((routine) => home.mods?.includes(routine.id));
}

function ModsCard({ ctx }: { ctx: ViewContext }) {
  const { t } = ctx;
  const mods = homeMods(ctx);
  const [at, setAt] = useState(0);
  const card = useRef<HTMLElement>(null);
  const current = mods.length > 0 ? mods[Math.min(at, mods.length - 1)] : undefined;
  const identity = useRef(current?.id);
  identity.current = current?.id;
  useEffect(() => {
    if (!card.current) return undefined;
    const swipe = attachSwipe(card.current, {
      axis: 'x',
      identity: () => identity.current,
      onSwipe: (direction) => setAt((index) => {
        const count = homeMods(ctx).length;
        return count === 0 ? 0 : (index + (direction === 'left' ? 1 : count - 1)) % count;
      }),
    });
    return () => swipe.destroy();
  }, []);
  const panel = current?.lastResult ? replyPanel(current.lastResult)?.panel : undefined;
  return (
    <article class="wl-card wl-card-mods" ref={card}>
      <h3>{t.mods}</h3>
      {!ctx.model.console.routinesLoaded ? <p class="wl-soft">{t.homeLoading}</p>
      : !current ? (
        <p class="wl-soft">{t.homeModsNone} {t.homeModsNoneHint}</p>
      ) : (
        <div class="wl-mod-preview">
          <button type="button" class="wl-link" onClick={() => ctx.model.shell.setView('mod')}>{current.name}</button>
          {mods.length > 1 ? <span class="wl-soft"> · {fill(t.of, { index: Math.min(at, mods.length - 1) + 1, total: mods.length })}</span> : null}
          {panel ? <PanelView panel={panel} /> : <p class="wl-soft">{current.lastState === 'failed' ? t.modFailedLast : t.modPending}</p>}
        </div>
      )}
    </article>
  );
}

function TeamCard({ ctx }: { ctx: ViewContext }) {
  const { t, model } = ctx;
  const [line, setLine] = useState(t.homeLoading);
  useEffect(() => {
    model.app.client.get('/hosted/delegations').then(
      (body) => {
        const open = readDelegations(body).filter((d) => d.state !== 'completed' && d.state !== 'cancelled').length;
        setLine(open > 0 ? counted(t, 'homeTeamSummary', open, ctx.lang) : t.homeTeamEmpty);
      },
      () => setLine(t.homeTeamFailed),
    );
  }, []);
  return <HomeTile title={t.team} line={line} onOpen={() => model.shell.setView('team')} />;
}

function HomeTile({ title, line, onOpen }: { title: string; line: string; onOpen: () => void }) {
  return (
    <button type="button" class="wl-card wl-tile" onClick={onOpen}>
      <span class="wl-tile-title">{title}</span>
      <span class="wl-soft">{line}</span>
    </button>
  );
}

export function OverviewView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang } = ctx;
  const tasks = model.tasks;
  const seen = model.app.seen();
  const { conversations, connections, policy, home } = model.console;
  return (
    <div class="wl-stack wl-home">
      {home.cards.map((card) => {
        switch (card) {
          case 'agent':
            return <AgentCard ctx={ctx} key={card} />;
          case 'mods':
            return <ModsCard ctx={ctx} key={card} />;
          case 'tasks': {
            const running = tasks.filter(isActiveTask).length;
            const done = tasks.filter((task) => task.state === 'completed').length;
            return <HomeTile key={card} title={t.tasks} line={tasks.length ? counted(t, 'homeTasksSummary', done, lang, { running, done }) : t.homeTasksEmpty} onOpen={() => model.shell.setView('tasks')} />;
          }
          case 'team':
            return policy.canCoordinate ? <TeamCard ctx={ctx} key={card} /> : null;
          case 'activity': {
            const fresh = tasks.filter((task) => (task.state === 'completed' || task.state === 'failed') && !seen.has(task.id)).length + model.pendingApprovals();
            return <HomeTile key={card} title={t.activity} line={fresh ? counted(t, 'homeActivityNew', fresh, lang) : t.allClear} onOpen={() => model.shell.setView('activity')} />;
          }
          case 'conversations':
            return <HomeTile key={card} title={t.conversations} line={conversations.slice(0, 3).map((c) => c.title).filter(Boolean).join(' · ') || t.homeConversationsEmpty} onOpen={() => model.shell.setView('conversations')} />;
          case 'connections': {
            const connected = connections.filter((c) => c.status === 'connected');
            const unhealthy = connections.filter((c) => !c.healthy || c.status === 'expired' || c.status === 'failed').length;
            const line = connected.length ? counted(t, 'homeConnectionsSummary', connected.length, lang) + (unhealthy ? ` · ${counted(t, 'connectionHealth', unhealthy, lang)}` : '') : t.homeConnectionsEmpty;
            return <HomeTile key={card} title={t.connections} line={line} onOpen={() => model.shell.setView('connections')} />;
          }
        }
      })}
    </div>
  );
}

export function EmptyView({ ctx }: { ctx: ViewContext }) {
  const { t, model } = ctx;
  return (
    <div class="wl-stack wl-empty">
      <p class="wl-title">{t.emptyTitle}</p>
      <p class="wl-soft">{t.emptyHint}</p>
      <Btn label={t.ask} primary gesture="listen" onClick={() => model.openPanel({ ask: '' })} />
    </div>
  );
}

// ---- approvals

function ConnectorCard({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const notice = model.connectorNotice();
  if (!notice) return null;
  const { connection, kind } = notice;
  const app = connection.name;
  const retry = () => model.connect(connection.slug);
  const title = { awaiting: t.connectorAwaiting, connected: t.connectorConnected, expired: t.connectorExpired, failed: t.connectorFailed }[kind];
  return (
    <div class="wl-stack wl-connector" data-kind={kind}>
      <p class="wl-title">{fill(title, { app })}</p>
      <div class="wl-actions">
        {kind === 'awaiting' ? (
          <>
            <Btn label={t.connectorContinue} primary gesture="link" onClick={() => continueConnector(connection.link, connection.linkExpiresAt)} />
            <Btn label={t.cancelRequest} onClick={() => model.dismissConnector(connection)} />
          </>
        ) : kind === 'connected' ? (
          <Btn label={t.ok} primary onClick={() => model.dismissConnector(connection)} />
        ) : (
          <>
            <Btn label={t.connectorRetry} primary gesture="link" disabled={model.app.client.posting(connectIntent(connection.slug))} onClick={() => void retry()} />
            <Btn label={t.connectorDismiss} onClick={() => model.dismissConnector(connection)} />
          </>
        )}
      </div>
    </div>
  );
}


// A text of the card's preview of a record it does not approve: cut to a line's worth.
function previewText(text: string): string {
  return text.length > kRecipientShown ? `${text.slice(0, kRecipientShown - 1)}…` : text;
}

const isText = (value: unknown) => typeof value === 'string';

// What the card draws of the record its approval acts on: the eyebrow names what the item is (the
// request, or the draft's kind with its tool), then its title, summary and detail, its arguments
// (an e-mail: its subject and people), and every other member as "name: value". Drawn `whole`, each
// member carries its path for the gate at the press; otherwise (the card sends the employee to the
// review) a preview of a few lines, each cut to a line's worth.
function ApprovalRecord({ item, whole, pager, t }: { item: Approval; whole: boolean; pager: ComponentChildren; t: NotchTexts }) {
  const reader = new RecordReader(item.record);
  const member = (found: { key: string } | undefined) => (whole && found ? { 'data-member': found.key } : {});
  const said = (text: string) => <Said text={whole ? text : previewText(text)} t={t} value />;
  const email = item.kind === 'draft' && item.email;
  const kind = item.kind === 'draft' ? reader.take('kind', (value) => value === (email ? 'email' : 'action')) : undefined;
  const tool = reader.take('tool', isText);
  const title = reader.take('title', isText);
  const summary = reader.take('summary', isText);
  const detail = reader.take('detail', isText);
  const subject = email ? reader.take('subject', isText) : undefined;
  const people = email ? takePeople(reader) : [];
  // An e-mail's message shows in its review, which the card sends the employee to.
  if (email) for (const name of ['body', 'body_html']) reader.take(name, isText);
  const args = item.kind === 'draft' && !email ? reader.take('arguments', (value) => isBag(value) && Object.keys(value).length > 0) : undefined;
  const rest = reader.rest();
  const toolShown = tool ? <span class="wl-tool-id" {...member(tool)}>{said(tool.value as string)}</span> : null;
  const line = (found: Member) => (
    <li key={found.key} {...member(found)}><Said text={found.name} t={t} />: <Shown value={found.value} t={t} json /></li>
  );
  const argLines = args ? Object.entries(args.value as Record<string, unknown>).map(([name, value]) => ({ key: childKey(args.key, name), name, value })) : [];
  return (
    <>
      <div class="wl-approval-head">
        <span class="wl-eyebrow" {...member(kind)}>
          {item.kind === 'request' ? <>{t.asksPermission}{toolShown ? <> · {toolShown}</> : null}</>
          : email ? <>{t.draftEmail}{toolShown ? <> · {toolShown}</> : null}</>
          : <Template text={t.draftAction} name="tool">{toolShown}</Template>}
        </span>
        {pager}
      </div>
      {title || subject || (email && !subject) ? (
        <p class="wl-title" {...member(title ?? subject)}>
          {title ? said(title.value as string) : subject ? said(subject.value as string) : t.noSubject}
        </p>
      ) : null}
      {email && title && subject ? <p class="wl-title" {...member(subject)}>{said(subject.value as string)}</p> : null}
      {summary ? <p class="wl-soft" {...member(summary)}>{said(summary.value as string)}</p> : null}
      {detail ? <p class="wl-soft" {...member(detail)}>{said(detail.value as string)}</p> : null}
      {people.map((row) => (
        <p class="wl-soft" key={row.member}>{memberLabel(t, row.member)} <Said text={cardLine(t, row.shown.read.length + row.shown.unread.length > 0 ? shownList(row.shown) : [jsonText(row.value)])} t={t} /></p>
      ))}
      {argLines.length > 0 ? (
        <ul class="wl-args">
          {(whole ? argLines : argLines.slice(0, kRecipientsOnCard)).map((found) => (
            <li key={found.key} {...member(found)}><Said text={found.name} t={t} />: {whole ? <Shown value={found.value} t={t} /> : said(valueText(found.value))}</li>
          ))}
        </ul>
      ) : null}
      {rest.length > 0 ? (
        whole
          ? <ul class="wl-args wl-approval-others">{rest.map(line)}</ul>
          : <p class="wl-soft"><Said text={cardLine(t, rest.map(({ name, value }) => `⚠ ${name}: ${previewText(jsonText(value))}`))} t={t} /></p>
      ) : null}
    </>
  );
}

export function ApprovalView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const items = model.approvals();
  const [at, setAt] = useState(0);
  const index = Math.min(at, Math.max(0, items.length - 1));
  const item: Approval | undefined = items[index];
  // A decision on this item is under way, from the card or its review.
  const busy = item !== undefined && model.app.client.posting(decisionIntent(item));
  const shownKey = item ? approvalKey(item) : undefined;
  const reviewFirst = item ? needsReview(item) : false;
  // What "Aprobar" approves is drawn in the card: the press acts only while the gate finds every
  // member of the record drawn in view.
  const card = useRef<HTMLDivElement>(null);
  const check = () => (!item || reviewFirst || !card.current ? 'absent' : coverage(card.current, walkRecord(item.record).leaves));
  const gate = useGate(check, () => [card.current], {});
  useEffect(() => {
    if (item) model.guard.shown(item, Date.now());
    return () => model.guard.hidden();
  }, [shownKey]);
  const act = async (decision: Decision) => {
    if (!item || !model.guard.allows(item, Date.now())) return;
    // Asked at the press: what is approved is drawn and in view now.
    if (decision === 'approve' && check() !== undefined) return;
    await model.app.client.post(decisionIntent(item), async (posting) => {
      try {
        await decide(posting, item, decision);
        model.data.forgetApproval(item.kind, item.id);
        focusAfterDecision();
        feedback(decision === 'approve' ? 'accepted' : 'dismissed', decision === 'approve' ? 'handoff' : undefined);
      } catch (error) {
        failureFeedback(error);
      }
    });
  };
  const review = () => {
    if (item && model.guard.allows(item, Date.now())) model.shell.openReview(`${item.kind}:${item.id}`);
  };
  // A card that cannot lay out what it would approve sends the employee to the review.
  const toReview = reviewFirst || gate.state === 'off';
  // Y approves, N rejects, E or Space reviews, and so do the keys the buttons show in the page's
  // language: while this card is shown and no field has the focus.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!item || model.shell.state.review || model.shell.state.palette || event.metaKey || event.ctrlKey || event.altKey) return;
      const target = event.target as HTMLElement | null;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
      const key = event.key.toLowerCase();
      if (key === 'n') void act('reject');
      else if ((key === 'y' || key === t.keyApprove.toLowerCase()) && !reviewFirst) void act('approve');
      else if (key === 'e' || key === t.keyReview.toLowerCase() || key === ' ') review();
      else return;
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  if (!item) {
    if (model.state.desktopAwaiting) {
      return (
        <div class="wl-stack wl-approval" tabIndex={-1}>
          <p class="wl-title">{t.desktopAwaiting}</p>
          <div class="wl-actions"><Btn label={t.review} primary gesture="desktop" onClick={() => model.shell.setView('desktop')} /></div>
        </div>
      );
    }
    return model.connectorNotice() ? <ConnectorCard ctx={ctx} /> : <div class="wl-stack"><p class="wl-soft">{t.allClear}</p></div>;
  }
  const step = (by: number) => setAt((index + by + items.length) % items.length);
  return (
    <div class="wl-stack wl-approval" data-kind={item.kind} tabIndex={-1}>
      <div class="wl-approval-said" ref={card}>
        <ApprovalRecord
          item={item} whole={!reviewFirst} t={t}
          pager={items.length > 1 ? (
            <span class="wl-pager">
              {fill(t.of, { index: index + 1, total: items.length })}
              <button type="button" class="wl-arrow" aria-label={t.next} onClick={() => step(1)}>→</button>
            </span>
          ) : null}
        />
      </div>
      {!reviewFirst && gate.state === 'off' ? <p class="wl-soft" role="note">{t.cardNotInView}</p> : null}
      <div class="wl-actions">
        <Btn label={t.reject} keyHint={t.keyReject} disabled={busy} onClick={() => void act('reject')} />
        {toReview ? (
          <Btn label={t.review} keyHint={t.keyReview} primary gesture="review" onClick={review} />
        ) : (
          <ConfirmBtn label={t.approve} keyHint={t.keyApprove} primary gesture="handoff" disabled={busy || gate.state !== 'on'} identity={() => shownKey} onClick={() => void act('approve')} />
        )}
        {item.kind === 'request' && item.reviewable ? <Btn label={t.viewAll} class="wl-quiet" onClick={review} /> : null}
      </div>
    </div>
  );
}

// A line of recipients on the card: the first few, each cut, and how many more there are (the
// review dialog shows each whole), so that the card's buttons stay in sight.
function cardLine(t: NotchTexts, items: string[]): string {
  const line = items.slice(0, kRecipientsOnCard).map(previewText).join(', ');
  return items.length > kRecipientsOnCard ? `${line} ${fill(t.andMore, { count: items.length - kRecipientsOnCard })}` : line;
}

// ---- the alert cards

function alertTask(ctx: ViewContext, state: 'completed' | 'failed'): Task | undefined {
  const { model } = ctx;
  const id = model.shell.state.alert?.taskId;
  const tasks = model.tasks;
  return tasks.find((task) => task.id === id) ??
    tasks.filter((task) => task.state === state).sort((a, b) => (b.updated_at ?? b.created_at ?? 0) - (a.updated_at ?? a.created_at ?? 0))[0];
}

export function FinishedView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const task = alertTask(ctx, 'completed');
  const see = () => {
    if (task?.session_id && model.openConversation(task.session_id)) model.shell.setView('chat');
    else model.say(t.deliveryUnavailable);
  };
  const ok = () => {
    if (task) model.acknowledge(task.id);
    model.shell.collapse();
  };
  return (
    <div class="wl-stack wl-finished">
      <p class="wl-eyebrow">{t.finished}</p>
      <p class="wl-title">{conversationTitle(ctx, task?.session_id)}</p>
      <p class="wl-soft wl-one-line">{firstLine(task?.result)}</p>
      <div class="wl-actions">
        <Btn label={t.seeDelivery} primary gesture="review" onClick={see} />
        <Btn label={t.ok} onClick={ok} />
      </div>
    </div>
  );
}

export function stuckText(t: NotchTexts, task: Task | undefined): string | undefined {
  const reason = stopReason(task?.failure, task?.result);
  if (!reason) return undefined;
  const what = {
    model: t.stuckModel, permission: t.stuckPermission, time: t.stuckTime, died: t.stuckDied,
    tool: fill(t.stuckOn, { tool: toolName(reason.tool) }), loop: fill(t.stuckLoop, { tool: toolName(reason.tool) }),
  }[reason.what];
  return fill(t.stuck, { what });
}

export function FailedView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const task = alertTask(ctx, 'failed');
  const stuck = stuckText(t, task);
  const openIt = () => {
    if (task?.session_id && model.openConversation(task.session_id)) model.shell.setView('chat');
  };
  const retry = async () => {
    if (!task?.session_id || !task.prompt) return openIt();
    const { session_id: session, prompt } = task;
    await model.retryTask(task.id, async () => {
      if ((await model.resend(session, prompt)) === 'sent') openIt();
    });
  };
  return (
    <div class="wl-stack wl-failed">
      <p class="wl-title">{stuck ?? t.stopped}</p>
      <p class="wl-soft">{conversationTitle(ctx, task?.session_id)}</p>
      {task?.prompt && model.isUnconfirmed(task.session_id, task.prompt) ? <p class="wl-alert" role="alert">{t.submitUnknown}</p> : null}
      <div class="wl-actions">
        <Btn label={t.retry} primary gesture="recover" disabled={task !== undefined && model.retrying(task.id)} onClick={() => void retry()} />
        <Btn label={task?.result ? t.seeDetail : t.openConversation} onClick={openIt} />
      </div>
    </div>
  );
}

// ---- computer control

export function currentStep(ctx: ViewContext) {
  const steps = ctx.model.console.desktop?.steps ?? [];
  return [...steps].sort((a, b) => (b.at ?? 0) - (a.at ?? 0))[0];
}

export function ActingView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang, today } = ctx;
  const expires = model.console.desktop?.expiresAt;
  const step = currentStep(ctx);
  return (
    <div class="wl-stack wl-acting">
      <p class="wl-title">
        {t.acting}
        {expires ? ` · ${fill(t.accessUntil, { time: endWithDay(expires, today, lang) })}` : ''}
      </p>
      <p class="wl-soft">{step ? actionName(step.action, lang) : t.onYourComputer}</p>
      {model.computerLine ? <p class="wl-alert" role="alert">{desktopLine(t, model.computerLine)}</p> : null}
      <div class="wl-actions">
        <Btn label={t.stop} keyHint="Esc" primary gesture="shield" disabled={model.stopping()} onClick={() => void model.stopControl()} />
        <Btn label={t.steps} onClick={() => model.shell.setView('desktop')} />
      </div>
    </div>
  );
}

// ---- the menu

export function MenuView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const seen = model.app.seen();
  const news = model.tasks.filter((task) => (task.state === 'completed' || task.state === 'failed') && !seen.has(task.id)).length + model.pendingApprovals();
  const entries: [ViewName, string][] = [
    ['conversations', t.conversations],
    ['tasks', t.tasks],
    ...(model.console.policy.canCoordinate ? [['team', t.team] as [ViewName, string]] : []),
    ['activity', news ? `${t.activity} (${news})` : t.activity],
    ['connections', t.connections],
    ['mods', t.mods],
    ['settings', t.settings],
    ['customize', t.customizeHome],
  ];
  return (
    <div class="wl-stack wl-menu">
      {entries.map(([view, label]) => (
        <button type="button" class="wl-menu-entry" key={view} data-zelk-gesture="listen" onClick={() => model.shell.setView(view)}>{label}</button>
      ))}
    </div>
  );
}
