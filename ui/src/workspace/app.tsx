// The workspace page's components: the bootstrap screen until the console accepts the access, then
// the notch views.
import { render } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Bootstrap, type BootView } from './bootstrap';
import { connectNative, type Handshake } from './contract';
import { quietly, settingsRoute } from './navigation';
import { Mark } from './notch/mark_view';
import { NotchViews } from './notch/notch';
import { NotchApp, type ViewHost } from './notch_app';
import { forgetSendings, language, workspaceOrigin } from './storage';
import { texts, type Texts } from './texts';
import { UpdateRow, useUpdateStatus } from './update_row';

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

// Forwards the services' calls to whatever the mounted views registered.
export function forwardingHost(handlers: { current: Partial<ViewHost> }): ViewHost {
  return {
    openChat: () => handlers.current.openChat?.(),
    openPanel: (request) => handlers.current.openPanel?.(request),
    openDelivery: () => handlers.current.openDelivery?.(),
    collapse: () => handlers.current.collapse?.(),
    openConversation: (sessionId) => handlers.current.openConversation?.(sessionId) ?? false,
    ensureConversation: (posting) => handlers.current.ensureConversation?.(posting) ?? Promise.reject(new Error('no conversation view')),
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
        // Signed out: the notch application ends before the page navigates away, and what the
        // worker's sendings kept goes with the access.
        () => {
          forgetSendings(workspaceOrigin(), current.current?.workerId);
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
  if (app) return <NotchViews app={app} handlers={handlers} key={String(app.workerId)} />;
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
