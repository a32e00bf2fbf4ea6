// The update notice under the home cards; its height is the foot of the fit.
import { quietly } from '../navigation';
import { feedback } from '../feedback';
import type { UpdateStatus } from '../payloads';
import { manualDownloadUrl } from '../updates';
import { Btn } from './cards';
import type { ViewContext } from './context';
import type { NoticeKind } from './update_notice';
import { putOffNotice } from './update_notice';
import { fill } from './texts';

export function UpdateNotice({ ctx, status, kind, onChange }: { ctx: ViewContext; status: UpdateStatus; kind: NoticeKind; onChange: () => void }) {
  const { t, model, now } = ctx;
  const title = status.version ? fill(t.updateTitle, { version: status.version }) : t.updateTitleBare;
  const later = () => {
    putOffNotice(status, now);
    feedback('dismissed');
    onChange();
  };
  const update = () => {
    model.app.intent.choose();
    feedback('accepted', 'download');
    onChange();
  };
  let body;
  switch (kind) {
    case 'available':
      body = (
        <>
          {status.notes ? <p class="wl-soft wl-clamp">{status.notes}</p> : null}
          <div class="wl-actions">
            <Btn label={t.updateNow} primary gesture="download" onClick={update} />
            <Btn label={t.updateLater} onClick={later} />
          </div>
        </>
      );
      break;
    case 'downloading':
      body = <p class="wl-soft">{t.updateDownloading}{status.percent !== null ? ` ${status.percent} %` : ''}</p>;
      break;
    case 'deferred':
      body = <p class="wl-soft">{t.updateDeferred}</p>;
      break;
    case 'installing':
      body = <p class="wl-soft">{t.updateInstalling}</p>;
      break;
    case 'manual':
      body = (
        <>
          <p class="wl-soft">{t.updateManual}</p>
          <div class="wl-actions">
            <Btn label={t.updateDownload} primary onClick={() => quietly(() => window.open(manualDownloadUrl(), '_blank', 'noopener'))} />
            <Btn label={t.updateLater} onClick={later} />
          </div>
        </>
      );
      break;
    case 'signature':
    case 'failed':
      body = (
        <>
          <p class="wl-soft">{kind === 'signature' ? t.updateSignature : t.updateFailed}</p>
          <div class="wl-actions">
            <Btn label={t.updateGotIt} onClick={later} />
          </div>
        </>
      );
      break;
  }
  return (
    <aside class="notch-update-notice" data-kind={kind}>
      <p class="wl-notice-title">{title}</p>
      {body}
    </aside>
  );
}
