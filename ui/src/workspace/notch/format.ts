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
const kDayMonth = keptPerLanguage((lang) => new Intl.DateTimeFormat(locale(lang), { day: 'numeric', month: 'long' }));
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

// The start of the local day that holds `at`, or of the calendar day `days` after it (a day of 23
// or 25 hours counting as one all the same).
export function startOfDay(at: number, days = 0): number {
  const day = new Date(at);
  day.setHours(0, 0, 0, 0);
  day.setDate(day.getDate() + days);
  return day.getTime();
}

// The number of the local calendar day that holds `moment`: the days of the local calendar
// counted as whole UTC days, so that a day of 23 or 25 hours is one day all the same.
function calendarDay(moment: number): number {
  const day = new Date(moment);
  return Date.UTC(day.getFullYear(), day.getMonth(), day.getDate()) / (24 * 60 * 60 * 1000);
}

// How many local calendar days `at` lies after the day of `now` (0 the same day, 1 the next, -1
// the one before).
export function daysAfter(now: number, at: number): number {
  return calendarDay(at) - calendarDay(now);
}

// "6 de enero" and "6 January"; with the year ("6 de enero de 2027") when it is not `now`'s.
function dayOfMonth(at: number, now: number, lang: Language): string {
  return new Date(at).getFullYear() === new Date(now).getFullYear() ? kDayMonth(lang).format(at) : longDate(at, lang);
}

// A time of day never stands alone for another day than today's: these say which day it is, in
// each language. Spanish puts the article before the hour ("a las 09:00", "a la 01:00") and, for
// an end, before its date too ("hasta el 6 de enero, 09:00").
const kWithDay: Record<Language, Record<'today' | 'todayEnd' | 'tomorrow' | 'yesterday' | 'other' | 'otherEnd', string>> = {
  es: {
    today: '{time}', todayEnd: '{the} {time}', tomorrow: 'mañana a {the} {time}', yesterday: 'ayer a {the} {time}',
    other: '{date}, {time}', otherEnd: 'el {date}, {time}',
  },
  en: {
    today: '{time}', todayEnd: '{time}', tomorrow: 'tomorrow at {time}', yesterday: 'yesterday at {time}',
    other: '{date}, {time}', otherEnd: '{date}, {time}',
  },
};

function withDay(at: number, now: number, lang: Language, end: boolean): string {
  const days = daysAfter(now, at);
  const forms = kWithDay[lang];
  const form = days === 0 ? (end ? forms.todayEnd : forms.today)
    : days === 1 ? forms.tomorrow
    : days === -1 ? forms.yesterday
    : end ? forms.otherEnd : forms.other;
  const values: Record<string, string> = {
    time: clockTime(at, lang),
    the: new Date(at).getHours() === 1 ? 'la' : 'las',
    date: dayOfMonth(at, now, lang),
  };
  return form.replace(/\{(\w+)\}/g, (_, name: string) => values[name]);
}

// When something happened or will happen, counted from the day of `now`: "17:05" today, "ayer a
// las 17:05" / "yesterday at 17:05", "6 de enero, 17:05" / "6 January, 17:05".
export function momentWithDay(at: number, now: number, lang: Language): string {
  return withDay(at, now, lang, false);
}

// An end, to follow "hasta" / "until": "las 09:00" / "09:00" today, "mañana a las 09:00" /
// "tomorrow at 09:00", "el 6 de enero, 09:00" / "6 January, 09:00".
export function endWithDay(at: number, now: number, lang: Language): string {
  return withDay(at, now, lang, true);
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
