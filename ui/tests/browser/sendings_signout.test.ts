// The keys of sendings the page keeps (and the texts they name) go with the access: a 401 from the
// console signs out and removes the worker's kept sendings, and only the worker's.
import { expect, it } from 'vitest';
import { useBrowser } from './harness';
import { kConsole, kWorker, openWorkspace, step } from './workspace_page';

const suite = useBrowser();

const kKept = (worker: string) => `veldro.sendings.v1:${encodeURIComponent(kConsole)}:${worker}`;
const kOtherWorker = `wk-${'b'.repeat(32)}`;

it('a 401 removes the worker\'s kept sendings, not another worker\'s', async () => {
  const { t, navigations, answer } = await openWorkspace(suite.open, { answers: { '/hosted/tasks': [200, []] } });
  await expect.poll(() => navigations.includes('confirm-access')).toBe(true);
  const entry = { version: 1, items: [{ intent: ['task', `ss-${'1'.repeat(32)}`, 'Prepara el informe'], key: `task-${'a'.repeat(32)}`, until: Date.now() + 3_600_000, listed: [] }] };
  await t.page.evaluate(([mine, other, value]) => {
    localStorage.setItem(mine, value);
    localStorage.setItem(other, value);
  }, [kKept(kWorker), kKept(kOtherWorker), JSON.stringify(entry)] as const);
  await answer('/hosted/tasks', 401, {});
  for (let turn = 0; turn < 300 && !navigations.includes('sign-out'); ++turn) await step(t, 1000);
  expect(navigations).toContain('sign-out');
  const kept = await t.page.evaluate(([mine, other]) => [localStorage.getItem(mine), localStorage.getItem(other)], [kKept(kWorker), kKept(kOtherWorker)] as const);
  expect(kept[0]).toBeNull();
  expect(kept[1]).not.toBeNull();
});
