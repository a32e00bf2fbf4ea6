// The deep views, loaded on first use: the conversation's files and panels, knowledge, team,
// computer control, own runtimes, routines, connections and the folders of this computer.
import './deep.css';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { LatestWins } from '../../shared/latest';
import { continueConnector } from '../connector';
import { sha256Hex, shareAvailable, shareFile } from '../contract';
import { folderLink, kAddFailed, kOpenTheApp, FoldersSession, sharingLost, type FoldersView } from '../folders';
import { failureFeedback, feedback } from '../feedback';
import { own } from '../lookup';
import { controlVersion3 } from '../properties';
import { copyText, failedSending } from './actions';
import { Btn, currentStep, SendingStatus, type SendingShown } from './cards';
import type { ViewContext } from './context';
import { base64, fromFile, inTurns, kUploadsAtOnce, randomHex, uploadOne, type DropEntry } from './drop';
import { actionName, byteSize, momentWithDay, stepState } from './format';
import type { ViewName } from './layout';
import { connectIntent, runIntent } from './model';
import { kPanelFileMax, kPanelFileSuffix, readPanel, type Panel } from './panel';
import {
  isBag, readAttachments, readCatalog, readIds, readKnowledge, readMembers, readDelegations, readRuntimeConnections,
  type Attachment, type CatalogEntry, type ConnectorLink, type Delegation, type KnowledgeEntry, type Member, type Routine,
  type RuntimeConnection,
} from './records';
import { desktopLine, folderLine } from './native_line';
import { PanelView } from './reply_view';
import { fill, type NotchTexts } from './texts';

// The console's state word of a connection, in the page language where it is one of the known.
function connectionState(t: NotchTexts, status: string): string {
  const known: Record<string, string> = { connected: t.connected, pending: t.connPending, awaiting: t.connPending, expired: t.connExpired, failed: t.connFailed, error: t.connFailed };
  return own(known, status) ?? status;
}

export function DeepViews({ ctx, view }: { ctx: ViewContext; view: ViewName }) {
  switch (view) {
    case 'files': return <FilesView ctx={ctx} />;
    case 'knowledge': return <KnowledgeView ctx={ctx} />;
    case 'team': return <TeamView ctx={ctx} />;
    case 'desktop': return <DesktopView ctx={ctx} />;
    case 'runtimes': return <RuntimesView ctx={ctx} />;
    case 'routines': return <RoutinesView ctx={ctx} />;
    case 'connections': return <ConnectionsView ctx={ctx} />;
    case 'folders': return <FoldersPanel ctx={ctx} />;
    default: return null;
  }
}

// The native side's and the page's own Spanish lines, in the page language.
export function nativeLine(t: NotchTexts, text: string): string {
  const known: Record<string, string> = { [kOpenTheApp]: t.openTheApp, [kAddFailed]: t.addFolderFailed };
  return own(known, text) ?? desktopLine(t, text);
}

function Head({ ctx, title, back = 'menu' }: { ctx: ViewContext; title: string; back?: ViewName }) {
  return (
    <div class="wl-deep-head">
      <button type="button" class="wl-back" onClick={() => ctx.model.shell.setView(back)}>← {ctx.t.back}</button>
      <h3>{title}</h3>
    </div>
  );
}

// The scrolling body of a deep view: a stop of the Tab key named as the view, so that its list can
// be scrolled by keyboard whether or not a row in it takes the focus.
function Body({ label, children }: { label: string; children: ComponentChildren }) {
  return <div class="wl-deep-body" tabIndex={0} role="region" aria-label={label}>{children}</div>;
}

// Loads once per key; a failure gives the general line and attention feedback.
function useConsole<T>(load: () => Promise<T>, key: unknown[] = []): { value?: T; failed: boolean; reload: () => void } {
  const [state, setState] = useState<{ value?: T; failed: boolean }>({ failed: false });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let alive = true;
    load().then((value) => alive && setState({ value, failed: false }), (error) => {
      failureFeedback(error);
      if (alive) setState((old) => ({ ...old, failed: true }));
    });
    return () => {
      alive = false;
    };
  }, [...key, round]);
  return { ...state, reload: () => setRound((n) => n + 1) };
}

function Failure({ t, failed }: { t: NotchTexts; failed: boolean }) {
  return failed ? <p class="wl-alert" role="alert">{t.genericFailure}</p> : null;
}

// ---- files

export const kFolderFilesMax = 10_000;
export const kFolderBytesMax = 128 * 1024 * 1024;
const kUploadFileMax = 8 * 1024 * 1024;
const kShareTextMax = 8 * 1024 * 1024;

function textual(attachment: Attachment): boolean {
  return attachment.mime.startsWith('text/') || attachment.mime === 'application/json' || attachment.mime.endsWith('+json');
}

