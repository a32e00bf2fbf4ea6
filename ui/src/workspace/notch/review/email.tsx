// The review of an e-mail: its people, subject and message as the record gives them, and its HTML
// body as a preview that fetches nothing (emailHtml); the message's text as the editor shows it, and
// whether it names anyone who receives it.
import DOMPurify from 'dompurify';
import type { ComponentChildren } from 'preact';
import { flagIfMisleading, safeLink } from '../content';
import { childKey, jsonText } from '../approval/drawn';
import { marked } from '../approval/deceptive';
import { Said } from '../approval/said';
import { memberLabel, receiving, type AddressProblem, type PeopleRow, type ShownRecipients } from '../recipients';
import { fill, type NotchTexts } from '../texts';
import { TextEditor } from './editor';
import { LongText } from './frames';
import { CutMark, memberAttributes } from './parts';
import type { ReviewContent } from './record';

// Whether an e-mail names anyone who receives it, as it stands (with the employee's edit).
export function hasRecipient(content: ReviewContent): boolean {
  const names = (row: PeopleRow) => row.shown.read.length + row.shown.unread.length > 0;
  return content.to.trim() !== '' || content.unread.length > 0 || content.people.some((row) => receiving(row.member) && names(row));
}

// Elements that only show something fetched from elsewhere, and the attributes that fetch.
const kRemoteElements = 'img, picture, video, audio, image, embed, object, iframe, frame';
const kRemoteAttributes: ReadonlySet<string> = new Set(['src', 'srcset', 'poster', 'background', 'data', 'lowsrc', 'dynsrc', 'href', 'xlink:href']);

// Whether an attribute's value, read as CSS (as SVG reads its paint, filter, mask, clip and
// marker attributes), names a resource: a url() or an image set, also behind escapes or comments.
export function namesResource(value: string): boolean {
  const css = value
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, '')
    .replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?/g, (_, hex: string) => String.fromCodePoint(Math.min(Number.parseInt(hex, 16), 0x10ffff) || 0xfffd))
    .replace(/\\(.)/g, '$1')
    .replace(/\s+/g, '')
    .toLowerCase();
  return css.includes('url(') || css.includes('image-set(');
}

// An email's HTML body: sanitised; everything it would fetch from elsewhere blocked and shown by
// the image marker (an element that only shows such a resource is replaced by it, an attribute
// that fetches or names a resource by url() is removed with the marker put before its element);
// links (and image-map areas) whose text names another address flagged, every link opening as a
// new window.
export function emailHtml(html: string, t: NotchTexts): string {
  const fragment = DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true, FORBID_ATTR: ['style', 'class', 'id'], FORBID_TAGS: ['style', 'form', 'input', 'button'] }) ?? document.createDocumentFragment();
  // The marker stands before what it replaces, or before the drawing that holds it: text inside
  // an SVG drawing is not shown.
  const mark = (element: Element) => (element.closest('svg') ?? element).before(document.createTextNode(t.blockedImage));
  for (const element of Array.from(fragment.querySelectorAll(kRemoteElements))) {
    mark(element);
    element.remove();
  }
  for (const element of Array.from(fragment.querySelectorAll('*'))) {
    const link = element.localName === 'a' || element.localName === 'area';
    const fetching = Array.from(element.attributes).filter((a) => !(link && a.name === 'href') && (kRemoteAttributes.has(a.name) || namesResource(a.value)));
    for (const attribute of fetching) element.removeAttribute(attribute.name);
    if (fetching.length > 0) mark(element);
    // A link's ping is a request of its own when it is followed.
    element.removeAttribute('ping');
  }
  for (const link of Array.from(fragment.querySelectorAll('a, area'))) {
    const href = safeLink(link.getAttribute('href') ?? '');
    if (!href) {
      link.replaceWith(...Array.from(link.childNodes));
      continue;
    }
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer');
    const label = link.localName === 'area' ? link.getAttribute('alt') ?? '' : link.textContent ?? '';
    flagIfMisleading(link, label, href, (host) => fill(t.linkMismatch, { href: host }));
  }
  // Its text as every text of a review is drawn (approval/said.tsx): unseen characters written
  // out, and a text that reads as something else flagged.
  const walker = document.createTreeWalker(fragment, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node as Text);
  for (const node of texts) {
    const read = marked(node.data);
    if (!read.deception) continue;
    node.data = read.shown;
    const flag = document.createElement('span');
    flag.className = 'wl-flag';
    flag.setAttribute('data-deceptive', '');
    flag.textContent = ` ⚠ ${t.deceptiveText}`;
    node.after(flag);
  }
  const holder = document.createElement('div');
  holder.append(fragment);
  return holder.innerHTML;
}

