// The console's records behind the notch views, read defensively: a record without what a view
// needs is left out, and a field of the wrong type reads as missing, so a malformed piece hides
// that piece and never breaks the page.
import { isLosslessNumber, LosslessNumber } from '../json';
import { timeOf } from '../store';
import { bounded, boundedText, isBag, type Bounded } from './approval/drawn';

type Bag = Record<string, unknown>;

export { isBag };

// A text within its bound; undefined past it. What an approval shows is read with boundedText
// instead (approval/drawn.ts), which keeps a text past its bound cut and marked.
export function text(value: unknown, max = 100_000): string | undefined {
  return typeof value === 'string' && value.length <= max ? value : undefined;
}

// A count of the page's own use (a size, an interval): a plain number. One written with more digits
// than a double holds is no size or interval the page could act on, and reads as missing.
export function count(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;
}

// A draft's revision, sent back as the console wrote it: a count, or a number kept as its text.
export type Revision = number | LosslessNumber;

export function revisionOf(value: unknown): Revision | undefined {
  return count(value) ?? (isLosslessNumber(value) ? (value as LosslessNumber) : undefined);
}

// The revision after `revision`, for a save whose answer names none; a revision that is not a
// whole number stays as it is (the console then says the draft changed).
export function followingRevision(revision: Revision): Revision {
  if (typeof revision === 'number') return revision + 1;
  return /^[0-9]+$/.test(revision.value) ? new LosslessNumber(`${BigInt(revision.value) + 1n}`) : revision;
}

const kId = /^[A-Za-z0-9_-]{1,128}$/;

// An id the page may put into a console path.
export function id(value: unknown): string | undefined {
  return typeof value === 'string' && kId.test(value) ? value : undefined;
}

// A list given as an array or under one of the usual keys.
export function listOf(body: unknown, ...keys: string[]): unknown[] {
  if (Array.isArray(body)) return body;
  if (!isBag(body)) return [];
  for (const key of [...keys, 'items', 'data']) if (Array.isArray(body[key])) return body[key] as unknown[];
  return [];
}

function readAll<T>(body: unknown, keys: string[], read: (entry: Bag) => T | undefined): T[] {
  const out: T[] = [];
  for (const entry of listOf(body, ...keys)) {
    if (!isBag(entry)) continue;
    const value = read(entry);
    if (value !== undefined) out.push(value);
  }
  return out;
}

// ---- conversations

export interface Conversation {
  id: string;
  title: string;
  createdAt?: number;
  updatedAt?: number;
}

export function readConversations(body: unknown): Conversation[] {
  return readAll(body, ['sessions'], (entry) => {
    const key = id(entry.id ?? entry.session_id);
    if (!key) return undefined;
    return {
      id: key,
      title: text(entry.title, 200) ?? text(entry.name, 200) ?? '',
      createdAt: timeOf(entry.created_at),
      updatedAt: timeOf(entry.updated_at),
    };
  });
}

// ---- approvals

// The display bounds of a native request's card.
export const kTitleMax = 500;
export const kDetailMax = 4000;

export interface NativeRequest {
  kind: 'request';
  id: string;
  title: string;
  detail: string;
  // The title or the detail was longer than its bound: shown cut, and never approved on the card.
  cut?: { title?: number; detail?: number };
  tool?: string;
  sessionId?: string;
  createdAt?: number;
  expiresAt?: number;
  // The request has full content that must be seen before approving.
  reviewable: boolean;
  // The record as the console listed it: what the card draws, and what a request without full
  // content approves.
  record: Record<string, unknown>;
}

export interface ActionDraft {
  kind: 'draft';
  id: string;
  email: boolean;
  tool: string;
  subject?: Bounded;
  revision: Revision;
  sessionId?: string;
  createdAt?: number;
  expiresAt?: number;
  edited: boolean;
  // The draft as the console listed it: what the card draws.
  record: Record<string, unknown>;
}

export type Approval = NativeRequest | ActionDraft;

function pending(entry: Bag, now: number): boolean {
  const state = entry.state ?? entry.status;
  if (state !== undefined && state !== 'pending') return false;
  const expires = timeOf(entry.expires_at);
  return expires === undefined || expires > now;
}

export function readRequests(body: unknown, now: number): NativeRequest[] {
  return readAll(body, ['requests', 'permissions'], (entry) => {
    const key = id(entry.id ?? entry.request_id);
    const title = boundedText(entry.title, kTitleMax);
    if (!key || !title?.text || !pending(entry, now)) return undefined;
    const detail = boundedText(entry.detail, kDetailMax) ?? boundedText(entry.summary, kDetailMax) ?? bounded('', kDetailMax);
    const cut = title.cut || detail.cut ? { title: title.cut ? title.length : undefined, detail: detail.cut ? detail.length : undefined } : undefined;
    return {
      kind: 'request' as const,
      id: key,
      title: title.text,
      detail: detail.text,
      cut,
      tool: text(entry.tool, 1000),
      sessionId: id(entry.session_id),
      createdAt: timeOf(entry.created_at),
      expiresAt: timeOf(entry.expires_at),
      reviewable: entry.has_review === true || entry.reviewable === true,
      record: entry,
    };
  });
}

