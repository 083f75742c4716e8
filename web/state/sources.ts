// One record per source, kept in `CompanionData.sources` under the source's
// path: everything the page knows of that source, from its registry id and
// settings to its session, last sync, last check and the notices it raised.
// Every member may be missing; the selectors (selectors.ts) read a missing one
// as its default. Plain data and pure functions only.
import type { Frequency, SourceKind, SetAsideUnit, UnreadableUnit } from "../bridge/native";
import type { ValidationResult } from "../client/validation";
import type { ErrorCode } from "./errors";
import type { FindingFilters } from "./findings";
import type { SceneIdentityChange, SourceUnit } from "./scope";

// ---------------------------------------------------------------- settings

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

/** The ending of each kind's path; a folder's may be written with trailing "/". */
const KIND_ENDINGS: Record<SourceKind, { ending: string; folder: boolean }> = {
  scrivener: { ending: ".scriv", folder: true },
  final_draft: { ending: ".fdx", folder: false },
};

/** The kind a path's ending names, letters in any case; null for any other path. */
export function kindOf(path: string | null | undefined): SourceKind | null {
  if (path == null) return null;
  const lower = path.toLowerCase();
  const folder = lower.replace(/\/+$/, "");
  const kinds = Object.keys(KIND_ENDINGS) as SourceKind[];
  return kinds.find((kind) => (KIND_ENDINGS[kind].folder ? folder : lower).endsWith(KIND_ENDINGS[kind].ending)) ?? null;
}

/** The kind a registered source is handled as: one of no known ending is a Scrivener bundle, as natively. */
export function platformForPath(path: string | null | undefined): SourceKind {
  return kindOf(path) ?? "scrivener";
}

/** Whether a kind's writing app opens at one document (Scrivener's item link) or only at the file. */
export const OPENS_AT_DOCUMENT: Record<SourceKind, boolean> = { scrivener: true, final_draft: false };

/** A screenplay is checked when the writer asks; a bundle on each save. */
const DEFAULT_FREQUENCY: Record<SourceKind, Frequency> = { scrivener: "on_save", final_draft: "manual" };

export function defaultSourceSettings(path: string | null | undefined): SourceSettings {
  return {
    ...baseSourceSettings,
    excludedUnitIds: [],
    frequency: DEFAULT_FREQUENCY[platformForPath(path)],
  };
}

// ---------------------------------------------------------------- session, sync and check

export type ConnectionStatus = "connecting" | "connected" | "disconnected" | "error";
export type Transport = "sse" | "polling";
export type SyncPhase = "idle" | "syncing" | "error";

export interface SyncState {
  /** Counts the saves seen; a check covers the revision it started at. */
  observedSaveRevision: number;
  status: SyncPhase;
  lastSyncedAt: string | null;
  ingestion: "ready" | "queued" | "pending_publish" | null;
  pendingDocumentIds: string[];
  identityChoicePending?: boolean;
  /** The last sync failed because the service could not be reached; its saves are kept and sent once it answers. */
  unreachable?: boolean;
  /** Nothing was left to send at the last sync, and the service held the source's units from before this window. */
  acceptedBefore?: boolean;
  setAside?: SetAsideUnit[];
  unreadable?: UnreadableUnit[];
  /**
   * A sync of the source is running: from its start until its outcome has been
   * reported to the native side, which may come after `status` shows it.
   */
  inFlight?: boolean;
}

export const defaultSyncState: SyncState = {
  observedSaveRevision: 0,
  status: "idle",
  lastSyncedAt: null,
  ingestion: null,
  pendingDocumentIds: [],
};

export type ValidationPhase = "idle" | "validating" | "pending_ingestion" | "complete" | "error";

export interface ValidationState {
  results: ValidationResult | null;
  status: ValidationPhase;
  error: string | null;
  /** What the last failure was, kept beside its text so that every screen names its cause alike. */
  errorCode: ErrorCode | null;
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
  /** The fingerprint of the text sent that the checks so far have covered whole; null before such a check. */
  checkedContentHash: string | null;
  /** The shown results are the last check the service kept, from before this window checked the source. */
  restoredFromService: boolean;
  /** The running check has its answer; its findings wait only for what is drawn beside them. */
  answered: boolean;
}

export const defaultValidationState: ValidationState = {
  results: null,
  status: "idle",
  error: null,
  errorCode: null,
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
  checkedContentHash: null,
  restoredFromService: false,
  answered: false,
};

export interface CodePageCaveat {
  externalId: string;
  title: string;
  codePage: number;
}

// ---------------------------------------------------------------- the record

/** One parse of a source as the page reads it. */
export interface SourceParse {
  /** Units with a non-blank title, in document order. */
  sourceUnits: SourceUnit[];
  /** Every unit's plain text by external id, in document order: what the sync pushes and verifies. */
  unitContents: Map<string, string>;
  /** The whole manuscript as one text. */
  content: string;
  /** The title the parsed file states, trimmed; null when absent or blank. */
  statedTitle: string | null;
}

/**
 * The source's last parse, with the save revision and the scope (its key) it
 * was taken at: the unit list shows it, and a sync of that same revision and
 * scope starts from it instead of parsing the manuscript again. A failed parse
 * is kept as one without units, marked so that no sync starts from it.
 */
export interface KeptParse {
  revision: number;
  scope: string;
  parse: SourceParse;
  failed?: boolean;
}

