import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SyncInFlightError } from "./errors";
import { fallbackDocumentIdFor, ensureFallbackDocumentId } from "./scope";
import {
  STORE_KEY,
  createCompanionStore,
  markValidationStale,
  selectActivelyWatchedPaths,
  selectFindingFilters,
  selectFocusedPath,
  selectFocusedSummary,
  selectProjectIdFor,
  selectSource,
  selectSourceSettings,
  selectSyncInFlight,
  selectSyncState,
  selectValidationState,
  waitForSyncIdle,
  type CompanionData,
  type CompanionStoreApi,
  type SourceRecord,
  type SourceSettings,
  type SyncState,
  type ValidationState,
} from "./store";
import type { FindingFilters } from "./findings";

const stored = () => localStorage.getItem(STORE_KEY);
const storedState = () => JSON.parse(stored() ?? "null")?.state;

function fresh(): CompanionStoreApi {
  return createCompanionStore({ storage: localStorage, now: () => "2026-01-02T03:04:05.000Z" });
}

/** A store with two registered sources, ids known, the second focused and indexed. */
function withSources(): CompanionStoreApi {
  const store = fresh();
  const s = store.getState();
  s.setAccountId("acc");
  s.addWatchedPath("/a.scriv");
  s.addWatchedPath("/b.fdx");
  s.setSourceIdsByPath({ "/a.scriv": "scrivener:one", "/b.fdx": "final_draft:two" });
  s.markPathIndexed("/b.fdx");
  s.markPathIndexed("/a.scriv");
  s.setFocusedPath("/b.fdx");
  return store;
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("persisted record", () => {
  it("holds exactly the seven members, ids recomputed from paths", () => {
    const store = withSources();
    store.getState().setActiveProjectId("proj");
    expect(stored()).toBe(
      JSON.stringify({
        state: {
          activeProjectId: "proj",
          indexedSourceIds: ["final_draft:two", "scrivener:one"],
          focusedSourceId: "final_draft:two",
          autoUpdateEnabled: true,
          releaseChannel: "stable",
          validationOfferDismissedSourceIds: [],
          firstCheckClaimedKeys: [],
        },
        version: 0,
      }),
    );
    expect(stored()).not.toContain("token");
  });

  it("drops indexed paths without an id and a focused path without one", () => {
    const store = fresh();
    const s = store.getState();
    s.addWatchedPath("/x.scriv");
    s.markPathIndexed("/x.scriv");
    s.setSourceIdsByPath({ "/x.scriv": "" });
    s.setFocusedPath("/x.scriv");
    expect(storedState()).toMatchObject({ indexedSourceIds: [], focusedSourceId: null });
  });

  it("after clearAuth keeps only the account-independent members", () => {
    const store = withSources();
    const s = store.getState();
    s.setActiveProjectId("proj");
    s.setReleaseChannel("beta");
    s.setAutoUpdateEnabled(false);
    s.dismissValidationOffer("/a.scriv");
    expect(s.claimFirstCheck("/a.scriv")).toBe(true);
    s.setClassifiedKey("rule\u0000quote", true);
    s.setToken("secret");
    s.clearAuth();
    expect(storedState()).toEqual({
      activeProjectId: null,
      indexedSourceIds: [],
      focusedSourceId: null,
      autoUpdateEnabled: false,
      releaseChannel: "beta",
      validationOfferDismissedSourceIds: ["scrivener:one"],
      firstCheckClaimedKeys: ["acc|scrivener:one"],
    });
    const after = store.getState();
    expect(after.authGeneration).toBe(1);
    expect(after.classifiedKeys).toEqual([]);
    expect(after.token).toBeNull();
    expect(after.watchedPaths).toEqual([]);
    expect(after.sources).toEqual({});
  });

  it("clearAccountRuntime keeps the counter and classified keys", () => {
    const store = withSources();
    store.getState().setClassifiedKey("k", true);
    store.getState().setActiveTab("search");
    store.getState().clearAccountRuntime();
    const s = store.getState();
    expect([s.authGeneration, s.classifiedKeys, s.activeTab, s.focusedSourceId, s.fileWatcherActive]).toEqual([0, ["k"], "dashboard", null, false]);
  });

  it.each([
    ["a foreign version", JSON.stringify({ state: { activeProjectId: "p", releaseChannel: "beta" }, version: 1 }), true],
    ["text that is not JSON", "{oops", false],
    ["a record without state", JSON.stringify({ version: 0 }), false],
  ])("ignores %s whole at start", (_, text, logs) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    localStorage.setItem(STORE_KEY, text);
    const store = fresh();
    expect(store.getState().activeProjectId).toBeNull();
    expect(store.getState().releaseChannel).toBe("stable");
    expect(error.mock.calls.some((c) => String(c[0]).startsWith("[Quillory] "))).toBe(logs);
    // The next change writes a version-0 record of the initial state.
    store.getState().setActiveTab("search");
    expect(JSON.parse(stored()!)).toEqual({
      state: {
        activeProjectId: null,
        indexedSourceIds: [],
        focusedSourceId: null,
        autoUpdateEnabled: true,
        releaseChannel: "stable",
        validationOfferDismissedSourceIds: [],
        firstCheckClaimedKeys: [],
      },
      version: 0,
    });
  });

  it("loads each stored member and keeps the loaded ids in memory after the first write", () => {
    localStorage.setItem(
      STORE_KEY,
      JSON.stringify({
        state: {
          activeProjectId: "p",
          indexedSourceIds: ["s1", "s2"],
          focusedSourceId: "s2",
          releaseChannel: "beta",
          watchedPaths: ["/legacy.scriv"],
          setToken: "not an action",
          autoUpdateEnabled: "yes",
        },
        version: 0,
      }),
    );
    const store = fresh();
    const s = store.getState();
    expect([s.activeProjectId, s.indexedSourceIds, s.focusedSourceId, s.releaseChannel, s.watchedPaths]).toEqual([
      "p",
      ["s1", "s2"],
      "s2",
      "beta",
      ["/legacy.scriv"],
    ]);
    // Members of the wrong shape are not loaded; actions stay actions.
    expect(s.autoUpdateEnabled).toBe(true);
    expect(typeof s.setToken).toBe("function");

    // The first change of the run rewrites the stored ids from the unrestored registry...
    s.setFileWatcherActive(true);
    expect(storedState()).toMatchObject({ indexedSourceIds: [], focusedSourceId: null });
    // ...but the record read at start, and the fields loaded from it, survive for the registry restore.
    expect(store.storedAtStart.state).toMatchObject({ indexedSourceIds: ["s1", "s2"], focusedSourceId: "s2" });
    expect(store.storedAtStart.text).toContain('"s2"');
    expect(store.getState().indexedSourceIds).toEqual(["s1", "s2"]);
  });

  it.each([
    [
      "the release before the per-source records",
      '{"state":{"activeProjectId":"proj","indexedSourceIds":["final_draft:two","scrivener:one"],"focusedSourceId":"final_draft:two","autoUpdateEnabled":false,"releaseChannel":"beta","validationOfferDismissedSourceIds":["scrivener:one"],"firstCheckClaimedKeys":["acc|scrivener:one"]},"version":0}',
      {
        activeProjectId: "proj",
        indexedSourceIds: ["final_draft:two", "scrivener:one"],
        focusedSourceId: "final_draft:two",
        autoUpdateEnabled: false,
        releaseChannel: "beta",
        validationOfferDismissedSourceIds: ["scrivener:one"],
        firstCheckClaimedKeys: ["acc|scrivener:one"],
      },
    ],
    [
      "a release that kept the source list",
      '{"state":{"watchedPaths":["/a.scriv","/b.fdx"],"indexedPaths":["/b.fdx"],"focusedPath":"/b.fdx","sourceSettings":{"/b.fdx":{"projectId":"p","frequency":"idle"}},"activeProjectId":null},"version":0}',
      { watchedPaths: ["/a.scriv", "/b.fdx"], indexedPaths: ["/b.fdx"], focusedPath: "/b.fdx", sources: { "/b.fdx": { settings: { projectId: "p", frequency: "idle" } } } },
    ],
  ])("loads what %s saved", (_, text, loaded) => {
    localStorage.setItem(STORE_KEY, text);
    const store = fresh();
    expect(store.getState()).toMatchObject(loaded);
    expect(store.storedAtStart.text).toBe(text);
  });

  const goodSettings = { projectId: "p", frequency: "idle", paused: true, includeNonCompile: false, includeResearch: true, title: null, excludedUnitIds: ["u"] };
  it.each<[string, unknown, Record<string, unknown>]>([
    ["keeps every field of the right type", goodSettings, { "/s": goodSettings }],
    ["keeps a title and drops an unknown member", { title: "Book", color: "red" }, { "/s": { title: "Book" } }],
    [
      "drops each field of the wrong type",
      { projectId: 5, frequency: "hourly", paused: "yes", includeNonCompile: 1, includeResearch: null, title: {}, excludedUnitIds: ["u", 2] },
      { "/s": {} },
    ],
    ["drops an entry that is text", "settings", {}],
    ["drops an entry that is a list", [true], {}],
    ["drops an entry that is null", null, {}],
  ])("stored source settings: %s", (_, entry, loaded) => {
    localStorage.setItem(STORE_KEY, JSON.stringify({ state: { watchedPaths: ["/s"], sourceSettings: { "/s": entry } }, version: 0 }));
    const s = fresh().getState();
    expect(s.sources).toEqual(Object.fromEntries(Object.entries(loaded).map(([path, settings]) => [path, { settings }])));
    expect(s.watchedPaths).toEqual(["/s"]);
  });

  it("works in memory when storage is unreachable", () => {
    const store = createCompanionStore({ storage: null });
    store.getState().setActiveProjectId("p");
    expect(store.getState().activeProjectId).toBe("p");
    expect(stored()).toBeNull();
  });

  type Actions = ReturnType<CompanionStoreApi["getState"]>;
  // Each case runs its change twice: the first one changes the record, the second leaves it as it is.
  it.each<[string, (s: Actions) => void, number]>([
    ["the same source id", (s) => s.setSourceId("/b.fdx", "final_draft:two"), 0],
    ["empty lists of set-aside and unreadable units", (s) => s.setSyncStateFor("/b.fdx", { setAside: [], unreadable: [] }), 1],
    ["no scene identity changes", (s) => s.setSceneIdentityChanges("/b.fdx", []), 1],
    ["no code page caveats", (s) => s.setCodePageCaveats("/b.fdx", []), 1],
    ["a check queued again", (s) => s.setValidationStateFor("/b.fdx", { queued: true }), 1],
    ["a save, which raises the save revision each time", (s) => s.setLastChangeDetectedAtFor("/b.fdx", "2026-01-02T03:04:05.000Z"), 2],
  ])("tells its subscribers of a source's record only when it changes: %s", (_, change, told) => {
    const store = withSources();
    let calls = 0;
    store.subscribe(() => (calls += 1));
    change(store.getState());
    change(store.getState());
    expect(calls).toBe(told);
  });


  it.each<[string, (s: Actions) => void, number, (before: Record<string, unknown>) => Record<string, unknown>]>([
    ["a change outside the record (a sync's state)", (s) => s.setSyncStateFor("/b.fdx", { status: "syncing" }), 0, (before) => before],
    ["a change of the record (the focus)", (s) => s.setFocusedPath("/a.scriv"), 1, (before) => ({ ...before, focusedSourceId: "scrivener:one" })],
    [
      "an equal record over a text written by another hand",
      (s) => {
        localStorage.setItem(STORE_KEY, "{}");
        s.setSyncStateFor("/b.fdx", { status: "syncing" });
      },
      2,
      (before) => before,
    ],
  ])("writes the stored record again only when its text changes: %s", (_, change, writes, after) => {
    const store = withSources();
    const before = storedState();
    const write = vi.spyOn(Storage.prototype, "setItem");
    change(store.getState());
    expect(write).toHaveBeenCalledTimes(writes);
    expect(storedState()).toEqual(after(before));
  });

  it("keeps working when a write is refused", () => {
    const store = fresh();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => store.getState().setActiveTab("timeline")).not.toThrow();
    expect(store.getState().activeTab).toBe("timeline");
  });
});

