// The page's one application store: the data of data.ts and the actions that
// change it. Views read it through the selectors of selectors.ts and change it
// only through its actions; the record of persisted.ts is saved on every
// change. This module also passes on the names of those modules, so that a
// view imports the store and its selectors from one place.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist } from "zustand/middleware";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { initialCompanionData, type ActiveTab, type CompanionData, type ReleaseChannel, type UserProfile } from "./data";
import { SyncInFlightError, SYNC_IDLE_WAIT_MS, type ErrorCode } from "./errors";
import type { FindingFilters } from "./findings";
import { loadableMembers, persistedRecord, persistStorage, readStoredRecord, STORE_KEY, STORE_VERSION, type StoredRecordAtStart } from "./persisted";
import { forgetFallbackDocumentId, type SceneIdentityChange } from "./scope";
import { selectFindingFilters, selectSource, selectSourceSettings, selectSyncInFlight, selectSyncState } from "./selectors";
import {
  baseSourceSettings,
  defaultSyncState,
  defaultValidationState,
  overlay,
  patchSource,
  relinkSource,
  withoutSource,
  type CodePageCaveat,
  type ConnectionStatus,
  type KeptParse,
  type SourceRecord,
  type SourceSettings,
  type SyncState,
  type Transport,
  type ValidationState,
} from "./sources";
import { localStorageOrNull } from "./storage";

export * from "./data";
export { persistedRecord, STORE_KEY, STORE_VERSION, type PersistedState, type StoredRecordAtStart } from "./persisted";
export * from "./selectors";
export * from "./sources";

export interface CompanionActions {
  // ---- the account
  setToken(token: string | null): void;
  setAccountId(accountId: string | null): void;
  setUserProfile(profile: UserProfile | null): void;
  /** Raises the auth generation and returns the new value. */
  bumpAuthGeneration(): number;
  /** Sets the default destination; sources that follow it lose their check state and waiting save. */
  setActiveProjectId(projectId: string | null): void;
  /** Empties everything of the account (sources, marks by path, views), keeping the generation and the classified keys. */
  clearAccountRuntime(): void;
  /** As `clearAccountRuntime`, and raises the generation and forgets the classified keys. */
  clearAuth(): void;
  /**
   * Forgets the saved marks of an account that signs out: its first-check claims and the
   * dismissed check offers of its sources, given by id as they were before the account's
   * runtime was cleared (the native purge forgets the sources themselves).
   */
  forgetAccountMarks(accountId: string | null, sourceIds: readonly string[]): void;

  // ---- the list of sources
  addWatchedPath(path: string): void;
  /** Forgets the source: its record, its place in the lists and its ids. */
  removeWatchedPath(path: string): void;
  /** Moves a watched source to a path not watched yet (see `relinkSource`). */
  relinkWatchedPath(oldPath: string, newPath: string): void;
  markPathIndexed(path: string): void;
  setFocusedPath(path: string | null): void;
  setFileWatcherActive(active: boolean): void;
  setGloballyPausedSourceIds(ids: string[]): void;
  /** Every source's registry id at once; sources left out lose theirs. */
  setSourceIdsByPath(map: Record<string, string>): void;
  setSourceId(path: string, id: string): void;