function FilesView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const session = model.state.selectedConversation;
  const files = useConsole(async () => (session ? readAttachments(await model.app.client.get(`/hosted/attachments?session_id=${session}`)) : []), [session]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [panel, setPanel] = useState<Panel | undefined>(undefined);
  const [line, setLine] = useState<string | undefined>(undefined);
  // Files of one conversation are added one picking at a time.
  const uploading = ['files-add', session ?? ''];
  const busy = model.app.client.posting(uploading);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  const list = files.value ?? [];
  const panels = list.filter((file) => file.name.endsWith(kPanelFileSuffix));
  const chosen = list.filter((file) => selected.has(file.id));
  const one = chosen.length === 1 ? chosen[0] : undefined;
  const shareable = one !== undefined && textual(one) && one.size !== undefined && one.size >= 1 && one.size <= kShareTextMax && shareAvailable();
  // The source must match the listed size and digest before it is shared: without a digest in
  // the listing there is nothing to check it against, and it is refused.
  const shareSelected = async () => {
    if (!one || !shareable) return;
    try {
      if (!one.sha256) throw new Error('no digest listed');
      const bytes = await model.app.client.bytes(`/hosted/attachments/${one.id}/source`);
      if (bytes.length !== one.size || (await sha256Hex(bytes)) !== one.sha256) throw new Error('source changed');
      const result = await shareFile({ name: one.name, size: bytes.length, bytes: () => bytes }, () => alive.current);
      if (result === 'opened') setLine(t.shareOpened);
    } catch (error) {
      failureFeedback(error);
      setLine(t.genericFailure);
    }
  };
  const openPanel = async (file: Attachment) => {
    try {
      if (file.size !== undefined && (file.size < 1 || file.size > kPanelFileMax)) throw new Error('size');
      const bytes = await model.app.client.bytes(`/hosted/attachments/${file.id}/source`);
      const read = bytes.length >= 1 && bytes.length <= kPanelFileMax ? readPanel(new TextDecoder('utf-8', { fatal: true }).decode(bytes)) : undefined;
      if (!read) throw new Error('not a panel');
      setPanel(read);
      setLine(undefined);
    } catch {
      setPanel(undefined);
      setLine(t.panelInvalid);
      feedback('attention');
    }
  };
  const add = async (picked: FileList | null, folder: boolean) => {
    if (!picked || !session) return;
    const entries: DropEntry[] = Array.from(picked, fromFile);
    if (entries.length > kFolderFilesMax || entries.reduce((sum, e) => sum + (e.kind === 'file' ? e.size : 0), 0) > kFolderBytesMax) {
      setLine(t.filesTooMany);
      return;
    }
    const uploads = entries.filter((e): e is Extract<DropEntry, { kind: 'file' }> => e.kind === 'file' && e.size >= 1 && e.size <= kUploadFileMax);
    await model.app.client.post(uploading, async (posting) => {
      feedback('uploading');
      try {
        const key = `files-${randomHex(16)}`;
        await inTurns(uploads, kUploadsAtOnce, async (file, at) =>
          uploadOne(posting, session, { name: file.name, type: file.type, bytes: await file.read() }, `${key}-${at}`));
        feedback('uploaded');
        setLine(folder && uploads.length < entries.length ? t.filesTooMany : undefined);
        files.reload();
      } catch (error) {
        failureFeedback(error);
        setLine(t.dropError);
      }
    });
  };
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.files} back="chat" />
      <Body label={t.files}>
        {!session ? <p class="wl-soft">{t.filesNoConversation}</p> : null}
        <Failure t={t} failed={files.failed} />
        {session && files.value && list.length === 0 ? <p class="wl-soft">{t.noFiles}</p> : null}
        <ul class="wl-files">
          {list.filter((file) => !file.name.endsWith(kPanelFileSuffix)).map((file) => (
            <li key={file.id}>
              <label>
                <input type="checkbox" checked={selected.has(file.id)} onChange={() => {
                  const next = new Set(selected);
                  if (next.has(file.id)) next.delete(file.id);
                  else next.add(file.id);
                  setSelected(next);
                  feedback('selected');
                }} />
                {file.name}
              </label>
              <span class="wl-soft">{file.size !== undefined ? byteSize(file.size, ctx.lang) : ''}</span>
            </li>
          ))}
        </ul>
        {panels.length ? <h4>{t.panels}</h4> : null}
        <ul class="wl-files">
          {panels.map((file) => <li key={file.id}><button type="button" class="wl-link" onClick={() => void openPanel(file)}>{file.name}</button></li>)}
        </ul>
        {panel ? <PanelView panel={panel} /> : null}
        {line ? <p class="wl-soft" role="status">{line}</p> : null}
      </Body>
      {session ? (
        <div class="wl-actions wl-deep-foot">
          <label class="wl-btn wl-file-pick">
            {t.addFiles}
            <input type="file" multiple disabled={busy} onChange={(event) => void add((event.target as HTMLInputElement).files, false)} />
          </label>
          <label class="wl-btn wl-file-pick">
            {t.addWholeFolder}
            <input type="file" {...{ webkitdirectory: '' }} disabled={busy} onChange={(event) => void add((event.target as HTMLInputElement).files, true)} />
          </label>
          <Btn label={t.shareSelected} disabled={!shareable} onClick={() => void shareSelected()} />
        </div>
      ) : null}
    </div>
  );
}

