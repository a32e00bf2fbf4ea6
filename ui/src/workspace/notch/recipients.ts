// The recipients of an e-mail as the console gives them: one text holding the list, one object
// {email, name}, or a list of texts or of such objects. Every one of them is shown: a form the page
// does not read is shown as its JSON text and marked, never left out, so that nothing is approved
// for a recipient the employee did not see. A typed list is read by the rules of RFC 5322 (a
// quoted display name may hold a comma), with ";" also taken as a separator, each recipient going
// back in the form it came in.

import { isBag, jsonText, type RecordReader, type Segment } from './approval/drawn';
import type { NotchTexts } from './texts';

export interface Mailbox {
  name?: string;
  email: string;
}

// A local part (dot-atom or quoted) and a domain (dot-atom or literal); letters beyond ASCII are
// allowed, as in internationalised addresses.
const kAtom = String.raw`[^\s"(),.:;<>@\[\\\]]+`;
const kAddress = new RegExp(String.raw`^(?:${kAtom}(?:\.${kAtom})*|"(?:[^"\\\r\n]|\\.)*")@(?:${kAtom}(?:\.${kAtom})*|\[[^\[\]\\\s]*\])$`);
// A display name that needs no quotes: no special character of an address.
const kPlainName = /^[^()<>[\]:;@\\,."]+$/;

// "Name <address>", with the name quoted when it holds a special character, or the bare address.
export function formatMailbox(box: Mailbox): string {
  if (!box.name) return box.email;
  const name = kPlainName.test(box.name) ? box.name : `"${box.name.replace(/[\\"]/g, '\\$&')}"`;
  return `${name} <${box.email}>`;
}

// A recipient in a form the page reads: a text that is not blank, or an object with a text
// `email`, a text `name` at most, and nothing else (a `type` or a nested list would be sent unseen
// in the address the page shows); undefined for any other form.
function readRecipient(recipient: unknown): string | undefined {
  if (typeof recipient === 'string') return recipient.trim() === '' ? undefined : recipient;
  if (!isBag(recipient) || typeof recipient.email !== 'string') return undefined;
  if (Object.keys(recipient).some((name) => name !== 'email' && name !== 'name') || (recipient.name !== undefined && typeof recipient.name !== 'string')) return undefined;
  return formatMailbox({ email: recipient.email, name: typeof recipient.name === 'string' ? recipient.name : undefined });
}

// The recipients one by one: `to` as a list, a single one (text or object) as a list of one.
function recipientList(to: unknown): unknown[] {
  if (to === undefined || to === null || to === '') return [];
  return Array.isArray(to) ? to : [to];
}

export interface ShownRecipients {
  // The recipients the page reads, as one address list: what the employee reads and may edit.
  read: string[];
  // The others, each as its JSON text: shown marked, and kept as they are by an edit.
  unread: string[];
  // Where each stands in the list (undefined: the member holds one recipient, not a list).
  readAt: (number | undefined)[];
  unreadAt: (number | undefined)[];
}

export function shownRecipients(to: unknown): ShownRecipients {
  const shown: ShownRecipients = { read: [], unread: [], readAt: [], unreadAt: [] };
  const list = Array.isArray(to);
  recipientList(to).forEach((recipient, at) => {
    const text = readRecipient(recipient);
    if (text !== undefined) {
      shown.read.push(text);
      shown.readAt.push(list ? at : undefined);
    } else {
      shown.unread.push(jsonText(recipient));
      shown.unreadAt.push(list ? at : undefined);
    }
  });
  return shown;
}

// Every recipient as it is shown: those the page reads, then the others marked.
export function shownList(shown: ShownRecipients): string[] {
  return [...shown.read, ...shown.unread.map((json) => `⚠ ${json}`)];
}

// The members of an e-mail that name who receives it or who appears to send it, in the order an
// e-mail shows them.
export const kPeopleMembers = ['from', 'to', 'cc', 'bcc', 'recipients', 'reply_to'] as const;
export type PeopleMember = (typeof kPeopleMembers)[number];

const kLabels: Record<PeopleMember, 'mailFrom' | 'to' | 'mailCc' | 'mailBcc' | 'mailRecipients' | 'mailReplyTo'> = {
  from: 'mailFrom', to: 'to', cc: 'mailCc', bcc: 'mailBcc', recipients: 'mailRecipients', reply_to: 'mailReplyTo',
};

// "De", "Para", "CC", "CCO", "Destinatarios", "Responder a" in the page's language.
export function memberLabel(t: NotchTexts, member: PeopleMember): string {
  return t[kLabels[member]];
}

// Those whose people receive it: an e-mail without one of them shown cannot be sent.
const kReceiving: ReadonlySet<string> = new Set(['to', 'cc', 'bcc', 'recipients']);

export function receiving(member: string): boolean {
  return kReceiving.has(member);
}

export interface PeopleRow {
  member: PeopleMember;
  // Where the e-mail holds it, and as it came.
  key: string;
  path: Segment[];
  value: unknown;
  shown: ShownRecipients;
}

// Every member of an e-mail that names who receives it or who appears to send it, in the order an
// e-mail shows them: each one present, also one that names nobody (an empty list is sent too).
export function takePeople(reader: RecordReader): PeopleRow[] {
  const rows: PeopleRow[] = [];
  for (const member of kPeopleMembers) {
    const found = reader.take(member);
    if (found) rows.push({ member, key: found.key, path: found.path, value: found.value, shown: shownRecipients(found.value) });
  }
  return rows;
}

// A row's recipients as one line: those the page reads, then the others marked; the value's JSON
// text when it names nobody.
export function peopleText(row: PeopleRow): string {
  const list = shownList(row.shown);
  return list.length > 0 ? list.join(', ') : jsonText(row.value);
}

// Splits at the commas and semicolons that stand outside quotes, comments and angle brackets;
// undefined when a quote, comment or bracket is left open.
function splitList(text: string): string[] | undefined {
  const parts: string[] = [];
  let current = '';
  let quoted = false;
  let comment = 0;
  let angle = false;
  for (let at = 0; at < text.length; ++at) {
    const char = text[at];
    if ((quoted || comment > 0) && char === '\\') {
      current += char + (text[++at] ?? '');
      continue;
    }
    if (quoted) quoted = char !== '"';
    else if (comment > 0) comment += char === '(' ? 1 : char === ')' ? -1 : 0;
    else if (char === '"') quoted = true;
    else if (char === '(') comment = 1;
    else if (char === '<') angle = true;
    else if (char === '>') angle = false;
    else if ((char === ',' || char === ';') && !angle) {
      parts.push(current);
      current = '';
      continue;
    }
    current += char;
  }
  if (quoted || comment > 0 || angle) return undefined;
  parts.push(current);
  return parts;
}

// Comments dropped, quoted strings read, white space folded: the words of a display name;
// undefined when it holds a special character outside quotes.
function phrase(text: string): string | undefined {
  let words = '';
  let comment = 0;
  for (let at = 0; at < text.length; ++at) {
    const char = text[at];
    if (comment > 0) {
      if (char === '\\') ++at;
      else comment += char === '(' ? 1 : char === ')' ? -1 : 0;
    } else if (char === '(') {
      comment = 1;
    } else if (char === '"') {
      for (++at; at < text.length && text[at] !== '"'; ++at) words += text[at] === '\\' ? text[++at] ?? '' : text[at];
    } else if ('<>[]:;@\\"'.includes(char)) {
      return undefined;
    } else {
      words += char;
    }
  }
  return words.replace(/\s+/g, ' ').trim();
}

// The text without its comments (those outside quoted strings); undefined when one is left open.
function stripComments(text: string): string | undefined {
  let out = '';
  let comment = 0;
  let quoted = false;
  for (let at = 0; at < text.length; ++at) {
    const char = text[at];
    if (comment > 0) {
      if (char === '\\') ++at;
      else comment += char === '(' ? 1 : char === ')' ? -1 : 0;
      continue;
    }
    if (char === '(' && !quoted) {
      comment = 1;
      continue;
    }
    out += char;
    if (quoted && char === '\\') out += text[++at] ?? '';
    else if (char === '"') quoted = !quoted;
  }
  return comment > 0 || quoted ? undefined : out;
}

function parseMailbox(part: string): Mailbox | undefined {
  const open = part.lastIndexOf('<');
  if (open < 0) {
    const email = stripComments(part)?.trim();
    return email !== undefined && kAddress.test(email) ? { email } : undefined;
  }
  const close = part.indexOf('>', open);
  if (close < 0 || stripComments(part.slice(close + 1))?.trim() !== '') return undefined;
  const email = part.slice(open + 1, close).trim();
  const name = phrase(part.slice(0, open));
  if (name === undefined || !kAddress.test(email)) return undefined;
  return name === '' ? { email } : { name, email };
}

// What is wrong with a typed address list: a quote, comment or bracket left open, or the first
// part that is not an address; undefined when it reads as addresses.
export type AddressProblem = { open: true } | { part: string };

export function addressProblem(text: string): AddressProblem | undefined {
  const parts = splitList(text);
  if (!parts) return { open: true };
  const bad = parts.find((part) => part.trim() !== '' && !parseMailbox(part));
  return bad === undefined ? undefined : { part: bad.trim() };
}

// A typed address list; undefined when any part of it is not an address.
export function parseAddressList(text: string): Mailbox[] | undefined {
  const parts = splitList(text);
  if (!parts) return undefined;
  const boxes: Mailbox[] = [];
  for (const part of parts) {
    if (part.trim() === '') continue;
    const box = parseMailbox(part);
    if (!box) return undefined;
    boxes.push(box);
  }
  return boxes;
}

const sameAddress = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

// The typed list in the form the recipients came in: one text stays one text (the list as read,
// comma-separated); a single object stays one object when one recipient is left; in a list, each
// recipient already there keeps its own form (a text as it was written, an object with its other
// members), and a new one takes the form of the list's objects, if it has any, or is a text.
// Recipients of a form the page does not read stay as they were (the employee sees them marked
// beside the field). Undefined when the typed list does not read as addresses.
export function editedRecipients(original: unknown, typed: string): unknown {
  const boxes = parseAddressList(typed);
  if (!boxes) return undefined;
  if (typeof original === 'string' || original === undefined || original === null) return boxes.map(formatMailbox).join(', ');
  const all = recipientList(original);
  const unknown = all.filter((recipient) => readRecipient(recipient) === undefined);
  const known = all.filter((recipient) => readRecipient(recipient) !== undefined);
  const objects = known.some(isBag);
  const used = new Set<number>();
  const edited = boxes.map((box) => {
    const at = known.findIndex((recipient, index) => {
      if (used.has(index)) return false;
      const email = isBag(recipient) ? (recipient.email as string) : parseAddressList(recipient as string)?.[0]?.email;
      return email !== undefined && sameAddress(email, box.email);
    });
    if (at < 0) return objects ? { email: box.email, ...(box.name ? { name: box.name } : {}) } : formatMailbox(box);
    used.add(at);
    const was = known[at];
    if (typeof was === 'string') {
      const before = parseAddressList(was);
      return before?.length === 1 && before[0].name === box.name && before[0].email === box.email ? was : formatMailbox(box);
    }
    const { name: _name, ...rest } = was as Record<string, unknown>;
    return box.name ? { ...rest, email: box.email, name: box.name } : { ...rest, email: box.email };
  });
  const result = [...edited, ...unknown];
  return !Array.isArray(original) && result.length === 1 ? result[0] : result;
}
