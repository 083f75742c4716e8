// What the page derives from its store: pure functions of the data, for the
// screens, the services and the tests alike. Nothing derived is kept in the
// store; a selector that builds a record from a source's member builds it once
// per stored member and gives that same frozen record until the member changes
// (every subscriber reads them at every change of the store). Read a record
// with `useCompanionRecord`.
import type { ValidationResult } from "../client/validation";
import type { CompanionData } from "./data";
import { defaultFindingFilters, type FindingFilters } from "./findings";
import {
  defaultSourceSettings,
  defaultSyncState,
  defaultValidationState,
  sourceFrequencies,
  sourceRecord,
  type ConnectionStatus,
  type SourceRecord,
  type SourceSettings,
  type SyncPhase,
  type SyncState,
  type ValidationPhase,
  type ValidationState,
} from "./sources";

// ---------------------------------------------------------------- one source

/** The source's record as held; members it lacks are missing. */
export function selectSource(state: CompanionData, path: string): SourceRecord {
  return sourceRecord(state.sources, path);
}

export function selectSourceSettings(state: CompanionData, path: string): Readonly<SourceSettings> {
  return sourceSettingsFrom(path, selectSource(state, path).settings);
}

/**
 * What a selector derived from one stored member, by that member. A member is
 * replaced, never changed in place, so a record found here is still what the
 * member gives. Each derived record is frozen, as readers share it.
 */
function derivedOnce<K extends object, V extends object>() {
  const known = new WeakMap<K, { by: unknown; value: V }>();
  // Most reads follow a read of the same member: that one is compared before the map is asked.
  let last: { member: K; by: unknown; value: V } | null = null;
  return (member: K, by: unknown, derive: () => V): V => {
    if (last !== null && last.member === member && Object.is(last.by, by)) return last.value;
    const hit = known.get(member);
    let value: V;
    if (hit !== undefined && Object.is(hit.by, by)) value = hit.value;
    else {
      value = Object.freeze(derive());
      known.set(member, { by, value });
    }
    last = { member, by, value };
    return value;
  };
}

const NO_MEMBER = Object.freeze({});
const settingsOnce = derivedOnce<object, SourceSettings>();

/** A source's effective settings from its stored entry: the defaults where it lacks or spoils a member. */
export function sourceSettingsFrom(path: string, stored: SourceRecord["settings"]): Readonly<SourceSettings> {
  // By path, as the defaults follow the path's kind; the kind is read only when the record is built.
  return settingsOnce(stored ?? NO_MEMBER, path, () => {
    const defaults = defaultSourceSettings(path);
    const merged = { ...defaults, ...stored };
    if (!sourceFrequencies.includes(merged.frequency)) merged.frequency = defaults.frequency;
    if (!Array.isArray(merged.excludedUnitIds)) merged.excludedUnitIds = defaults.excludedUnitIds;
    Object.freeze(merged.excludedUnitIds);
    return merged;
  });
}


export function selectProjectIdFor(state: CompanionData, path: string): string | null {
  return selectSourceSettings(state, path).projectId ?? state.activeProjectId ?? null;
}

const syncOnce = derivedOnce<object, SyncState>();

export function selectSyncState(state: CompanionData, path: string): Readonly<SyncState> {
  const stored = selectSource(state, path).sync;
  return syncOnce(stored ?? NO_MEMBER, null, () => ({ ...defaultSyncState, ...stored }));
}

/** Whether a sync of the source is running. */
export function selectSyncInFlight(state: CompanionData, path: string): boolean {
  return selectSource(state, path).sync?.inFlight === true;
}

/** The check's state; its results count as stale once a save came after the revision they cover. */
export function selectValidationState(state: CompanionData, path: string): Readonly<ValidationState> {
  return validationStateFrom(selectSource(state, path).validation, selectSyncState(state, path).observedSaveRevision);
}

/** Whether a check is under way: running, or waiting for the service to take in the text it checks. */
export function isCheckRunning(status: ValidationPhase): boolean {
  return status === "validating" || status === "pending_ingestion";
}

/** Whether a check of the source is under way; unlike its whole state, it changes only as a check starts and ends. */
export function selectCheckRunning(state: CompanionData, path: string): boolean {
  return isCheckRunning(selectSource(state, path).validation?.status ?? defaultValidationState.status);
}

