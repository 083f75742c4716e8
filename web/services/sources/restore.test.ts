// The registry restore, the legacy import and the wake check, against the fake
// native bridge and the page's real local storage.
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { WatchedSource } from "../../bridge/native";
import { companionStore, selectSource, STORE_KEY } from "../../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import type { FakeHostOptions } from "../../tests/fake-bridge/host";
import { installSourceAnalytics } from "./analytics";
import {
  newRestoreRun,
  readLegacySourceEntries,
  restoreSourceRegistry,
  startWakeCheck,
  useSourceRegistryRestore,
} from "./restore";

useFreshPageCleanup();
afterEach(() => {
  cleanup();
  installSourceAnalytics(null);
  vi.useRealTimers();
});

const BOOK = "/w/Book.scriv";
const SCRIPT = "/w/Script.fdx";
const stored = (state: Record<string, unknown>) => JSON.stringify({ state, version: 0 });

function source(path: string, extra: Partial<WatchedSource> = {}): WatchedSource {
  return {
    id: `id:${path}`,
    platform: path.endsWith(".fdx") ? "final_draft" : "scrivener",
    path,
    projectId: "proj-1",
    status: "active",
    settings: { frequency: "on_save", paused: false, includeNonCompile: false, includeResearch: false, title: null, excludedUnitIds: [] },
    globallyPaused: false,
    ...extra,
  };
}

async function restore(options: FakeHostOptions, snapshot: string | null = null) {
  const host = freshPage(options);
  const events: string[] = [];
  installSourceAnalytics((name) => events.push(name));
  const result = await restoreSourceRegistry(newRestoreRun(snapshot));
  await flush();
  return { host, result, events, state: companionStore.getState() };
}

describe("readLegacySourceEntries", () => {
  const many = Array.from({ length: 600 }, (_, i) => `id-${i}`);
  it.each<[string, Record<string, unknown>, unknown]>([
    ["a Final Draft path and an empty text, no settings", { watchedPaths: [SCRIPT, ""] }, [{ path: SCRIPT, projectId: null, settings: { frequency: "manual", paused: false, title: null, excludedUnitIds: [] } }]],
    ["600 distinct ids and one repeat", { watchedPaths: [BOOK], sourceSettings: { [BOOK]: { excludedUnitIds: ["id-0", ...many] } } }, [{ settings: { excludedUnitIds: many.slice(0, 500) } }]],
    ["a project id and a title of 201 characters", { watchedPaths: [BOOK], sourceSettings: { [BOOK]: { projectId: "p".repeat(201), title: "t".repeat(201) } } }, [{ projectId: null, settings: { title: null } }]],
    ["an unknown frequency and a paused flag", { watchedPaths: [BOOK], sourceSettings: { [BOOK]: { frequency: "hourly", paused: true, projectId: "proj-9" } } }, [{ projectId: "proj-9", settings: { frequency: "on_save", paused: true } }]],
    ["no watchedPaths list", { watchedPaths: "x" }, []],
  ])("%s", (_name, state, expected) => {
    expect(readLegacySourceEntries(stored(state))).toMatchObject(expected as object);
  });

  it("reads an unreadable text as empty", () => {
    expect(readLegacySourceEntries("{not json")).toEqual([]);
  });
});