export interface SourceRecord {
  /** The native registry's id of the source. */
  sourceId?: string;
  /** As stored; read through `selectSourceSettings`, which fills the defaults. */
  settings?: Partial<SourceSettings>;
  /** The source's cloud session. */
  connection?: ConnectionStatus;
  transport?: Transport;
  /** Why the source's watcher or session cannot run (a moved project, an update needed, ...). */
  sessionFailure?: ErrorCode;
  /** The cloud-synced folder the source sits in, as the watcher named it. */
  cloudSyncWarning?: string;
  sync?: Partial<SyncState>;
  validation?: Partial<ValidationState>;
  /** When a save was seen that no check has taken up yet; null once one has. */
  lastChangeDetectedAt?: string | null;
  findingFilters?: Partial<FindingFilters>;
  /** Final Draft scenes of the last sync that lose their identity, and those the writer dismissed. */
  sceneIdentityChanges?: SceneIdentityChange[];
  dismissedSceneIdentityNotices?: string[];
  /** Items of the last syncs whose code page could not be read. */
  codePageCaveats?: CodePageCaveat[];
  /** Advisories the watcher sent for this path (a shared drive, Dropbox), and those the writer dismissed this run. */
  watcherAdvisories?: ErrorCode[];
  dismissedWatcherAdvisories?: ErrorCode[];
  lastParse?: KeptParse;
  /** The last canon version the source's session heard of, for its destination project. */
  canonVersion?: { projectId: string; version: string };
  /** The scan for saves made unseen: whether one runs, and when the last one answered (ms since the epoch). */
  scan?: SourceScan;
}

export interface SourceScan {
  running: boolean;
  answeredAt?: number;
}

/** The records of all sources, by path. */
export type SourceRecords = Readonly<Record<string, SourceRecord>>;

const EMPTY_RECORD: SourceRecord = Object.freeze({});

/** A source's record; an empty one for a path without a record (any text, "__proto__" included). */
export function sourceRecord(records: SourceRecords, path: string): SourceRecord {
  return Object.prototype.hasOwnProperty.call(records, path) ? records[path] : EMPTY_RECORD;
}

const isPlainRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);

/** Whether two answers' data are the same: equal values, lists and plain records of the same members. */
function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((v, i) => sameData(v, b[i]));
  if (!isPlainRecord(a) || !isPlainRecord(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameData(a[k], b[k]));
}

/**
 * Whether `next` is what `current` already is: the same value, or a list of the same
 * members. A list decoded afresh from each answer (the units a sync set aside) holds
 * new records of the same data, which count as the same members.
 */
function holds(current: unknown, next: unknown): boolean {
  if (Object.is(current, next)) return true;
  return Array.isArray(current) && Array.isArray(next) && current.length === next.length && current.every((v, i) => sameData(v, next[i]));
}

/**
 * `current` with `change` laid over it (on `defaults` where it has no record yet),
 * or `current` itself when it already holds every member of `change`: a sync or a
 * check writes many members again as they were, and an unchanged record wakes no
 * one who compares it.
 */
export function overlay<T extends object>(current: T | undefined, defaults: T, change: Partial<T>): T {
  if (current === undefined) return { ...defaults, ...change };
  const was = current as Record<string, unknown>;
  const entries = Object.entries(change);
  if (entries.every(([member, value]) => holds(was[member], value))) return current;
  // The members that hold keep their values, so their readers see no change.
  const next: Record<string, unknown> = { ...defaults, ...current, ...change };
  for (const [member, value] of entries) if (holds(was[member], value)) next[member] = was[member];
  return next as T;
}

/**
 * The records with one source's record changed: each member of `patch` replaces
 * the record's (a list of the same members leaves it as it is), a member given
 * as undefined is removed, and a record left empty goes.
 */
export function patchSource(records: SourceRecords, path: string, patch: Partial<SourceRecord>): SourceRecords {
  const current = sourceRecord(records, path) as Record<string, unknown>;
  const changes = Object.entries(patch).filter(([member, value]) =>
    value === undefined ? Object.prototype.hasOwnProperty.call(current, member) : !holds(current[member], value),
  );
  // Unchanged records stay the same object, for the subscribers that compare them.
  if (changes.length === 0) return records;
  const record = { ...current };
  for (const [member, value] of changes) {
    if (value === undefined) delete record[member];
    else record[member] = value;
  }
  return Object.keys(record).length === 0 ? withoutSource(records, path) : { ...records, [path]: record };
}

export function withoutSource(records: SourceRecords, path: string): SourceRecords {
  if (!Object.prototype.hasOwnProperty.call(records, path)) return records;
  const next = { ...records };
  delete next[path];
  return next;
}

// What stays with a source moved to a new path; its finding filters and the
// notices of its last syncs (scene identities, code pages) start afresh there.
const RELINKED_MEMBERS = [
  "sourceId",
  "settings",
  "connection",
  "transport",
  "sessionFailure",
  "cloudSyncWarning",
  "sync",
  "validation",
  "lastChangeDetectedAt",
] as const satisfies readonly (keyof SourceRecord)[];

/** The records after the source at `oldPath` moved to `newPath`. */
export function relinkSource(records: SourceRecords, oldPath: string, newPath: string): SourceRecords {
  const old = sourceRecord(records, oldPath);
  const moved: Partial<SourceRecord> = {};
  for (const member of RELINKED_MEMBERS) {
    if (Object.prototype.hasOwnProperty.call(old, member)) (moved as Record<string, unknown>)[member] = old[member];
  }
  // A sync still running belongs to the old path; the new one is free to start its own.
  if (moved.sync?.inFlight) moved.sync = { ...moved.sync, inFlight: false };
  return patchSource(withoutSource(records, oldPath), newPath, moved);
}
