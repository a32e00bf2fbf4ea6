// The update row of the settings view and of the incompatible bootstrap screen: the current
// version, the status text, the percent while downloading, and one action.
import { useEffect, useState } from 'preact/hooks';
import { own } from './lookup';
import { quietly } from './navigation';
import { currentUpdateStatus, type UpdateStatus } from './payloads';
import type { Texts } from './texts';
import { manualDownloadUrl, rowAction, rowShown, runRowAction } from './updates';

export function UpdateRow({ status, t }: { status: UpdateStatus | undefined; t: Texts }) {
  if (!rowShown(status)) return null;
  const { action, disabled } = rowAction(status);
  const text =
    status.code !== null ? own(t.codes, status.code)
    : status.phase === 'error' || status.phase === 'blocked' ? t.codes.network
    : own(t.phases, status.phase);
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


// The update status, re-read on each `veldro-native-update`.
export function useUpdateStatus(): UpdateStatus | undefined {
  const [status, setStatus] = useState(() => currentUpdateStatus());
  useEffect(() => {
    const onUpdate = () => setStatus(currentUpdateStatus());
    window.addEventListener('veldro-native-update', onUpdate);
    return () => window.removeEventListener('veldro-native-update', onUpdate);
  }, []);
  return status;
}
