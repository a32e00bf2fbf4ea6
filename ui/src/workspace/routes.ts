// The workspace page's allow-list of console requests: the route templates under /hosted/ that
// the native side checks too, read from the one data file both builds use.
import templates from '../../../src/workspace_routes.json';

export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';

interface Template {
  method: string;
  segments: string[];
  query: readonly string[];
}

const kMethods: ReadonlySet<string> = new Set(['GET', 'POST', 'PUT', 'DELETE']);
const kPlaceholderValue = /^[A-Za-z0-9_-]{1,128}$/;
const kMaxPath = 4096;

const kTemplates: readonly Template[] = templates.map((route) => ({
  method: route.method,
  segments: route.path.split('/'),
  query: route.query,
}));

function isPlaceholder(segment: string): boolean {
  return segment.length > 2 && segment.startsWith('{') && segment.endsWith('}');
}

function segmentsMatch(template: readonly string[], path: readonly string[]): boolean {
  if (template.length !== path.length) return false;
  return template.every((segment, at) =>
    isPlaceholder(segment) ? kPlaceholderValue.test(path[at]) : segment === path[at]);
}

// Each parameter is split at its first "="; its name must be listed, its value non-empty, and
// only "state" may repeat.
function queryPasses(query: string, names: readonly string[]): boolean {
  const seen = new Set<string>();
  for (const parameter of query.split('&')) {
    const equals = parameter.indexOf('=');
    const name = equals < 0 ? parameter : parameter.slice(0, equals);
    const value = equals < 0 ? '' : parameter.slice(equals + 1);
    if (!names.includes(name) || value === '') return false;
    if (name !== 'state' && seen.has(name)) return false;
    seen.add(name);
  }
  return true;
}

function textPasses(path: string): boolean {
  if (path.length > kMaxPath || !path.startsWith('/hosted/')) return false;
  for (let at = 0; at < path.length; ++at) {
    const code = path.charCodeAt(at);
    if (code <= 32 || code === 127) return false;
  }
  return !path.includes('..') && !path.includes('#') && !path.includes('\\');
}

// Whether the page may send `method` to `path` (the path with its optional query).
export function allowed(method: unknown, path: unknown): boolean {
  if (typeof method !== 'string' || !kMethods.has(method)) return false;
  if (typeof path !== 'string' || !textPasses(path)) return false;
  const mark = path.indexOf('?');
  if (mark >= 0 && (mark === path.length - 1 || path.indexOf('?', mark + 1) >= 0)) return false;
  const route = (mark < 0 ? path : path.slice(0, mark)).split('/');
  const query = mark < 0 ? undefined : path.slice(mark + 1);
  for (const template of kTemplates) {
    if (template.method !== method || !segmentsMatch(template.segments, route)) continue;
    // Without a query the first match decides; a template without query names refuses one.
    if (query === undefined) return true;
    if (template.query.length === 0) return false;
    if (queryPasses(query, template.query)) return true;
  }
  return false;
}