const base = (): CompanionData => fresh().getState();

describe("selectors", () => {
  it.each([
    ["a Final Draft path defaults to manual", "/x/Play.FDX", undefined, "manual", []],
    ["a Scrivener path defaults to on save", "/x/Novel.scriv", undefined, "on_save", []],
    ["an unknown frequency falls back to the platform default", "/p.fdx", { frequency: "hourly" }, "manual", []],
    ["excluded ids that are not a list become empty", "/n.scriv", { excludedUnitIds: "a,b" }, "on_save", []],
    ["a stored entry wins", "/n.scriv", { frequency: "idle", excludedUnitIds: ["u"] }, "idle", ["u"]],
  ])("selectSourceSettings: %s", (_, path, entry, frequency, excluded) => {
    const state = { ...base(), sources: entry ? { [path]: { settings: entry as never } } : {} };
    const settings = selectSourceSettings(state, path);
    expect([settings.frequency, settings.excludedUnitIds]).toEqual([frequency, excluded]);
  });

  it.each([
    ["a focused path that is watched", ["/a", "/b"], "/b", "/b"],
    ["a focused path no longer watched", ["/a", "/b"], "/gone", "/a"],
    ["no focused path", ["/a"], null, "/a"],
    ["nothing watched", [], "/a", null],
  ])("selectFocusedPath: %s", (_, watchedPaths, focusedPath, expected) => {
    expect(selectFocusedPath({ ...base(), watchedPaths, focusedPath })).toBe(expected);
  });

  it.each([
    ["own project", { projectId: "own" }, "active", "own"],
    ["follows the active project", {}, "active", "active"],
    ["neither", {}, null, null],
  ])("selectProjectIdFor: %s", (_, entry, activeProjectId, expected) => {
    expect(selectProjectIdFor({ ...base(), activeProjectId, sources: { "/a": { settings: entry } } }, "/a")).toBe(expected);
  });

  it.each([
    ["no revision seen", 0, null, false, false],
    ["a save after a check of revision 0", 1, 0, false, true],
    ["a save with no complete check counts from 0", 1, null, false, true],
    ["a check that covers the save", 2, 2, false, false],
    ["marked stale", 0, null, true, true],
  ])("selectValidationState.stale: %s", (_, observed, completed, storedStale, stale) => {
    const state = {
      ...base(),
      sources: { "/a": { sync: { observedSaveRevision: observed }, validation: { completedSaveRevision: completed, stale: storedStale } } },
    };
    expect(selectValidationState(state, "/a").stale).toBe(stale);
  });

  it("selectActivelyWatchedPaths leaves out paused sources and needs the watcher", () => {
    const state = { ...base(), watchedPaths: ["/a", "/b", "/c"], sources: { "/b": { settings: { paused: true } } } };
    expect(selectActivelyWatchedPaths(state)).toEqual([]);
    expect(selectActivelyWatchedPaths({ ...state, fileWatcherActive: true })).toEqual(["/a", "/c"]);
  });

  // Records derived from a source's members are shared between readers until the member is replaced.
  const derived: [string, (s: CompanionData) => object, Partial<SourceRecord>, Partial<SourceRecord>, (r: object) => unknown][] = [
    ["settings", (s) => selectSourceSettings(s, "/a.scriv"), {}, { settings: { paused: true } }, (r) => (r as SourceSettings).paused],
    ["sync", (s) => selectSyncState(s, "/a.scriv"), {}, { sync: { observedSaveRevision: 3 } }, (r) => (r as SyncState).observedSaveRevision],
    ["check", (s) => selectValidationState(s, "/a.scriv"), {}, { validation: { status: "complete" } }, (r) => (r as ValidationState).status],
    ["filters", (s) => selectFindingFilters(s, "/a.scriv"), {}, { findingFilters: { severity: "high" } }, (r) => (r as FindingFilters).severity],
  ];
  it.each(derived)("the %s record is read once per stored member, frozen, and new when it changes", (_, select, before, after, value) => {
    const state = { ...base(), sources: { "/a.scriv": before } };
    const first = select(state);
    expect(select({ ...state })).toBe(first);
    expect(Object.isFrozen(first)).toBe(true);
    const changed = select({ ...state, sources: { "/a.scriv": after } });
    expect(changed).not.toBe(first);
    expect(value(changed)).not.toEqual(value(first));
  });

  it("the focused summary is shared while the focused record stays, and follows the record and the focus", () => {
    const state = { ...base(), watchedPaths: ["/a", "/b"], sources: { "/a": { connection: "connected" as const }, "/b": { sync: { status: "syncing" as const } } } };
    const first = selectFocusedSummary(state);
    expect(selectFocusedSummary({ ...state })).toBe(first);
    const reads = [
      first,
      selectFocusedSummary({ ...state, sources: { ...state.sources, "/a": { connection: "error" as const } } }),
      selectFocusedSummary({ ...state, focusedPath: "/b" }),
      selectFocusedSummary({ ...state, watchedPaths: [] }),
    ];
    expect(reads.map((r) => [r.connectionStatus, r.syncStatus])).toEqual([
      ["connected", "idle"],
      ["error", "idle"],
      ["disconnected", "syncing"],
      ["disconnected", "idle"],
    ]);
  });

  it("a check's record follows the save revision as well as its own member", () => {
    const validation = { completedSaveRevision: 2 };
    const at = (observed: number) =>
      selectValidationState({ ...base(), sources: { "/a": { sync: { observedSaveRevision: observed }, validation } } }, "/a").stale;
    expect([at(2), at(3), at(2)]).toEqual([false, true, false]);
  });

  it("a source without settings takes its own kind's defaults, whichever kind was read before", () => {
    const state = base();
    expect([
      selectSourceSettings(state, "/a.scriv").frequency,
      selectSourceSettings(state, "/b.fdx").frequency,
      selectSourceSettings(state, "/a.scriv").frequency,
    ]).toEqual(["on_save", "manual", "on_save"]);
    const stored = { paused: true };
    const withStored = { ...state, sources: { "/a.scriv": { settings: stored }, "/b.fdx": { settings: stored } } };
    expect([selectSourceSettings(withStored, "/a.scriv").frequency, selectSourceSettings(withStored, "/b.fdx").frequency]).toEqual(["on_save", "manual"]);
  });
});

