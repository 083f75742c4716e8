import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import { selectCloudSyncWarningCount } from "../state/selectors";
import { companionStore } from "../state/store";
import type { FakeAnswer } from "../tests/fake-bridge/host";
import { freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import {
  AccountTransition,
  currentOwnerEpoch,
  onCurrentEpochEvent,
  ownerLease,
  recordDiagnosticEvent,
  restoreOwnerEpoch,
  retryWhileTransitionBusy,
  runAccountTransitionExclusive,
  startWatching,
  withNativeTimeout,
} from "./conventions";

useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
});

function signedInWith(paths: string[]) {
  const s = companionStore.getState();
  s.setToken("token-a");
  s.setAccountId("account-a");
  for (const p of paths) s.addWatchedPath(p);
}

describe("withNativeTimeout", () => {
  it("fails with the time-out text after 10 s and clears its timer when the operation settles", async () => {
    vi.useFakeTimers();
    const late = withNativeTimeout(new Promise(() => undefined));
    const caught = late.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await caught).toBe("operation timed out");

    await expect(withNativeTimeout(Promise.reject("stale account transition"))).rejects.toBe("stale account transition");
    await expect(withNativeTimeout(Promise.resolve(4))).resolves.toBe(4);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("owner epoch", () => {
  it("is restored from the native side but never lowered, and refuses inexact answers", async () => {
    const host = freshPage({ epoch: 7 });
    expect(await restoreOwnerEpoch()).toBe(7);
    host.state.epoch = 3;
    expect(await restoreOwnerEpoch()).toBe(7);
    for (const value of [-1, 2 ** 53, 1.5, "8"]) {
      host.script("get_account_transition_epoch", { value });
      await expect(restoreOwnerEpoch()).rejects.toThrow("Native account transition could not be restored");
    }
    expect(currentOwnerEpoch()).toBe(7);
    expect(ownerLease("/novel.scriv")).toEqual({ path: "/novel.scriv", ownerEpoch: 7 });
  });

  it("drops watcher events of another epoch and passes events without one", async () => {
    const host = freshPage({ epoch: 5 });
    await restoreOwnerEpoch();
    const errors = vi.fn();
    const tray = vi.fn();
    await onCurrentEpochEvent("watcher:error", errors);
    await onCurrentEpochEvent("tray:toggle-watching", tray);
    host.emit("watcher:error", { transition_epoch: 4, path: "/a", code: "x", message: "" });
    host.emit("watcher:error", { path: "/a", code: "x", message: "" });
    host.emit("watcher:error", { transition_epoch: 5, path: "/b", code: "x", message: "" });
    host.emit("tray:toggle-watching", null);
    expect(errors.mock.calls.map(([p]) => p.path)).toEqual(["/b"]);
    expect(tray).toHaveBeenCalledTimes(1);
  });
});

describe("startWatching", () => {
  const ICLOUD = "This project is in iCloud Drive.";
  const warningOf = (path: string) => companionStore.getState().sources[path]?.cloudSyncWarning;

  it("records the cloud-folder warning of every answer under the current epoch, and clears it with one that has none", async () => {
    const host = freshPage({ epoch: 2 });
    await restoreOwnerEpoch();
    signedInWith(["/w/Book.scriv"]);
    host.script("start_watching", [{ value: { success: true, cloud_sync_warning: ICLOUD } }, { value: { success: true, cloud_sync_warning: null } }]);
    await startWatching(ownerLease("/w/Book.scriv"));
    expect(warningOf("/w/Book.scriv")).toBe(ICLOUD);
    expect(selectCloudSyncWarningCount(companionStore.getState())).toBe(1);
    await startWatching(ownerLease("/w/Book.scriv"));
    expect(warningOf("/w/Book.scriv")).toBeUndefined();

    // The answer to a former account's lease is not this account's to record.
    host.script("start_watching", { value: { success: true, cloud_sync_warning: ICLOUD } });
    await startWatching({ path: "/w/Book.scriv", ownerEpoch: 1 });
    expect(warningOf("/w/Book.scriv")).toBeUndefined();
  });

  it("counts only watched sources: a manuscript previewed in the wizard and dropped adds no warning", async () => {
    const host = freshPage();
    signedInWith([]);
    host.script("start_watching", { value: { success: true, cloud_sync_warning: ICLOUD } });
    await startWatching(ownerLease("/w/Previewed.scriv"));
    expect(selectCloudSyncWarningCount(companionStore.getState())).toBe(0);
    companionStore.getState().addWatchedPath("/w/Previewed.scriv");
    expect(selectCloudSyncWarningCount(companionStore.getState())).toBe(1);
  });

  it("is the page's only road to start_watching", () => {
    const root = join(dirname(fileURLToPath(import.meta.url)), "..");
    const callers = readdirSync(root, { recursive: true, encoding: "utf8" })
      .filter((f) => /\.tsx?$/.test(f) && !/(^|\/)(node_modules|tests|e2e)\//.test(f) && !/\.test\.tsx?$/.test(f))
      .filter((f) => readFileSync(join(root, f), "utf8").includes("native.startWatching("));
    expect(callers).toEqual(["services/conventions.ts"]);
  });
});

describe("runAccountTransitionExclusive", () => {
  it("runs procedures one at a time in the order handed in, whatever their outcome", async () => {
    const log: string[] = [];
    let release!: () => void;
    const first = runAccountTransitionExclusive(async () => {
      log.push("first:start");
      await new Promise<void>((r) => (release = r));
      log.push("first:end");
      throw new Error("first failed");
    });
    const second = runAccountTransitionExclusive(async () => {
      log.push("second");
      return 2;
    });
    const third = runAccountTransitionExclusive(async () => {
      log.push("third");
      return 3;
    });
    await new Promise((r) => setTimeout(r, 5));
    expect(log).toEqual(["first:start"]);
    release();
    await expect(first).rejects.toThrow("first failed");
    expect(await second).toBe(2);
    expect(await third).toBe(3);
    expect(log).toEqual(["first:start", "first:end", "second", "third"]);
  });
});

describe("AccountTransition", () => {
  it("with no watched sources raises the epochs, bumps the generation and clears the store", async () => {
    const host = freshPage({ epoch: 2 });
    signedInWith([]);
    const generation = await AccountTransition();
    expect(generation).toBe(1);
    expect(currentOwnerEpoch()).toBe(3);
    expect(companionStore.getState().token).toBeNull();
    expect(host.commands()).toEqual(["begin_account_transition"]);
  });

  it("stops every watcher of the previous epoch", async () => {
    const host = freshPage({ epoch: 0 });
    signedInWith(["/a", "/b"]);
    await AccountTransition();
    expect(host.calls.filter((c) => c.cmd === "stop_watching").map((c) => c.args)).toEqual([
      { path: "/a", ownerEpoch: 0 },
      { path: "/b", ownerEpoch: 0 },
    ]);
    expect(companionStore.getState().watchedPaths).toEqual([]);
  });

  it.each<{ name: string; stop: FakeAnswer[]; extra: Record<string, FakeAnswer>; message: string; after: unknown[] }>([
    {
      name: "a stop that fails outright: the stopped path restarts, the other is reassigned",
      stop: [{ value: true }, { error: "watcher belongs to a different account transition" }],
      extra: {},
      message: "An existing file watcher could not be stopped",
      after: [
        ["start_watching", { path: "/a", ownerEpoch: 1 }],
        ["reassign_watcher_owner", { path: "/b", previousOwnerEpoch: 0, newOwnerEpoch: 1 }],
      ],
    },
    {
      name: "a stop answering false also restarts that watcher once the stop has completed",
      stop: [{ value: true }, { value: false }],
      extra: { reassign_watcher_owner: { value: false } },
      message: "An existing file watcher could not be stopped",
      after: [
        ["start_watching", { path: "/b", ownerEpoch: 1 }],
        ["start_watching", { path: "/a", ownerEpoch: 1 }],
        ["reassign_watcher_owner", { path: "/b", previousOwnerEpoch: 0, newOwnerEpoch: 1 }],
        ["start_watching", { path: "/b", ownerEpoch: 1 }],
      ],
    },
    {
      name: "a reassignment that fails makes the rollback fail",
      stop: [{ value: true }, { error: "stop failed" }],
      extra: { reassign_watcher_owner: { error: "watcher belongs to a different account transition" } },
      message: "An existing file watcher could not be restored",
      after: [
        ["start_watching", { path: "/a", ownerEpoch: 1 }],
        ["reassign_watcher_owner", { path: "/b", previousOwnerEpoch: 0, newOwnerEpoch: 1 }],
      ],
    },
  ])("rolls back when a watcher is not stopped: $name", async ({ stop, extra, message, after }) => {
    const host = freshPage({ answers: { stop_watching: stop, ...extra } });
    signedInWith(["/a", "/b"]);
    companionStore.getState().setFocusedPath("/b");
    const before = companionStore.getState().authGeneration;

    await expect(AccountTransition()).rejects.toThrow(message);
    await new Promise((r) => setTimeout(r, 0));

    const s = companionStore.getState();
    expect([s.token, s.accountId, s.watchedPaths, s.focusedPath]).toEqual(["token-a", "account-a", ["/a", "/b"], "/b"]);
    expect(s.authGeneration).toBe(before + 1);
    expect(currentOwnerEpoch()).toBe(1);
    const rollback = host.calls.filter((c) => c.cmd === "start_watching" || c.cmd === "reassign_watcher_owner");
    expect(rollback.map((c) => [c.cmd, c.args])).toEqual(after);
  });

  it("leaves the epoch and the store alone when the native transition cannot be started", async () => {
    vi.useFakeTimers();
    freshPage({ epoch: 4, answers: { begin_account_transition: [{ hang: true }, { value: { previousEpoch: 4, currentEpoch: 2 ** 53 } }] } });
    signedInWith(["/a"]);
    const timedOut = AccountTransition().catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await timedOut).toBe("operation timed out");
    await expect(AccountTransition()).rejects.toThrow("Native account transition could not be started");
    expect(currentOwnerEpoch()).toBe(0);
    expect(companionStore.getState()).toMatchObject({ token: "token-a", authGeneration: 0, watchedPaths: ["/a"] });
  });
});

describe("retryWhileTransitionBusy", () => {
  it("makes 6 attempts 50 ms apart on a busy lock, then passes the failure on", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const started = Date.now();
    const outcome = retryWhileTransitionBusy(async () => {
      times.push(Date.now() - started);
      throw "account transition busy; try again";
    }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await outcome).toBe("account transition busy; try again");
    expect(times).toEqual([0, 50, 100, 150, 200, 250]);
  });

  it("passes other failures on at once and returns a later success", async () => {
    vi.useFakeTimers();
    let calls = 0;
    await expect(
      retryWhileTransitionBusy(async () => {
        calls += 1;
        throw new Error("stale account transition");
      }),
    ).rejects.toThrow("stale account transition");
    expect(calls).toBe(1);

    calls = 0;
    const value = retryWhileTransitionBusy(async () => {
      calls += 1;
      if (calls < 3) throw new Error("account transition busy; try again");
      return "done";
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(await value).toBe("done");
    expect(calls).toBe(3);
  });
});

describe("recordDiagnosticEvent", () => {
  it("sends the pair and swallows a refusal", async () => {
    const host = freshPage({ answers: { record_diagnostic_event: { error: "refused" } } });
    recordDiagnosticEvent("auth", "session_restore_failed");
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls).toEqual([{ cmd: "record_diagnostic_event", args: { subsystem: "auth", code: "session_restore_failed" } }]);
  });
});
