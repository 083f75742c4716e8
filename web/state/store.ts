// The page's one application store. Views read it through selectors and change
// it through its actions; a small record of it persists in local storage.
import { createStore, type StoreApi } from "zustand/vanilla";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { Frequency, Platform, SetAsideUnit, UnreadableUnit } from "../bridge/native";
import type { ErrorCode } from "./errors";
import { defaultFindingFilters, type FindingFilters } from "./findings";
import { forgetFallbackDocumentId, type SceneIdentityChange } from "./scope";
import type { ConnectionStatus, SyncPhase } from "./status";
import { localStorageOrNull } from "./storage";
import type { ValidationResult } from "../client/validation";

export const STORE_KEY = "quillory-companion-storage";
export const STORE_VERSION = 0;

// ---------------------------------------------------------------- records

export interface SourceSettings {
  projectId: string | null;
  frequency: Frequency;
  paused: boolean;
  includeNonCompile: boolean;
  includeResearch: boolean;
  title: string | null;
  excludedUnitIds: string[];
}

export const sourceFrequencies: readonly Frequency[] = ["manual", "on_save", "idle"];

export const baseSourceSettings: SourceSettings = {
  projectId: null,
  frequency: "on_save",
  paused: false,
  includeNonCompile: false,
  includeResearch: false,
  title: null,
  excludedUnitIds: [],
};

export function platformForPath(path: string | null | undefined): Platform {
  return path != null && path.toLowerCase().endsWith(".fdx") ? "final_draft" : "scrivener";
}

export function defaultSourceSettings(path: string | null | undefined): SourceSettings {
  return {
    ...baseSourceSettings,
    excludedUnitIds: [],
    frequency: platformForPath(path) === "final_draft" ? "manual" : "on_save",
  };
}

export type ValidationPhase = "idle" | "validating" | "pending_ingestion" | "complete" | "error";

export interface ValidationState {
  results: ValidationResult | null;
  status: ValidationPhase;
  error: string | null;
  queued: boolean;
  stale: boolean;
  scopedUnits: string[] | null;
  unitResults: Record<string, ValidationResult>;
  resultsAreUnitMerge: boolean;
  lastRunResults: ValidationResult | null;
  initiatedAuto: boolean | null;
  lastCheckedAt: string | null;
  checkedSaveRevision: number | null;
  completedSaveRevision: number | null;
  completedAt: string | null;
  completedPartial: boolean;
  sourceUnitUnavailable: boolean;
}

export const defaultValidationState: ValidationState = {
  results: null,
  status: "idle",
  error: null,
  queued: false,
  stale: false,
  scopedUnits: null,
  unitResults: {},
  resultsAreUnitMerge: false,
  lastRunResults: null,
  initiatedAuto: null,
  lastCheckedAt: null,
  checkedSaveRevision: null,
  completedSaveRevision: null,
  completedAt: null,
  completedPartial: false,
  sourceUnitUnavailable: false,
};

export interface SyncState {
  observedSaveRevision: number;
  status: SyncPhase;
  lastSyncedAt: string | null;
  ingestion: "ready" | "queued" | "pending_publish" | null;
  pendingDocumentIds: string[];
  identityChoicePending?: boolean;
  setAside?: SetAsideUnit[];
  unreadable?: UnreadableUnit[];
}

export const defaultSyncState: SyncState = {
  observedSaveRevision: 0,
  status: "idle",
  lastSyncedAt: null,
  ingestion: null,
  pendingDocumentIds: [],
};

export interface CodePageCaveat {
  externalId: string;
  title: string;
  codePage: number;
}

export interface UserProfile {
  email: string;
  name: string;
}

export type ActiveTab = "dashboard" | "entities" | "search" | "timeline";
export type ReleaseChannel = "stable" | "beta";
export type Transport = "sse" | "polling";
export type SessionFailureCode = Extract<ErrorCode, "moved_project" | "permission_denied" | "app_error" | "update_required">;

type PathMap<T> = Record<string, T>;