describe("actions", () => {
  it("a recorded change bumps the revision, which makes results stale; null records none", () => {
    const store = fresh();
    const s = store.getState();
    s.setValidationStateFor("/a", { status: "complete", completedSaveRevision: 0 });
    s.setLastChangeDetectedAtFor("/a", null);
    expect(selectValidationState(store.getState(), "/a").stale).toBe(false);
    s.setLastChangeDetectedAtFor("/a", "t1");
    expect(selectSource(store.getState(), "/a").sync?.observedSaveRevision).toBe(1);
    expect(selectValidationState(store.getState(), "/a").stale).toBe(true);
  });

  it("requeueValidationFor fills only an empty waiting time", () => {
    const store = fresh();
    const s = store.getState();
    s.requeueValidationFor("/a", "t1");
    s.requeueValidationFor("/a", "t2");
    expect(selectSource(store.getState(), "/a").lastChangeDetectedAt).toBe("t1");
    s.setLastChangeDetectedAtFor("/a", null);
    s.requeueValidationFor("/a", "t3");
    expect(selectSource(store.getState(), "/a").lastChangeDetectedAt).toBe("t3");
  });

  it("setValidationStateFor stamps lastValidatedAt only for results", () => {
    const store = fresh();
    store.getState().setValidationStateFor("/a", { status: "validating" });
    expect(store.getState().lastValidatedAt).toBeNull();
    store.getState().setValidationStateFor("/a", { results: { is_valid: true, errors: [], warnings: [], info: [], total_issues: 0 } });
    expect(store.getState().lastValidatedAt).toBe("2026-01-02T03:04:05.000Z");
    markValidationStale("/a", store);
    expect(selectSource(store.getState(), "/a").validation).toMatchObject({ stale: true, status: "validating" });
  });

  it("claimFirstCheck: once per account and source, the source key surviving a restart", () => {
    const store = withSources();
    expect(store.getState().claimFirstCheck("/a.scriv")).toBe(true);
    expect(store.getState().claimFirstCheck("/a.scriv")).toBe(false);
    const restarted = fresh();
    restarted.getState().setAccountId("acc");
    restarted.getState().setSourceIdsByPath({ "/a.scriv": "scrivener:one" });
    expect(restarted.getState().claimFirstCheck("/a.scriv")).toBe(false);
    // Without a source id only the path key counts, which does not persist.
    expect(restarted.getState().claimFirstCheck("/new.scriv")).toBe(true);
    expect(fresh().getState().claimFirstCheck("/new.scriv")).toBe(true);
  });

  it("dismissValidationOffer moves an id (or a path) to the end", () => {
    const store = withSources();
    const s = store.getState();
    s.dismissValidationOffer("/a.scriv");
    s.dismissValidationOffer("/b.fdx");
    s.dismissValidationOffer("/a.scriv");
    s.dismissValidationOffer("/no-id.scriv");
    expect(store.getState().validationOfferDismissedSourceIds).toEqual(["final_draft:two", "scrivener:one"]);
    expect(store.getState().validationOfferDismissedPaths).toEqual(["/no-id.scriv"]);
  });

  it("removeWatchedPath drops the source's record and its place everywhere but the marks that outlive it", () => {
    const store = withSources();
    const s = store.getState();
    s.setGloballyPausedSourceIds(["final_draft:two"]);
    s.dismissSceneIdentityNotice("/b.fdx", "fdx-scene-o-1");
    s.dismissSceneIdentityNotice("/b.fdx2", "fdx-scene-o-1");
    s.setCloudSyncWarning("/b.fdx", "in Dropbox");
    s.updateSourceSettings("/b.fdx", { paused: true });
    s.dismissValidationOffer("/b.fdx");
    s.removeWatchedPath("/b.fdx");
    const after = store.getState();
    expect(after.watchedPaths).toEqual(["/a.scriv"]);
    expect(after.indexedPaths).toEqual(["/a.scriv"]);
    expect(after.focusedPath).toBeNull();
    expect(selectFocusedPath(after)).toBe("/a.scriv");
    expect(after.sources).toEqual({ "/a.scriv": { sourceId: "scrivener:one" }, "/b.fdx2": { dismissedSceneIdentityNotices: ["fdx-scene-o-1"] } });
    expect(after.globallyPausedSourceIds).toEqual([]);
    expect(after.validationOfferDismissedSourceIds).toEqual(["final_draft:two"]);
  });

  it("removeWatchedPath drops the loaded ids of that source", () => {
    localStorage.setItem(STORE_KEY, JSON.stringify({ state: { indexedSourceIds: ["s1", "s2"], focusedSourceId: "s1" }, version: 0 }));
    const store = fresh();
    store.getState().setSourceIdsByPath({ "/a": "s1" });
    store.getState().removeWatchedPath("/a");
    expect([store.getState().indexedSourceIds, store.getState().focusedSourceId]).toEqual([["s2"], null]);
  });

  it("relinkWatchedPath moves the source's state but not its filters or notices", () => {
    const store = withSources();
    const s = store.getState();
    s.updateSourceSettings("/a.scriv", { frequency: "idle" });
    s.setSyncStateFor("/a.scriv", { status: "syncing" });
    s.setValidationStateFor("/a.scriv", { status: "complete" });
    s.setFindingFiltersFor("/a.scriv", { severity: "error" });
    s.setFocusedPath("/a.scriv");
    s.relinkWatchedPath("/a.scriv", "/moved.scriv");
    const after = store.getState();
    expect(after.watchedPaths).toEqual(["/moved.scriv", "/b.fdx"]);
    expect(after.indexedPaths).toEqual(["/b.fdx", "/moved.scriv"]);
    expect(after.focusedPath).toBe("/moved.scriv");
    const moved = selectSource(after, "/moved.scriv");
    expect([moved.sourceId, moved.sync?.status, moved.validation?.status]).toEqual(["scrivener:one", "syncing", "complete"]);
    expect(selectSourceSettings(after, "/moved.scriv").frequency).toBe("idle");
    expect(selectFindingFilters(after, "/moved.scriv").severity).toBe("all");
    expect(Object.keys(after.sources)).toEqual(["/b.fdx", "/moved.scriv"]);
  });

  it.each([
    ["to a path already watched", "/a.scriv", "/b.fdx"],
    ["from a path not watched", "/nope", "/new"],
    ["to itself", "/a.scriv", "/a.scriv"],
  ])("relinkWatchedPath %s changes nothing", (_, from, to) => {
    const store = withSources();
    const before = store.getState();
    store.getState().relinkWatchedPath(from, to);
    expect(store.getState().watchedPaths).toBe(before.watchedPaths);
    expect(store.getState().sources).toBe(before.sources);
  });

  it("setActiveProjectId resets sources that follow it and forgets their fallback ids", () => {
    const store = withSources();
    const s = store.getState();
    s.setActiveProjectId("p1");
    s.updateSourceSettings("/b.fdx", { projectId: "own" });
    s.setValidationStateFor("/a.scriv", { status: "complete" });
    s.setValidationStateFor("/b.fdx", { status: "complete" });
    const followerId = ensureFallbackDocumentId("/a.scriv", "acc", "p1");
    expect(followerId).toBeTruthy();
    s.setActiveProjectId("p1"); // runs in full even for the same id
    const after = store.getState();
    expect(["/a.scriv", "/b.fdx"].map((p) => selectSource(after, p).validation?.status)).toEqual([undefined, "complete"]);
    expect(fallbackDocumentIdFor("/a.scriv", "acc", "p1")).toBeNull();
  });

  it("updateSourceSettings forgets the old destination's fallback id only when the project changes", () => {
    const store = withSources();
    const s = store.getState();
    s.setActiveProjectId("active");
    ensureFallbackDocumentId("/a.scriv", "acc", "active");
    s.updateSourceSettings("/a.scriv", { paused: true });
    expect(fallbackDocumentIdFor("/a.scriv", "acc", "active")).not.toBeNull();
    s.updateSourceSettings("/a.scriv", { projectId: "second" });
    expect(fallbackDocumentIdFor("/a.scriv", "acc", "active")).toBeNull();
    // The base record is the starting point, not the platform default.
    s.updateSourceSettings("/b.fdx", { paused: true });
    expect(selectSource(store.getState(), "/b.fdx").settings?.frequency).toBe("on_save");
  });

  it("bumpAuthGeneration returns the new value; openEntityFromSearch switches tab", () => {
    const store = fresh();
    expect(store.getState().bumpAuthGeneration()).toBe(1);
    expect(store.getState().bumpAuthGeneration()).toBe(2);
    store.getState().openEntityFromSearch("Mary");
    const s = store.getState();
    expect([s.entitySearchQuery, s.entitySearchDraft, s.activeTab]).toEqual(["Mary", "Mary", "entities"]);
  });

  it("setters remove a member for null or empty values, an emptied record goes, and an unchanged one stays the same object", () => {
    const store = fresh();
    const s = store.getState();
    s.setCloudSyncWarning("/a", "warn");
    s.setSessionFailureFor("/a", "moved_project");
    s.setTransportFor("/a", "sse");
    const sources = store.getState().sources;
    s.setTransportFor("/a", "sse");
    expect(store.getState().sources).toBe(sources);
    s.setCloudSyncWarning("/a", "");
    s.setSessionFailureFor("/a", null);
    s.setTransportFor("/a", null);
    expect(store.getState().sources).toEqual({});
  });
});