// ---- knowledge

function KnowledgeView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const session = model.state.selectedConversation;
  const all = useConsole(async () => {
    const [entries, selection] = await Promise.all([
      model.app.client.get('/hosted/knowledge'),
      session ? model.app.client.get(`/hosted/knowledge/scopes?session_id=${session}`) : model.app.client.get('/hosted/knowledge/selection'),
    ]);
    return { entries: readKnowledge(entries), selected: new Set(readIds(selection, 'ids')) };
  }, [session]);
  // The conversation's whole selection is sent: one change at a time, each from the selection the
  // last one left.
  const choosing = ['knowledge', session ?? ''];
  const toggle = async (entry: KnowledgeEntry) => {
    const selected = all.value?.selected;
    if (!session || !selected) return;
    const next = new Set(selected);
    if (next.has(entry.id)) next.delete(entry.id);
    else next.add(entry.id);
    await model.app.client.post(choosing, async (posting) => {
      try {
        await posting.write('POST', '/hosted/knowledge/scopes', { session_id: session, ids: [...next] });
        feedback('updated');
        all.reload();
      } catch (error) {
        failureFeedback(error);
      }
    });
  };
  const entries = all.value?.entries ?? [];
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.knowledge} />
      <Body label={t.knowledge}>
        <Failure t={t} failed={all.failed} />
        {all.value && entries.length === 0 ? <p class="wl-soft">{t.knowledgeEmpty}</p> : null}
        <ul class="wl-files">
          {entries.map((entry) => (
            <li key={entry.id}>
              <label>
                <input type="checkbox" disabled={!session || model.app.client.posting(choosing)} checked={all.value?.selected.has(entry.id)} onChange={() => void toggle(entry)} />
                {entry.name}
              </label>
              {entry.description ? <span class="wl-soft">{entry.description}</span> : null}
            </li>
          ))}
        </ul>
        {session && entries.length ? <p class="wl-soft">{t.knowledgeSelected}</p> : null}
      </Body>
    </div>
  );
}

// ---- team

function TeamView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const team = useConsole(async () => {
    const [members, delegations] = await Promise.all([model.app.client.get('/hosted/team'), model.app.client.get('/hosted/delegations')]);
    return { members: readMembers(members), delegations: readDelegations(delegations) };
  });
  const [to, setTo] = useState('');
  const [prompt, setPrompt] = useState('');
  const [delegated, setDelegated] = useState<(SendingShown & { intent: readonly string[] }) | undefined>(undefined);
  const text = prompt.trim().slice(0, 4000);
  // One delegation per press: disabled while under way, and a press after an unknown outcome
  // (the same text to the same person) goes with the same key.
  const intent = ['delegation', to, text];
  const delegate = async () => {
    if (!to || !text) return;
    setDelegated({ text, intent });
    const outcome = await model.sendings.run(intent, 'delegation', async (key, posting) => {
      try {
        await posting.write('POST', '/hosted/delegations', { to, prompt: text, idempotency_key: key });
      } catch (error) {
        failureFeedback(error);
        return failedSending(error);
      }
      feedback('submitted', 'handoff');
      setPrompt('');
      team.reload();
      return 'sent';
    }, listed);
    if (outcome) setDelegated({ text, outcome, intent });
  };
  const members: Member[] = team.value?.members ?? [];
  const delegations: Delegation[] = team.value?.delegations ?? [];
  // The delegations of the same text listed before a sending: any other that shows is the sending
  // itself, arrived.
  const listed = delegations.filter((d) => d.title === text).map((d) => d.id);
  useEffect(() => {
    if (team.value) model.followDelegations(team.value.delegations);
  }, [team.value]);
  // A delegation of unknown outcome that the list showed since is said sent.
  const settled = delegated?.outcome === 'unknown' && !model.sendings.unconfirmed(delegated.intent) && !model.sendings.sending(delegated.intent);
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.team} />
      <Body label={t.team}>
        <Failure t={t} failed={team.failed} />
        <h4>{t.teamMembers}</h4>
        {team.value && members.length === 0 ? <p class="wl-soft">{t.teamEmpty}</p> : null}
        <ul class="wl-files">{members.map((m) => <li key={m.id}>{m.name} <span class="wl-soft">{m.role}</span></li>)}</ul>
        <h4>{t.delegations}</h4>
        <ul class="wl-files">
          {delegations.map((d) => (
            <li key={d.id}>
              {d.title} <span class="wl-soft">· {d.to} · {d.state === 'completed' ? t.done : d.state === 'failed' ? t.failed : t.tracking}</span>
            </li>
          ))}
        </ul>
      </Body>
      {model.console.policy.canCoordinate && members.length ? (
        <form class="wl-actions wl-deep-foot" onSubmit={(event) => { event.preventDefault(); void delegate(); }}>
          <select aria-label={t.delegateTo} value={to} onChange={(event) => setTo((event.target as HTMLSelectElement).value)}>
            <option value="">{t.delegateTo}</option>
            {members.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
          </select>
          <input type="text" maxLength={4000} placeholder={t.delegatePlaceholder} value={prompt} onInput={(event) => setPrompt((event.target as HTMLInputElement).value)} />
          <Btn
            label={model.sendings.unconfirmed(intent) ? t.resend : t.delegate} primary gesture="handoff"
            disabled={!to || !text || model.sendings.sending(intent)} onClick={() => void delegate()}
          />
        </form>
      ) : null}
      <SendingStatus t={t} shown={settled ? { text: delegated.text, outcome: 'sent' } : delegated} unkept={delegated !== undefined && model.sendings.unkept(delegated.intent)} />
    </div>
  );
}