export interface CompanionData {
  connectionStatus: ConnectionStatus;
  transportByPath: PathMap<Transport>;
  activeProjectId: string | null;
  token: string | null;
  accountId: string | null;
  authGeneration: number;
  globallyPausedSourceIds: string[];
  classifiedKeys: string[];
  lastSyncedAt: string | null;
  syncStatus: SyncPhase;
  watchedPaths: string[];
  indexedPaths: string[];
  fileWatcherActive: boolean;
  lastChangeDetectedAt: string | null;
  cloudSyncWarnings: PathMap<string>;
  sessionFailureByPath: PathMap<ErrorCode>;
  sourceSettings: PathMap<Partial<SourceSettings>>;
  validationByPath: PathMap<Partial<ValidationState>>;
  syncByPath: PathMap<Partial<SyncState>>;
  connectionByPath: PathMap<ConnectionStatus>;
  lastChangeDetectedAtByPath: PathMap<string | null>;
  findingFiltersByPath: PathMap<Partial<FindingFilters>>;
  sceneIdentityChangesByPath: PathMap<SceneIdentityChange[]>;
  dismissedSceneIdentityNotices: string[];
  validationOfferDismissedPaths: string[];
  validationOfferDismissedSourceIds: string[];
  firstCheckClaimedKeys: string[];
  firstCheckClaimedPaths: string[];
  codePageCaveatsByPath: PathMap<CodePageCaveat[]>;
  focusedPath: string | null;
  sourceIdsByPath: PathMap<string>;
  indexedSourceIds: string[];
  focusedSourceId: string | null;
  validationResults: ValidationResult | null;
  validationStatus: ValidationPhase;
  lastValidatedAt: string | null;
  entitySearchQuery: string;
  entityTypeFilter: string | null;
  activeTab: ActiveTab;
  entitySearchDraft: string;
  autoUpdateEnabled: boolean;
  releaseChannel: ReleaseChannel;
  userProfile: UserProfile | null;
}

export interface CompanionActions {
  setClassifiedKey(key: string, classified: boolean): void;
  claimFirstCheck(path: string): boolean;
  dismissValidationOffer(path: string): void;
  setActiveProjectId(projectId: string | null): void;
  setToken(token: string | null): void;
  setAccountId(accountId: string | null): void;
  bumpAuthGeneration(): number;
  setGloballyPausedSourceIds(ids: string[]): void;
  addWatchedPath(path: string): void;
  removeWatchedPath(path: string): void;
  relinkWatchedPath(oldPath: string, newPath: string): void;
  markPathIndexed(path: string): void;
  setFileWatcherActive(active: boolean): void;
  setCloudSyncWarning(path: string, warning?: string | null): void;
  setSessionFailureFor(path: string, code: ErrorCode | null): void;
  updateSourceSettings(path: string, patch: Partial<SourceSettings>): void;
  setValidationStateFor(path: string, patch: Partial<ValidationState>): void;
  setSyncStateFor(path: string, patch: Partial<SyncState>): void;
  setConnectionFor(path: string, status: ConnectionStatus): void;
  setTransportFor(path: string, transport: Transport | null): void;
  setLastChangeDetectedAtFor(path: string, time: string | null): void;
  requeueValidationFor(path: string, time: string): void;
  setFocusedPath(path: string | null): void;
  setSourceIdsByPath(map: PathMap<string>): void;
  setFindingFiltersFor(path: string, patch: Partial<FindingFilters>): void;
  clearAccountRuntime(): void;
  clearAuth(): void;
  setEntitySearchQuery(query: string): void;
  setEntityTypeFilter(filter: string | null): void;
  setEntitySearchDraft(draft: string): void;
  setActiveTab(tab: ActiveTab): void;
  setAutoUpdateEnabled(enabled: boolean): void;
  setReleaseChannel(channel: ReleaseChannel): void;
  setUserProfile(profile: UserProfile | null): void;
  openEntityFromSearch(query: string): void;
  setSceneIdentityChanges(path: string, changes: SceneIdentityChange[]): void;
  dismissSceneIdentityNotice(path: string, deletedExternalId: string): void;
  setCodePageCaveats(path: string, caveats: CodePageCaveat[]): void;
}

export type CompanionState = CompanionData & CompanionActions;

