// Watcher alerts for the findings view, through the fake native bridge.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore } from "../../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { installSourceAnalytics } from "./analytics";
import { useWatcherAdvisoryRecorder, useWatcherAlerts } from "./watcherAlerts";

useFreshPageCleanup();
afterEach(() => {
  cleanup();
  installSourceAnalytics(null);
});

const BOOK = "/w/Book.scriv";

async function alerts() {
  const host = freshPage();
  const events: Array<[string, Record<string, unknown>]> = [];
  installSourceAnalytics((name, props) => events.push([name, props]));
  companionStore.setState({ watchedPaths: [BOOK] });
  const hook = renderHook(() => useWatcherAlerts());
  await act(flush);
  const emit = (event: string, payload: Record<string, unknown>) => act(() => void host.emit(event, { transition_epoch: 0, ...payload }));
  return { hook, emit, events, names: () => events.map(([n]) => n) };
}

describe("useWatcherAlerts", () => {
  it("shows a catalogued watcher failure and sends its analytics; ignores an unknown code and a former account", async () => {
    const { hook, emit, names } = await alerts();
    emit("watcher:error", { path: BOOK, code: "cloud_conflict", message: "m", transition_epoch: 3 });
    emit("watcher:error", { path: BOOK, code: "mystery", message: "m" });
    expect(hook.result.current.sourceFailure).toBeNull();
    expect(names()).toEqual([]);
    emit("watcher:error", { path: BOOK, code: "cloud_conflict", message: "m" });
    expect(hook.result.current.sourceFailure).toEqual({ code: "cloud_conflict", path: BOOK });
    expect(names()).toEqual(["companion.error", "companion.cloud_conflict_detected"]);
    act(() => hook.result.current.dismissSourceFailure());
    expect(hook.result.current.sourceFailure).toBeNull();
  });

  it("leaves advisories to the recorder: it keeps them per watched path, never as the source failure, and a dismissed one stays dismissed", async () => {
    const { hook, emit, names } = await alerts();
    const recorder = renderHook(() => useWatcherAdvisoryRecorder());
    await act(flush);
    const advisories = () => companionStore.getState().sources[BOOK]?.watcherAdvisories;
    emit("watcher:error", { path: BOOK, code: "network_volume", message: "m" });
    emit("watcher:error", { path: BOOK, code: "cloud_sync_advisory", message: "m" });
    emit("watcher:error", { path: BOOK, code: "network_volume", message: "m", transition_epoch: 3 });
    expect(hook.result.current.sourceFailure).toBeNull();
    expect(advisories()).toEqual(["network_volume", "cloud_sync_advisory"]);
    expect(names().filter((n) => n === "companion.error")).toHaveLength(2);
    act(() => companionStore.getState().dismissWatcherAdvisory(BOOK, "network_volume"));
    // A watcher started again (a resume, a relink) sends it again.
    emit("watcher:error", { path: BOOK, code: "network_volume", message: "m" });
    expect(advisories()).toEqual(["cloud_sync_advisory"]);
    recorder.unmount();
  });

  it("raises one alert for a repeated binder change that removed an item, none for one that only adds", async () => {
    const { hook, emit, names } = await alerts();
    emit("scrivener:binder-changed", { bundle_path: BOOK, content_hash: "h0", changes: [{ uuid: "a", change: "added" }] });
    expect(hook.result.current.sourceFailure).toBeNull();
    const removed = { bundle_path: BOOK, content_hash: "h1", changes: [{ uuid: "a", change: "removed" }] };
    emit("scrivener:binder-changed", removed);
    emit("scrivener:binder-changed", removed);
    expect(hook.result.current.sourceFailure).toEqual({ code: "item_removed", path: BOOK });
    expect(names()).toEqual(["companion.error", "companion.source_unit_deleted"]);
  });

  it("keeps the relink prompt of one path when another recovers; clears everything on an account change", async () => {
    const { hook, emit, names } = await alerts();
    emit("scrivener:source-missing", { path: BOOK, timestamp: "1s" });
    emit("fdx:source-recovered", { path: "/w/Other.fdx", timestamp: "2s" });
    expect(hook.result.current.needsRelink).toEqual({ path: BOOK });
    expect(names()).toEqual(["companion.relink_required", "companion.watcher_path_missing"]);
    emit("watcher:signal", { kind: "partial_write", count: 2, path: BOOK });
    emit("watcher:signal", { kind: "unmapped", count: 1, path: BOOK });
    expect(names()).toHaveLength(3);
    act(() => void companionStore.getState().bumpAuthGeneration());
    expect(hook.result.current.needsRelink).toBeNull();
  });

  it("seeds the relink prompt from a source the registry restore found moved", async () => {
    freshPage();
    companionStore.setState({ watchedPaths: [BOOK], sources: { [BOOK]: { sessionFailure: "moved_project" } } });
    const { result } = renderHook(() => useWatcherAlerts());
    expect(result.current.needsRelink).toEqual({ path: BOOK });
    act(() => result.current.clearNeedsRelink());
    act(() => companionStore.getState().setSessionFailureFor("/w/Late.scriv", "moved_project"));
    expect(result.current.needsRelink).toBeNull();
    act(() => {
      companionStore.setState({ watchedPaths: [BOOK, "/w/Late.scriv"], sources: {} });
      companionStore.getState().setSessionFailureFor("/w/Late.scriv", "moved_project");
    });
    expect(result.current.needsRelink).toEqual({ path: "/w/Late.scriv" });
  });
});