describe("a source's runs: its sync and its scan", () => {
  it("is the record's own: a second start is refused, and its end keeps the status the run left", () => {
    const store = fresh();
    expect(store.getState().beginSyncRun("/a")).toBe(true);
    expect(store.getState().beginSyncRun("/a")).toBe(false);
    expect(selectSyncState(store.getState(), "/a")).toMatchObject({ status: "syncing", inFlight: true });
    store.getState().setSyncStateFor("/a", { status: "error" });
    expect(selectSyncInFlight(store.getState(), "/a")).toBe(true);
    store.getState().endSyncRun("/a");
    expect(selectSyncState(store.getState(), "/a")).toMatchObject({ status: "error", inFlight: false });
    expect(store.getState().beginSyncRun("/a")).toBe(true);
  });

  it.each<[string, (store: CompanionStoreApi) => boolean, (store: CompanionStoreApi) => void]>([
    ["sync", (store) => store.getState().beginSyncRun("/a"), (store) => store.getState().endSyncRun("/a")],
    ["scan", (store) => store.getState().beginScan("/a"), (store) => store.getState().endScan("/a", 5)],
  ])("a %s: one at a time per source, and its end does not bring back a source forgotten meanwhile", (_, begin, end) => {
    const store = fresh();
    store.getState().addWatchedPath("/a");
    expect(begin(store)).toBe(true);
    expect(begin(store)).toBe(false);
    end(store);
    expect(begin(store)).toBe(true);
    store.getState().removeWatchedPath("/a");
    end(store);
    expect(store.getState().sources).toEqual({});
  });

  it.each<[string, object[], boolean]>([
    ["the same units, decoded afresh", [{ external_id: "u1", title: "Notes", reason: "outside_draft", outside_draft: true }], true],
    ["a unit more", [{ external_id: "u1", title: "Notes", reason: "outside_draft", outside_draft: true }, { external_id: "u2", title: "To do" }], false],
    ["a unit renamed", [{ external_id: "u1", title: "Old notes", reason: "outside_draft", outside_draft: true }], false],
  ])("a sync that sets aside %s keeps the list it had only when it is the same", (_, units, kept) => {
    const store = fresh();
    const first = [{ external_id: "u1", title: "Notes", reason: "outside_draft", outside_draft: true }];
    store.getState().setSyncStateFor("/a", { setAside: first as never, unreadable: [] });
    const before = selectSyncState(store.getState(), "/a");
    store.getState().setSyncStateFor("/a", { setAside: units as never, unreadable: [], lastSyncedAt: "now" });
    const after = selectSyncState(store.getState(), "/a");
    expect(after.lastSyncedAt).toBe("now");
    expect(after.setAside).toEqual(units);
    expect(after.setAside === before.setAside).toBe(kept);
  });

  it("a scan that answered keeps its time; one that did not keeps the last", () => {
    const store = fresh();
    store.getState().beginScan("/a");
    store.getState().endScan("/a", 5);
    store.getState().beginScan("/a");
    store.getState().endScan("/a", null);
    expect(selectSource(store.getState(), "/a").scan).toEqual({ running: false, answeredAt: 5 });
  });

  it("stays with the old path when the source is relinked, so the new path may sync at once", () => {
    const store = fresh();
    store.getState().addWatchedPath("/old");
    store.getState().beginSyncRun("/old");
    store.getState().relinkWatchedPath("/old", "/new");
    expect(selectSyncInFlight(store.getState(), "/new")).toBe(false);
    expect(store.getState().beginSyncRun("/new")).toBe(true);
  });
});

