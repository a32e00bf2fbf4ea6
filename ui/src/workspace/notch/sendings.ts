// One idempotency key per intended sending until its outcome is known. A sending is named by its
// intent (what it is meant to do: a message's conversation and text, a delegation's person and
// text); a press while one of the same intent is under way or of unknown outcome goes with its
// key, so the console can take it once only. Such keys are kept in the page's storage for a day,
// so that a reload does not forget them.
import { kSendingsMax, type KeptSending } from '../storage';
import { idempotencyKey, type SubmitOutcome } from './actions';

export const kKeptMs = 24 * 60 * 60 * 1000;

export type Intent = readonly string[];

export interface SendingsStore {
  read(): KeptSending[];
  write(items: KeptSending[]): void;
}

interface Entry {
  intent: Intent;
  key: string;
  until: number;
  listed: readonly string[];
}

export class Sendings {
  private readonly entries = new Map<string, Entry>();
  // Intents with a sending under way in this page.
  private readonly underWay = new Set<string>();

  constructor(
    private readonly store: SendingsStore | undefined,
    private readonly changed: () => void = () => {},
  ) {
    // A day that reaches further than a day from now (the clock was put back) counts from now.
    const latest = Date.now() + kKeptMs;
    for (const { intent, key, until, listed } of store?.read() ?? []) this.entries.set(JSON.stringify(intent), { intent, key, until: Math.min(until, latest), listed });
  }

  // The key of a sending as it starts: the one of its intent while it is under way or its outcome
  // unknown, else a new one. It is kept at once: a reload before the answer must not lose it.
  // `listed` names the tasks the same message had before it.
  begin(intent: Intent, prefix: string, listed: readonly string[] = []): string {
    const name = JSON.stringify(intent);
    const known = this.live(name);
    const entry = { intent, key: known?.key ?? idempotencyKey(prefix), until: Date.now() + kKeptMs, listed: known?.listed ?? listed };
    this.entries.set(name, entry);
    this.underWay.add(name);
    this.save();
    return entry.key;
  }

  // What became of a sending: an unknown outcome keeps its key for a retry; any other outcome
  // settles the intent.
  end(intent: Intent, key: string, outcome: SubmitOutcome): void {
    const name = JSON.stringify(intent);
    this.underWay.delete(name);
    if (outcome === 'unknown') {
      this.entries.set(name, { intent, key, until: Date.now() + kKeptMs, listed: this.entries.get(name)?.listed ?? [] });
    } else {
      this.entries.delete(name);
    }
    this.save();
  }

  // One sending of the intent by `post`, unless one is under way: gives its outcome, or undefined
  // when nothing was sent. A `post` that throws leaves the outcome unknown.
  async run(intent: Intent, prefix: string, post: (key: string) => Promise<SubmitOutcome>, listed: readonly string[] = []): Promise<SubmitOutcome | undefined> {
    if (this.sending(intent)) return undefined;
    const key = this.begin(intent, prefix, listed);
    let outcome: SubmitOutcome = 'unknown';
    try {
      outcome = await post(key);
    } finally {
      this.end(intent, key, outcome);
    }
    return outcome;
  }

  sending(intent: Intent): boolean {
    return this.underWay.has(JSON.stringify(intent));
  }

  // Its last sending had no known outcome, and none is under way.
  unconfirmed(intent: Intent): boolean {
    const name = JSON.stringify(intent);
    return !this.underWay.has(name) && this.live(name) !== undefined;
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
    if (this.entries.delete(JSON.stringify(intent))) this.save();
  }

  // An entry whose day has not passed (one that has is left out of the store at its next write).
  private live(name: string): Entry | undefined {
    const entry = this.entries.get(name);
    return entry !== undefined && entry.until > Date.now() ? entry : undefined;
  }

  // Keeps the newest 32, here and in the store.
  private save(): void {
    const kept = [...this.entries.keys()].flatMap((name) => this.live(name) ?? []).sort((a, b) => a.until - b.until);
    for (const { intent } of kept.splice(0, Math.max(0, kept.length - kSendingsMax))) this.entries.delete(JSON.stringify(intent));
    this.store?.write(kept.map(({ intent, key, until, listed }) => ({ intent: [...intent], key, until, listed: [...listed] })));
    this.changed();
  }
}