// Block elements: each stands as a paragraph of its own in an HTML body's text.
const kParagraphs = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'table', 'ul', 'ol', 'section', 'article', 'header', 'footer', 'hr']);
const kLines = new Set(['li', 'tr', 'dt', 'dd']);
const kUnseen = new Set(['script', 'style', 'template', 'noscript', 'head', 'title']);

// The text of an HTML body as the employee reads it: paragraphs apart by a blank line, line
// breaks kept. The HTML is parsed into an inert document, which loads and runs nothing.
export function htmlText(html: string): string {
  const body = new DOMParser().parseFromString(html, 'text/html').body;
  let out = '';
  const walk = (node: Node, pre: boolean) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out += pre ? node.textContent ?? '' : (node.textContent ?? '').replace(/\s+/g, ' ');
      return;
    }
    if (!(node instanceof Element)) return;
    const name = node.localName;
    if (kUnseen.has(name)) return;
    if (name === 'br') {
      out += '\n';
      return;
    }
    const apart = kParagraphs.has(name) ? '\n\n' : kLines.has(name) ? '\n' : '';
    out += apart;
    for (const child of Array.from(node.childNodes)) walk(child, pre || name === 'pre');
    out += apart;
  };
  walk(body, false);
  return out.replace(/[ \t]*\n[ \t]*/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
}

// The message as the editor shows it: its text, or the text of its HTML when it has no text.
export function messageText(content: ReviewContent): string {
  return content.body !== '' || content.bodyHtml === undefined ? content.body : htmlText(content.bodyHtml);
}

// Whether an e-mail's plain text says something else than its HTML (an empty one too): both are
// sent, so both show.
export function plainDiffers(content: ReviewContent): boolean {
  if (content.bodyHtml === undefined || content.bodyTaken === undefined) return false;
  const words = (value: string) => value.replace(/\s+/g, ' ').trim();
  return words(content.body) !== words(htmlText(content.bodyHtml));
}

// The recipients of one member as the review draws them: each one under its own path, those the
// page reads first, then the others marked; the member's JSON text when it names nobody.
function Recipients({ shown: list, member, value, t }: { shown: ShownRecipients; member: string; value: unknown; t: NotchTexts }) {
  const keyOf = (at: number | undefined) => (at === undefined ? member : childKey(member, at));
  const parts = [
    ...list.read.map((text, n) => ({ key: keyOf(list.readAt[n]), text })),
    ...list.unread.map((json, n) => ({ key: keyOf(list.unreadAt[n]), text: `⚠ ${json}` })),
  ];
  if (parts.length === 0) return value === undefined ? null : <span data-member={member} class="wl-soft">{jsonText(value)}</span>;
  return <>{parts.map((part, n) => <>{n > 0 ? ', ' : null}<span key={part.key} data-member={part.key}><Said text={part.text} t={t} /></span></>)}</>;
}

