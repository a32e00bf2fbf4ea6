// Times, dates, sizes and the desktop actions' names as the notch views show them.
import { own } from '../lookup';
import type { Language } from '../storage';

const locale = (lang: Language) => (lang === 'en' ? 'en-GB' : 'es-ES');

// Each formatter is built once per language and kept: building one loads the language's
// calendar, number or plural data, and the open notch renders its views every second.
export function keptPerLanguage<T>(make: (lang: Language) => T): (lang: Language) => T {
  const made = new Map<Language, T>();
  return (lang) => {
    let formatter = made.get(lang);
    if (formatter === undefined) {
      formatter = make(lang);
      made.set(lang, formatter);
    }
    return formatter;
  };
}

const kClock = keptPerLanguage((lang) => new Intl.DateTimeFormat(locale(lang), { hour: '2-digit', minute: '2-digit' }));
const kLongDate = keptPerLanguage((lang) => new Intl.DateTimeFormat(locale(lang), { day: 'numeric', month: 'long', year: 'numeric' }));
const kDayLabel = keptPerLanguage((lang) => new Intl.DateTimeFormat(locale(lang), { weekday: 'short', day: 'numeric' }));
const kBytes = keptPerLanguage((lang) => new Intl.NumberFormat(locale(lang), { style: 'unit', unit: 'byte', unitDisplay: 'long' }));
const kOneDecimal = keptPerLanguage((lang) => new Intl.NumberFormat(locale(lang), { minimumFractionDigits: 1, maximumFractionDigits: 1 }));

export function clockTime(at: number, lang: Language): string {
  return kClock(lang).format(at);
}

export function longDate(at: number, lang: Language): string {
  return kLongDate(lang).format(at);
}

export function dayLabel(at: number, lang: Language): string {
  return kDayLabel(lang).format(at);
}

// "4 min", "1 h 5 min", "12 s".
export function duration(ms: number): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// "253 bytes", "1 byte"; "470,8 KB" in Spanish and "470.8 KB" in English: the number as the
// language writes it.
export function byteSize(bytes: number, lang: Language): string {
  if (bytes < 1024) return kBytes(lang).format(bytes);
  const [value, unit] = bytes < 1024 * 1024 ? [bytes / 1024, 'KB'] : [bytes / 1024 / 1024, 'MB'];
  return `${kOneDecimal(lang).format(value)} ${unit}`;
}

// A tool's id as a name to read: "calendario.crear" gives "Calendario › crear", "send_email"
// "Send email"; an id without letters or digits stays as it is.
export function toolName(tool: string): string {
  const parts = tool.split('.').map((part) => part.replace(/[_-]+/g, ' ').trim()).filter(Boolean);
  if (parts.length === 0) return tool;
  const name = parts.join(' › ');
  return name.charAt(0).toUpperCase() + name.slice(1);
}

const kActions: Record<string, [string, string]> = {
  list_apps: ['Ver las apps abiertas', 'See the open apps'],
  list_windows: ['Ver las ventanas', 'See the windows'],
  get_window_state: ['Leer una ventana', 'Read a window'],
  get_desktop_state: ['Mirar la pantalla', 'Look at the screen'],
  get_accessibility_tree: ['Leer la interfaz', 'Read the interface'],
  get_cursor_position: ['Localizar el cursor', 'Find the cursor'],
  zoom: ['Ampliar la pantalla', 'Zoom the screen'],
  click: ['Hacer clic', 'Click'],
  type_text: ['Escribir texto', 'Type text'],
  press_key: ['Pulsar una tecla', 'Press a key'],
  hotkey: ['Usar un atajo', 'Use a shortcut'],
  scroll: ['Desplazarse', 'Scroll'],
  drag: ['Arrastrar', 'Drag'],
  move_cursor: ['Mover el cursor', 'Move the cursor'],
  set_value: ['Rellenar un campo', 'Fill in a field'],
  launch_app: ['Abrir una app', 'Open an app'],
  bring_to_front: ['Traer una ventana al frente', 'Bring a window to the front'],
  clipboard_read: ['Leer el portapapeles', 'Read the clipboard'],
  clipboard_write: ['Copiar al portapapeles', 'Copy to the clipboard'],
};

const kStepStates: Record<string, [string, string]> = {
  queued: ['En cola', 'Queued'],
  offered: ['Preparando', 'Preparing'],
  running: ['En curso', 'Running'],
  completed: ['Hecho', 'Done'],
  failed: ['Falló', 'Failed'],
  cancelled: ['Cancelado', 'Cancelled'],
};

// An unknown action or state is shown by its own word.
export function actionName(action: string, lang: Language): string {
  const names = own(kActions, action);
  return names ? names[lang === 'en' ? 1 : 0] : action;
}

export function stepState(state: string, lang: Language): string {
  const names = own(kStepStates, state);
  return names ? names[lang === 'en' ? 1 : 0] : state;
}
