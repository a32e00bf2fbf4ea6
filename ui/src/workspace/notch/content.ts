// How an agent reply reaches the page: Markdown rendered by marked (tables on) with raw HTML shown
// as text, then sanitised by DOMPurify; a flat JSON object as a list of facts; the stop reason a
// console writes into a stuck task's result.
import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';
import { isLosslessNumber, readJson } from '../json';
import { deception } from './approval/deceptive';

const kEscapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value: string): string {
  return value.replace(/[&<>"']/g, (c) => kEscapes[c]);
}

// Only absolute http and https links without credentials are kept.
export function safeLink(href: string): string | undefined {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return undefined;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username !== '' || url.password !== '') return undefined;
  return url.href;
}

const marked = new Marked({ gfm: true, breaks: false, async: false });
marked.use({
  renderer: {
    // No raw HTML: what the agent wrote as markup is shown as text.
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(token.text);
    },
    link(token: Tokens.Link) {
      const inner = this.parser.parseInline(token.tokens);
      const href = safeLink(token.href);
      if (!href) return inner;
      return `<a href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer">${inner}</a>`;
    },
    // Images are shown by their alternative text; nothing is fetched.
    image(token: Tokens.Image) {
      return escapeHtml(token.text);
    },
  },
});

const kAllowedTags = [
  'a', 'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'table', 'thead', 'tbody', 'tr', 'th', 'td', 'input',
];

let purifier: ReturnType<typeof DOMPurify> | undefined;

// A sanitiser of its own, so that its hook applies to replies only: every kept link opens as a
// new window without access to the page.
function replyPurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName !== 'A') return;
    const href = node.getAttribute('href');
    if (href === null) return;
    // The URI rule of the sanitiser would apply to every attribute (an "align" too): links are
    // checked here instead.
    if (safeLink(href) === undefined) {
      node.removeAttribute('href');
      return;
    }
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  });
  return purifier;
}

export function sanitize(html: string): string {
  return replyPurifier().sanitize(html, {
    ALLOWED_TAGS: kAllowedTags,
    ALLOWED_ATTR: ['href', 'align', 'type', 'checked', 'disabled', 'start'],
    FORBID_ATTR: ['style'],
    ALLOW_DATA_ATTR: false,
  });
}

function readableHref(href: string): string {
  try {
    return decodeURI(href);
  } catch {
    return href;
  }
}

// Link text that reads as an address on another host than the link's own, or that holds unseen
// characters or look-alike letters (approval/deceptive.ts), as does a link whose own address does.
export function misleading(label: string, href: string): boolean {
  const shown = label.trim();
  if (deception(shown) !== undefined || deception(readableHref(href)) !== undefined) return true;
  if (!/^\S+\.\S+$/.test(shown)) return false;
  try {
    const named = new URL(/^[a-z]+:\/\//i.test(shown) ? shown : `https://${shown}`);
    return named.host.replace(/^www\./, '') !== new URL(href).host.replace(/^www\./, '');
  } catch {
    return false;
  }
}

// Puts a warning after a link whose text (`label`) names another host than the one it leads to;
// `say` words it for that host.
export function flagIfMisleading(link: Element, label: string, href: string, say: (host: string) => string): void {
  if (!misleading(label, href)) return;
  const flag = document.createElement('span');
  flag.className = 'wl-flag';
  flag.textContent = ` ⚠ ${say(new URL(href).host)}`;
  link.after(flag);
}

// Markdown to HTML that is safe to put into the page; with `linkMismatch`, each link whose text
// names another host is flagged.
export function renderMarkdown(markdown: string, linkMismatch?: (host: string) => string): string {
  const html = sanitize(marked.parse(markdown) as string);
  if (!linkMismatch) return html;
  // An inert template: the sanitised HTML is read, nothing in it loads.
  const holder = document.createElement('template');
  holder.innerHTML = html;
  for (const link of Array.from(holder.content.querySelectorAll('a[href]'))) {
    flagIfMisleading(link, link.textContent ?? '', link.getAttribute('href') as string, linkMismatch);
  }
  return holder.innerHTML;
}

export type Fact = [string, string];

const kFactsMax = 65_536;

// A flat JSON object of 1 to 20 scalar fields, as label and value; anything else is not facts.
export function factsOf(reply: string): Fact[] | undefined {
  const trimmed = reply.trim();
  if (reply.length > kFactsMax || !trimmed.startsWith('{')) return undefined;
  let value: unknown;
  try {
    value = readJson(trimmed);
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const entries = Object.entries(value);
  if (entries.length < 1 || entries.length > 20) return undefined;
  const facts: Fact[] = [];
  for (const [key, field] of entries) {
    // A number written with more digits than a double holds shows the digits it came with.
    if (field !== null && typeof field === 'object' && !isLosslessNumber(field)) return undefined;
    facts.push([key, field === null ? '—' : String(field)]);
  }
  return facts;
}

export type StopWhat = 'model' | 'permission' | 'time' | 'died' | 'tool' | 'loop';

const kStop = /VeldroBot paró la tarea \((model|permission|time|died|tool|loop)(?::([A-Za-z0-9_.:-]{1,80}))?\)/;

// The console's stop reason of a task that failed with runtime_timeout or runtime_failed.
export function stopReason(failure: string | undefined, result: string | undefined): { what: StopWhat; tool: string } | undefined {
  if ((failure !== 'runtime_timeout' && failure !== 'runtime_failed') || typeof result !== 'string') return undefined;
  const match = kStop.exec(result);
  if (!match) return undefined;
  return { what: match[1] as StopWhat, tool: match[2] ?? '?' };
}