const validationOnce = derivedOnce<object, ValidationState>();

/** The check's state from its stored entry and the latest save revision seen. */
export function validationStateFrom(stored: SourceRecord["validation"], observedSaveRevision: number): Readonly<ValidationState> {
  return validationOnce(stored ?? NO_MEMBER, observedSaveRevision, () => {
    const merged = { ...defaultValidationState, ...stored };
    merged.stale = merged.stale === true || observedSaveRevision > (merged.completedSaveRevision ?? 0);
    return merged;
  });
}

export function selectConnectionStatus(state: CompanionData, path: string): ConnectionStatus {
  return selectSource(state, path).connection ?? "disconnected";
}

export function selectLastChangeDetectedAt(state: CompanionData, path: string): string | null {
  return selectSource(state, path).lastChangeDetectedAt ?? null;
}

const filtersOnce = derivedOnce<object, FindingFilters>();

export function selectFindingFilters(state: CompanionData, path: string): Readonly<FindingFilters> {
  const stored = selectSource(state, path).findingFilters;
  return filtersOnce(stored ?? NO_MEMBER, null, () => ({ ...defaultFindingFilters, ...stored }));
}

/** A source counts as dismissed by path or by source id. */
export function isValidationOfferDismissed(state: CompanionData, path: string): boolean {
  const id = selectSource(state, path).sourceId;
  return state.validationOfferDismissedPaths.includes(path) || (!!id && state.validationOfferDismissedSourceIds.includes(id));
}

// ---------------------------------------------------------------- all sources

/** The watched path the screens show: the chosen one while it is watched, else the first. */
export function selectFocusedPath(state: CompanionData): string | null {
  if (state.focusedPath !== null && state.watchedPaths.includes(state.focusedPath)) return state.focusedPath;
  return state.watchedPaths[0] ?? null;
}

export function selectActivelyWatchedPaths(state: CompanionData): string[] {
  if (!state.fileWatcherActive) return [];
  return state.watchedPaths.filter((p) => !selectSourceSettings(state, p).paused);
}

/** How many watched sources sit in a cloud-synced folder (a manuscript only previewed is not counted). */
export function selectCloudSyncWarningCount(state: CompanionData): number {
  return state.watchedPaths.filter((path) => sourceRecord(state.sources, path).cloudSyncWarning !== undefined).length;
}

/** What the frame, the banner and the product events show of the focused source. */
export interface FocusedSummary {
  connectionStatus: ConnectionStatus;
  syncStatus: SyncPhase;
  /** The last sync failed because the service could not be reached. */
  syncUnreachable: boolean;
  lastSyncedAt: string | null;
  lastChangeDetectedAt: string | null;
  validationStatus: ValidationPhase;
  validationResults: ValidationResult | null;
}

const NO_FOCUS_SUMMARY: FocusedSummary = Object.freeze({
  connectionStatus: "disconnected",
  syncStatus: defaultSyncState.status,
  syncUnreachable: false,
  lastSyncedAt: null,
  lastChangeDetectedAt: null,
  validationStatus: defaultValidationState.status,
  validationResults: null,
});
const summaryOnce = derivedOnce<object, FocusedSummary>();

/** Read by the frame, the banner and the events at every change of the store: one record per focused source's record. */
export function selectFocusedSummary(state: CompanionData): Readonly<FocusedSummary> {
  const path = selectFocusedPath(state);
  if (path === null) return NO_FOCUS_SUMMARY;
  // Everything below is read from the source's own record, which is replaced whenever a member changes.
  return summaryOnce(selectSource(state, path), path, () => {
    const sync = selectSyncState(state, path);
    const validation = selectValidationState(state, path);
    return {
      connectionStatus: selectConnectionStatus(state, path),
      syncStatus: sync.status,
      syncUnreachable: sync.status === "error" && sync.unreachable === true,
      lastSyncedAt: sync.lastSyncedAt,
      lastChangeDetectedAt: selectLastChangeDetectedAt(state, path),
      validationStatus: validation.status,
      validationResults: validation.results,
    };
  });
}
