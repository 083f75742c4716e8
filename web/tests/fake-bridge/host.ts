// A stand-in for the native host's injected bridge, for tests only. It presents the
// same `window.__QUILLORY_HOST__` shape as the real host, records every command with
// its arguments, answers from a script (values, errors, delays) or from a small model
// of the account commands, and emits events on demand.
//
// `installFakeHost` must stay self-contained (no imports, no outer names): Playwright
// serialises it into the page before the page's own scripts run.

export interface FakeAnswer {
  /** Resolve with this value (null when neither value nor error is given). */
  value?: unknown;
  /** Reject with this text, as the native side does. */
  error?: string;
  /** Settle after this many milliseconds. */
  delayMs?: number;
  /** Never settle. */
  hang?: boolean;
  /** How many calls this answer covers (1); the last scripted answer of a command is kept otherwise. */
  times?: number;
}

export interface FakeHostOptions {
  /** Scripted answers per command, used in order before the built-in model. */
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  /** The stored refresh token. */
  credential?: string | null;
  /** The native account-transition epoch. */
  epoch?: number;
  /** The native record of the last account scope. */
  lastScope?: string | null;
  /** What "plugin:deep-link|get_current" answers. */
  launchUrls?: string[] | null;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeHostState {
  epoch: number;
  credential: string | null;
  scope: string | null;
  lastScope: string | null;
  launchUrls: string[] | null;
}

export interface FakeHostControl {
  calls: FakeCall[];
  state: FakeHostState;
  readyCount: number;
  /** Appends scripted answers for a command. */
  script(cmd: string, answers: FakeAnswer | FakeAnswer[]): void;
  /** Delivers an event to every listener of that name; resolves with how many got it. */
  emit(event: string, payload: unknown): number;
  /** Names of commands called, in order, optionally without the bookkeeping ones. */
  commands(options?: { all?: boolean }): string[];
  listenerCount(event: string): number;
}

declare global {
  interface Window {
    __fakeHost?: FakeHostControl;
  }
}

export function installFakeHost(target: Window, options: FakeHostOptions = {}): FakeHostControl {
  const scripted = new Map<string, FakeAnswer[]>();
  const listeners = new Map<number, { event: string; handler: (message: unknown) => void }>();
  let nextListener = 1;
  const NOISE = ["plugin:event|listen", "plugin:event|unlisten", "append_frontend_log"];

  const state: FakeHostState = {
    epoch: options.epoch ?? 0,
    credential: options.credential ?? null,
    scope: null,
    lastScope: options.lastScope ?? null,
    launchUrls: options.launchUrls ?? null,
  };

  const control: FakeHostControl = {
    calls: [],
    state,
    readyCount: 0,
    script(cmd, answers) {
      const list = scripted.get(cmd) ?? [];
      for (const a of Array.isArray(answers) ? answers : [answers]) list.push({ ...a });
      scripted.set(cmd, list);
    },
    emit(event, payload) {
      let delivered = 0;
      for (const [id, entry] of Array.from(listeners)) {
        if (entry.event !== event) continue;
        delivered += 1;
        entry.handler({ event, id, payload });
      }
      return delivered;
    },
    commands(opts = {}) {
      return control.calls.map((c) => c.cmd).filter((c) => opts.all || !NOISE.includes(c));
    },
    listenerCount(event) {
      return Array.from(listeners.values()).filter((l) => l.event === event).length;
    },
  };
  for (const [cmd, answers] of Object.entries(options.answers ?? {})) control.script(cmd, answers);

  // The built-in model: enough of the native account commands for a sign-in, a restore and a sign-out.
  function model(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "begin_account_transition":
        state.epoch += 1;
        return { previousEpoch: state.epoch - 1, currentEpoch: state.epoch };
      case "get_account_transition_epoch":
        return state.epoch;
      case "get_credential":
        return state.credential;
      case "store_credential":
        state.credential = String(args.value);
        return { durable: true, backend: "os_keyring" };
      case "delete_credential":
        state.credential = null;
        return null;
      case "invalidate_account_session":
        state.credential = null;
        state.lastScope = null;
        return null;
      case "set_account_scope":
        state.scope = String(args.accountId);
        state.lastScope = state.scope;
        return "0123456789abcdef";
      case "clear_account_scope":
        state.scope = null;
        if (args.clearLastScope === true) state.lastScope = null;
        return null;
      case "restore_last_account_scope":
        state.scope = state.lastScope;
        return state.lastScope !== null;
      case "purge_account_data":
        state.scope = null;
        state.lastScope = null;
        return true;
      case "plugin:deep-link|get_current":
        return state.launchUrls;
      case "stop_watching":
      case "reassign_watcher_owner":
        return true;
      case "start_watching":
        return { success: true, cloud_sync_warning: null };
      case "list_watched_sources":
        return [];
      default:
        return null;
    }
  }

  function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const list = scripted.get(cmd);
    const next = list && list.length > 0 ? list[0] : undefined;
    if (next && list) {
      next.times = (next.times ?? 1) - 1;
      if (next.times <= 0) list.shift();
    }
    if (!next) {
      try {
        return Promise.resolve(model(cmd, args));
      } catch (error) {
        return Promise.reject(String(error));
      }
    }
    if (next.hang) return new Promise(() => undefined);
    const settle = () => (next.error !== undefined ? Promise.reject(next.error) : Promise.resolve(next.value ?? null));
    if (!next.delayMs) return settle();
    return new Promise((resolve, reject) => setTimeout(() => settle().then(resolve, reject), next.delayMs));
  }

  function invoke(cmd: string, args?: Record<string, unknown> | null): Promise<unknown> {
    const record = args ?? {};
    control.calls.push({ cmd: String(cmd), args: JSON.parse(JSON.stringify(record)) as Record<string, unknown> });
    return answer(String(cmd), record);
  }

  async function listen(event: string, handler: (message: unknown) => void): Promise<() => Promise<void>> {
    await invoke("plugin:event|listen", { event });
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  function ready(): Promise<void> {
    control.readyCount += 1;
    return Promise.resolve();
  }

  Object.defineProperty(target, "__QUILLORY_HOST__", { value: Object.freeze({ invoke, listen, ready }), configurable: true });
  Object.defineProperty(target, "__fakeHost", { value: control, configurable: true });
  return control;
}

/** Removes a fake installed on a window (tests share one jsdom window). */
export function removeFakeHost(target: Window): void {
  delete (target as { __QUILLORY_HOST__?: unknown }).__QUILLORY_HOST__;
  delete (target as { __fakeHost?: unknown }).__fakeHost;
}