// ---- computer control

const kCaptureMax = 16 * 1024 * 1024;
const kGrantSoonMs = 300_000;

// A capture as a data address: JPEG or PNG by its first bytes, at most 16 MiB.
export function captureAddress(bytes: Uint8Array): string | undefined {
  if (bytes.length < 8 || bytes.length > kCaptureMax) return undefined;
  const jpeg = bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((byte, at) => bytes[at] === byte);
  if (!jpeg && !png) return undefined;
  return `data:image/${jpeg ? 'jpeg' : 'png'};base64,${base64(bytes)}`;
}

// A step may be listed before the console holds its capture (the completion that carries it is
// still on its way). A capture that did not come is asked for again when the step's state or the
// activity changes, and every kCaptureRetryMs while the step stays listed; never two asks of one
// step within kCaptureGapMs, nor two at once. Once it came, or once the step left the list,
// nothing more is asked, and an answer for a step no longer shown is dropped.
export const kCaptureRetryMs = 5000;
export const kCaptureGapMs = 2000;

function Capture({ ctx, effectId, state, activity }: { ctx: ViewContext; effectId: string; state: string; activity: unknown }) {
  const [src, setSrc] = useState<string | undefined>(undefined);
  const asking = useRef({ shown: true, inFlight: false, changed: false, lastAsk: -Infinity, timer: undefined as ReturnType<typeof setTimeout> | undefined, got: false });
  const client = ctx.model.app.client;
  const ask = () => {
    const at = asking.current;
    if (!at.shown || at.got) return;
    if (at.inFlight) {
      at.changed = true;
      return;
    }
    clearTimeout(at.timer);
    const wait = at.lastAsk + kCaptureGapMs - Date.now();
    if (wait > 0) {
      at.timer = setTimeout(ask, wait);
      return;
    }
    at.inFlight = true;
    at.changed = false;
    at.lastAsk = Date.now();
    const settle = (image: string | undefined) => {
      at.inFlight = false;
      if (!at.shown) return;
      if (image) {
        at.got = true;
        setSrc(image);
      } else if (at.changed) {
        ask();
      } else {
        at.timer = setTimeout(ask, kCaptureRetryMs);
      }
    };
    client.bytes(`/hosted/desktop/steps/${effectId}/capture`).then((bytes) => settle(captureAddress(bytes)), () => settle(undefined));
  };
  useEffect(ask, [state, activity]);
  useEffect(() => () => {
    asking.current.shown = false;
    clearTimeout(asking.current.timer);
  }, []);
  return src ? <img class="wl-capture" src={src} alt="" /> : <span class="wl-capture wl-capture-empty" />;
}

