// The two alerts the findings view shows above the findings, from the native
// watchers' events: a source failure (a catalogue code and its path) and the
// relink prompt for a source that went missing. Advisory codes (a shared drive,
// Dropbox) never count as a failure: `useWatcherAdvisoryRecorder` keeps them in
// the store from the page's start, since the watchers send them as soon as they
// start, before any findings view listens.
import { useCallback, useEffect, useMemo, useState } from "react";
import { onCurrentEpochEvent } from "../conventions";
import type { ScrivenerBinderChanged, SourcePresence, WatcherError, WatcherSignal } from "../../bridge/native";
import { holdSubscriptions } from "../../bridge/subscriptions";
import { isErrorCode, watcherErrorAnalyticsEvent, watchSignalAnalyticsEvent, type ErrorCode } from "../../state/errors";
import { companionStore, selectFocusedPath, selectSource, type CompanionData } from "../../state/store";
import { captureSourceEvent } from "./analytics";

export interface SourceAlert {
  code: ErrorCode;
  path: string;
}

export interface WatcherAlerts {
  sourceFailure: SourceAlert | null;
  dismissSourceFailure(): void;
  needsRelink: { path: string } | null;
  clearNeedsRelink(): void;
}

const ADVISORY_CODES: readonly ErrorCode[] = ["cloud_sync_advisory", "network_volume"];

/** The failures of a source whose project is not where it was registered; they end when it comes back. */
export const RELINK_FAILURES: readonly ErrorCode[] = ["moved_project", "drive_disconnected"];
const isAdvisory = (code: ErrorCode) => ADVISORY_CODES.includes(code);

function reportError(code: ErrorCode): void {
  captureSourceEvent("companion.error", { last_error_code: code });
  const mapped = watcherErrorAnalyticsEvent(code);
  if (mapped) captureSourceEvent(mapped, { last_error_code: code });
}

/** A source the native side already knows is moved: the focused one first. */
function movedSource(state: CompanionData): string | null {
  const moved = state.watchedPaths.filter((p) => selectSource(state, p).sessionFailure === "moved_project");
  const focused = selectFocusedPath(state);
  return focused !== null && moved.includes(focused) ? focused : (moved[0] ?? null);
}

export function useWatcherAlerts(): WatcherAlerts {
  const [sourceFailure, setSourceFailure] = useState<SourceAlert | null>(null);
  const [needsRelink, setNeedsRelink] = useState<{ path: string } | null>(() => {
    const moved = movedSource(companionStore.getState());
    return moved === null ? null : { path: moved };
  });

  useEffect(() => {
    const binderHashes = new Map<string, string>();

    const unsubscribe = companionStore.subscribe((state, previous) => {
      if (state.authGeneration !== previous.authGeneration) {
        setSourceFailure(null);
        setNeedsRelink(null);
        binderHashes.clear();
        return;
      }
      if (state.sources === previous.sources) return;
      const moved = movedSource(state);
      if (moved !== null && selectSource(previous, moved).sessionFailure !== "moved_project") setNeedsRelink((r) => r ?? { path: moved });
    });

    const onError = (p: WatcherError) => {
      if (!isErrorCode(p?.code) || isAdvisory(p.code)) return;
      setSourceFailure({ code: p.code, path: p.path });
      reportError(p.code);
    };
    const onMissing = (p: SourcePresence) => {
      setNeedsRelink({ path: p.path });
      captureSourceEvent("companion.relink_required", { path: p.path, last_error_code: "watcher.path_missing" });
      captureSourceEvent("companion.watcher_path_missing", { path: p.path, last_error_code: "moved_project" });
    };
    // A project back where it was ends both the relink prompt and the failure that announced it.
    const onRecovered = (p: SourcePresence) => {
      setNeedsRelink((r) => (r?.path === p.path ? null : r));
      setSourceFailure((f) => (f !== null && f.path === p.path && RELINK_FAILURES.includes(f.code) ? null : f));
    };
    const onSignal = (p: WatcherSignal) => {
      const event = watchSignalAnalyticsEvent(String(p?.kind));
      if (event) captureSourceEvent(event, { path: p.path, signal_count: p.count });
    };
    const onBinder = (p: ScrivenerBinderChanged) => {
      const hash = typeof p.content_hash === "string" && p.content_hash !== "" ? p.content_hash : null;
      if (hash !== null && binderHashes.get(p.bundle_path) === hash) return;
      if (hash !== null) binderHashes.set(p.bundle_path, hash);
      if (!(p.changes ?? []).some((c) => c.change === "removed")) return;
      setSourceFailure({ code: "item_removed", path: p.bundle_path });
      reportError("item_removed");
    };

    const stop = holdSubscriptions([
      onCurrentEpochEvent("watcher:error", onError),
      onCurrentEpochEvent("scrivener:source-missing", onMissing),
      onCurrentEpochEvent("fdx:source-missing", onMissing),
      onCurrentEpochEvent("scrivener:source-recovered", onRecovered),
      onCurrentEpochEvent("fdx:source-recovered", onRecovered),
      onCurrentEpochEvent("watcher:signal", onSignal),
      onCurrentEpochEvent("scrivener:binder-changed", onBinder),
    ]);
    return () => {
      stop();
      unsubscribe();
    };
  }, []);

  const dismissSourceFailure = useCallback(() => setSourceFailure(null), []);
  const clearNeedsRelink = useCallback(() => setNeedsRelink(null), []);
  // The same record while nothing in it changes, so the notices it feeds are not drawn again.
  return useMemo(() => ({ sourceFailure, dismissSourceFailure, needsRelink, clearNeedsRelink }), [sourceFailure, dismissSourceFailure, needsRelink, clearNeedsRelink]);
}

/**
 * Records the watchers' advisories in the store for as long as the shell is
 * drawn. Mounted with the shell, so it listens before the page tells the host
 * it is ready and receives the advisories the host held until then.
 */
export function useWatcherAdvisoryRecorder(): void {
  useEffect(
    () =>
      holdSubscriptions([
        onCurrentEpochEvent("watcher:error", (p: WatcherError) => {
          if (!isErrorCode(p?.code) || !isAdvisory(p.code) || typeof p.path !== "string") return;
          companionStore.getState().noteWatcherAdvisory(p.path, p.code);
          reportError(p.code);
        }),
      ]),
    [],
  );
}