describe("waitForSyncIdle", () => {
  afterEach(() => vi.useRealTimers());

  it("resolves at once without a running sync", async () => {
    await expect(waitForSyncIdle("/a", { store: fresh() })).resolves.toBeUndefined();
  });

  it.each<[string, (store: CompanionStoreApi) => void]>([
    ["the run ends", (store) => store.getState().endSyncRun("/a")],
    ["the source is forgotten", (store) => store.getState().removeWatchedPath("/a")],
    ["the account's sources are cleared", (store) => store.getState().clearAuth()],
    ["the source is relinked", (store) => store.getState().relinkWatchedPath("/a", "/b")],
  ])("resolves once %s, its limit cleared", async (_, end) => {
    vi.useFakeTimers();
    const store = fresh();
    store.getState().addWatchedPath("/a");
    store.getState().beginSyncRun("/a");
    let settled = false;
    const timersBefore = vi.getTimerCount();
    const done = waitForSyncIdle("/a", { store }).then(() => (settled = true));
    store.getState().setSyncStateFor("/a", { status: "error" });
    await Promise.resolve();
    expect(settled).toBe(false);
    end(store);
    await done;
    expect(vi.getTimerCount()).toBe(timersBefore);
  });

  it("fails with SyncInFlightError once the run outlasts the limit, and stops following the store", async () => {
    vi.useFakeTimers();
    const store = fresh();
    store.getState().beginSyncRun("/a");
    const done = waitForSyncIdle("/a", { store, limitMs: 60_000 });
    const check = expect(done).rejects.toBeInstanceOf(SyncInFlightError);
    await vi.advanceTimersByTimeAsync(59_999);
    store.getState().setSyncStateFor("/a", { status: "error" });
    await vi.advanceTimersByTimeAsync(1);
    await check;
    store.getState().endSyncRun("/a");
  });
});

describe("noteCanonVersion", () => {
  it.each<[string, Array<[projectId: string, version: string]>, boolean[]]>([
    ["the first version heard is no change", [["p1", "v1"]], [false]],
    ["the same version again is none", [["p1", "v1"], ["p1", "v1"]], [false, false]],
    ["a different version is one, once", [["p1", "v1"], ["p1", "v2"], ["p1", "v2"]], [false, true, false]],
    ["the first version of another project is none", [["p1", "v1"], ["p2", "v2"]], [false, false]],
  ])("%s", (_, heard, changed) => {
    const store = fresh();
    expect(heard.map(([projectId, version]) => store.getState().noteCanonVersion("/a", projectId, version))).toEqual(changed);
  });

  it("is forgotten with the account's sources at sign-out", () => {
    const store = fresh();
    store.getState().noteCanonVersion("/a", "p1", "v1");
    store.getState().clearAuth();
    expect(store.getState().noteCanonVersion("/a", "p1", "v2")).toBe(false);
  });
});
