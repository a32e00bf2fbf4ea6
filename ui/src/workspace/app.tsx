// The workspace page's components: the bootstrap screen until the console accepts the access, then
// the notch host in which the notch views live.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { createMark, type Connection, type Mark as MarkHandle, type Mood } from '../shared/mark';
import { Bootstrap, type BootView } from './bootstrap';
import { connectNative, type Handshake } from './contract';
import { reportLayout } from './layout';
import { quietly, settingsRoute } from './navigation';
import { NotchApp, type PanelRequest, type PanelView, type ViewHost } from './notch_app';
import { currentUpdateStatus, type UpdateStatus } from './payloads';
import { language } from './storage';
import { activityCount } from './store';
import { texts, type Texts } from './texts';
import { manualDownloadUrl, rowAction, rowShown, runRowAction } from './updates';

function Mark({ size, mood, connection }: { size: number; mood: Mood; connection?: Connection }) {
  const holder = useRef<HTMLDivElement>(null);
  const mark = useRef<MarkHandle | undefined>(undefined);
  useEffect(() => {
    mark.current = createMark(holder.current as HTMLDivElement, { size, mood, decorative: true });
    return () => mark.current?.destroy();
  }, []);
  useEffect(() => mark.current?.setMood(mood), [mood]);
  useEffect(() => {
    if (connection) mark.current?.setConnection(connection);
  }, [connection]);
  useEffect(() => mark.current?.setSize(size), [size]);
  return <div class="ws-mark" ref={holder} />;
}

// The update row: current version, status text, percent while downloading, and one action.
export function UpdateRow({ status, t }: { status: UpdateStatus | undefined; t: Texts }) {
  if (!rowShown(status)) return null;
  const { action, disabled } = rowAction(status);
  const text =
    status.code !== null ? t.codes[status.code]
    : status.phase === 'error' || status.phase === 'blocked' ? t.codes.network
    : t.phases[status.phase];
  const label = action === 'install' ? t.actionInstall : action === 'download' ? t.actionDownload : t.actionCheck;
  return (
    <div class="ws-update-row" data-phase={status.phase}>
      <span class="ws-update-version">
        {status.current_version}
        {status.version !== null ? ` → ${status.version}` : ''}
      </span>
      <span class="ws-update-status">
        {text}
        {status.phase === 'downloading' && status.percent !== null ? ` ${status.percent} %` : ''}
      </span>
      {status.phase === 'manual' ? (
        <button type="button" class="ws-button" onClick={() => quietly(() => window.open(manualDownloadUrl(), '_blank', 'noopener'))}>
          {t.download}
        </button>
      ) : (
        <button type="button" class="ws-button" disabled={disabled} onClick={() => quietly(runRowAction)}>
          {label}
        </button>
      )}
    </div>
  );
}

function useUpdateStatus(): UpdateStatus | undefined {
  const [status, setStatus] = useState(() => currentUpdateStatus());
  useEffect(() => {
    const onUpdate = () => setStatus(currentUpdateStatus());
    window.addEventListener('veldro-native-update', onUpdate);
    return () => window.removeEventListener('veldro-native-update', onUpdate);
  }, []);
  return status;
}

function BootScreen({ boot, view, t }: { boot: Bootstrap; view: BootView; t: Texts }) {
  const status = useUpdateStatus();
  const incompatible = view.phase === 'incompatible';
  const failed = view.phase === 'failed' || incompatible;
  const line = incompatible ? t.updateVeldro : view.phase === 'failed' ? t.connectVeldro : t.connecting;
  let corner: { label: string; act(): void };
  if (incompatible && view.detailsOpen) corner = { label: t.collapse, act: () => boot.setDetailsOpen(false) };
  else if (incompatible) corner = { label: t.reviewUpdate, act: () => boot.setDetailsOpen(true) };
  else if (view.phase === 'failed' && view.retryable) corner = { label: t.retry, act: () => boot.retryNow() };
  else corner = { label: t.connect, act: () => quietly(settingsRoute) };
  return (
    <section class="ws-boot" data-phase={view.phase} data-details={incompatible && view.detailsOpen ? 'open' : 'closed'}>
      <div class="ws-boot-bar">
        <Mark size={30} mood={failed ? 'attention' : 'idle'} connection={failed ? 'failed' : 'connecting'} />
        <p class="visually-hidden" role="status" aria-live="polite">{line}</p>
        <button type="button" class="ws-corner" onClick={corner.act}>{corner.label}</button>
      </div>
      {incompatible && view.detailsOpen && (
        <div class="ws-boot-details">
          <h1>{t.updateVeldro}</h1>
          <p>{t.incompatibleText}</p>
          <UpdateRow status={status} t={t} />
          <button type="button" class="ws-button" onClick={() => quietly(settingsRoute)}>{t.reviewConnection}</button>
        </div>
      )}
    </section>
  );
}

