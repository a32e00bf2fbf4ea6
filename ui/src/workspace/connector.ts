// Continuing a pending connector authorization: only a link page of the connector service's fixed
// host is accepted, and the native side opens it in the browser.
import { feedback } from './feedback';
import { connectorRoute } from './navigation';
import { connectorEnabled } from './properties';

// The same host the native side opens link pages on.
export const kConnectorHost = 'connect.veldro.com';
const kLinkPath = /^\/link\/([A-Za-z0-9_-]{1,160})$/;

// The link id of an acceptable link: https, the fixed host, /link/<id>, nothing else.
export function connectorLinkId(link: unknown): string | undefined {
  if (typeof link !== 'string' || link.length > 256) return undefined;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return undefined;
  }
  const exact = `https://${kConnectorHost}${url.pathname}`;
  const id = kLinkPath.exec(url.pathname);
  return url.protocol === 'https:' && url.host === kConnectorHost && link === exact && id ? id[1] : undefined;
}

// Through the native side when the route is enabled, else as a new window. False when the link
// is refused or expired.
export function continueConnector(link: unknown, expiresAt?: number): boolean {
  const id = connectorLinkId(link);
  if (!id || (expiresAt !== undefined && expiresAt <= Date.now())) {
    feedback('attention');
    return false;
  }
  if (connectorEnabled()) connectorRoute(id);
  else window.open(link as string, '_blank', 'noopener');
  feedback('awaiting_oauth');
  return true;
}
