// A time of day is shown alone only for today: an end or a moment of another day carries its day,
// in each of the page's languages, and the notch's line changes as its clock passes midnight. Days
// are calendar days: the cases run in Madrid's time zone, whose days around a change of the clocks
// last 23 or 25 hours.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance } from '../../../tests/jsdom';
import { mountNotch, type MountedNotch } from '../../../tests/notch';
import { kSession, kWorker } from '../../../tests/workspace';
import { endWithDay, momentWithDay } from './format';

const kZoneBefore = process.env.TZ;
process.env.TZ = 'Europe/Madrid';
afterAll(() => {
  if (kZoneBefore === undefined) delete process.env.TZ;
  else process.env.TZ = kZoneBefore;
});

// Moments of the local time zone, the one the page shows.
const local = (day: number, hour: number, minute = 0, month = 0, year = 2026) => new Date(year, month, day, hour, minute).getTime();
const kNow = local(5, 9);

describe('ends', () => {
  it.each([
    ['an end later today', 'las 17:30', '17:30', kNow, local(5, 17, 30)],
    ['a 24 h grant started at 09:00', 'mañana a las 09:00', 'tomorrow at 09:00', kNow, local(6, 9)],
    ['a 23 h grant started at 09:00', 'mañana a las 08:00', 'tomorrow at 08:00', kNow, local(6, 8)],
    ['an end at one in the morning', 'mañana a la 01:15', 'tomorrow at 01:15', kNow, local(6, 1, 15)],
    ['an end the day after tomorrow', 'el 7 de enero, 09:00', '7 January, 09:00', kNow, local(7, 9)],
    ['an end next year', 'el 6 de enero de 2027, 09:00', '6 January 2027, 09:00', kNow, local(6, 9, 0, 0, 2027)],
    ['an end a second after midnight', 'mañana a las 00:00', 'tomorrow at 00:00', local(5, 23, 59), local(6, 0) + 1000],
    ['an end that passed yesterday', 'ayer a las 22:00', 'yesterday at 22:00', kNow, local(4, 22)],
  ])('%s reads "%s" and "%s"', (_, es, en, now, end) => {
    expect(endWithDay(end, now, 'es')).toBe(es);
    expect(endWithDay(end, now, 'en')).toBe(en);
  });
});

describe('moments', () => {
  it.each([
    ['earlier today', '08:10', '08:10', local(5, 8, 10)],
    ['yesterday', 'ayer a las 17:05', 'yesterday at 17:05', local(4, 17, 5)],
    ['yesterday at one', 'ayer a la 01:05', 'yesterday at 01:05', local(4, 1, 5)],
    ['tomorrow', 'mañana a las 07:00', 'tomorrow at 07:00', local(6, 7)],
    ['last week', '29 de diciembre de 2025, 10:00', '29 December 2025, 10:00', local(29, 10, 0, 11, 2025)],
    ['later this month', '20 de enero, 10:00', '20 January, 10:00', local(20, 10)],
  ])('a moment %s reads "%s" and "%s"', (_, es, en, at) => {
    expect(momentWithDay(at, kNow, 'es')).toBe(es);
    expect(momentWithDay(at, kNow, 'en')).toBe(en);
  });
});