const kWorkspaceViews: ReadonlySet<PanelView> = new Set(['chat', 'conversations', 'tasks', 'connections', 'files', 'knowledge', 'team', 'desktop', 'customize']);

// The notch host: collapsed or open on a view, with the layout that follows. The notch views
// render into its view container.
function NotchHost({ app, handlers, t }: { app: NotchApp; handlers: { current: Partial<ViewHost> }; t: Texts }) {
  const [open, setOpen] = useState<PanelView | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [, setVersion] = useState(0);
  // At once when mounted, not after the next paint.
  useLayoutEffect(() => {
    handlers.current = {
      openChat: () => setOpen('chat'),
      openPanel: (request: PanelRequest) => setOpen('panel' in request ? request.panel : 'chat'),
      openDelivery: () => setOpen('chat'),
      collapse: () => setOpen(undefined),
      updateChanged: () => setVersion((v) => v + 1),
    };
    const unsubscribe = app.store.subscribe((state) => setBusy(activityCount(state) > 0));
    app.start();
    return () => {
      unsubscribe();
      app.end();
    };
  }, []);
  useLayoutEffect(() => {
    app.setOpen(open !== undefined);
    reportLayout(open === undefined ? (busy ? 'compact' : 'peek') : kWorkspaceViews.has(open) ? 'workspace' : 'card', false);
  }, [open, busy]);
  return (
    <section class="ws-notch" data-open={open === undefined ? 'false' : 'true'} data-view={open ?? ''}>
      <div class="ws-pill">
        <button type="button" class="ws-handle" aria-label={t.open} onClick={() => setOpen(open === undefined ? 'overview' : undefined)}>
          <Mark size={16} mood={busy ? 'working' : 'idle'} connection="connected" />
        </button>
      </div>
      {open !== undefined && <div class="wl-view" data-view={open} />}
    </section>
  );
}

// Forwards the services' calls to whatever the mounted views registered.
function forwardingHost(handlers: { current: Partial<ViewHost> }): ViewHost {
  return {
    openChat: () => handlers.current.openChat?.(),
    openPanel: (request) => handlers.current.openPanel?.(request),
    openDelivery: () => handlers.current.openDelivery?.(),
    collapse: () => handlers.current.collapse?.(),
    openConversation: (sessionId) => handlers.current.openConversation?.(sessionId) ?? false,
    ensureConversation: () => handlers.current.ensureConversation?.() ?? Promise.reject(new Error('no conversation view')),
    say: (text) => handlers.current.say?.(text),
    note: (text) => handlers.current.note?.(text),
    updateChanged: () => handlers.current.updateChanged?.(),
  };
}

function WorkspacePage() {
  const t = texts(language());
  const handlers = useRef<Partial<ViewHost>>({});
  const [app, setApp] = useState<NotchApp | undefined>(undefined);
  const current = useRef<NotchApp | undefined>(undefined);
  const boot = useMemo(
    () =>
      new Bootstrap(
        (accepted) => {
          current.current = new NotchApp({ ...accepted, host: forwardingHost(handlers) });
          setApp(current.current);
        },
        // Signed out: the notch application ends before the page navigates away.
        () => {
          current.current?.end();
          current.current = undefined;
          setApp(undefined);
        },
      ),
    [],
  );
  const [view, setView] = useState(boot.current());
  // The first layout report goes out at once on start.
  useLayoutEffect(() => {
    const unsubscribe = boot.subscribe(setView);
    boot.start();
    return () => {
      unsubscribe();
      boot.stop();
    };
  }, []);
  if (app) return <NotchHost app={app} handlers={handlers} t={t} />;
  return <BootScreen boot={boot} view={view} t={t} />;
}

// The page's start: root element, handshake and bridge functions, then the notch application.
export async function startPage(doc: Document = document): Promise<Handshake | undefined> {
  const root = doc.getElementById('root');
  if (!root) throw new Error('missing #root');
  doc.documentElement.lang = language();
  const handshake = await connectNative();
  render(<WorkspacePage />, root);
  return handshake;
}
