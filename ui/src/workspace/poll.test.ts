// The replies a reader applied, kept as bytes per route: the same bytes again are neither parsed
// nor handed on; anything that leaves the shown state apart from them makes the next reply count.
import { describe, expect, it } from 'vitest';
import { ReplyMemory } from './poll';

const bytes = (text: string) => new TextEncoder().encode(text);

describe('reply memory', () => {
  // Each step: the reply's text (undefined: an empty 204), or a forget; then whether it was handed on.
  type Step = [string | undefined | 'forget', 'changed' | 'unchanged' | 'forgotten'];
  it.each([
    ['the first reply counts, the same bytes again do not', [['[1]', 'changed'], ['[1]', 'unchanged'], ['[1]', 'unchanged']]],
    ['other bytes count, then rest again', [['[1]', 'changed'], ['[2]', 'changed'], ['[2]', 'unchanged']]],
    ['same length, one byte apart', [['[12]', 'changed'], ['[13]', 'changed']]],
    ['a longer reply starting with the last one', [['[1]', 'changed'], ['[1] ', 'changed']]],
    ['an empty 204 is its own reply', [[undefined, 'changed'], [undefined, 'unchanged'], ['{}', 'changed'], [undefined, 'changed']]],
    ['a forget makes the same bytes count again', [['[1]', 'changed'], ['forget', 'forgotten'], ['[1]', 'changed'], ['[1]', 'unchanged']]],
  ] as [string, Step[]][])('%s', (_name, steps) => {
    const memory = new ReplyMemory();
    const handed: unknown[] = [];
    for (const [reply, expected] of steps) {
      if (reply === 'forget') {
        memory.forget('/hosted/tasks');
        continue;
      }
      const before = handed.length;
      const outcome = memory.apply('/hosted/tasks', reply === undefined ? undefined : bytes(reply), (body) => handed.push(body));
      expect([outcome, handed.length - before]).toEqual([expected, expected === 'changed' ? 1 : 0]);
      if (expected === 'changed') expect(handed.at(-1)).toEqual(reply === undefined ? undefined : JSON.parse(reply));
    }
  });

  it('keeps each route apart', () => {
    const memory = new ReplyMemory();
    expect(memory.apply('/a', bytes('[1]'), () => {})).toBe('changed');
    expect(memory.apply('/b', bytes('[1]'), () => {})).toBe('changed');
    memory.forget('/b');
    expect(memory.apply('/a', bytes('[1]'), () => {})).toBe('unchanged');
  });

  it.each([
    ['a body that does not parse', bytes('[1'), () => {}],
    ['a reader that fails', bytes('[1]'), () => { throw new Error('bad record'); }],
  ] as [string, Uint8Array, () => void][])('%s throws, and the same bytes after it count as changed', (_name, reply, use) => {
    const memory = new ReplyMemory();
    memory.apply('/a', bytes('[0]'), () => {});
    expect(() => memory.apply('/a', reply, use)).toThrow();
    let handed = 0;
    const again = (() => {
      try {
        return memory.apply('/a', reply, () => ++handed);
      } catch {
        return 'threw';
      }
    })();
    expect(again).toBe(reply.length === 3 ? 'changed' : 'threw');
    expect(memory.apply('/a', bytes('[0]'), () => ++handed)).toBe('changed');
  });

  it('a forget from inside the reader holds', () => {
    const memory = new ReplyMemory();
    memory.apply('/a', bytes('[1]'), () => memory.forget('/a'));
    expect(memory.apply('/a', bytes('[1]'), () => {})).toBe('changed');
  });
});