function DesktopView({ ctx }: { ctx: ViewContext }) {
  const { model, t, lang, now } = ctx;
  const desktop = model.console.desktop;
  const acting = model.acting();
  // "Usar este ordenador" and "Revisar permiso": one pairing asked for at a time.
  const busy = model.app.desktop.pairing();
  const use = (renew = false) => (renew ? model.app.desktop.reviewGrant() : model.useThisComputer());
  const preparing = model.preparingComputer();
  const steps = [...(desktop?.steps ?? [])].sort((a, b) => (b.at ?? 0) - (a.at ?? 0)).slice(0, 20);
  const current = currentStep(ctx);
  const soon = desktop && ((desktop.expiresAt !== undefined && desktop.expiresAt - now <= kGrantSoonMs) || desktop.expiresSoon);
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.computer} back="settings" />
      <Body label={t.computer}>
        {model.computerLine ? <p class="wl-alert" role="alert">{nativeLine(t, model.computerLine)}</p> : null}
        {preparing ? (
          <p class="wl-soft wl-preparing">
            <span role="status">{t.computerPreparing}</span>{' '}
            <button type="button" class="wl-link" onClick={() => model.cancelComputerAsk()}>{t.cancel}</button>
          </p>
        ) : null}
        {acting ? (
          <>
            <p class="wl-title">{t.computerActing}</p>
            <p class="wl-soft">{current ? actionName(current.action, lang) : t.onYourComputer}</p>
            {soon ? (
              <p class="wl-alert">
                {fill(t.grantExpires, { min: Math.max(0, Math.ceil(((desktop?.expiresAt ?? now) - now) / 60000)) })}{' '}
                <button type="button" class="wl-link" disabled={busy} onClick={() => void use(true)}>{t.reviewGrant}</button>
              </p>
            ) : null}
            <div class="wl-actions">
              <Btn label={t.stop} primary gesture="shield" disabled={model.stopping()} onClick={() => void model.stopControl()} />
              <Btn label={t.revokeGrant} disabled={model.stopping()} onClick={() => void model.stopControl()} />
            </div>
            <h4>{t.recentSteps}</h4>
            <ol class="wl-steps">
              {steps.map((step, at) => (
                <li key={step.effectId ?? at} data-state={step.state}>
                  {step.effectId ? <Capture key={step.effectId} ctx={ctx} effectId={step.effectId} state={step.state} activity={desktop} /> : null}
                  <span>{actionName(step.action, lang)}</span>
                  <span class="wl-soft">
                    {stepState(step.state, lang)} · {at === 0 && step.state === 'running' ? t.now : step.at ? momentWithDay(step.at, ctx.today, lang) : ''}
                  </span>
                </li>
              ))}
            </ol>
          </>
        ) : (
          <>
            <p>{t.grantIntro}</p>
            <dl class="wl-facts">
              <div class="wl-fact"><dt>{t.whatCaptured}</dt><dd>{t.grantWhat}</dd></div>
              <div class="wl-fact"><dt>{t.whereGoes}</dt><dd>{t.grantWhere}</dd></div>
              <div class="wl-fact"><dt>{t.howLong}</dt><dd>{t.grantKept}</dd></div>
            </dl>
            <p class="wl-soft">{t.grantRevoke}</p>
            <div class="wl-actions">
              <Btn label={t.useComputer} primary gesture="desktop" disabled={busy || preparing || model.state.desktopAwaiting} onClick={() => void use()} />
            </div>
          </>
        )}
      </Body>
    </div>
  );
}

// ---- own runtimes

const kLoginIntent = ['runtime-login'];

interface Login {
  id: string;
  product: string;
  url?: string;
  code?: string;
}

function RuntimesView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const connections = useConsole(async () => readRuntimeConnections(await model.app.client.get('/hosted/runtime-connections/me')));
  const [login, setLogin] = useState<Login | undefined>(undefined);
  const [code, setCode] = useState('');
  // While a sign-in runs, its state is read every 2 s; only the latest-started read of this
  // sign-in counts.
  useEffect(() => {
    if (!login) return undefined;
    const reads = new LatestWins();
    let current = true;
    const timer = setInterval(async () => {
      const ticket = reads.start();
      try {
        const state = await model.app.client.get<Record<string, unknown>>(`/hosted/runtime-logins/${login.id}`);
        if (!current || !reads.take(ticket)) return;
        if (isBag(state) && (state.state === 'completed' || state.state === 'failed' || state.state === 'cancelled')) {
          setLogin(undefined);
          feedback(state.state === 'completed' ? 'connected' : 'attention');
          connections.reload();
        }
      } catch {
        // the next read tries again
      }
    }, 2000);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [login?.id]);
  // One sign-in begins at a time: a second press would begin a second one. Its code and its cancel
  // are sent once a press each, and the runtime's model once a choice.
  const client = model.app.client;
  const starting = client.posting(kLoginIntent);
  const start = (connection: RuntimeConnection) => client.post(kLoginIntent, async (posting) => {
    try {
      const reply = await posting.write<Record<string, unknown>>('POST', '/hosted/runtime-logins', { product: connection.product });
      const id = typeof reply?.id === 'string' ? reply.id : undefined;
      if (!id) throw new Error('no login');
      setLogin({ id, product: connection.product, url: typeof reply?.url === 'string' ? reply.url : undefined, code: typeof reply?.user_code === 'string' ? reply.user_code : undefined });
      feedback('connecting');
    } catch (error) {
      failureFeedback(error);
    }
  });
  const sending = login ? ['runtime-code', login.id] : [];
  const cancelling = login ? ['runtime-cancel', login.id] : [];
  const send = async () => {
    const typed = code.trim();
    if (!login || !typed) return;
    await client.post(sending, async (posting) => {
      try {
        await posting.write('POST', `/hosted/runtime-logins/${login.id}/code`, { code: typed });
        feedback('processing');
        setCode('');
      } catch (error) {
        failureFeedback(error);
      }
    });
  };
  const cancel = async () => {
    if (!login) return;
    await client.post(cancelling, async (posting) => {
      await posting.write('POST', `/hosted/runtime-logins/${login.id}/cancel`).catch(failureFeedback);
      setLogin(undefined);
    });
  };
  const chooseModel = (connection: RuntimeConnection, name: string) => client.post(['runtime-model', connection.product], async (posting) => {
    try {
      await posting.write('PUT', `/hosted/runtime-connections/me/${connection.product}/model`, { model: name });
      feedback('runtime_selected');
      connections.reload();
    } catch (error) {
      failureFeedback(error);
    }
  });
  const list = connections.value ?? [];
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.runtimes} back="settings" />
      <Body label={t.runtimes}>
        <Failure t={t} failed={connections.failed} />
        {connections.value && list.length === 0 ? <p class="wl-soft">{t.runtimesEmpty}</p> : null}
        <ul class="wl-files">
          {list.map((connection) => (
            <li key={connection.product}>
              <span>{connection.name}</span>
              <span class="wl-soft">{connection.signedIn ? t.runtimeSignedIn : t.runtimeSignedOut}</span>
              {connection.signedIn && connection.models.length ? (
                <select aria-label={t.runtimeModel} value={connection.model ?? ''} disabled={client.posting(['runtime-model', connection.product])} onChange={(event) => void chooseModel(connection, (event.target as HTMLSelectElement).value)}>
                  {connection.models.map((name) => <option key={name} value={name}>{name}</option>)}
                </select>
              ) : null}
              {!connection.signedIn && !login ? <Btn label={t.runtimeSignIn} gesture="link" disabled={starting} onClick={() => void start(connection)} /> : null}
            </li>
          ))}
        </ul>
        {login ? (
          <form class="wl-actions" onSubmit={(event) => { event.preventDefault(); void send(); }}>
            {login.url && login.code ? <p class="wl-soft">{fill(t.runtimeOpenLink, { url: login.url, code: login.code })}</p> : null}
            <input type="text" maxLength={200} placeholder={t.runtimeCode} value={code} onInput={(event) => setCode((event.target as HTMLInputElement).value)} />
            <Btn label={t.runtimeSendCode} primary disabled={!code.trim() || client.posting(sending)} onClick={() => void send()} />
            <Btn label={t.cancel} disabled={client.posting(cancelling)} onClick={() => void cancel()} />
          </form>
        ) : null}
      </Body>
    </div>
  );
}

