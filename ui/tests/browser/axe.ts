// axe-core run in a page of the browser tests: the engine is evaluated into the page (as the
// test's own script, which the page's policy does not govern) and run on the whole document while
// the page's paused clock is moved on in small steps for the engine's own timers.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const kEngine = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Rules whose failure counts whatever axe rates it: content outside the landmarks and the missing
// main landmark.
const kAlwaysCounted: ReadonlySet<string> = new Set(['region', 'landmark-one-main']);

export interface Violation {
  rule: string;
  impact: string;
  targets: string[];
}

// The violations of impact serious or critical, and those of the rules above.
export async function axeViolations(page: Page): Promise<Violation[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(kEngine);
  await page.evaluate(() => {
    const state = window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: unknown[] }> }; __axeResult?: unknown };
    state.__axeResult = undefined;
    state.axe.run(document, { resultTypes: ['violations'] }).then(
      (result) => { state.__axeResult = result.violations; },
      (error) => { state.__axeResult = String(error); },
    );
  });
  for (let round = 0; round < 5000; ++round) {
    const result = await page.evaluate(() => (window as unknown as { __axeResult?: unknown }).__axeResult);
    if (typeof result === 'string') throw new Error(`axe failed: ${result}`);
    if (result !== undefined) {
      return (result as { id: string; impact: string; nodes: { target: string[] }[] }[])
        .filter((found) => found.impact === 'serious' || found.impact === 'critical' || kAlwaysCounted.has(found.id))
        .map((found) => ({ rule: found.id, impact: found.impact, targets: found.nodes.map((node) => node.target.join(' ')) }));
    }
    await page.clock.runFor(1);
  }
  throw new Error('axe did not finish');
}