// The e-mail as the review draws it: the sender, "Para" and the other people, the members the view
// does not read, the subject, and the message (its HTML as a preview, its plain text beside it when
// that says something else), or their editors.
export function EmailView({ content, original, editing, change, html, problem, frames, t, lang, tool, heading, others }: {
  content: ReviewContent; original: ReviewContent | undefined; editing: boolean; change: (patch: Partial<ReviewContent>) => void; html: string;
  problem?: AddressProblem; frames: number; t: NotchTexts; lang: string; tool: ComponentChildren; heading: ComponentChildren; others: ComponentChildren;
}) {
  const at = (key: string | undefined) => memberAttributes(content.cut, key);
  const mark = (where: string | undefined) => <CutMark cuts={content.cut} where={where} t={t} lang={lang} />;
  // The sender before "Para", the other people after it, each under its own label.
  const rows = (sender: boolean) => content.people.filter(({ member }) => (member === 'from') === sender).map((row) => (
    <p class="wl-review-people" key={row.member}>
      <span class="wl-review-label">{memberLabel(t, row.member)}</span> <span><Recipients shown={row.shown} member={row.key} value={row.value} t={t} /></span>
    </p>
  ));
  const toKey = content.toMember?.key;
  const bodyKey = content.bodyTaken?.key;
  const htmlKey = content.bodyHtmlTaken?.key;
  const differs = plainDiffers(content);
  // The HTML, while it is sent (an edit of the message drops it), even an empty one.
  const hasHtml = content.bodyHtml !== undefined;
  const htmlShown = hasHtml ? <div class="wl-email-html" {...at(htmlKey)} dangerouslySetInnerHTML={{ __html: html }} /> : null;
  return (
    <div class="wl-review-email wl-review-record">
      {tool}
      {heading}
      {rows(true)}
      <label>{t.to} {editing
        ? <TextEditor value={content.to} on={(to) => change({ to })} member={at(toKey)} />
        : <span>{content.toShown && content.toMember && content.toShown.unread.length === 0
          ? <Recipients shown={content.toShown} member={content.toMember.key} value={content.toMember.value} t={t} />
          : content.toShown && content.toMember ? <Recipients shown={{ ...content.toShown, unread: [], unreadAt: [] }} member={content.toMember.key} value={undefined} t={t} /> : null}</span>}
      </label>
      {problem ? <p class="wl-field-error" role="alert">{'open' in problem ? t.recipientsOpen : fill(t.recipientNotAddress, { part: problem.part })}</p> : null}
      {content.unread.length > 0 && content.toShown && toKey ? (
        <div class="wl-recipients-unread">
          <p>⚠ {t.recipientsUnread}</p>
          <ul>{content.unread.map((recipient, n) => {
            const index = content.toShown?.unreadAt[n];
            return <li key={n} data-member={index === undefined ? toKey : childKey(toKey, index)}><code><Said text={recipient} t={t} /></code></li>;
          })}</ul>
        </div>
      ) : null}
      {rows(false)}
      {others}
      <label>{t.subject} {editing
        ? <TextEditor value={content.subject} on={(subject) => change({ subject })} member={at(content.subjectTaken?.key)} />
        : <span {...at(content.subjectTaken?.key)}>{content.subject ? <Said text={content.subject} t={t} /> : content.subjectTaken ? '""' : t.noSubject}</span>}
      </label>
      {mark(content.subjectTaken?.key)}
      {editing ? <textarea rows={10} aria-label={t.body} value={messageText(content)} {...at(bodyKey)} onInput={(event) => change({ body: (event.target as HTMLTextAreaElement).value, bodyHtml: undefined })} />
      : hasHtml ? (differs || bodyKey === undefined ? htmlShown : <div {...at(bodyKey)}>{htmlShown}</div>)
      : bodyKey !== undefined || content.bodyHtmlTaken === undefined ? <LongText class="wl-email-text" member={at(bodyKey)} text={content.body} frames={frames} t={t} /> : null}
      {!editing ? mark(hasHtml ? htmlKey : bodyKey) : null}
      {!editing && hasHtml && differs ? (
        <>
          <p class="wl-hint">⚠ {t.plainTextAlso}</p>
          <LongText class="wl-email-text wl-email-plain" member={at(bodyKey)} text={content.body} frames={frames} t={t} />
          {mark(bodyKey)}
        </>
      ) : null}
      {editing && original?.bodyHtml !== undefined ? <p class="wl-hint">{t.plainTextHint}</p> : null}
      {/* While the message is not edited its HTML is still sent, so it still shows. */}
      {editing ? htmlShown : null}
    </div>
  );
}