describe("restoreSourceRegistry", () => {
  it("imports the legacy list, strips it from storage, fills the store, starts watchers and scans", async () => {
    const snapshot = stored({ watchedPaths: [BOOK], sourceSettings: { [BOOK]: { projectId: "proj-1" } }, indexedPaths: [BOOK], focusedPath: BOOK, activeProjectId: "proj-1" });
    localStorage.setItem(STORE_KEY, snapshot);
    const { host, result, events, state } = await restore({ watchedSources: [source(BOOK)], answers: { scan_source_for_changes: { value: "changed" } } }, snapshot);
    expect(host.commands()).toEqual(["import_legacy_sources", "list_watched_sources", "start_watching", "scan_source_for_changes"]);
    expect(JSON.parse(localStorage.getItem(STORE_KEY) ?? "{}").state.watchedPaths).toBeUndefined();
    expect(result).toEqual({ recovered: true, error: false, hasIndexedSource: true });
    expect(state).toMatchObject({ watchedPaths: [BOOK], focusedPath: BOOK, indexedPaths: [BOOK], fileWatcherActive: true, activeProjectId: "proj-1" });
    expect(selectSource(state, BOOK).lastChangeDetectedAt).toBeTruthy();
    expect(events).toEqual(["companion.app_recovered"]);
  });

  it("keeps the legacy list in storage after every store change when the import fails", async () => {
    const snapshot = stored({ watchedPaths: [BOOK], sourceSettings: { [BOOK]: { frequency: "idle" } } });
    await restore({ answers: { import_legacy_sources: { error: "local metadata store is unavailable" } } }, snapshot);
    companionStore.getState().setEntitySearchDraft("x");
    await flush();
    const state = JSON.parse(localStorage.getItem(STORE_KEY) ?? "{}").state;
    expect(state.watchedPaths).toEqual([BOOK]);
    expect(state.sourceSettings).toEqual({ [BOOK]: { frequency: "idle" } });
    expect(state.entitySearchDraft).toBeUndefined();
  });

  it("finishes an empty registry without watchers, scans or analytics", async () => {
    const { host, result, events } = await restore({});
    expect(result).toEqual({ recovered: false, error: false, hasIndexedSource: false });
    expect(host.commands()).toEqual(["list_watched_sources"]);
    expect(events).toEqual([]);
  });

  it.each([
    ["a failed list", { list_watched_sources: { error: "poisoned lock: another task failed inside" } }],
    ["a malformed list", { list_watched_sources: { value: { sources: [] } } }],
  ])("reports %s as an error", async (_name, answers) => {
    const { result } = await restore({ answers });
    expect(result).toMatchObject({ error: true, recovered: false });
  });

  it("adds a paused source with its settings but neither watches nor scans it", async () => {
    const paused = source(BOOK, { settings: { ...source(BOOK).settings, paused: true, frequency: "idle" }, globallyPaused: true });
    const { host, result, state } = await restore({ watchedSources: [paused] });
    expect(host.commands()).toEqual(["list_watched_sources"]);
    expect(result?.recovered).toBe(false);
    expect(selectSource(state, BOOK).settings).toMatchObject({ paused: true, frequency: "idle", projectId: "proj-1" });
    expect(state.globallyPausedSourceIds).toEqual([`id:${BOOK}`]);
  });

  it.each<[string, Partial<WatchedSource>, string | null, string | undefined]>([
    ["a missing file in any case", {}, "No Such File or directory", "moved_project"],
    ["a refused read", {}, "PERMISSION DENIED: /w", "permission_denied"],
    ["anything else", {}, "watcher thread failed", "app_error"],
    ["a source the registry knows is moved", { status: "needs_relink" }, "boom", "moved_project"],
    ["a moved source that is paused (never started)", { status: "needs_relink", settings: { ...source(BOOK).settings, paused: true } }, null, "moved_project"],
    ["a source that starts", {}, null, undefined],
  ])("classifies the start of %s", async (_name, extra, error, code) => {
    const { state } = await restore({ watchedSources: [source(BOOK, extra)], answers: error ? { start_watching: { error } } : {} });
    expect(selectSource(state, BOOK).sessionFailure).toBe(code);
  });

  it("focuses the listed path of the stored source id when the legacy focus is gone, and records cloud-sync warnings", async () => {
    const snapshot = stored({ focusedPath: "/w/Old.scriv", focusedSourceId: `id:${SCRIPT}` });
    const { state } = await restore(
      { watchedSources: [source(BOOK), source(SCRIPT)], answers: { start_watching: { value: { success: true, cloud_sync_warning: "dropbox" } } } },
      snapshot,
    );
    expect(state.focusedPath).toBe(SCRIPT);
    expect([BOOK, SCRIPT].map((p) => selectSource(state, p).cloudSyncWarning)).toEqual(["dropbox", undefined]);
  });

  it("stops a watcher it started after the account changed", async () => {
    const host = freshPage({ watchedSources: [source(BOOK)], answers: { start_watching: { value: { success: true }, delayMs: 20 } } });
    const running = restoreSourceRegistry(newRestoreRun(null));
    await new Promise((r) => setTimeout(r, 5));
    companionStore.getState().bumpAuthGeneration();
    expect(await running).toBeNull();
    expect(host.commands()).toEqual(["list_watched_sources", "start_watching", "stop_watching"]);
    expect(companionStore.getState().fileWatcherActive).toBe(false);
  });
});