// The display bound of an e-mail's subject.
export const kSubjectMax = 1000;

export function readDraft(entry: unknown, now: number): ActionDraft | undefined {
  if (!isBag(entry)) return undefined;
  const key = id(entry.id ?? entry.draft_id);
  if (!key || !pending(entry, now)) return undefined;
  const email = entry.kind === 'email';
  const tool = text(entry.tool, 1000) ?? (email ? 'email' : undefined);
  if (!tool) return undefined;
  return {
    kind: 'draft',
    id: key,
    email,
    tool,
    subject: boundedText(entry.subject, kSubjectMax),
    revision: revisionOf(entry.revision) ?? 0,
    sessionId: id(entry.session_id),
    createdAt: timeOf(entry.created_at),
    expiresAt: timeOf(entry.expires_at),
    edited: entry.edited === true,
    record: entry,
  };
}

export function readDrafts(body: unknown, now: number): ActionDraft[] {
  return readAll(body, ['drafts'], (entry) => readDraft(entry, now));
}

// ---- mods and routines

export interface Schedule {
  everyHours?: number;
  at?: number; // first or next run
}

export interface Routine {
  id: string;
  name: string;
  prompt: string;
  pinned: boolean;
  sessionId?: string;
  schedule?: Schedule;
  lastState?: string;
  lastTaskId?: string;
  lastResult?: string;
  lastAt?: number;
  needs?: string;
}

export function readRoutines(body: unknown): Routine[] {
  return readAll(body, ['routines'], (entry) => {
    const key = id(entry.id ?? entry.routine_id);
    const name = text(entry.name, 200) ?? text(entry.title, 200);
    if (!key || !name) return undefined;
    const schedule = isBag(entry.schedule) ? entry.schedule : undefined;
    const last = isBag(entry.last_run) ? entry.last_run : undefined;
    const every = count(schedule?.every_hours);
    return {
      id: key,
      name,
      prompt: text(entry.prompt, 4000) ?? '',
      pinned: entry.pinned === true || entry.mod === true,
      sessionId: id(entry.session_id),
      schedule: schedule ? { everyHours: every !== undefined && every >= 1 ? Math.floor(every) : undefined, at: timeOf(schedule.at ?? schedule.start) } : undefined,
      lastState: text(last?.state, 40),
      lastTaskId: id(last?.task_id),
      lastResult: text(last?.result, 131_072),
      lastAt: timeOf(last?.at ?? last?.updated_at),
      needs: text(entry.needs_connection, 120),
    };
  });
}

export const kHomeCards = ['agent', 'mods', 'tasks', 'team', 'activity', 'conversations', 'connections'] as const;
export type HomeCard = (typeof kHomeCards)[number];

export interface HomeLayout {
  cards: HomeCard[];
  mods: string[] | null;
}

export const kDefaultHome: HomeLayout = { cards: ['agent', 'mods'], mods: null };

// The home layout; no usable card list gives the default.
export function readHome(body: unknown): HomeLayout {
  const record = isBag(body) && isBag(body.home) ? body.home : body;
  if (!isBag(record) || !Array.isArray(record.cards)) return kDefaultHome;
  const cards: HomeCard[] = [];
  for (const card of record.cards) {
    if ((kHomeCards as readonly unknown[]).includes(card) && !cards.includes(card as HomeCard)) cards.push(card as HomeCard);
  }
  if (cards.length === 0) return kDefaultHome;
  const mods = Array.isArray(record.mods) ? record.mods.filter((m): m is string => id(m) !== undefined) : null;
  return { cards, mods };
}

// ---- connectors

export interface ConnectorLink {
  id: string;
  slug: string;
  name: string;
  status: string; // connected, pending, expired, failed or the console's own word
  link?: string;
  linkExpiresAt?: number;
  healthy: boolean;
}

export function readConnections(body: unknown): ConnectorLink[] {
  return readAll(body, ['connections'], (entry) => {
    const key = id(entry.id ?? entry.connection_id);
    const name = text(entry.name, 120) ?? text(entry.app, 120);
    const status = text(entry.status, 40) ?? text(entry.state, 40);
    if (!key || !name || !status) return undefined;
    return {
      id: key,
      slug: id(entry.slug) ?? key,
      name,
      status,
      link: text(entry.link, 256) ?? text(entry.authorization_url, 256),
      linkExpiresAt: timeOf(entry.link_expires_at ?? entry.expires_at),
      healthy: entry.healthy !== false,
    };
  });
}

export interface CatalogEntry {
  slug: string;
  name: string;
  description: string;
}

export function readCatalog(body: unknown): { entries: CatalogEntry[]; cursor?: string } {
  const entries = readAll(body, ['connectors'], (entry) => {
    const slug = id(entry.slug);
    const name = text(entry.name, 120);
    return slug && name ? { slug, name, description: text(entry.description, 500) ?? '' } : undefined;
  });
  return { entries, cursor: isBag(body) ? id(body.next_cursor ?? body.cursor) : undefined };
}