export function initialCompanionData(): CompanionData {
  return {
    connectionStatus: "disconnected",
    transportByPath: {},
    activeProjectId: null,
    token: null,
    accountId: null,
    authGeneration: 0,
    globallyPausedSourceIds: [],
    classifiedKeys: [],
    lastSyncedAt: null,
    syncStatus: "idle",
    watchedPaths: [],
    indexedPaths: [],
    fileWatcherActive: false,
    lastChangeDetectedAt: null,
    cloudSyncWarnings: {},
    sessionFailureByPath: {},
    sourceSettings: {},
    validationByPath: {},
    syncByPath: {},
    connectionByPath: {},
    lastChangeDetectedAtByPath: {},
    findingFiltersByPath: {},
    sceneIdentityChangesByPath: {},
    dismissedSceneIdentityNotices: [],
    validationOfferDismissedPaths: [],
    validationOfferDismissedSourceIds: [],
    firstCheckClaimedKeys: [],
    firstCheckClaimedPaths: [],
    codePageCaveatsByPath: {},
    focusedPath: null,
    sourceIdsByPath: {},
    indexedSourceIds: [],
    focusedSourceId: null,
    validationResults: null,
    validationStatus: "idle",
    lastValidatedAt: null,
    entitySearchQuery: "",
    entityTypeFilter: null,
    activeTab: "dashboard",
    entitySearchDraft: "",
    autoUpdateEnabled: true,
    releaseChannel: "stable",
    userProfile: null,
  };
}

// ---------------------------------------------------------------- selectors

export function selectSourceSettings(state: CompanionData, path: string): SourceSettings {
  const defaults = defaultSourceSettings(path);
  const merged = { ...defaults, ...state.sourceSettings[path] };
  if (!sourceFrequencies.includes(merged.frequency)) merged.frequency = defaults.frequency;
  if (!Array.isArray(merged.excludedUnitIds)) merged.excludedUnitIds = defaults.excludedUnitIds;
  return merged;
}

export function selectProjectIdFor(state: CompanionData, path: string): string | null {
  return selectSourceSettings(state, path).projectId ?? state.activeProjectId ?? null;
}

export function selectFocusedPath(state: CompanionData): string | null {
  if (state.focusedPath !== null && state.watchedPaths.includes(state.focusedPath)) return state.focusedPath;
  return state.watchedPaths[0] ?? null;
}

export function selectSyncState(state: CompanionData, path: string): SyncState {
  return { ...defaultSyncState, ...state.syncByPath[path] };
}

export function selectValidationState(state: CompanionData, path: string): ValidationState {
  const merged = { ...defaultValidationState, ...state.validationByPath[path] };
  const observed = selectSyncState(state, path).observedSaveRevision;
  merged.stale = merged.stale === true || observed > (merged.completedSaveRevision ?? 0);
  return merged;
}

export function selectConnectionStatus(state: CompanionData, path: string): ConnectionStatus {
  return state.connectionByPath[path] ?? "disconnected";
}

export function selectLastChangeDetectedAt(state: CompanionData, path: string): string | null {
  return state.lastChangeDetectedAtByPath[path] ?? null;
}

export function selectFindingFilters(state: CompanionData, path: string): FindingFilters {
  return { ...defaultFindingFilters, ...state.findingFiltersByPath[path] };
}

export function selectActivelyWatchedPaths(state: CompanionData): string[] {
  if (!state.fileWatcherActive) return [];
  return state.watchedPaths.filter((p) => !selectSourceSettings(state, p).paused);
}

/** A source counts as dismissed by path or by source id. */
export function isValidationOfferDismissed(state: CompanionData, path: string): boolean {
  const id = state.sourceIdsByPath[path];
  return state.validationOfferDismissedPaths.includes(path) || (!!id && state.validationOfferDismissedSourceIds.includes(id));
}

// ---------------------------------------------------------------- persistence

export interface PersistedState {
  activeProjectId: string | null;
  indexedSourceIds: string[];
  focusedSourceId: string | null;
  autoUpdateEnabled: boolean;
  releaseChannel: ReleaseChannel;
  validationOfferDismissedSourceIds: string[];
  firstCheckClaimedKeys: string[];
}

