// The command palette's entries and search: every typed word must appear in the entry's label or
// keywords, ignoring case and accents; at most 40 results, in group order.
import type { PanelRequest } from '../notch_app';
import type { Conversation } from './records';
import type { NotchTexts } from './texts';

export const kPaletteQueryMax = 120;
export const kPaletteResults = 40;
const kPaletteConversations = 30;

export type PaletteGroup = 'do' | 'go' | 'conversations';
// A panel asked for as the native side asks, the folders view (which the native side's panels
// do not name), or the fold.
export type PaletteAction = PanelRequest | { view: 'folders' } | { collapse: true };

export interface PaletteEntry {
  group: PaletteGroup;
  label: string;
  keywords: string[];
  action: PaletteAction;
}

export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function matches(entry: PaletteEntry, query: string): boolean {
  const words = fold(query.slice(0, kPaletteQueryMax)).split(/\s+/).filter(Boolean);
  const haystack = fold([entry.label, ...entry.keywords].join(' '));
  return words.every((word) => haystack.includes(word));
}

export function paletteEntries(t: NotchTexts, coordinator: boolean, conversations: readonly Conversation[]): PaletteEntry[] {
  const entry = (group: PaletteGroup, label: string, action: PaletteAction, ...keywords: string[]): PaletteEntry =>
    ({ group, label, keywords, action });
  const list: PaletteEntry[] = [
    entry('do', t.ask, { ask: '' }, 'chat', 'pedir', 'ask', 'task', 'tarea'),
    entry('do', t.askMod, { ask: t.modPrompt }, 'mod', 'panel'),
    entry('do', t.files, { panel: 'files' }, 'adjuntar', 'attach', 'archivo', 'file'),
  ];
  if (coordinator) list.push(entry('do', t.delegate, { panel: 'team' }, 'equipo', 'team', 'delegar'));
  list.push(
    entry('go', t.conversations, { panel: 'conversations' }, 'chats', 'historial', 'history'),
    entry('go', t.tasks, { panel: 'tasks' }, 'calendario', 'calendar', 'rutinas', 'routines'),
    entry('go', t.activity, { panel: 'activity' }, 'aprobaciones', 'approvals', 'feed'),
    entry('go', t.connections, { panel: 'connections' }, 'conectores', 'connectors', 'apps'),
    entry('go', t.mods, { panel: 'mods' }, 'paneles', 'panels'),
    entry('go', t.settings, { panel: 'settings' }, 'ajustes', 'preferencias', 'preferences', 'idioma', 'language', 'atajo', 'shortcut'),
    entry('go', t.customizeHome, { panel: 'customize' }, 'inicio', 'home', 'tarjetas', 'cards'),
    entry('go', t.knowledge, { panel: 'knowledge' }, 'documentos', 'documents'),
    entry('go', t.computer, { panel: 'desktop' }, 'ordenador', 'computer', 'escritorio', 'desktop'),
    entry('go', t.folders, { view: 'folders' }, 'carpetas', 'folders', 'compartir', 'share'),
    entry('go', t.close, { collapse: true }, 'plegar', 'fold', 'ocultar', 'hide'),
  );
  for (const conversation of conversations.slice(0, kPaletteConversations)) {
    if (conversation.title) list.push(entry('conversations', conversation.title, { session: conversation.id }));
  }
  return list;
}

export function search(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  const order: PaletteGroup[] = ['do', 'go', 'conversations'];
  return order.flatMap((group) => entries.filter((entry) => entry.group === group && matches(entry, query))).slice(0, kPaletteResults);
}
