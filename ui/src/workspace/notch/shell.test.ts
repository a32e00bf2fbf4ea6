// The notch shell on a fake clock: hover opening, the idle collapse with its countdown and the
// views that hold it, the alert card's collapse, dragging, Escape and the palette.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance } from '../../../tests/jsdom';
import type { ViewName } from './layout';
import { NotchShell, type ShellHooks } from './shell';

let hooks: ShellHooks & { isBusy: boolean; fallback: ViewName; holding: Set<ViewName>; stops: number };
let shell: NotchShell;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-01-05T09:00:00Z') });
  hooks = {
    isBusy: false,
    fallback: 'overview',
    holding: new Set(),
    stops: 0,
    busy: () => hooks.isBusy,
    defaultView: () => hooks.fallback,
    held: (view) => hooks.holding.has(view),
    stopControl: () => void ++hooks.stops,
  };
  shell = new NotchShell(hooks);
});

afterEach(() => {
  shell.dispose();
  vi.useRealTimers();
});

describe('opening', () => {
  it('opens when the pointer rests 650 ms on the pill, 200 ms while busy, and not when it leaves first', async () => {
    shell.pillEnter(true);
    await advance(649);
    expect(shell.state.open).toBe(false);
    await advance(1);
    expect(shell.state).toMatchObject({ open: true, view: 'overview', instant: false });
    shell.collapse();
    hooks.isBusy = true;
    shell.pillEnter(true);
    await advance(199);
    shell.pillLeave();
    await advance(1000);
    expect(shell.state.open).toBe(false);
    shell.pillEnter(true);
    await advance(200);
    expect(shell.state.open).toBe(true);
  });

  it('never opens by hovering without a fine pointer that can hover', async () => {
    shell.pillEnter(false);
    await advance(5000);
    expect(shell.state.open).toBe(false);
  });

  it('opens without a view on the default one, and instantly when asked from the keyboard', () => {
    hooks.fallback = 'empty';
    shell.open(undefined, { instant: true });
    expect(shell.state).toMatchObject({ open: true, view: 'empty', instant: true });
  });

  it('opens with the palette on the current view, instantly', () => {
    shell.open('chat');
    shell.setPalette(true, true);
    expect(shell.state).toMatchObject({ open: true, view: 'chat', palette: true, instant: true });
  });
});

describe('collapsing', () => {
  it('collapses after 60 s without interaction, with the countdown over the last 10 s', async () => {
    shell.open('overview');
    await advance(49_999);
    expect(shell.state.countdown).toBe(false);
    await advance(1);
    expect(shell.state.countdown).toBe(true);
    await advance(9_999);
    expect(shell.state.open).toBe(true);
    await advance(1);
    expect(shell.state).toMatchObject({ open: false, countdown: false });
  });

  it('starts the 60 s over at each interaction and clears the countdown', async () => {
    shell.open('overview');
    await advance(55_000);
    expect(shell.state.countdown).toBe(true);
    shell.interact();
    expect(shell.state.countdown).toBe(false);
    await advance(59_000);
    expect(shell.state.open).toBe(true);
    await advance(1000);
    expect(shell.state.open).toBe(false);
  });

  it('stays open while the review dialog is open or the view holds, and collapses once released', async () => {
    shell.open('approval');
    hooks.holding.add('approval');
    await advance(120_000);
    expect(shell.state).toMatchObject({ open: true, countdown: false });
    hooks.holding.clear();
    await advance(1000);
    expect(shell.state.open).toBe(false);
    shell.open('chat');
    shell.openReview('request:r1');
    await advance(120_000);
    expect(shell.state.open).toBe(true);
    shell.closeReview();
    await advance(60_000);
    expect(shell.state.open).toBe(false);
  });

  it('collapses 5.2 s after an alert card unless the pointer is over the notch or the employee interacted', async () => {
    shell.alertTask('finished', 'tk-1');
    expect(shell.state).toMatchObject({ open: true, view: 'finished', alert: { kind: 'finished', taskId: 'tk-1' } });
    await advance(5199);
    expect(shell.state.open).toBe(true);
    await advance(1);
    expect(shell.state.open).toBe(false);

    shell.alertTask('failed', 'tk-2');
    shell.setPointerOver(true);
    await advance(5200);
    expect(shell.state.open).toBe(true);
    shell.setPointerOver(false);
    shell.collapse();

    shell.alertTask('failed', 'tk-3');
    await advance(3000);
    shell.interact();
    await advance(5000);
    expect(shell.state.open).toBe(true);
  });

  it('opens no alert card while open', () => {
    shell.open('chat');
    shell.alertTask('finished', 'tk-1');
    expect(shell.state).toMatchObject({ view: 'chat', alert: undefined });
  });

  it('after a native dialog closes: a fresh minute on the open notch, the view it came from on a folded one', async () => {
    shell.open('folders');
    await advance(59_000);
    shell.afterDialog('folders');
    await advance(59_000);
    expect(shell.state).toMatchObject({ open: true, view: 'folders' });
    shell.collapse();
    shell.afterDialog('folders');
    expect(shell.state).toMatchObject({ open: true, view: 'folders' });
    shell.collapse();
    shell.afterDialog(undefined);
    expect(shell.state.open).toBe(false);
  });

  it('Escape collapses at once, and in the acting view stops computer control and stays open', () => {
    shell.open('acting');
    shell.escape();
    expect(shell.state.open).toBe(true);
    expect(hooks.stops).toBe(1);
    shell.setView('chat');
    shell.escape();
    expect(shell.state).toMatchObject({ open: false, instant: true });
  });

  it('clears the palette, the review dialog, the alert and the drop intake', () => {
    shell.open('overview', { palette: true });
    shell.openReview('draft:d1');
    shell.dropped();
    shell.collapse();
    expect(shell.state).toMatchObject({ open: false, palette: false, review: undefined, alert: undefined, drop: undefined, dropZone: false });
  });
});

describe('dragging files', () => {
  it('opens on the current view with the drop zone and collapses when the drag leaves', () => {
    shell.open('chat');
    shell.collapse();
    shell.dragOver();
    expect(shell.state).toMatchObject({ open: true, view: 'chat', dropZone: true, auto: 'drag' });
    shell.dragLeft();
    expect(shell.state.open).toBe(false);
  });

  it('keeps a notch the employee opened when the drag leaves, and shows the intake on a drop', () => {
    shell.open('chat');
    shell.dragOver();
    shell.dragLeft();
    expect(shell.state).toMatchObject({ open: true, dropZone: false });
    shell.dragOver();
    shell.dropped();
    expect(shell.state).toMatchObject({ view: 'drop', drop: { onChat: true }, dropZone: false, auto: undefined });
  });
});
