// A stand-in for the native side's command bridge: records every call and answers it as the test
// says, either at once by a rule per command or later, call by call. Self-contained, so that the
// browser tests can install it into a page before the page's own scripts run.

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Bridge {
  calls: Call[];
  // Answers every later call of `cmd` at once; no `ok` removes the rule.
  auto(cmd: string, ok?: boolean, value?: unknown): void;
  // Answers the oldest unanswered call of `cmd` (or the newest).
  settle(cmd: string, ok: boolean, value?: unknown, which?: 'oldest' | 'newest'): void;
  pending(cmd: string): number;
  // Sends a message on a callback channel the page passed (by its id), as the native side does.
  send(channel: number, value: unknown): void;
}

export function installBridge(): void {
  const calls: Call[] = [];
  const waiting: { call: Call; resolve(value: unknown): void; reject(error: unknown): void }[] = [];
  const rules = new Map<string, { ok: boolean; value: unknown }>();
  // Callback channels as the framework's page script makes them: sent as {"__channel__": id}.
  const channels = new Map<number, (value: unknown) => void>();
  let nextChannel = 0;
  function Channel(this: { id: number }, onmessage: (value: unknown) => void) {
    this.id = ++nextChannel;
    channels.set(this.id, onmessage);
  }
  Channel.prototype.toJSON = function (this: { id: number }) {
    return { __channel__: this.id };
  };
  Object.defineProperty(window, '__VELDRO_IPC__', {
    value: Object.freeze({
      Channel,
      invoke(cmd: string, args: unknown) {
        const call = { cmd, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) };
        calls.push(call);
        const rule = rules.get(cmd);
        if (rule) return rule.ok ? Promise.resolve(rule.value) : Promise.reject(rule.value);
        return new Promise((resolve, reject) => waiting.push({ call, resolve, reject }));
      },
    }),
    configurable: true,
  });
  const bridge: Bridge = {
    calls,
    auto(cmd, ok, value) {
      if (ok === undefined) rules.delete(cmd);
      else rules.set(cmd, { ok, value: value === undefined ? null : value });
    },
    settle(cmd, ok, value, which = 'oldest') {
      const ats = waiting.flatMap((entry, index) => (entry.call.cmd === cmd ? [index] : []));
      const at = ats.length === 0 ? -1 : which === 'oldest' ? ats[0] : ats[ats.length - 1];
      if (at < 0) throw new Error(`no unanswered call of ${cmd}`);
      const [entry] = waiting.splice(at, 1);
      (ok ? entry.resolve : entry.reject)(value === undefined ? null : value);
    },
    pending(cmd) {
      return waiting.filter((entry) => entry.call.cmd === cmd).length;
    },
    send(channel, value) {
      channels.get(channel)?.(value);
    },
  };
  Object.defineProperty(window, '__bridge', { value: bridge, configurable: true });
}

export function bridgeOf(win: Window): Bridge {
  return (win as unknown as { __bridge: Bridge }).__bridge;
}