  // ---- one source's record
  updateSourceSettings(path: string, patch: Partial<SourceSettings>): void;
  setConnectionFor(path: string, status: ConnectionStatus): void;
  setTransportFor(path: string, transport: Transport | null): void;
  setSessionFailureFor(path: string, code: ErrorCode | null): void;
  setCloudSyncWarning(path: string, warning?: string | null): void;
  setSyncStateFor(path: string, patch: Partial<SyncState>): void;
  /** Marks the source's sync as running; false (and nothing changes) when one runs already. */
  beginSyncRun(path: string): boolean;
  /** The source's sync ended; a source forgotten meanwhile stays forgotten. */
  endSyncRun(path: string): void;
  setValidationStateFor(path: string, patch: Partial<ValidationState>): void;
  /** Records the canon version heard for the source's project; true when it differs from one heard before. */
  noteCanonVersion(path: string, projectId: string, version: string): boolean;
  /** Marks the source's scan as running; false (and nothing changes) when one runs already. */
  beginScan(path: string): boolean;
  /** The source's scan ended, answered at `answeredAt` or not at all (null); a source forgotten meanwhile stays forgotten. */
  endScan(path: string, answeredAt: number | null): void;
  /** Records a save seen at `time` (which raises the save revision) or, with null, that a check took it up. */
  setLastChangeDetectedAtFor(path: string, time: string | null): void;
  /** Puts a save back for the next check, unless one is waiting already. */
  requeueValidationFor(path: string, time: string): void;
  setFindingFiltersFor(path: string, patch: Partial<FindingFilters>): void;
  setSceneIdentityChanges(path: string, changes: SceneIdentityChange[]): void;
  dismissSceneIdentityNotice(path: string, deletedExternalId: string): void;
  setCodePageCaveats(path: string, caveats: CodePageCaveat[]): void;
  /** Keeps a parse as the source's last, unless the one kept was taken at a later save. */
  setLastParse(path: string, kept: KeptParse): void;
  /** Records an advisory the watcher sent; one the writer dismissed stays dismissed for the run. */
  noteWatcherAdvisory(path: string, code: ErrorCode): void;
  dismissWatcherAdvisory(path: string, code: ErrorCode): void;

  // ---- marks
  setClassifiedKey(key: string, classified: boolean): void;
  /** True the first time for the account and source (by id, else by path); false after. */
  claimFirstCheck(path: string): boolean;
  dismissValidationOffer(path: string): void;

  // ---- views and preferences
  setActiveTab(tab: ActiveTab): void;
  setEntitySearchQuery(query: string): void;
  setEntityTypeFilter(filter: string | null): void;
  setEntitySearchDraft(draft: string): void;
  openEntityFromSearch(query: string): void;
  setAutoUpdateEnabled(enabled: boolean): void;
  setReleaseChannel(channel: ReleaseChannel): void;
}

export type CompanionState = CompanionData & CompanionActions;

export interface StoreOptions {
  /** Defaults to the page's local storage; null keeps the store in memory. */
  storage?: Storage | null;
  now?: () => string;
}

export type CompanionStoreApi = StoreApi<CompanionState> & { storedAtStart: StoredRecordAtStart };

const appendUnique = <T>(list: T[], item: T) => (list.includes(item) ? list : [...list, item]);

/** The fields both account resets empty. */
function accountRuntimeReset(): Partial<CompanionData> {
  const initial = initialCompanionData();
  return {
    token: null,
    accountId: null,
    userProfile: null,
    activeProjectId: null,
    watchedPaths: [],
    indexedPaths: [],
    sources: {},
    focusedPath: null,
    fileWatcherActive: false,
    globallyPausedSourceIds: [],
    firstCheckClaimedPaths: [],
    indexedSourceIds: [],
    focusedSourceId: null,
    lastValidatedAt: null,
    activeTab: initial.activeTab,
    entitySearchQuery: "",
    entitySearchDraft: "",
    entityTypeFilter: null,
  };
}