export function persistedRecord(state: CompanionData): PersistedState {
  const idOf = (path: string | null) => (path === null ? undefined : state.sourceIdsByPath[path]);
  const focusedId = idOf(state.focusedPath);
  return {
    activeProjectId: state.activeProjectId,
    indexedSourceIds: state.indexedPaths.map(idOf).filter((id): id is string => typeof id === "string" && id !== ""),
    focusedSourceId: focusedId ? focusedId : null,
    autoUpdateEnabled: state.autoUpdateEnabled,
    releaseChannel: state.releaseChannel,
    validationOfferDismissedSourceIds: state.validationOfferDismissedSourceIds,
    firstCheckClaimedKeys: state.firstCheckClaimedKeys,
  };
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");
const isStringOrNull = (v: unknown) => v === null || typeof v === "string";
const isBoolean = (v: unknown) => typeof v === "boolean";
const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const hasOwn = (record: object, key: string) => Object.prototype.hasOwnProperty.call(record, key);

/** The value when it passes the test, else nothing. */
const checked = (test: (v: unknown) => boolean) => (v: unknown) => (test(v) ? v : undefined);

// Each field of a source's settings with the type it must have.
const SETTINGS_FIELDS: Record<keyof SourceSettings, (v: unknown) => boolean> = {
  projectId: isStringOrNull,
  frequency: (v) => (sourceFrequencies as readonly unknown[]).includes(v),
  paused: isBoolean,
  includeNonCompile: isBoolean,
  includeResearch: isBoolean,
  title: isStringOrNull,
  excludedUnitIds: isStringList,
};

/** The stored settings map: entries that are records, each with only its fields of the right type. */
function loadableSourceSettings(v: unknown): PathMap<Partial<SourceSettings>> | undefined {
  if (!isPlainObject(v)) return undefined;
  const fields = Object.entries(SETTINGS_FIELDS);
  const typedFields = (entry: Record<string, unknown>) =>
    Object.fromEntries(fields.filter(([f, test]) => hasOwn(entry, f) && test(entry[f])).map(([f]) => [f, entry[f]]));
  // fromEntries defines own members, so a path such as "__proto__" stays a plain key.
  return Object.fromEntries(Object.entries(v).flatMap(([path, entry]) => (isPlainObject(entry) ? [[path, typedFields(entry)]] : [])));
}

// The members a stored record may carry (earlier versions also kept the
// source list), each read into the shape it must have to be loaded.
const STORED_MEMBERS: Record<string, (v: unknown) => unknown> = {
  activeProjectId: checked(isStringOrNull),
  indexedSourceIds: checked(isStringList),
  focusedSourceId: checked(isStringOrNull),
  autoUpdateEnabled: checked(isBoolean),
  releaseChannel: checked((v) => v === "stable" || v === "beta"),
  validationOfferDismissedSourceIds: checked(isStringList),
  firstCheckClaimedKeys: checked(isStringList),
  watchedPaths: checked(isStringList),
  indexedPaths: checked(isStringList),
  focusedPath: checked(isStringOrNull),
  sourceSettings: loadableSourceSettings,
};

/** The stored record as read when the store was created, before any write. */
export interface StoredRecordAtStart {
  text: string | null;
  /** The record's `state` when the store loaded it; null when it was ignored. */
  state: Record<string, unknown> | null;
}

function readStoredRecord(storage: Storage | null): StoredRecordAtStart {
  let text: string | null = null;
  try {
    text = storage?.getItem(STORE_KEY) ?? null;
  } catch {
    return { text: null, state: null };
  }
  if (text === null) return { text, state: null };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { text, state: null };
  }
  if (!isPlainObject(parsed)) return { text, state: null };
  const { version, state } = parsed as { version?: unknown; state?: unknown };
  if (typeof version === "number" && version !== STORE_VERSION) {
    console.error(`[Quillory] Ignoring stored state of version ${version}; starting fresh.`);
    return { text, state: null };
  }
  return { text, state: isPlainObject(state) ? (state as Record<string, unknown>) : null };
}

function loadableMembers(stored: Record<string, unknown> | null): Partial<CompanionData> {
  const out: Record<string, unknown> = {};
  for (const [name, read] of Object.entries(STORED_MEMBERS)) {
    const value = stored && hasOwn(stored, name) ? read(stored[name]) : undefined;
    if (value !== undefined) out[name] = value;
  }
  return out as Partial<CompanionData>;
}

