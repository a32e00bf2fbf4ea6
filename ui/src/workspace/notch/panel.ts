// Personal panels: an agent reply may carry one fenced "veldro-view" block, a small JSON document
// of tables, lists, metrics and buttons that the notch shows as a data panel. Any other shape is
// not a panel, and the reply shows as text.
import { sha256Hex } from '../contract';
import { nearestNumber, readJson, type LosslessNumber } from '../json';
import { isBag } from './records';

// A number written with more digits than a double holds is kept as its text (and must be finite as
// a double too, as every number of a panel).
export type Scalar = null | boolean | number | LosslessNumber | string;

export type PanelBlock =
  | { type: 'table'; columns: string[]; rows: Scalar[][] }
  | { type: 'list'; items: Scalar[] }
  | { type: 'metrics'; items: { label: string; value: Scalar; unit?: string }[] }
  | { type: 'button'; label: string; ask: string };

export interface Panel {
  title: string;
  blocks: PanelBlock[];
}

export const kReplyMax = 131_072;
export const kBlockMax = 32_768;
const kLabelMax = 80;
const kCellMax = 500;
const kAskMax = 4000;
const kRowsMax = 200;
const kCellsMax = 2000;

export const kPanelFileName = 'Veldro.veldro-view.json';
export const kPanelFileSuffix = '.veldro-view.json';
export const kPanelFileMax = 32 * 1024;

function exactly(value: Record<string, unknown>, allowed: readonly string[], required: readonly string[] = allowed): boolean {
  const keys = Object.keys(value);
  return keys.every((key) => allowed.includes(key)) && required.every((key) => Object.hasOwn(value, key));
}

function scalar(value: unknown): value is Scalar {
  return (
    value === null || typeof value === 'boolean' || nearestNumber(value) !== undefined ||
    (typeof value === 'string' && value.length <= kCellMax)
  );
}

const label = (value: unknown, min = 0): value is string =>
  typeof value === 'string' && value.length <= kLabelMax && value.trim().length >= min;

// Checks one block; gives its rows and cells toward the totals.
function block(value: unknown): { block: PanelBlock; rows: number; cells: number } | undefined {
  if (!isBag(value)) return undefined;
  switch (value.type) {
    case 'table': {
      const { columns, rows } = value;
      if (!exactly(value, ['type', 'columns', 'rows'])) return undefined;
      if (!Array.isArray(columns) || columns.length < 1 || columns.length > 12 || !columns.every((c) => label(c, 1))) return undefined;
      if (!Array.isArray(rows) || !rows.every((row) => Array.isArray(row) && row.length === columns.length && row.every(scalar))) return undefined;
      return { block: { type: 'table', columns, rows }, rows: rows.length, cells: rows.length * columns.length };
    }
    case 'list': {
      const { items } = value;
      if (!exactly(value, ['type', 'items']) || !Array.isArray(items) || !items.every(scalar)) return undefined;
      return { block: { type: 'list', items }, rows: items.length, cells: items.length };
    }
    case 'metrics': {
      const { items } = value;
      if (!exactly(value, ['type', 'items']) || !Array.isArray(items) || items.length < 1 || items.length > 24) return undefined;
      const metrics = items.every((item) =>
        isBag(item) && exactly(item, ['label', 'value', 'unit'], ['label', 'value']) && label(item.label) && scalar(item.value) &&
        (item.unit === undefined || label(item.unit)));
      if (!metrics) return undefined;
      return { block: { type: 'metrics', items: items as { label: string; value: Scalar; unit?: string }[] }, rows: items.length, cells: items.length * 3 };
    }
    case 'button': {
      if (!exactly(value, ['type', 'label', 'ask']) || !label(value.label, 1)) return undefined;
      if (typeof value.ask !== 'string' || value.ask.trim() === '' || value.ask.length > kAskMax) return undefined;
      return { block: { type: 'button', label: value.label, ask: value.ask }, rows: 1, cells: 2 };
    }
    default:
      return undefined;
  }
}

// A panel document (the block's text), or nothing.
export function readPanel(source: string): Panel | undefined {
  if (source.length > kBlockMax || new TextEncoder().encode(source).length > kBlockMax) return undefined;
  let value: unknown;
  try {
    value = readJson(source);
  } catch {
    return undefined;
  }
  if (!isBag(value) || !exactly(value, ['format', 'version', 'title', 'blocks'])) return undefined;
  if (value.format !== 'veldro-view' || value.version !== 1) return undefined;
  const title = value.title;
  if (typeof title !== 'string' || title.length < 1 || title.length > kLabelMax || title.trim() === '') return undefined;
  if (!Array.isArray(value.blocks) || value.blocks.length < 1 || value.blocks.length > 6) return undefined;
  const blocks: PanelBlock[] = [];
  let rows = 0;
  let cells = 0;
  for (const entry of value.blocks) {
    const checked = block(entry);
    if (!checked) return undefined;
    blocks.push(checked.block);
    rows += checked.rows;
    cells += checked.cells;
  }
  if (rows > kRowsMax || cells > kCellsMax) return undefined;
  return { title, blocks };
}

interface Fence {
  info: string;
  body: string;
  start: number; // line index of the opening fence
  end: number; // line index of the closing fence (or the last line)
}

// The fenced code blocks of a Markdown text, by lines.
function fences(lines: string[]): Fence[] {
  const found: Fence[] = [];
  for (let at = 0; at < lines.length; ++at) {
    const open = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(lines[at]);
    if (!open || (open[1][0] === '`' && open[2].includes('`'))) continue;
    const marker = open[1];
    let end = at + 1;
    while (end < lines.length && !new RegExp(`^ {0,3}${marker[0] === '`' ? '`' : '~'}{${marker.length},}\\s*$`).test(lines[end])) ++end;
    found.push({ info: open[2].trim(), body: lines.slice(at + 1, end).join('\n'), start: at, end: Math.min(end, lines.length - 1) });
    at = end;
  }
  return found;
}

export interface ReplyPanel {
  panel: Panel;
  // The block's own text: what is saved and hashed.
  source: string;
  // The reply without the block.
  rest: string;
}

// The one panel a reply carries: exactly one "veldro-view" block that reads as a panel.
export function replyPanel(reply: string): ReplyPanel | undefined {
  if (reply.length > kReplyMax) return undefined;
  const lines = reply.split('\n');
  const blocks = fences(lines).filter((fence) => fence.info === 'veldro-view');
  if (blocks.length !== 1) return undefined;
  const [only] = blocks;
  const panel = readPanel(only.body);
  if (!panel) return undefined;
  const rest = [...lines.slice(0, only.start), ...lines.slice(only.end + 1)].join('\n').replace(/\n{3,}/g, '\n\n').trim();
  return { panel, source: only.body, rest };
}

// The idempotency key of saving a panel: "view-" and the SHA-256 of [worker, session, task, block].
export async function panelSaveKey(workerId: string, sessionId: string, taskId: string, source: string): Promise<string> {
  return `view-${await sha256Hex(new TextEncoder().encode(JSON.stringify([workerId, sessionId, taskId, source])))}`;
}
