// The drop intake: files and folders dropped on the notch are gathered (folders walked, hidden and
// large files skipped, unreadable entries counted), checked against the limits of one request,
// and sorted by kind for the suggestions; uploads then run three at a time.
import type { Posting } from '../client';
import { sha256Hex } from '../contract';
import type { TextKey } from './texts';

export const kMaxFiles = 32;
export const kMaxTotalBytes = 128 * 1024 * 1024;
export const kMaxFileBytes = 8 * 1024 * 1024;
export const kUploadsAtOnce = 3;
export const kRequestMax = 4000;

export type DropEntry =
  | { kind: 'file'; name: string; size: number; type: string; read(): Promise<Uint8Array> }
  | { kind: 'folder'; name: string; entries(): Promise<DropEntry[]> }
  // A file whose size is known only once it is opened.
  | { kind: 'lazy'; name: string; open(): Promise<DropEntry> };

export interface Gathered {
  name: string;
  size: number;
  type: string;
  read(): Promise<Uint8Array>;
}

export interface Intake {
  files: Gathered[];
  folders: string[];
  hidden: number;
  large: number;
  unreadable: number;
  total: number;
}

export type IntakeError = 'dropTooMany' | 'dropTooBig' | 'dropNothing';
export type IntakeResult = { intake: Intake } | { error: IntakeError };

const kHiddenNames: ReadonlySet<string> = new Set(['thumbs.db', 'desktop.ini', 'ehthumbs.db']);

export function hiddenName(name: string): boolean {
  return name.startsWith('.') || name.startsWith('~$') || kHiddenNames.has(name.toLowerCase()) || name === 'Icon\r';
}

export async function gather(entries: readonly DropEntry[]): Promise<IntakeResult> {
  const intake: Intake = { files: [], folders: [], hidden: 0, large: 0, unreadable: 0, total: 0 };
  let tooMany = false;
  const walk = async (list: readonly DropEntry[], top: boolean): Promise<void> => {
    for (const entry of list) {
      if (tooMany) return;
      if (hiddenName(entry.name)) {
        ++intake.hidden;
        continue;
      }
      if (entry.kind === 'lazy') {
        let opened: DropEntry;
        try {
          opened = await entry.open();
        } catch {
          ++intake.unreadable;
          continue;
        }
        await walk([opened], top);
        continue;
      }
      if (entry.kind === 'folder') {
        if (top) intake.folders.push(entry.name);
        let inside: DropEntry[];
        try {
          inside = await entry.entries();
        } catch {
          ++intake.unreadable;
          continue;
        }
        await walk(inside, false);
        continue;
      }
      if (!Number.isFinite(entry.size) || entry.size < 0) {
        ++intake.unreadable;
        continue;
      }
      if (entry.size > kMaxFileBytes) {
        ++intake.large;
        continue;
      }
      intake.files.push({ name: entry.name, size: entry.size, type: entry.type, read: entry.read });
      intake.total += entry.size;
      // No need to walk the rest of a folder that is already too large a request.
      if (intake.files.length > kMaxFiles) tooMany = true;
    }
  };
  await walk(entries, true);
  if (tooMany) return { error: 'dropTooMany' };
  if (intake.total > kMaxTotalBytes) return { error: 'dropTooBig' };
  if (intake.files.length === 0) return { error: 'dropNothing' };
  return { intake };
}

export type Kind = 'document' | 'sheet' | 'image' | 'code' | 'other';

const kExtensions: Record<Exclude<Kind, 'other'>, readonly string[]> = {
  document: ['pdf', 'doc', 'docx', 'txt', 'md', 'rtf', 'odt', 'pages', 'ppt', 'pptx', 'key', 'odp', 'epub'],
  sheet: ['xls', 'xlsx', 'csv', 'tsv', 'ods', 'numbers'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'heif', 'bmp', 'tif', 'tiff', 'svg'],
  code: [
    'js', 'mjs', 'ts', 'tsx', 'jsx', 'py', 'rb', 'go', 'rs', 'java', 'kt', 'swift', 'c', 'h', 'cc', 'cpp', 'hpp', 'cs', 'php', 'sh',
    'sql', 'html', 'css', 'json', 'yaml', 'yml', 'toml', 'xml',
  ],
};

