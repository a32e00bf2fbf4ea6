// How the notch writes numbers, counts and tool names in each of the page's languages, and the
// native side's Spanish sentences in the page's.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { byteSize, toolName } from './format';
import { folderLine } from './native_line';
import { counted, notchTexts } from './texts';

describe('sizes', () => {
  it.each([
    [253, 'es', '253 bytes'],
    [253, 'en', '253 bytes'],
    [1, 'es', '1 byte'],
    [0, 'en', '0 bytes'],
    [1023, 'es', '1023 bytes'],
    [1024, 'es', '1,0 KB'],
    [482_099, 'es', '470,8 KB'],
    [482_099, 'en', '470.8 KB'],
    [1024 * 1024, 'es', '1,0 MB'],
    [5.25 * 1024 * 1024, 'en', '5.3 MB'],
  ] as const)('%d bytes in %s read "%s"', (bytes, lang, shown) => {
    expect(byteSize(bytes, lang)).toBe(shown);
  });
});

describe('counts', () => {
  it.each([
    ['connectionHealth', 1, 'es', '1 necesita atención'],
    ['connectionHealth', 2, 'es', '2 necesitan atención'],
    ['connectionHealth', 0, 'es', '0 necesitan atención'],
    ['connectionHealth', 1, 'en', '1 needs attention'],
    ['connectionHealth', 3, 'en', '3 need attention'],
    ['homeActivityNew', 1, 'es', '1 novedad'],
    ['homeActivityNew', 6, 'es', '6 novedades'],
    ['homeConnectionsSummary', 1, 'es', '1 conectada'],
    ['homeTeamSummary', 1, 'es', '1 delegación abierta'],
    ['homeTeamSummary', 1, 'en', '1 open delegation'],
    ['modsCount', 1, 'es', '1 mod'],
    ['dropHidden', 1, 'es', '1 oculto'],
    ['dropUnreadable', 2, 'es', '2 ilegibles'],
  ] as const)('%s of %d in %s reads "%s"', (key, count, lang, shown) => {
    expect(counted(notchTexts(lang), key, count, lang)).toBe(shown);
  });

  it('fills the other values of a count', () => {
    expect(counted(notchTexts('es'), 'homeTasksSummary', 1, 'es', { running: 2, done: 1 })).toBe('2 en curso · 1 terminada');
    expect(counted(notchTexts('es'), 'homeTasksSummary', 4, 'es', { running: 0, done: 4 })).toBe('0 en curso · 4 terminadas');
  });
});

describe('tool names', () => {
  it.each([
    ['calendario.crear', 'Calendario › crear'],
    ['hojas.actualizar_fila', 'Hojas › actualizar fila'],
    ['send_email', 'Send email'],
    ['shell', 'Shell'],
    ['a..b', 'A › b'],
    ['..', '..'],
    ['', ''],
  ])('"%s" reads "%s"', (tool, shown) => {
    expect(toolName(tool)).toBe(shown);
  });
});

describe("the native side's folder errors", () => {
  // Every failure sentence of adding a folder, and those of saving the grants, as the native side
  // writes them.
  const source = (file: string) => readFileSync(resolve(__dirname, '../../../../src/local_folders', file), 'utf8');
  const sentences = (text: string, names = /k\w+/) => [...text.matchAll(/inline constexpr std::string_view (k\w+)\s*=\s*"([^"]*)";/g)]
    .filter(([, name]) => names.test(name)).map(([, , sentence]) => sentence);
  const native = [...sentences(source('add.h')), ...sentences(source('store.h'), /Failed$/)];

  it('are all read', () => {
    expect(native.length).toBeGreaterThanOrEqual(16);
  });

  it.each(native)('"%s" reads as itself in Spanish and in English otherwise', (sentence) => {
    expect(folderLine(notchTexts('es'), sentence)).toBe(sentence);
    const english = folderLine(notchTexts('en'), sentence);
    expect(english).not.toBe(sentence);
    expect(english).toMatch(/^[A-Z][\x20-\x7e]*\.$/);
  });
});
