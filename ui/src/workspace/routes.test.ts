// The page's allow-list against the case table shared with the native side's matcher.
import { describe, expect, it } from 'vitest';
import cases from '../../../src/workspace_routes_cases.json';
import { allowed } from './routes';

describe('allow-list', () => {
  it.each(cases.map((c) => [c.method, c.path.length > 80 ? `${c.path.slice(0, 60)}…(${c.path.length})` : c.path, c] as const))(
    '%s %s',
    (_method, _shown, c) => {
      expect(allowed(c.method, c.path)).toBe(c.page);
    },
  );

  it('refuses what is not text', () => {
    expect(allowed('GET', 42)).toBe(false);
    expect(allowed(undefined, '/hosted/me')).toBe(false);
  });
});