// ---- routines

const kEditorIntent = ['routine-editor'];
const deleteIntent = (id: string) => ['routine-delete', id];

// A new routine as it is meant to be: one per intent, whatever the presses.
const routineIntent = (body: { name: string; prompt: string; pinned: boolean; schedule: { every_hours: number } | null }) =>
  ['routine', body.name, body.prompt, String(body.pinned), String(body.schedule?.every_hours ?? '')];

function RoutinesView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const routines = model.console.routines;
  const [editing, setEditing] = useState<Partial<Routine> | undefined>(undefined);
  const client = model.app.client;
  // The last sending of this view, with its intent.
  const [shown, setShown] = useState<(SendingShown & { intent: readonly string[] }) | undefined>(undefined);
  const fields = () => {
    if (!editing?.name?.trim() || !editing.prompt?.trim()) return undefined;
    const everyHours = editing.schedule?.everyHours;
    return {
      name: editing.name.trim().slice(0, 200), prompt: editing.prompt.trim().slice(0, 4000), pinned: editing.pinned === true,
      schedule: everyHours ? { every_hours: everyHours } : null,
    };
  };
  const typed = fields();
  const intent = typed && !editing?.id ? routineIntent(typed) : undefined;
  // One save of the editor at a time. A new routine is made once per intent: a press after an
  // unknown outcome goes with the same key. A change of an existing one is a PUT of the same record,
  // which a later press repeats as it is.
  const save = async () => {
    const body = fields();
    if (!body || !editing) return;
    await client.post(kEditorIntent, async (posting) => {
      const schedule = body.schedule ? { ...body.schedule, at: Date.now() / 1000 } : null;
      if (editing.id) {
        try {
          await posting.write('PUT', `/hosted/routines/${editing.id}`, { ...body, schedule });
        } catch (error) {
          failureFeedback(error);
          return;
        }
        feedback('saved');
        setEditing(undefined);
        void model.data.loadRoutines();
        return;
      }
      const made = routineIntent(body);
      setShown({ text: body.name, intent: made });
      const outcome = await model.sendings.run(made, 'routine', async (key, making) => {
        try {
          await making.write('POST', '/hosted/routines', { ...body, schedule, idempotency_key: key });
        } catch (error) {
          failureFeedback(error);
          return failedSending(error);
        }
        feedback('saved');
        setEditing(undefined);
        void model.data.loadRoutines();
        return 'sent';
      });
      if (outcome) setShown({ text: body.name, outcome, intent: made });
    });
  };
  const run = async (routine: Routine) => {
    setShown({ text: routine.name, intent: runIntent(routine.id) });
    const outcome = await model.runRoutine(routine.id);
    if (outcome) setShown({ text: routine.name, outcome, intent: runIntent(routine.id) });
  };
  // "Eliminar": one delete of a routine at a time.
  const remove = (routine: Routine) => client.post(deleteIntent(routine.id), async (posting) => {
    try {
      await posting.write('DELETE', `/hosted/routines/${routine.id}`);
      feedback('cancelled');
      void model.data.loadRoutines();
    } catch (error) {
      failureFeedback(error);
    }
  });
  const saveBusy = client.posting(kEditorIntent) || (intent !== undefined && model.sendings.sending(intent));
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.routines} back="tasks" />
      <Body label={t.routines}>
        {model.console.routinesLoaded && routines.length === 0 && !editing ? <p class="wl-soft">{t.routinesEmpty}</p> : null}
        {editing ? (
          <form class="wl-editor" onSubmit={(event) => { event.preventDefault(); void save(); }}>
            <label>{t.routineName}<input type="text" maxLength={200} value={editing.name ?? ''} onInput={(event) => setEditing({ ...editing, name: (event.target as HTMLInputElement).value })} /></label>
            <label>{t.routinePrompt}<textarea rows={3} maxLength={4000} value={editing.prompt ?? ''} onInput={(event) => setEditing({ ...editing, prompt: (event.target as HTMLTextAreaElement).value })} /></label>
            <label>{t.routineEvery}<input type="number" min={1} max={720} value={editing.schedule?.everyHours ?? ''} onInput={(event) => {
              const hours = Math.floor(Number((event.target as HTMLInputElement).value));
              setEditing({ ...editing, schedule: Number.isFinite(hours) && hours >= 1 ? { everyHours: hours } : undefined });
            }} /></label>
            <label><input type="checkbox" checked={editing.pinned === true} onChange={() => setEditing({ ...editing, pinned: !editing.pinned })} /> {t.routinePin}</label>
            <div class="wl-actions">
              <Btn
                label={intent !== undefined && model.sendings.unconfirmed(intent) ? t.resend : t.save} primary gesture="save" disabled={saveBusy}
                onClick={() => void save()}
              />
              <Btn label={t.cancel} onClick={() => setEditing(undefined)} />
            </div>
          </form>
        ) : (
          <ul class="wl-files">
            {routines.map((routine) => (
              <li key={routine.id}>
                <button type="button" class="wl-link" onClick={() => setEditing(routine)}>{routine.name}</button>
                <span class="wl-soft">{routine.schedule?.everyHours ? fill(t.every, { hours: routine.schedule.everyHours }) : ''}</span>
                <Btn label={t.routineRun} gesture="work" disabled={model.sendings.sending(runIntent(routine.id))} onClick={() => void run(routine)} />
                <Btn label={t.routineDelete} disabled={client.posting(deleteIntent(routine.id))} onClick={() => void remove(routine)} />
              </li>
            ))}
          </ul>
        )}
      </Body>
      <SendingStatus t={t} shown={shown} unkept={shown !== undefined && model.sendings.unkept(shown.intent)} />
      {!editing ? <div class="wl-actions wl-deep-foot"><Btn label={t.routineNew} primary gesture="write" onClick={() => setEditing({})} /></div> : null}
    </div>
  );
}

