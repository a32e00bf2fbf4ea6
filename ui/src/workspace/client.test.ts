// The console client's posts: one under way per intent, writes only within one, and what the
// controls that post are told.
import { beforeEach, describe, expect, it } from 'vitest';
import { freshBridge } from '../../tests/jsdom';
import { answerConsole, jsonReply, nativeProps } from '../../tests/workspace';
import { createConsoleClient, type ConsoleClient, type Posting } from './client';

let client: ConsoleClient;
let sent: { method: string; path: string }[];

beforeEach(() => {
  nativeProps();
  sent = answerConsole(freshBridge(), () => ({ '/hosted/routines/rt-1/run': () => jsonReply({ task_id: 'tk-1' }) }));
  client = createConsoleClient(() => {});
});

// A work that waits until the test lets it end.
function held(): { work: (posting: Posting) => Promise<string>; end(): void } {
  let end = () => {};
  const ended = new Promise<void>((done) => (end = done));
  return {
    work: async (posting) => {
      await posting.write('POST', '/hosted/routines/rt-1/run');
      await ended;
      return 'done';
    },
    end: () => end(),
  };
}

describe('posts', () => {
  it('a post of an intent under way does nothing; another intent goes at once; the intent is free once the first ends', async () => {
    const told: boolean[] = [];
    client.watchPosts(() => told.push(client.posting(['run', 'rt-1'])));
    const first = held();
    const running = client.post(['run', 'rt-1'], first.work);
    expect(client.posting(['run', 'rt-1'])).toBe(true);
    let again = false;
    await expect(client.post(['run', 'rt-1'], async () => {
      again = true;
    })).resolves.toBeUndefined();
    expect(again).toBe(false);
    await expect(client.post(['run', 'rt-2'], async () => 'other')).resolves.toBe('other');
    first.end();
    await expect(running).resolves.toBe('done');
    expect(client.posting(['run', 'rt-1'])).toBe(false);
    expect(sent).toEqual([{ method: 'POST', path: '/hosted/routines/rt-1/run' }]);
    // Told as the first starts and ends (the other intent's post in between changes nothing here).
    expect(told).toEqual([true, true, true, false]);
    await expect(client.post(['run', 'rt-1'], async () => 'next')).resolves.toBe('next');
  });

  it('a work that fails passes its error on and frees its intent', async () => {
    await expect(client.post(['run', 'rt-1'], async () => {
      throw new Error('refused');
    })).rejects.toThrow('refused');
    expect(client.posting(['run', 'rt-1'])).toBe(false);
  });

  it('a posting kept past its work writes nothing', async () => {
    let kept: Posting | undefined;
    await client.post(['run', 'rt-1'], async (posting) => {
      kept = posting;
    });
    await expect((kept as Posting).write('POST', '/hosted/routines/rt-1/run')).rejects.toThrow('console-write-after-its-post');
    expect(sent).toEqual([]);
  });
});