describe('the notch views', () => {
  let mounted: MountedNotch | undefined;

  beforeEach(() => {
    vi.useFakeTimers({ now: kNow });
    localStorage.clear();
  });

  afterEach(() => {
    mounted?.unmount();
    mounted = undefined;
    vi.useRealTimers();
  });

  // The notch with nothing pending, computer control acting under a grant that ends at `end`, a
  // step and a mod run of yesterday 17:05, opened at `at` on the acting card.
  async function acting(lang: 'es' | 'en', end: number, at = kNow): Promise<MountedNotch> {
    vi.setSystemTime(at);
    localStorage.setItem('veldro-central.lang', lang);
    const yesterday = new Date(local(4, 17, 5)).toISOString();
    mounted = await mountNotch({
      'GET /hosted/native-permissions': [200, []],
      'GET /hosted/action-drafts': [200, []],
      'GET /hosted/connectors/connections': [200, []],
      'GET /hosted/routines': [200, [{
        id: 'rt-1', name: 'Ventas', pinned: true, session_id: kSession, last_run: { state: 'completed', at: yesterday },
      }]],
      [`GET /hosted/desktop/sessions/${kSession}/activity`]: [200, {
        active: true, expires_at: new Date(end).toISOString(), steps: [{ effect_id: 'ef-1', action: 'click', state: 'completed', at: yesterday }],
      }],
    });
    window.dispatchEvent(new CustomEvent('veldro-desktop-state', {
      detail: { active: true, awaiting: false, revision: 1, origin: 'https://console.example.com', company: 'Acme', worker: kWorker, session: kSession },
    }));
    await advance(2000);
    (mounted.root.querySelector('.notch-handle') as HTMLElement).click();
    await advance(100);
    return mounted;
  }

  const text = (m: MountedNotch, selector: string) => m.root.querySelector(selector)?.textContent;

  async function openPanel(panel: string): Promise<void> {
    window.dispatchEvent(new CustomEvent('veldro-open-panel', { detail: { panel } }));
    await advance(100);
    await advance(100);
  }

  describe.each([
    {
      lang: 'es' as const,
      header: 'Control del ordenador: activo · hasta mañana a las 09:00',
      card: 'Usando tu ordenador · acceso hasta mañana a las 09:00',
      shorter: 'Control del ordenador: activo · hasta mañana a las 08:00',
      afterMidnight: 'Control del ordenador: activo · hasta las 09:00',
      mod: 'Actualizado ayer a las 17:05',
      step: 'Hecho · ayer a las 17:05',
      activity: 'Hacer clic · ayer a las 17:05',
    },
    {
      lang: 'en' as const,
      header: 'Computer control: active · until tomorrow at 09:00',
      card: 'Using your computer · access until tomorrow at 09:00',
      shorter: 'Computer control: active · until tomorrow at 08:00',
      afterMidnight: 'Computer control: active · until 09:00',
      mod: 'Updated yesterday at 17:05',
      step: 'Done · yesterday at 17:05',
      activity: 'Click · yesterday at 17:05',
    },
  ])('in $lang', (expected) => {
    it('a 24 h grant started at 09:00 ends tomorrow, on the header and the acting card', async () => {
      const m = await acting(expected.lang, local(6, 9));
      expect(m.root.querySelector('.notch')?.getAttribute('data-view')).toBe('acting');
      expect(text(m, '.notch-computer-text')).toBe(expected.header);
      expect(text(m, '.wl-acting .wl-title')).toBe(expected.card);
    });

    it('a 23 h grant started at 09:00 ends tomorrow too', async () => {
      const m = await acting(expected.lang, local(6, 8));
      expect(text(m, '.notch-computer-text')).toBe(expected.shorter);
    });

    it('the header\'s end loses its day as the clock passes midnight, with nothing else changing', async () => {
      const m = await acting(expected.lang, local(6, 9), local(5, 23, 59) + 30_000);
      expect(text(m, '.notch-computer-text')).toBe(expected.header);
      await advance(40_000);
      expect(m.root.querySelector('.notch')?.getAttribute('data-open')).toBe('true');
      expect(text(m, '.notch-computer-text')).toBe(expected.afterMidnight);
    });

    it('the mods view, the computer view and the activity say yesterday\'s day', async () => {
      const m = await acting(expected.lang, local(6, 9));
      await openPanel('mods');
      expect(text(m, '.wl-mod p.wl-soft')).toBe(expected.mod);
      await openPanel('desktop');
      expect(text(m, '.wl-steps li')).toContain(expected.step);
      await openPanel('activity');
      expect(text(m, 'section[data-category="computer"] button')).toBe(expected.activity);
    });
  });
  // The conversations view's groups, as [heading, title] of each conversation listed.
  async function groups(now: number, conversations: [string, number][]): Promise<[string, string][]> {
    vi.setSystemTime(now);
    mounted = await mountNotch({
      'GET /hosted/sessions': [200, conversations.map(([title, at], index) => ({ id: `ss-${String(index).padStart(32, '0')}`, title, updated_at: new Date(at).toISOString() }))],
    });
    await openPanel('conversations');
    let heading = '';
    return [...mounted.root.querySelectorAll('.wl-convs-list li')].map((item) => {
      heading = item.querySelector('.wl-group')?.textContent ?? heading;
      return [heading, item.querySelector('.wl-conv')?.textContent ?? ''];
    });
  }

  it.each([
    ['after the 23-hour day of March', local(30, 10, 0, 2), [
      ['Hoy', 'hoy 00:10', local(30, 0, 10, 2)],
      ['Ayer', 'domingo 00:30', local(29, 0, 30, 2)],
      ['Esta semana', 'sábado 23:30', local(28, 23, 30, 2)],
      ['Esta semana', 'martes 00:30', local(24, 0, 30, 2)],
      ['Antes', 'lunes 23:30', local(23, 23, 30, 2)],
    ]],
    ['after the 25-hour day of October', local(26, 10, 0, 9), [
      ['Ayer', 'domingo 23:30', local(25, 23, 30, 9)],
      ['Ayer', 'domingo 00:30', local(25, 0, 30, 9)],
      ['Esta semana', 'sábado 23:30', local(24, 23, 30, 9)],
      ['Esta semana', 'martes 00:30', local(20, 0, 30, 9)],
      ['Antes', 'lunes 23:30', local(19, 23, 30, 9)],
    ]],
  ] as [string, number, [string, string, number][]][])('conversations group by calendar day %s', async (_name, now, listed) => {
    expect(await groups(now, listed.map(([, title, at]) => [title, at]))).toEqual(listed.map(([heading, title]) => [heading, title]));
  });

  // The calendar's sections, each day's heading with the times listed under it, for a routine
  // every 24 hours from `routineAt` and tasks created at the given moments.
  async function calendar(now: number, routineAt: number, tasks: [string, number][], mode: 'Semana' | 'Día'): Promise<[string, string[]][]> {
    vi.setSystemTime(now);
    mounted = await mountNotch({
      'GET /hosted/tasks': [200, tasks.map(([prompt, at], index) => ({
        id: `tk-${index}`, session_id: kSession, state: 'completed', prompt, result: 'Hecho.', created_at: new Date(at).toISOString(),
      }))],
      'GET /hosted/routines': [200, [{ id: 'rt-1', name: 'Copia', session_id: kSession, schedule: { every_hours: 24, at: new Date(routineAt).toISOString() } }]],
    });
    await openPanel('tasks');
    ([...mounted.root.querySelectorAll('.wl-calendar-bar button')].find((b) => b.textContent === mode) as HTMLElement).click();
    await advance(0);
    return [...mounted.root.querySelectorAll('.wl-day')].map((day) => [
      day.querySelector('h4')?.textContent ?? '', [...day.querySelectorAll('li button')].map((entry) => entry.textContent ?? ''),
    ]);
  }

  // Each case: the days shown, by index from the first, with what each lists (the others list
  // nothing), and which one is today.
  it.each([
    ['a week ending on the 25-hour Sunday keeps its last hour, each day from its midnight', local(25, 10, 0, 9), local(25, 23, 30, 9),
      [['Informe', local(24, 0, 0, 9)], ['Resumen', local(25, 0, 0, 9)]], 'Semana', 6, { 5: ['00:00 Informe'], 6: ['00:00 Resumen', '23:30 Copia'] }],
    ['the 25-hour Sunday alone keeps its last hour', local(25, 10, 0, 9), local(25, 23, 30, 9), [], 'Día', 0, { 0: ['23:30 Copia'] }],
    ['a week ending on the 23-hour Sunday ends at its midnight', local(29, 10, 0, 2), local(30, 0, 30, 2),
      [['Informe', local(23, 0, 0, 2)], ['Resumen', local(29, 0, 0, 2)]], 'Semana', 6, { 0: ['00:00 Informe'], 6: ['00:00 Resumen'] }],
    ['the 23-hour Sunday alone ends at its midnight', local(29, 10, 0, 2), local(30, 0, 30, 2), [], 'Día', 0, {}],
    ['a Wednesday\'s week starts on its Monday', local(28, 10, 0, 9), local(28, 12, 0, 9),
      [['Informe', local(26, 0, 0, 9)]], 'Semana', 2, { 0: ['00:00 Informe'], 2: ['12:00 Copia'], 3: ['12:00 Copia'], 4: ['12:00 Copia'], 5: ['12:00 Copia'], 6: ['12:00 Copia'] }],
  ] as [string, number, number, [string, number][], 'Semana' | 'Día', number, Record<number, string[]>][])(
    'the calendar counts calendar days: %s', async (_name, now, routineAt, tasks, mode, today, listed) => {
      const days = await calendar(now, routineAt, tasks, mode);
      expect(days).toHaveLength(mode === 'Semana' ? 7 : 1);
      expect(days.map(([heading]) => heading === 'Hoy')).toEqual(days.map((_, at) => at === today));
      expect(days.map(([, entries]) => entries)).toEqual(days.map((_, at) => listed[at] ?? []));
    },
  );
});
