// Product events read off changes of the store: sign-in, transport, sources
// linked and indexed, watching, saves, syncs and checks.
import {
  platformForPath,
  selectFocusedPath,
  selectSourceSettings,
  type CompanionData,
  type ValidationPhase,
} from "../../state/store";
import type { AnalyticsProperties } from "./sanitize";

export interface AnalyticsEvent {
  name: string;
  properties: AnalyticsProperties;
}

let restoring = 0;

/**
 * Runs store writes of the registry restore (at start or after an account
 * switch): the sources it re-adds were linked and indexed long ago, so they
 * are not reported as newly linked or indexed.
 */
export function duringRegistryRestore<T>(write: () => T): T {
  restoring += 1;
  try {
    return write();
  } finally {
    restoring -= 1;
  }
}

const added = (next: readonly string[], previous: readonly string[]) => next.filter((p) => !previous.includes(p));

const sourceOf = (path: string) => ({ path, platform: platformForPath(path) });

/** A run is "validating" from its start until it ends, waiting for ingestion included. */
const RUNNING: readonly ValidationPhase[] = ["validating", "pending_ingestion"];

function validationStarts(previous: CompanionData, next: CompanionData): AnalyticsEvent[] {
  const out: AnalyticsEvent[] = [];
  for (const [path, state] of Object.entries(next.validationByPath)) {
    if (state?.status !== "validating") continue;
    const before = previous.validationByPath[path]?.status;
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

function severityCounts(state: CompanionData) {
  const r = state.validationResults;
  const counts = { error: r?.errors?.length ?? 0, warning: r?.warnings?.length ?? 0, info: r?.info?.length ?? 0 };
  return { findings_total: counts.error + counts.warning + counts.info, severity_counts: counts };
}

const becomes = <T>(previous: T, next: T, value: T) => next === value && previous !== value;

/** The events of one store change, in the order they are sent. */
export function analyticsTransitions(previous: CompanionData, next: CompanionData): AnalyticsEvent[] {
  const out: AnalyticsEvent[] = [];
  const emit = (name: string, properties: AnalyticsProperties = {}) => out.push({ name, properties });

  if (becomes(previous.connectionStatus, next.connectionStatus, "connected")) emit("companion.signed_in");
  if (previous.connectionStatus === "connected" && (next.connectionStatus === "disconnected" || next.connectionStatus === "error")) {
    emit("companion.transport_offline", { reason: next.connectionStatus });
  }
  if (restoring === 0) {
    for (const path of added(next.watchedPaths, previous.watchedPaths)) emit("companion.source_linked", sourceOf(path));
    for (const path of added(next.indexedPaths, previous.indexedPaths)) emit("companion.initial_index_completed", sourceOf(path));
  }
  if (next.fileWatcherActive && !previous.fileWatcherActive) emit("companion.watcher_started");
  if (next.lastChangeDetectedAt && next.lastChangeDetectedAt !== previous.lastChangeDetectedAt) {
    const focused = selectFocusedPath(next);
    emit(
      "companion.change_detected",
      focused === null ? {} : { ...sourceOf(focused), cadence: selectSourceSettings(next, focused).frequency },
    );
  }
  if (becomes(previous.syncStatus, next.syncStatus, "syncing")) emit("companion.sync_started");
  if (previous.syncStatus === "syncing" && next.syncStatus === "idle") emit("companion.sync_completed");
  if (becomes(previous.syncStatus, next.syncStatus, "error")) emit("companion.sync_failed");
  out.push(...validationStarts(previous, next));
  if (becomes(previous.validationStatus, next.validationStatus, "complete")) emit("companion.validation_completed", severityCounts(next));
  if (becomes(previous.validationStatus, next.validationStatus, "error")) emit("companion.validation_failed");
  for (const path of Object.keys(next.cloudSyncWarnings)) {
    if (next.cloudSyncWarnings[path] && !previous.cloudSyncWarnings[path]) emit("companion.cloud_warning_shown", sourceOf(path));
  }
  return out;
}
