// One idempotency key per intended sending until its outcome is known, for the routes that take
// one. A sending is named by its intent (what it is meant to do: a message's conversation and
// text, a delegation's person and text, a routine's run) and made as the client's one post of that
// intent: a press while it is under way sends nothing, and a press while its outcome is unknown
// goes with its key, so the console can take it once only. Such keys are kept in the page's
// storage for a day, so that a reload does not forget them; every page of the worker shares them.
import type { Intent, Posting, Posts } from '../client';
import { kSendingKeptMs, kSendingsMax, type KeptSending } from '../storage';
import { idempotencyKey, type SubmitOutcome } from './actions';

export const kKeptMs = kSendingKeptMs;

export type { Intent };

export interface SendingsStore {
  // What is kept now, without what has passed its time.
  read(): KeptSending[];
  // Keeps these; gives the keys kept, or undefined when the storage refused them.
  write(items: KeptSending[]): ReadonlySet<string> | undefined;
  // Calls `changed` when another page changed what is kept; gives the way to stop.
  watch?(changed: () => void): () => void;
}

interface Entry {
  intent: Intent;
  key: string;
  until: number;
  listed: readonly string[];
  // The storage holds it: a reload keeps its key.
  kept: boolean;
}

export class Sendings {
  private entries = new Map<string, Entry>();
  // Intents with a sending under way in this page.
  private readonly underWay = new Set<string>();
  private readonly unwatch: () => void;

  constructor(
    private readonly posts: Posts,
    private readonly store: SendingsStore | undefined,
    private readonly changed: () => void = () => {},
  ) {
    this.load();
    this.unwatch = store?.watch?.(() => {
      this.load();
      this.changed();
    }) ?? (() => {});
  }

  stop(): void {
    this.unwatch();
  }

  // The key of a sending as it starts: the one of its intent while its outcome is unknown, else a
  // new one. It is kept at once: a reload before the answer must not lose it. `listed` names what
  // the console listed of the same intent before it (the tasks of the same message).
  private begin(intent: Intent, prefix: string, listed: readonly string[]): string {
    const name = JSON.stringify(intent);
    let key = '';
    this.update(() => {
      const known = this.live(name);
      key = known?.key ?? idempotencyKey(prefix);
      this.entries.set(name, { intent, key, until: Date.now() + kKeptMs, listed: known?.listed ?? listed, kept: false });
      this.underWay.add(name);
    });
    return key;
  }

  // What became of a sending: an unknown outcome keeps its key for a retry; any other outcome
  // settles the intent.
  private end(intent: Intent, key: string, outcome: SubmitOutcome): void {
    const name = JSON.stringify(intent);
    this.update(() => {
      this.underWay.delete(name);
      if (outcome === 'unknown') {
        this.entries.set(name, { intent, key, until: Date.now() + kKeptMs, listed: this.entries.get(name)?.listed ?? [], kept: false });
      } else {
        this.entries.delete(name);
      }
    });
  }

  // One sending of the intent by `post`, unless one is under way: gives its outcome, or undefined
  // when nothing was sent. A `post` that throws leaves the outcome unknown.
  run(intent: Intent, prefix: string, post: (key: string, posting: Posting) => Promise<SubmitOutcome>, listed: readonly string[] = []): Promise<SubmitOutcome | undefined> {
    return this.posts.post(intent, async (posting) => {
      const key = this.begin(intent, prefix, listed);
      let outcome: SubmitOutcome = 'unknown';
      try {
        outcome = await post(key, posting);
      } finally {
        this.end(intent, key, outcome);
      }
      return outcome;
    });
  }

  sending(intent: Intent): boolean {
    return this.posts.posting(intent);
  }

  // Its last sending had no known outcome, and none is under way.
  unconfirmed(intent: Intent): boolean {
    const name = JSON.stringify(intent);
    return !this.underWay.has(name) && this.live(name) !== undefined;
  }

  // Its key is held by this page only (the storage refused it, or it is too large to keep): a
  // reload would forget it.
  unkept(intent: Intent): boolean {
    const entry = this.live(JSON.stringify(intent));
    return entry !== undefined && !entry.kept;
  }

  // Intents of unknown outcome with nothing under way, and the tasks listed before them.
  unsettled(): { intent: Intent; listed: readonly string[] }[] {
    return [...this.entries.keys()].flatMap((name) => {
      const entry = this.live(name);
      return entry && !this.underWay.has(name) ? [{ intent: entry.intent, listed: entry.listed }] : [];
    });
  }

  // The outcome became known otherwise (the message showed in its conversation).
  settled(intent: Intent): void {
    const name = JSON.stringify(intent);
    if (this.entries.has(name)) this.update(() => this.entries.delete(name));
  }

  // An entry whose day has not passed.
  private live(name: string): Entry | undefined {
    const entry = this.entries.get(name);
    return entry !== undefined && entry.until > Date.now() ? entry : undefined;
  }

  // What the storage holds now (another page of the worker may have changed it), with what only
  // this page holds: a sending under way here, a key the storage did not keep.
  private load(): void {
    const stored = this.store?.read() ?? [];
    const next = new Map<string, Entry>();
    for (const { intent, key, until, listed } of stored) next.set(JSON.stringify(intent), { intent, key, until, listed, kept: true });
    for (const [name, entry] of this.entries) {
      if (next.has(name) || this.live(name) === undefined) continue;
      if (!entry.kept || this.underWay.has(name)) next.set(name, entry);
    }
    this.entries = next;
  }

  // A change made on what the storage holds now, written back whole: the newest 32 and nothing
  // past its time.
  private update(change: () => void): void {
    this.load();
    change();
    const live = [...this.entries.keys()].flatMap((name) => this.live(name) ?? []).sort((a, b) => a.until - b.until);
    const dropped = live.splice(0, Math.max(0, live.length - kSendingsMax));
    for (const name of [...this.entries.keys()]) if (!this.live(name) || dropped.includes(this.entries.get(name) as Entry)) this.entries.delete(name);
    const kept = this.store?.write(live.map(({ intent, key, until, listed }) => ({ intent: [...intent], key, until, listed: [...listed] })));
    for (const entry of live) entry.kept = kept?.has(entry.key) ?? false;
    this.changed();
  }
}
