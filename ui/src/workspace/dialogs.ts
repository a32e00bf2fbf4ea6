// The native dialogs the page has up (the folder chooser, the save panel, the share picker): the
// notch does not fold under them, and shows their outcome once they close.
import { folderState } from './payloads';

type Listener = (up: boolean) => void;

let holds = 0;
const listeners = new Set<Listener>();

export function dialogUp(): boolean {
  return holds > 0;
}

// Marks a dialog up until the release that comes back is called; a second call of the same
// release changes nothing.
export function holdDialog(): () => void {
  let held = true;
  if (++holds === 1) tell(true);
  return () => {
    if (!held) return;
    held = false;
    if (--holds === 0) tell(false);
  };
}

// Told when the first dialog comes up and when the last one closes.
export function onDialogs(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Runs `work` (the call that shows a dialog and gives its answer) with the dialog marked up.
export async function whileDialogUp<T>(work: () => Promise<T>): Promise<T> {
  const release = holdDialog();
  try {
    return await work();
  } finally {
    release();
  }
}

// The native folder chooser is up from the first folder state that says the computer is picking
// to the first that says it is not, whatever view the page shows meanwhile: the hold belongs to
// the dialog, not to the folders view. Gives the cleanup, which lets go of a hold still taken.
export function holdWhilePicking(win: Window = window): () => void {
  let release: (() => void) | undefined;
  const letGo = () => {
    release?.();
    release = undefined;
  };
  const onState = (event: Event) => {
    const state = folderState((event as CustomEvent).detail);
    if (!state) return;
    if (!state.picking) letGo();
    else if (!release) release = holdDialog();
  };
  win.addEventListener('veldro-local-folders', onState);
  return () => {
    win.removeEventListener('veldro-local-folders', onState);
    letGo();
  };
}

function tell(up: boolean): void {
  for (const listener of [...listeners]) listener(up);
}
