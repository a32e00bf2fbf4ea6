// Where the keyboard focus goes when the control that held it goes with a decided item: to the
// card shown next, else to the view, never to the page's body (where a keyboard user is lost).
export function focusAfterDecision(): void {
  // After the views have drawn what follows the decision.
  setTimeout(() => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body && active.isConnected) return;
    const target = document.querySelector<HTMLElement>('.wl-view .wl-approval') ?? document.querySelector<HTMLElement>('.wl-view');
    target?.focus({ preventScroll: true });
  }, 0);
}