describe("startWakeCheck", () => {
  async function watching() {
    const host = freshPage();
    companionStore.setState({ watchedPaths: [BOOK], sources: { [BOOK]: { connection: "connected" } } });
    vi.useFakeTimers();
    const stop = startWakeCheck();
    const scans = () => host.commands().filter((c) => c === "scan_source_for_changes").length;
    return { stop, scans };
  }

  it("rescans after a 10-minute sleep, never on ticks 15 s apart, and not twice within 30 s", async () => {
    const { stop, scans } = await watching();
    await vi.advanceTimersByTimeAsync(15_000 * 20);
    expect(scans()).toBe(0);
    vi.setSystemTime(Date.now() + 10 * 60_000);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(scans()).toBe(1);
    vi.setSystemTime(Date.now() + 10 * 60_000);
    companionStore.getState().setConnectionFor(BOOK, "disconnected");
    companionStore.getState().setConnectionFor(BOOK, "connected");
    await vi.advanceTimersByTimeAsync(0);
    expect(scans()).toBe(2);
    companionStore.getState().setConnectionFor(BOOK, "disconnected");
    companionStore.getState().setConnectionFor(BOOK, "connected");
    await vi.advanceTimersByTimeAsync(0);
    expect(scans()).toBe(2);
    stop();
  });

  it("compares a resumed source with its baseline at once, whatever the last scan", async () => {
    const { stop, scans } = await watching();
    companionStore.getState().updateSourceSettings(BOOK, { paused: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(scans()).toBe(0);
    companionStore.getState().updateSourceSettings(BOOK, { paused: false });
    await vi.advanceTimersByTimeAsync(0);
    companionStore.getState().updateSourceSettings(BOOK, { paused: true });
    companionStore.getState().updateSourceSettings(BOOK, { paused: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(scans()).toBe(2);
    stop();
  });

  it("does not count a connection error and its end as a return", async () => {
    const { stop, scans } = await watching();
    companionStore.getState().setConnectionFor(BOOK, "error");
    companionStore.getState().setConnectionFor(BOOK, "connected");
    await vi.advanceTimersByTimeAsync(0);
    expect(scans()).toBe(0);
    stop();
  });
});

describe("useSourceRegistryRestore", () => {
  it("reports nothing while disabled, completes once per scope key, and runs again on retry", async () => {
    const host = freshPage({ watchedSources: [source(BOOK)] });
    const { result, rerender } = renderHook(({ enabled, key }) => useSourceRegistryRestore(enabled, key), {
      initialProps: { enabled: false, key: "scope-a" as string | null },
    });
    await act(flush);
    expect(result.current).toMatchObject({ complete: false, recovered: false, error: false });
    expect(host.commands()).toEqual([]);

    rerender({ enabled: true, key: "scope-a" });
    await waitFor(() => expect(result.current.complete).toBe(true));
    expect(result.current).toMatchObject({ recovered: true, error: false, hasIndexedSource: false });
    rerender({ enabled: true, key: null });
    rerender({ enabled: true, key: "scope-a" });
    await act(flush);
    expect(host.commands().filter((c) => c === "list_watched_sources")).toHaveLength(1);

    act(() => result.current.retry());
    expect(result.current.complete).toBe(false);
    await waitFor(() => expect(result.current.complete).toBe(true));
    expect(host.commands().filter((c) => c === "list_watched_sources")).toHaveLength(2);
  });
});