// By extension, else by MIME type.
export function kindOf(name: string, type: string): Kind {
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  for (const [kind, list] of Object.entries(kExtensions)) if (list.includes(extension)) return kind as Kind;
  if (type.startsWith('image/')) return 'image';
  if (type === 'text/csv' || type.includes('spreadsheet') || type.includes('excel')) return 'sheet';
  if (type === 'application/pdf' || type.startsWith('text/') || type.includes('document') || type.includes('msword')) return 'document';
  return 'other';
}

export function suggestions(intake: Intake): TextKey[] {
  if (intake.folders.length > 0) return ['sAnalyzeFolder', 'sOrganize', 'sSummarize'];
  const kinds = new Set(intake.files.map((file) => kindOf(file.name, file.type)));
  const only = kinds.size === 1 ? [...kinds][0] : 'other';
  switch (only) {
    case 'document': return ['sSummarize', 'sAnalyze', 'sKeyData'];
    case 'sheet': return ['sAnalyzeData', 'sFigures', 'sKeyData'];
    case 'image': return ['sDescribe', 'sExtractText'];
    case 'code': return ['sReviewCode', 'sExplain'];
    default: return ['sAnalyze', 'sSummarize'];
  }
}

export function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(binary);
}

export interface Upload {
  name: string;
  type: string;
  bytes: Uint8Array;
}

// One file into a conversation's files; gives the attachment's id. The key makes a retry safe.
export async function uploadOne(posting: Posting, sessionId: string, upload: Upload, key: string): Promise<string> {
  const sha256 = await sha256Hex(upload.bytes);
  const receipt = await posting.write<{ id?: unknown; file_id?: unknown }>('POST', '/hosted/attachments', {
    session_id: sessionId,
    name: upload.name,
    mime: upload.type || 'application/octet-stream',
    size: upload.bytes.length,
    sha256,
    content_base64: base64(upload.bytes),
    idempotency_key: key,
  });
  const id = receipt?.id ?? receipt?.file_id;
  if (typeof id !== 'string') throw new Error('no attachment id');
  return id;
}

// Runs the work over the list, at most `atOnce` at a time, keeping the order of the results. After
// a failure no further item starts, and the first failure is thrown once the items under way have
// ended: until then their post is still under way.
export async function inTurns<T, R>(list: readonly T[], atOnce: number, work: (item: T, at: number) => Promise<R>): Promise<R[]> {
  const results: R[] = new Array(list.length);
  let next = 0;
  let failed = false;
  const lane = async () => {
    while (next < list.length && !failed) {
      const at = next++;
      try {
        results[at] = await work(list[at], at);
      } catch (error) {
        failed = true;
        throw error;
      }
    }
  };
  const ended = await Promise.allSettled(Array.from({ length: Math.min(atOnce, list.length) }, lane));
  const failure = ended.find((lane): lane is PromiseRejectedResult => lane.status === 'rejected');
  if (failure) throw failure.reason;
  return results;
}

export function randomHex(bytes = 16): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
}

// What the page's drop event holds, as entries: folders through the entry interface.
export function entriesOf(transfer: DataTransfer): DropEntry[] {
  const entries: DropEntry[] = [];
  const items = transfer.items ? Array.from(transfer.items) : [];
  const viaEntries = items.length > 0 && items.every((item) => typeof item.webkitGetAsEntry === 'function');
  if (viaEntries) {
    for (const item of items) {
      const entry = item.kind === 'file' ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(fromEntry(entry));
    }
    return entries;
  }
  return Array.from(transfer.files ?? [], fromFile);
}

export function fromFile(file: File): DropEntry {
  return { kind: 'file', name: file.name, size: file.size, type: file.type, read: async () => new Uint8Array(await file.arrayBuffer()) };
}

function fromEntry(entry: FileSystemEntry): DropEntry {
  if (entry.isDirectory) {
    const folder = entry as FileSystemDirectoryEntry;
    return {
      kind: 'folder',
      name: folder.name,
      entries: async () => {
        const reader = folder.createReader();
        const all: DropEntry[] = [];
        for (;;) {
          const batch = await new Promise<FileSystemEntry[]>((resolve, reject) => reader.readEntries(resolve, reject));
          if (batch.length === 0) return all;
          all.push(...batch.map(fromEntry));
        }
      },
    };
  }
  const fileEntry = entry as FileSystemFileEntry;
  return {
    kind: 'lazy',
    name: fileEntry.name,
    open: async () => fromFile(await new Promise<File>((resolve, reject) => fileEntry.file(resolve, reject))),
  };
}