export function createCompanionStore(options: StoreOptions = {}): CompanionStoreApi {
  const storage = options.storage === undefined ? localStorageOrNull() : options.storage;
  const now = options.now ?? (() => new Date().toISOString());
  // Read before anything can write: the first change of a run rewrites the
  // stored source ids from a registry that is not restored yet.
  const storedAtStart = readStoredRecord(storage);

  const store = createStore<CompanionState>()(
    persist(
      (set, get) => {
        /** Changes one source's record (see `patchSource`); a change that leaves it as it was tells no subscriber. */
        const patch = (path: string, change: (record: SourceRecord) => Partial<SourceRecord>) =>
          set((s) => {
            const sources = patchSource(s.sources, path, change(selectSource(s, path)));
            return sources === s.sources ? s : { sources };
          });

        return {
          ...initialCompanionData(),

          // ---- the account
          setToken: (token) => set({ token }),
          setAccountId: (accountId) => set({ accountId }),
          setUserProfile: (userProfile) => set({ userProfile }),
          bumpAuthGeneration: () => {
            const next = get().authGeneration + 1;
            set({ authGeneration: next });
            return next;
          },
          setActiveProjectId: (projectId) => {
            const s = get();
            let sources = s.sources;
            for (const path of s.watchedPaths) {
              if (selectSourceSettings(s, path).projectId !== null) continue;
              sources = patchSource(sources, path, { validation: undefined, lastChangeDetectedAt: undefined });
              if (s.activeProjectId !== null) forgetFallbackDocumentId(path, s.accountId, s.activeProjectId);
            }
            set({ sources, activeProjectId: projectId });
          },
          clearAccountRuntime: () => set(accountRuntimeReset()),
          clearAuth: () => set((s) => ({ ...accountRuntimeReset(), authGeneration: s.authGeneration + 1, classifiedKeys: [] })),
          forgetAccountMarks: (accountId, sourceIds) =>
            set((s) => {
              const prefix = `${accountId ?? ""}|`;
              const ids = new Set(sourceIds);
              return {
                firstCheckClaimedKeys: s.firstCheckClaimedKeys.filter((key) => !key.startsWith(prefix)),
                validationOfferDismissedSourceIds: s.validationOfferDismissedSourceIds.filter((id) => !ids.has(id)),
              };
            }),

          // ---- the list of sources
          addWatchedPath: (path) => set((s) => ({ watchedPaths: appendUnique(s.watchedPaths, path) })),
          removeWatchedPath: (path) =>
            set((s) => {
              const next: Partial<CompanionData> = {
                sources: withoutSource(s.sources, path),
                watchedPaths: s.watchedPaths.filter((p) => p !== path),
                indexedPaths: s.indexedPaths.filter((p) => p !== path),
              };
              if (s.focusedPath === path) next.focusedPath = null;
              const id = selectSource(s, path).sourceId;
              if (id !== undefined) {
                next.globallyPausedSourceIds = s.globallyPausedSourceIds.filter((x) => x !== id);
                next.indexedSourceIds = s.indexedSourceIds.filter((x) => x !== id);
                if (s.focusedSourceId === id) next.focusedSourceId = null;
              }
              return next;
            }),
          relinkWatchedPath: (oldPath, newPath) =>
            set((s) => {
              if (oldPath === newPath || !s.watchedPaths.includes(oldPath) || s.watchedPaths.includes(newPath)) return {};
              const swap = (p: string) => (p === oldPath ? newPath : p);
              return {
                sources: relinkSource(s.sources, oldPath, newPath),
                watchedPaths: s.watchedPaths.map(swap),
                indexedPaths: s.indexedPaths.map(swap),
                focusedPath: s.focusedPath === oldPath ? newPath : s.focusedPath,
              };
            }),
          markPathIndexed: (path) => set((s) => ({ indexedPaths: appendUnique(s.indexedPaths, path) })),
          setFocusedPath: (path) => set({ focusedPath: path }),
          setFileWatcherActive: (active) => set({ fileWatcherActive: active }),
          setGloballyPausedSourceIds: (ids) => set({ globallyPausedSourceIds: ids }),
          setSourceIdsByPath: (map) =>
            set((s) => {
              let sources = s.sources;
              for (const path of Object.keys(s.sources)) {
                if (!Object.prototype.hasOwnProperty.call(map, path)) sources = patchSource(sources, path, { sourceId: undefined });
              }
              for (const [path, sourceId] of Object.entries(map)) sources = patchSource(sources, path, { sourceId });
              return { sources };
            }),
          setSourceId: (path, sourceId) => patch(path, () => ({ sourceId })),

          // ---- one source's record
          updateSourceSettings: (path, change) => {
            const s = get();
            const previous: SourceSettings = { ...baseSourceSettings, ...selectSource(s, path).settings };
            const next: SourceSettings = { ...previous, ...change };
            if ("projectId" in change && next.projectId !== previous.projectId) {
              const before = previous.projectId ?? s.activeProjectId;
              if (before) forgetFallbackDocumentId(path, s.accountId, before);
            }
            patch(path, () => ({ settings: next }));
          },
          setConnectionFor: (path, connection) => patch(path, () => ({ connection })),
          setTransportFor: (path, transport) => patch(path, () => ({ transport: transport ?? undefined })),
          setSessionFailureFor: (path, code) => patch(path, () => ({ sessionFailure: code ?? undefined })),
          setCloudSyncWarning: (path, warning) => patch(path, () => ({ cloudSyncWarning: warning || undefined })),
          setSyncStateFor: (path, change) => patch(path, (record) => ({ sync: overlay(record.sync, defaultSyncState, change) })),
          beginSyncRun: (path) => {
            if (selectSyncInFlight(get(), path)) return false;
            patch(path, (record) => ({ sync: { ...defaultSyncState, ...record.sync, status: "syncing", inFlight: true } }));
            return true;
          },
          endSyncRun: (path) => {
            if (!Object.prototype.hasOwnProperty.call(get().sources, path)) return;
            patch(path, (record) => ({ sync: { ...defaultSyncState, ...record.sync, inFlight: false } }));
          },
          noteCanonVersion: (path, projectId, version) => {
            const seen = selectSource(get(), path).canonVersion;
            const sameProject = seen?.projectId === projectId;
            if (sameProject && seen.version === version) return false;
            patch(path, () => ({ canonVersion: { projectId, version } }));
            return sameProject;
          },
          beginScan: (path) => {
            if (selectSource(get(), path).scan?.running) return false;
            patch(path, (record) => ({ scan: { ...record.scan, running: true } }));
            return true;
          },
          endScan: (path, answeredAt) => {
            if (!Object.prototype.hasOwnProperty.call(get().sources, path)) return;
            patch(path, (record) => ({ scan: { ...record.scan, running: false, ...(answeredAt !== null ? { answeredAt } : {}) } }));
          },
          setValidationStateFor: (path, change) =>
            set((s) => {
              const sources = patchSource(s.sources, path, { validation: overlay(selectSource(s, path).validation, defaultValidationState, change) });
              if (change.results != null) return { sources, lastValidatedAt: now() };
              return sources === s.sources ? s : { sources };
            }),
          setLastChangeDetectedAtFor: (path, time) =>
            set((s) => {
              if (time === null) return { sources: patchSource(s.sources, path, { lastChangeDetectedAt: null }) };
              const sync = selectSyncState(s, path);
              return { sources: patchSource(s.sources, path, { lastChangeDetectedAt: time, sync: { ...sync, observedSaveRevision: sync.observedSaveRevision + 1 } }) };
            }),
          requeueValidationFor: (path, time) => patch(path, (record) => (record.lastChangeDetectedAt == null ? { lastChangeDetectedAt: time } : {})),
          setFindingFiltersFor: (path, change) => set((s) => ({ sources: patchSource(s.sources, path, { findingFilters: { ...selectFindingFilters(s, path), ...change } }) })),
          setSceneIdentityChanges: (path, changes) => patch(path, () => ({ sceneIdentityChanges: changes })),
          dismissSceneIdentityNotice: (path, deletedExternalId) =>
            patch(path, (record) => ({ dismissedSceneIdentityNotices: appendUnique(record.dismissedSceneIdentityNotices ?? [], deletedExternalId) })),
          setCodePageCaveats: (path, caveats) => patch(path, () => ({ codePageCaveats: caveats })),
          setLastParse: (path, kept) => patch(path, (record) => ((record.lastParse?.revision ?? -1) > kept.revision ? {} : { lastParse: kept })),
          noteWatcherAdvisory: (path, code) =>
            patch(path, (record) =>
              record.dismissedWatcherAdvisories?.includes(code) ? {} : { watcherAdvisories: appendUnique(record.watcherAdvisories ?? [], code) },
            ),
          dismissWatcherAdvisory: (path, code) =>
            patch(path, (record) => ({
              watcherAdvisories: (record.watcherAdvisories ?? []).filter((c) => c !== code),
              dismissedWatcherAdvisories: appendUnique(record.dismissedWatcherAdvisories ?? [], code),
            })),

          // ---- marks
          setClassifiedKey: (key, classified) =>
            set((s) => ({ classifiedKeys: classified ? appendUnique(s.classifiedKeys, key) : s.classifiedKeys.filter((k) => k !== key) })),
          claimFirstCheck: (path) => {
            const s = get();
            const account = s.accountId ?? "";
            const pathKey = `${account}|${path}`;
            const sourceId = selectSource(s, path).sourceId;
            const sourceKey = sourceId ? `${account}|${sourceId}` : null;
            if ((sourceKey !== null && s.firstCheckClaimedKeys.includes(sourceKey)) || s.firstCheckClaimedPaths.includes(pathKey)) return false;
            set({
              firstCheckClaimedPaths: [...s.firstCheckClaimedPaths, pathKey],
              ...(sourceKey !== null ? { firstCheckClaimedKeys: [...s.firstCheckClaimedKeys, sourceKey] } : {}),
            });
            return true;
          },
          dismissValidationOffer: (path) =>
            set((s) => {
              const id = selectSource(s, path).sourceId;
              if (id) return { validationOfferDismissedSourceIds: [...s.validationOfferDismissedSourceIds.filter((x) => x !== id), id] };
              return { validationOfferDismissedPaths: [...s.validationOfferDismissedPaths.filter((x) => x !== path), path] };
            }),

          // ---- views and preferences
          setActiveTab: (activeTab) => set({ activeTab }),
          setEntitySearchQuery: (entitySearchQuery) => set({ entitySearchQuery }),
          setEntityTypeFilter: (entityTypeFilter) => set({ entityTypeFilter }),
          setEntitySearchDraft: (entitySearchDraft) => set({ entitySearchDraft }),
          openEntityFromSearch: (query) => set({ entitySearchQuery: query, entitySearchDraft: query, activeTab: "entities" }),
          setAutoUpdateEnabled: (autoUpdateEnabled) => set({ autoUpdateEnabled }),
          setReleaseChannel: (releaseChannel) => set({ releaseChannel }),
        };
      },
      {
        name: STORE_KEY,
        version: STORE_VERSION,
        storage: persistStorage(storage, storedAtStart),
        partialize: (state) => persistedRecord(state),
        merge: (stored, current) => ({ ...current, ...loadableMembers((stored as Record<string, unknown> | undefined) ?? null) }),
      },
    ),
  );
  return Object.assign(store, { storedAtStart });
}

