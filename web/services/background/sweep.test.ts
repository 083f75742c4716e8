// The background sweep with fake timers: order, one check at a time, the quota
// pause, the failure limit and the identity choice.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RateLimitError } from "../../client/errors";
import { IdentityChoiceRequiredError } from "../../state/errors";
import { companionStore, initialCompanionData, selectSource } from "../../state/store";
import { useFakeClock } from "../../tests/support/fakeClock";
import type { RunRequest, ValidationContext } from "../validation/runner";
import { BackgroundSweepEngine, QUOTA_PAUSE_MS } from "./sweep";

useFakeClock();

const FOCUSED = "/w/Focused.scriv";
const A = "/w/A.scriv";
const B = "/w/B.scriv";
const context = {} as ValidationContext;

let sweep: BackgroundSweepEngine | null = null;
let started: Array<{ path: string; at: number }> = [];
const t0 = () => Date.parse("2026-03-01T12:00:00Z");
const at = (offsetMs: number) => t0() + offsetMs;

/** A sweep whose checks take `ms` and end as `outcome(path, attempt)` says. */
function startSweep(options: { ms?: number; outcome?: (path: string, attempt: number) => unknown } = {}) {
  const attempts = new Map<string, number>();
  const run = vi.fn(async (request: RunRequest) => {
    const attempt = (attempts.get(request.path) ?? 0) + 1;
    attempts.set(request.path, attempt);
    started.push({ path: request.path, at: Date.now() });
    if (options.ms) await new Promise((r) => setTimeout(r, options.ms));
    const failure = options.outcome?.(request.path, attempt);
    if (failure) throw failure;
    return { checkedSaveRevision: 0, result: null, scopedUnits: null, unitResults: null };
  });
  sweep = new BackgroundSweepEngine(() => context, { run });
  return run;
}

const save = (path: string) => companionStore.getState().setLastChangeDetectedAtFor(path, new Date().toISOString());
const paths = () => started.map((s) => s.path);

beforeEach(() => {
  started = [];
  companionStore.setState(initialCompanionData());
  companionStore.setState({
    watchedPaths: [FOCUSED, A, B],
    focusedPath: FOCUSED,
    sources: { [FOCUSED]: { connection: "connected" }, [A]: { connection: "connected" }, [B]: { connection: "connected" } },
  });
});
afterEach(() => {
  sweep?.stop();
  sweep = null;
});

describe("BackgroundSweep", () => {
  it("checks due sources in order of their saves, one at a time, never the focused one", async () => {
    startSweep({ ms: 5_000 });
    save(FOCUSED);
    save(A);
    await vi.advanceTimersByTimeAsync(1_000);
    save(B);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(started).toEqual([
      { path: A, at: at(2_000) },
      { path: B, at: at(7_000) },
    ]);
    expect(selectSource(companionStore.getState(), FOCUSED).lastChangeDetectedAt).not.toBeNull();
  });

  it.each([
    ["a paused source", () => companionStore.getState().updateSourceSettings(A, { paused: true })],
    ["a manual source", () => companionStore.getState().updateSourceSettings(A, { frequency: "manual" })],
    ["a source that is not connected", () => companionStore.getState().setConnectionFor(A, "disconnected")],
  ])("leaves %s alone", async (_name, change) => {
    change();
    startSweep();
    save(A);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(started).toEqual([]);
  });

  it("checks a source that fell due while its sync ran as soon as the sync ends", async () => {
    startSweep();
    expect(companionStore.getState().beginSyncRun(A)).toBe(true);
    save(A);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(started).toEqual([]);
    companionStore.getState().endSyncRun(A);
    await vi.advanceTimersByTimeAsync(0);
    expect(started).toEqual([{ path: A, at: at(10_000) }]);
  });

  it("puts a quota-refused source back and checks nothing for ten minutes", async () => {
    startSweep({ outcome: (path, n) => (path === A && n === 1 ? new RateLimitError("quota", { quota: { kind: "daily_cap" } }) : null) });
    save(A);
    save(B);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(paths()).toEqual([A]);
    await vi.advanceTimersByTimeAsync(QUOTA_PAUSE_MS - 1);
    expect(paths()).toEqual([A]);
    await vi.advanceTimersByTimeAsync(1);
    expect(paths()).toEqual([A, B, A]);
  });

  it("stops trying a source after three failures in a row until a new save", async () => {
    startSweep({ outcome: () => new Error("server down") });
    save(A);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(paths()).toEqual([A, A, A]);
    expect(selectSource(companionStore.getState(), A).lastChangeDetectedAt).toBeNull();
    save(A);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(paths()).toEqual([A, A, A, A]);
  });

  it("does not retry a source that waits for the identity choice", async () => {
    startSweep({ outcome: () => new IdentityChoiceRequiredError() });
    save(A);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(paths()).toEqual([A]);
  });

  it("ends the pass when the account changes during a check; the next pass runs for the new account", async () => {
    const run = startSweep({ ms: 5_000 });
    save(A);
    save(B);
    await vi.advanceTimersByTimeAsync(3_000);
    const next = companionStore.getState().bumpAuthGeneration();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(run.mock.calls.map(([r]) => [r.path, r.authGeneration])).toEqual([
      [A, next - 1],
      [B, next],
    ]);
  });
});