// ---- connections

function ConnectionsView({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const [query, setQuery] = useState('');
  const [catalog, setCatalog] = useState<{ entries: CatalogEntry[]; cursor?: string }>({ entries: [] });
  const [failed, setFailed] = useState(false);
  const connections: ConnectorLink[] = model.console.connections;
  // Searches and further pages overlap: only the latest-started one counts.
  const pages = useRef(new LatestWins()).current;
  const search = async (cursor?: string) => {
    const params = [query.trim() ? `search=${encodeURIComponent(query.trim().slice(0, 120))}` : '', cursor ? `cursor=${cursor}` : ''].filter(Boolean).join('&');
    const ticket = pages.start();
    try {
      const page = readCatalog(await model.app.client.get(`/hosted/connectors/catalog${params ? `?${params}` : ''}`));
      if (!pages.take(ticket)) return;
      setCatalog((old) => ({ entries: cursor ? [...old.entries, ...page.entries] : page.entries, cursor: page.cursor }));
      setFailed(false);
      if (query.trim()) feedback('search_ready');
    } catch (error) {
      if (!pages.take(ticket)) return;
      failureFeedback(error);
      setFailed(true);
    }
  };
  useEffect(() => {
    void search();
  }, []);
  const client = model.app.client;
  const disconnecting = (connection: ConnectorLink) => ['disconnect', connection.id];
  const disconnect = (connection: ConnectorLink) => client.post(disconnecting(connection), async (posting) => {
    try {
      await posting.write('POST', `/hosted/connectors/connections/${connection.id}/disconnect`);
      feedback('disconnected');
      void model.data.refreshNow();
    } catch (error) {
      failureFeedback(error);
    }
  });
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.connections} />
      <Body label={t.connections}>
        <ul class="wl-files">
          {connections.map((connection) => (
            <li key={connection.id} data-status={connection.status}>
              <span>{connection.name}</span>
              <span class="wl-soft">{connectionState(t, connection.status)}</span>
              {connection.status === 'connected' ? <Btn label={t.disconnect} disabled={client.posting(disconnecting(connection))} onClick={() => void disconnect(connection)} /> : null}
              {connection.status === 'pending' && connection.link ? (
                <>
                  <Btn label={t.connectorContinue} gesture="link" onClick={() => continueConnector(connection.link, connection.linkExpiresAt)} />
                  {controlVersion3() ? <Btn label={t.copyLink} gesture="copy" onClick={() => void copyText(connection.link as string)} /> : null}
                </>
              ) : null}
            </li>
          ))}
        </ul>
        <h4>{t.catalog}</h4>
        <form class="wl-row" onSubmit={(event) => { event.preventDefault(); feedback('searching'); void search(); }}>
          <input type="search" maxLength={120} placeholder={t.searchConnectors} value={query} onInput={(event) => setQuery((event.target as HTMLInputElement).value)} />
        </form>
        <Failure t={t} failed={failed} />
        <ul class="wl-files">
          {catalog.entries.map((entry) => (
            <li key={entry.slug}>
              <span>{entry.name}</span>
              <span class="wl-soft">{entry.description}</span>
              <Btn label={t.connect} gesture="link" disabled={client.posting(connectIntent(entry.slug))} onClick={() => void model.connect(entry.slug)} />
            </li>
          ))}
        </ul>
        {catalog.cursor ? <Btn label={t.loadMore} onClick={() => void search(catalog.cursor)} /> : null}
      </Body>
    </div>
  );
}