// ---- the worker and its surroundings

export interface WorkerPolicy {
  canSubmit: boolean;
  canCoordinate: boolean;
}

export function readPolicy(body: unknown): WorkerPolicy {
  const record = isBag(body) ? body : {};
  return { canSubmit: record.can_submit !== false, canCoordinate: record.can_coordinate === true };
}

export interface Runtime {
  id: string;
  name: string;
  default: boolean;
}

export function readRuntimes(body: unknown): Runtime[] {
  return readAll(body, ['runtimes'], (entry) => {
    const key = id(entry.id ?? entry.runtime_id);
    const name = text(entry.name, 120);
    return key && name ? { id: key, name, default: entry.default === true } : undefined;
  });
}

export interface RuntimeConnection {
  product: string;
  name: string;
  signedIn: boolean;
  model?: string;
  models: string[];
}

export function readRuntimeConnections(body: unknown): RuntimeConnection[] {
  return readAll(body, ['connections', 'runtimes'], (entry) => {
    const product = id(entry.product);
    if (!product) return undefined;
    const models = Array.isArray(entry.models) ? entry.models.filter((m): m is string => typeof m === 'string' && m.length <= 120) : [];
    return {
      product,
      name: text(entry.name, 120) ?? product,
      signedIn: entry.signed_in === true || entry.state === 'signed_in',
      model: text(entry.model, 120),
      models,
    };
  });
}

export interface Attachment {
  id: string;
  name: string;
  size?: number;
  mime: string;
  sha256?: string;
  createdAt?: number;
}

export function readAttachments(body: unknown): Attachment[] {
  return readAll(body, ['attachments', 'files'], (entry) => {
    const key = id(entry.id ?? entry.file_id);
    const name = text(entry.name, 255);
    if (!key || !name) return undefined;
    const sha = text(entry.sha256, 64);
    return {
      id: key,
      name,
      size: count(entry.size),
      mime: text(entry.mime, 200) ?? text(entry.content_type, 200) ?? 'application/octet-stream',
      sha256: sha && /^[0-9a-f]{64}$/.test(sha) ? sha : undefined,
      createdAt: timeOf(entry.created_at),
    };
  });
}

export interface KnowledgeEntry {
  id: string;
  name: string;
  description: string;
}

export function readKnowledge(body: unknown): KnowledgeEntry[] {
  return readAll(body, ['knowledge', 'sources'], (entry) => {
    const key = id(entry.id);
    const name = text(entry.name, 200) ?? text(entry.title, 200);
    return key && name ? { id: key, name, description: text(entry.description, 1000) ?? '' } : undefined;
  });
}

export function readIds(body: unknown, key: string): string[] {
  const list = isBag(body) && Array.isArray(body[key]) ? (body[key] as unknown[]) : Array.isArray(body) ? body : [];
  return list.map(id).filter((value): value is string => value !== undefined);
}

export interface Member {
  id: string;
  name: string;
  role: string;
}

export function readMembers(body: unknown): Member[] {
  return readAll(body, ['members', 'team'], (entry) => {
    const key = id(entry.id ?? entry.worker_id);
    const name = text(entry.name, 200);
    return key && name ? { id: key, name, role: text(entry.role, 80) ?? '' } : undefined;
  });
}

export interface Delegation {
  id: string;
  title: string;
  state: string;
  to: string;
  sessionId?: string;
  updatedAt?: number;
}

export function readDelegations(body: unknown): Delegation[] {
  return readAll(body, ['delegations'], (entry) => {
    const key = id(entry.id);
    const title = text(entry.title, 500) ?? text(entry.prompt, 500);
    if (!key || !title) return undefined;
    return {
      id: key,
      title,
      state: text(entry.state, 40) ?? '',
      to: text(entry.to_name, 200) ?? text(entry.to, 200) ?? '',
      sessionId: id(entry.session_id),
      updatedAt: timeOf(entry.updated_at ?? entry.created_at),
    };
  });
}

// ---- computer control

export interface DesktopStep {
  effectId?: string;
  action: string;
  state: string;
  at?: number;
}

export interface DesktopActivity {
  requested?: string;
  active: boolean;
  steps: DesktopStep[];
  expiresAt?: number;
  // The console said the grant has no end (an explicit null).
  neverExpires: boolean;
  expiresSoon: boolean;
}

export function readDesktopActivity(body: unknown): DesktopActivity {
  const record = isBag(body) ? body : {};
  const steps = readAll(record.steps, [], (entry) => {
    const action = text(entry.action, 64);
    if (!action) return undefined;
    return { effectId: id(entry.effect_id), action, state: text(entry.state, 40) ?? 'queued', at: timeOf(entry.at ?? entry.created_at) };
  });
  return {
    requested: text(record.requested, 64),
    active: record.active === true,
    steps,
    expiresAt: timeOf(record.expires_at),
    neverExpires: record.expires_at === null,
    expiresSoon: record.expires_soon === true,
  };
}
