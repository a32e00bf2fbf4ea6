// The native dialogs the page has up: told when the first comes up and when the last closes; a
// release given twice counts once; the folder chooser held for as long as the computer picks.
import { expect, it } from 'vitest';
import { dialogUp, holdDialog, holdWhilePicking, onDialogs, whileDialogUp } from './dialogs';

it('counts the dialogs up, telling the first and the last, and each release once', async () => {
  const told: boolean[] = [];
  const stop = onDialogs((up) => told.push(up));
  const first = holdDialog();
  const second = holdDialog();
  first();
  first();
  expect(dialogUp()).toBe(true);
  second();
  expect(dialogUp()).toBe(false);
  await expect(whileDialogUp(async () => {
    expect(dialogUp()).toBe(true);
    throw new Error('refused');
  })).rejects.toThrow('refused');
  expect(dialogUp()).toBe(false);
  stop();
  expect(told).toEqual([true, false, true, false]);
});

it('holds while the computer says it is picking, once however often it says so, until it stops or the follower ends, and again at the next pick', () => {
  const state = (picking: boolean | string) => window.dispatchEvent(new CustomEvent('veldro-local-folders', {
    detail: { worker: '', online: false, paired: true, picking, enabled: null, error: null, platform: 'linux', folders: [] },
  }));
  const stop = holdWhilePicking();
  state(true);
  state(true);
  expect(dialogUp()).toBe(true);
  state('no');  // not a folder state: changes nothing
  expect(dialogUp()).toBe(true);
  state(false);
  expect(dialogUp()).toBe(false);
  state(true);  // the chooser up again: held again
  expect(dialogUp()).toBe(true);
  stop();
  expect(dialogUp()).toBe(false);
  state(true);
  expect(dialogUp()).toBe(false);
});