function persistStorage(storage: Storage | null, atStart: StoredRecordAtStart): PersistStorage<PersistedState> {
  return {
    // The record was read once already, when the store was created.
    getItem: () => (atStart.state ? ({ state: atStart.state, version: STORE_VERSION } as unknown as StorageValue<PersistedState>) : null),
    setItem: (name, value) => {
      try {
        storage?.setItem(name, JSON.stringify(value));
      } catch {
        // A full or refused storage must not break the action that changed the state.
      }
    },
    removeItem: (name) => {
      try {
        storage?.removeItem(name);
      } catch {
        // Nothing more to do.
      }
    },
  };
}

// ---------------------------------------------------------------- the store

export interface StoreOptions {
  /** Defaults to the page's local storage; null keeps the store in memory. */
  storage?: Storage | null;
  now?: () => string;
}

export type CompanionStoreApi = StoreApi<CompanionState> & { storedAtStart: StoredRecordAtStart };

const PER_PATH_MAPS = [
  "sourceSettings",
  "validationByPath",
  "syncByPath",
  "connectionByPath",
  "transportByPath",
  "lastChangeDetectedAtByPath",
  "findingFiltersByPath",
  "sceneIdentityChangesByPath",
  "codePageCaveatsByPath",
  "sourceIdsByPath",
  "cloudSyncWarnings",
  "sessionFailureByPath",
] as const satisfies readonly (keyof CompanionData)[];

const RELINKED_MAPS = [
  "cloudSyncWarnings",
  "sessionFailureByPath",
  "sourceIdsByPath",
  "sourceSettings",
  "validationByPath",
  "syncByPath",
  "connectionByPath",
  "transportByPath",
  "lastChangeDetectedAtByPath",
] as const satisfies readonly (keyof CompanionData)[];

function withEntry<T>(map: PathMap<T>, path: string, value: T): PathMap<T> {
  return { ...map, [path]: value };
}

function withoutEntry<T>(map: PathMap<T>, path: string): PathMap<T> {
  if (!Object.prototype.hasOwnProperty.call(map, path)) return map;
  const next = { ...map };
  delete next[path];
  return next;
}

const appendUnique = (list: string[], item: string) => (list.includes(item) ? list : [...list, item]);

/** The account-bound fields both resets empty. */
function accountRuntimeReset(): Partial<CompanionData> {
  const initial = initialCompanionData();
  const reset: Partial<CompanionData> = {
    token: null,
    accountId: null,
    userProfile: null,
    activeProjectId: null,
    watchedPaths: [],
    indexedPaths: [],
    globallyPausedSourceIds: [],
    indexedSourceIds: [],
    firstCheckClaimedPaths: [],
    dismissedSceneIdentityNotices: [],
    focusedPath: null,
    focusedSourceId: null,
    fileWatcherActive: false,
    connectionStatus: initial.connectionStatus,
    syncStatus: initial.syncStatus,
    lastSyncedAt: null,
    lastChangeDetectedAt: null,
    validationResults: null,
    validationStatus: initial.validationStatus,
    lastValidatedAt: null,
    entitySearchQuery: "",
    entitySearchDraft: "",
    entityTypeFilter: null,
    activeTab: "dashboard",
  };
  for (const map of PER_PATH_MAPS) (reset as Record<string, unknown>)[map] = {};
  return reset;
}