// ---------------------------------------------------------------- the window's store

/** The window's store, created when the script loads. */
export const companionStore: CompanionStoreApi = createCompanionStore();

export function useCompanion<T>(selector: (state: CompanionState) => T): T {
  return useStore(companionStore, selector);
}

/** For selectors that build a fresh record: redraws only when a member changed. */
export function useCompanionRecord<T>(selector: (state: CompanionState) => T): T {
  return useStore(companionStore, useShallow(selector));
}

/** Marks a source's shown results as predating a later change. */
export function markValidationStale(path: string, store: StoreApi<CompanionState> = companionStore): void {
  store.getState().setValidationStateFor(path, { stale: true });
}

export interface SyncIdleOptions {
  store?: StoreApi<CompanionState>;
  limitMs?: number;
}

/**
 * Resolves once the source has no sync running (at once when it has none);
 * fails with SyncInFlightError when the running one outlasts the limit.
 */
export function waitForSyncIdle(path: string, options: SyncIdleOptions = {}): Promise<void> {
  const store = options.store ?? companionStore;
  const running = (state: CompanionData) => selectSyncInFlight(state, path);
  if (!running(store.getState())) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      unsubscribe();
      reject(new SyncInFlightError());
    }, options.limitMs ?? SYNC_IDLE_WAIT_MS);
    const unsubscribe = store.subscribe((state) => {
      if (running(state)) return;
      clearTimeout(timer);
      unsubscribe();
      resolve();
    });
  });
}

/** The previous run's stored record, for the registry restore. */
export function storedRecordAtStart(): StoredRecordAtStart {
  return companionStore.storedAtStart;
}