// ---- folders of this computer

function FoldersPanel({ ctx }: { ctx: ViewContext }) {
  const { model, t } = ctx;
  const [view, setView] = useState<FoldersView>({});
  const session = useRef<FoldersSession | undefined>(undefined);
  useEffect(() => {
    const folders = new FoldersSession(model.app.client, model.app.workerId, setView);
    session.current = folders;
    folders.open();
    return () => folders.close();
  }, []);
  const folders = session.current;
  const native = view.native;
  const consoleCopy = isBag(view.console) ? view.console : {};
  const consoleEnabled = typeof consoleCopy.enabled === 'boolean' ? consoleCopy.enabled : undefined;
  const off = (consoleEnabled ?? native?.enabled) === false;
  const linkTexts = { online: t.folderOnline, connecting: t.folderConnecting, offline: t.folderOffline, unpaired: t.folderUnpaired };
  const stateText = (id: string, state: string) => {
    if (state === 'permission') return t.folderPermission;
    if (state === 'missing') return t.folderMissing;
    if (off) return t.folderPaused;
    return linkTexts[folderLink(view, id)];
  };
  const run = (work: () => void) => {
    try {
      work();
    } catch {
      feedback('attention');
    }
  };
  return (
    <div class="wl-deep">
      <Head ctx={ctx} title={t.folders} back="settings" />
      <Body label={t.folders}>
        <p class="wl-soft">{t.foldersIntro}</p>
        {off ? <p class="wl-alert">{t.foldersOff}</p> : null}
        {/* It says to press "Añadir carpeta": only while that is offered. */}
        {sharingLost(view) && folders?.addShown() ? <p class="wl-alert" role="alert">{t.foldersUnpaired}</p> : null}
        {native?.error ? <p class="wl-alert" role="alert">{folderLine(t, native.error)}</p> : null}
        {view.message ? <p class="wl-alert" role="alert">{nativeLine(t, view.message)}</p> : null}
        {native && native.folders.length === 0 ? <p class="wl-soft">{t.noFolders}</p> : null}
        <ul class="wl-files">
          {(native?.folders ?? []).map((folder) => (
            <li key={folder.id} data-state={folder.state}>
              <span>{folder.name}</span>
              <span class="wl-soft">{stateText(folder.id, folder.state)}</span>
              {folder.state === 'permission' && native?.platform === 'macos' ? (
                <>
                  <span class="wl-soft">{t.folderPermissionMac}</span>
                  <Btn label={t.openSystemSettings} onClick={() => run(() => folders?.settings('files'))} />
                  <Btn label={t.fullDisk} onClick={() => run(() => folders?.settings('full'))} />
                </>
              ) : null}
              <Btn label={t.removeFolder} onClick={() => run(() => folders?.remove(folder.id))} />
            </li>
          ))}
        </ul>
      </Body>
      {folders?.addShown() ? (
        <div class="wl-actions wl-deep-foot">
          <Btn label={native?.picking ? t.picking : t.addFolder} primary gesture="files" disabled={folders.addDisabled()} onClick={() => void folders.add()} />
        </div>
      ) : null}
    </div>
  );
}

