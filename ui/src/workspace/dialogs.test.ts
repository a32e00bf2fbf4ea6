// The native dialogs the page has up: told when the first comes up and when the last closes; a
// release given twice counts once.
import { expect, it } from 'vitest';
import { dialogUp, holdDialog, onDialogs, whileDialogUp } from './dialogs';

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
