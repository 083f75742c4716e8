// Product events read off changes of the store: sign-in, transport, sources
// linked and indexed, watching, saves, syncs and checks.
import type { ValidationResult } from "../../client/validation";
import {
  platformForPath,
  selectFocusedPath,
  selectFocusedSummary,
  selectSource,
  selectSourceSettings,
  type CompanionData,
  type ValidationPhase,
} from "../../state/store";
import type { AnalyticsProperties } from "./sanitize";

export interface AnalyticsEvent {
  name: string;
  properties: AnalyticsProperties;
}

export interface TransitionOptions {
  /**
   * The change is the registry restore's (at start or after an account switch):
   * the sources it re-adds were linked and indexed long ago, so they are not
   * reported as newly linked or indexed.
   */
  registryRestore?: boolean;
}

const added = (next: readonly string[], previous: readonly string[]) => next.filter((p) => !previous.includes(p));

const sourceOf = (path: string) => ({ path, platform: platformForPath(path) });

/** A run is "validating" from its start until it ends, waiting for ingestion included. */
const RUNNING: readonly ValidationPhase[] = ["validating", "pending_ingestion"];

function validationStarts(previous: CompanionData, next: CompanionData): AnalyticsEvent[] {
  const out: AnalyticsEvent[] = [];
  for (const [path, { validation: state }] of Object.entries(next.sources)) {
    if (state?.status !== "validating") continue;
    const before = selectSource(previous, path).validation?.status;
    if (before !== undefined && RUNNING.includes(before)) continue;
    out.push({
      name: "companion.validation_started",
      properties: {
        ...sourceOf(path),
        cadence: selectSourceSettings(next, path).frequency,
        auto: state.initiatedAuto ?? undefined,
      },
    });
  }
  return out;
}

function severityCounts(r: ValidationResult | null) {
  const counts = { error: r?.errors?.length ?? 0, warning: r?.warnings?.length ?? 0, info: r?.info?.length ?? 0 };
  return { findings_total: counts.error + counts.warning + counts.info, severity_counts: counts };
}

const becomes = <T>(previous: T, next: T, value: T) => next === value && previous !== value;

/** The events of one store change, in the order they are sent. */
export function analyticsTransitions(previous: CompanionData, next: CompanionData, options: TransitionOptions = {}): AnalyticsEvent[] {
  const out: AnalyticsEvent[] = [];
  const emit = (name: string, properties: AnalyticsProperties = {}) => out.push({ name, properties });
  // The focused source's status before and after.
  const was = selectFocusedSummary(previous);
  const is = selectFocusedSummary(next);

  if (becomes(was.connectionStatus, is.connectionStatus, "connected")) emit("companion.signed_in");
  if (was.connectionStatus === "connected" && (is.connectionStatus === "disconnected" || is.connectionStatus === "error")) {
    emit("companion.transport_offline", { reason: is.connectionStatus });
  }
  if (options.registryRestore !== true) {
    for (const path of added(next.watchedPaths, previous.watchedPaths)) emit("companion.source_linked", sourceOf(path));
    for (const path of added(next.indexedPaths, previous.indexedPaths)) emit("companion.initial_index_completed", sourceOf(path));
  }
  if (next.fileWatcherActive && !previous.fileWatcherActive) emit("companion.watcher_started");
  const focused = selectFocusedPath(next);
  if (focused !== null && is.lastChangeDetectedAt && is.lastChangeDetectedAt !== was.lastChangeDetectedAt) {
    emit("companion.change_detected", { ...sourceOf(focused), cadence: selectSourceSettings(next, focused).frequency });
  }
  if (becomes(was.syncStatus, is.syncStatus, "syncing")) emit("companion.sync_started");
  if (was.syncStatus === "syncing" && is.syncStatus === "idle") emit("companion.sync_completed");
  if (becomes(was.syncStatus, is.syncStatus, "error")) emit("companion.sync_failed");
  out.push(...validationStarts(previous, next));
  if (becomes(was.validationStatus, is.validationStatus, "complete")) emit("companion.validation_completed", severityCounts(is.validationResults));
  if (becomes(was.validationStatus, is.validationStatus, "error")) emit("companion.validation_failed");
  for (const [path, { cloudSyncWarning }] of Object.entries(next.sources)) {
    if (cloudSyncWarning && !selectSource(previous, path).cloudSyncWarning) emit("companion.cloud_warning_shown", sourceOf(path));
  }
  return out;
}
