// Latest request wins: replies of overlapping requests of one resource arrive in any order, and a
// slower, older one must not undo what a newer one showed.

export class LatestWins {
  private issued = 0;
  private applied = 0;

  // The ticket of a request of the resource that starts now.
  start(): number {
    return ++this.issued;
  }

  // The ticket of the request started last (0 before the first).
  get latest(): number {
    return this.issued;
  }

  // Whether the reply (an answer or a failure) to the request of `ticket` may be applied: only
  // when no reply to a request started after it was applied already. When it may, it is the
  // newest applied from now on.
  take(ticket: number): boolean {
    if (ticket <= this.applied) return false;
    this.applied = ticket;
    return true;
  }

  // A change made here (a save the console confirmed): replies to requests started before it no
  // longer apply.
  supersede(): void {
    this.applied = this.start();
  }
}