export function createCompanionStore(options: StoreOptions = {}): CompanionStoreApi {
  const storage = options.storage === undefined ? localStorageOrNull() : options.storage;
  const now = options.now ?? (() => new Date().toISOString());
  // Read before anything can write: the first change of a run rewrites the
  // stored source ids from a registry that is not restored yet.
  const storedAtStart = readStoredRecord(storage);

  const store = createStore<CompanionState>()(
    persist(
      (set, get) => ({
        ...initialCompanionData(),

        setClassifiedKey: (key, classified) =>
          set((s) => ({
            classifiedKeys: classified ? appendUnique(s.classifiedKeys, key) : s.classifiedKeys.filter((k) => k !== key),
          })),

        claimFirstCheck: (path) => {
          const s = get();
          const account = s.accountId ?? "";
          const pathKey = `${account}|${path}`;
          const sourceId = s.sourceIdsByPath[path];
          const sourceKey = sourceId ? `${account}|${sourceId}` : null;
          if ((sourceKey !== null && s.firstCheckClaimedKeys.includes(sourceKey)) || s.firstCheckClaimedPaths.includes(pathKey)) {
            return false;
          }
          set({
            firstCheckClaimedPaths: [...s.firstCheckClaimedPaths, pathKey],
            ...(sourceKey !== null ? { firstCheckClaimedKeys: [...s.firstCheckClaimedKeys, sourceKey] } : {}),
          });
          return true;
        },

        dismissValidationOffer: (path) =>
          set((s) => {
            const id = s.sourceIdsByPath[path];
            if (id) return { validationOfferDismissedSourceIds: [...s.validationOfferDismissedSourceIds.filter((x) => x !== id), id] };
            return { validationOfferDismissedPaths: [...s.validationOfferDismissedPaths.filter((x) => x !== path), path] };
          }),

        setActiveProjectId: (projectId) => {
          const s = get();
          let validationByPath = s.validationByPath;
          let lastChangeDetectedAtByPath = s.lastChangeDetectedAtByPath;
          for (const path of s.watchedPaths) {
            if (selectSourceSettings(s, path).projectId !== null) continue;
            validationByPath = withoutEntry(validationByPath, path);
            lastChangeDetectedAtByPath = withoutEntry(lastChangeDetectedAtByPath, path);
            if (s.activeProjectId !== null) forgetFallbackDocumentId(path, s.accountId, s.activeProjectId);
          }
          set({
            validationByPath,
            lastChangeDetectedAtByPath,
            activeProjectId: projectId,
            validationResults: null,
            validationStatus: "idle",
            lastChangeDetectedAt: null,
          });
        },

        setToken: (token) => set({ token }),
        setAccountId: (accountId) => set({ accountId }),
        bumpAuthGeneration: () => {
          const next = get().authGeneration + 1;
          set({ authGeneration: next });
          return next;
        },
        setGloballyPausedSourceIds: (ids) => set({ globallyPausedSourceIds: ids }),
        addWatchedPath: (path) => set((s) => ({ watchedPaths: appendUnique(s.watchedPaths, path) })),

        removeWatchedPath: (path) =>
          set((s) => {
            const next: Partial<CompanionData> = {};
            for (const map of PER_PATH_MAPS) (next as Record<string, unknown>)[map] = withoutEntry(s[map] as PathMap<unknown>, path);
            next.watchedPaths = s.watchedPaths.filter((p) => p !== path);
            next.indexedPaths = s.indexedPaths.filter((p) => p !== path);
            if (s.focusedPath === path) next.focusedPath = null;
            next.dismissedSceneIdentityNotices = s.dismissedSceneIdentityNotices.filter((k) => !k.startsWith(`${path}::`));
            const id = s.sourceIdsByPath[path];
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
            const next: Partial<CompanionData> = {
              watchedPaths: s.watchedPaths.map(swap),
              indexedPaths: s.indexedPaths.map(swap),
              focusedPath: s.focusedPath === oldPath ? newPath : s.focusedPath,
            };
            for (const name of RELINKED_MAPS) {
              const map = s[name] as PathMap<unknown>;
              if (!Object.prototype.hasOwnProperty.call(map, oldPath)) continue;
              (next as Record<string, unknown>)[name] = withEntry(withoutEntry(map, oldPath), newPath, map[oldPath]);
            }
            return next;
          }),

        markPathIndexed: (path) => set((s) => ({ indexedPaths: appendUnique(s.indexedPaths, path) })),
        setFileWatcherActive: (active) => set({ fileWatcherActive: active }),
        setCloudSyncWarning: (path, warning) =>
          set((s) => ({
            cloudSyncWarnings: warning ? withEntry(s.cloudSyncWarnings, path, warning) : withoutEntry(s.cloudSyncWarnings, path),
          })),
        setSessionFailureFor: (path, code) =>
          set((s) => ({
            sessionFailureByPath:
              code === null ? withoutEntry(s.sessionFailureByPath, path) : withEntry(s.sessionFailureByPath, path, code),
          })),

        updateSourceSettings: (path, patch) => {
          const s = get();
          const previous: SourceSettings = { ...baseSourceSettings, ...s.sourceSettings[path] };
          const next: SourceSettings = { ...previous, ...patch };
          if ("projectId" in patch && next.projectId !== previous.projectId) {
            const before = previous.projectId ?? s.activeProjectId;
            if (before) forgetFallbackDocumentId(path, s.accountId, before);
          }
          set({ sourceSettings: withEntry(s.sourceSettings, path, next) });
        },

        setValidationStateFor: (path, patch) =>
          set((s) => ({
            validationByPath: withEntry(s.validationByPath, path, {
              ...defaultValidationState,
              ...s.validationByPath[path],
              ...patch,
            }),
            ...(patch.results != null ? { lastValidatedAt: now() } : {}),
          })),

        setSyncStateFor: (path, patch) =>
          set((s) => ({
            syncByPath: withEntry(s.syncByPath, path, { ...defaultSyncState, ...s.syncByPath[path], ...patch }),
          })),

        setConnectionFor: (path, status) => set((s) => ({ connectionByPath: withEntry(s.connectionByPath, path, status) })),
        setTransportFor: (path, transport) =>
          set((s) => ({
            transportByPath: transport === null ? withoutEntry(s.transportByPath, path) : withEntry(s.transportByPath, path, transport),
          })),

        setLastChangeDetectedAtFor: (path, time) =>
          set((s) => {
            const next: Partial<CompanionData> = {
              lastChangeDetectedAtByPath: withEntry(s.lastChangeDetectedAtByPath, path, time),
            };
            if (time !== null) {
              const sync = selectSyncState(s, path);
              next.syncByPath = withEntry(s.syncByPath, path, { ...sync, observedSaveRevision: sync.observedSaveRevision + 1 });
            }
            return next;
          }),

        requeueValidationFor: (path, time) =>
          set((s) =>
            s.lastChangeDetectedAtByPath[path] == null
              ? { lastChangeDetectedAtByPath: withEntry(s.lastChangeDetectedAtByPath, path, time) }
              : {},
          ),

        setFocusedPath: (path) => set({ focusedPath: path }),
        setSourceIdsByPath: (map) => set({ sourceIdsByPath: map }),
        setFindingFiltersFor: (path, patch) =>
          set((s) => ({ findingFiltersByPath: withEntry(s.findingFiltersByPath, path, { ...selectFindingFilters(s, path), ...patch }) })),

        clearAccountRuntime: () => set(accountRuntimeReset()),
        clearAuth: () => set((s) => ({ ...accountRuntimeReset(), authGeneration: s.authGeneration + 1, classifiedKeys: [] })),

        setEntitySearchQuery: (entitySearchQuery) => set({ entitySearchQuery }),
        setEntityTypeFilter: (entityTypeFilter) => set({ entityTypeFilter }),
        setEntitySearchDraft: (entitySearchDraft) => set({ entitySearchDraft }),
        setActiveTab: (activeTab) => set({ activeTab }),
        setAutoUpdateEnabled: (autoUpdateEnabled) => set({ autoUpdateEnabled }),
        setReleaseChannel: (releaseChannel) => set({ releaseChannel }),
        setUserProfile: (userProfile) => set({ userProfile }),
        openEntityFromSearch: (query) => set({ entitySearchQuery: query, entitySearchDraft: query, activeTab: "entities" }),
        setSceneIdentityChanges: (path, changes) =>
          set((s) => ({ sceneIdentityChangesByPath: withEntry(s.sceneIdentityChangesByPath, path, changes) })),
        dismissSceneIdentityNotice: (path, deletedExternalId) =>
          set((s) => ({
            dismissedSceneIdentityNotices: appendUnique(s.dismissedSceneIdentityNotices, `${path}::${deletedExternalId}`),
          })),
        setCodePageCaveats: (path, caveats) =>
          set((s) => ({ codePageCaveatsByPath: withEntry(s.codePageCaveatsByPath, path, caveats) })),
      }),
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

/** The previous run's stored record, for the registry restore. */
export function storedRecordAtStart(): StoredRecordAtStart {
  return companionStore.storedAtStart;
}
