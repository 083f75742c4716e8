// The small record of the store that outlives a run, in local storage under
// STORE_KEY as `{ state, version }`. Sources are saved by registry id, never
// by path: the native registry holds the sources themselves. A record of
// another version is ignored whole; a change to the saved shape raises
// STORE_VERSION and reads the earlier shape too, so that nothing a writer
// saved is lost by an upgrade.
import type { PersistStorage, StorageValue } from "zustand/middleware";
import type { CompanionData, ReleaseChannel } from "./data";
import { sourceFrequencies, sourceRecord, type SourceRecords, type SourceSettings } from "./sources";

export const STORE_KEY = "quillory-companion-storage";
export const STORE_VERSION = 0;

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
  const idOf = (path: string | null) => (path === null ? undefined : sourceRecord(state.sources, path).sourceId);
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

// ---------------------------------------------------------------- reading a stored record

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

/** An earlier release's settings by path, as source records: entries that are records, each with only its fields of the right type. */
function loadableSources(v: unknown): SourceRecords | undefined {
  if (!isPlainObject(v)) return undefined;
  const fields = Object.entries(SETTINGS_FIELDS);
  const typedFields = (entry: Record<string, unknown>): Partial<SourceSettings> =>
    Object.fromEntries(fields.filter(([f, test]) => hasOwn(entry, f) && test(entry[f])).map(([f]) => [f, entry[f]]));
  // fromEntries defines own members, so a path such as "__proto__" stays a plain key.
  return Object.fromEntries(Object.entries(v).flatMap(([path, entry]) => (isPlainObject(entry) ? [[path, { settings: typedFields(entry) }]] : [])));
}

// The members a stored record may carry (records of earlier releases also kept
// the source list and the settings by path), each with the field it loads into
// and the reader that gives it the shape it must have.
const STORED_MEMBERS: ReadonlyArray<[stored: string, field: keyof CompanionData, read: (v: unknown) => unknown]> = [
  ["activeProjectId", "activeProjectId", checked(isStringOrNull)],
  ["indexedSourceIds", "indexedSourceIds", checked(isStringList)],
  ["focusedSourceId", "focusedSourceId", checked(isStringOrNull)],
  ["autoUpdateEnabled", "autoUpdateEnabled", checked(isBoolean)],
  ["releaseChannel", "releaseChannel", checked((v) => v === "stable" || v === "beta")],
  ["validationOfferDismissedSourceIds", "validationOfferDismissedSourceIds", checked(isStringList)],
  ["firstCheckClaimedKeys", "firstCheckClaimedKeys", checked(isStringList)],
  ["watchedPaths", "watchedPaths", checked(isStringList)],
  ["indexedPaths", "indexedPaths", checked(isStringList)],
  ["focusedPath", "focusedPath", checked(isStringOrNull)],
  ["sourceSettings", "sources", loadableSources],
];

/** The stored record as read when the store was created, before any write. */
export interface StoredRecordAtStart {
  text: string | null;
  /** The record's `state` when the store loaded it; null when it was ignored. */
  state: Record<string, unknown> | null;
}

export function readStoredRecord(storage: Storage | null): StoredRecordAtStart {
  let text: string | null;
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

/** The fields a stored record's state gives the store: only members of the right shape. */
export function loadableMembers(stored: Record<string, unknown> | null): Partial<CompanionData> {
  const out: Record<string, unknown> = {};
  for (const [name, field, read] of STORED_MEMBERS) {
    const value = stored && hasOwn(stored, name) ? read(stored[name]) : undefined;
    if (value !== undefined) out[field] = value;
  }
  return out as Partial<CompanionData>;
}

/** The storage of the persist middleware: writes go to `storage`; the one read gives the record read at start. */
export function persistStorage(storage: Storage | null, atStart: StoredRecordAtStart): PersistStorage<PersistedState> {
  return {
    getItem: () => (atStart.state ? ({ state: atStart.state, version: STORE_VERSION } as unknown as StorageValue<PersistedState>) : null),
    setItem: (name, value) => {
      try {
        // The store saves at every change, and most changes (a sync, a check) leave
        // this record as it was: an equal text is not written again, as each write
        // goes through to the engine's storage.
        const text = JSON.stringify(value);
        if (storage && storage.getItem(name) !== text) storage.setItem(name, text);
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
