// Watcher events turned into change marks: a save of a watched source (not a
// repeat of the last accepted content hash) marks the source changed, which
// raises its save revision and starts its automatic check. Missing and
// recovered sources are recorded on the source and reported to the native
// registry.
import { useEffect } from "react";
import { onCurrentEpochEvent } from "../conventions";
import { native, type NativeEventName, type NativeEvents, type SourceKind, type SourcePresence } from "../../bridge/native";
import { holdSubscriptions } from "../../bridge/subscriptions";
import { companionStore, platformForPath, selectSource } from "../../state/store";
import { RELINK_FAILURES } from "../sources/watcherAlerts";

type ChangeEvent = "fdx:changes-detected" | "scrivener:changes-detected" | "scrivener:binder-changed";

interface PlatformEvents {
  changes: ReadonlyArray<{ event: ChangeEvent; pathOf(payload: NativeEvents[ChangeEvent]): string }>;
  missing: Extract<NativeEventName, `${string}:source-missing`>;
  recovered: Extract<NativeEventName, `${string}:source-recovered`>;
}

const bundlePath = (p: NativeEvents[ChangeEvent]) => (p as { bundle_path?: string }).bundle_path ?? "";

const EVENTS: Record<SourceKind, PlatformEvents> = {
  final_draft: {
    changes: [{ event: "fdx:changes-detected", pathOf: (p) => (p as { file_path?: string }).file_path ?? "" }],
    missing: "fdx:source-missing",
    recovered: "fdx:source-recovered",
  },
  scrivener: {
    changes: [
      { event: "scrivener:changes-detected", pathOf: bundlePath },
      { event: "scrivener:binder-changed", pathOf: bundlePath },
    ],
    missing: "scrivener:source-missing",
    recovered: "scrivener:source-recovered",
  },
};

const watchedOn = (platform: SourceKind) => companionStore.getState().watchedPaths.filter((p) => platformForPath(p) === platform);

function useChangeListener(platform: SourceKind): void {
  useEffect(() => {
    const { changes, missing, recovered } = EVENTS[platform];
    // One duplicate filter per event: the last accepted content hash per path.
    const filters = new Map<ChangeEvent, Map<string, string>>(changes.map(({ event }) => [event, new Map()]));

    const forgetStale = companionStore.subscribe((state, previous) => {
      if (state.authGeneration !== previous.authGeneration) {
        for (const filter of filters.values()) filter.clear();
        return;
      }
      if (state.watchedPaths === previous.watchedPaths) return;
      const watched = new Set(watchedOn(platform));
      for (const filter of filters.values()) for (const path of [...filter.keys()]) if (!watched.has(path)) filter.delete(path);
    });

    const onChange = (event: ChangeEvent, pathOf: (p: NativeEvents[ChangeEvent]) => string) => (payload: NativeEvents[ChangeEvent]) => {
      const path = pathOf(payload);
      if (!watchedOn(platform).includes(path)) return;
      const filter = filters.get(event)!;
      const hash = typeof payload?.content_hash === "string" && payload.content_hash !== "" ? payload.content_hash : null;
      if (hash !== null && filter.get(path) === hash) return;
      if (hash !== null) filter.set(path, hash);
      companionStore.getState().setLastChangeDetectedAtFor(path, new Date().toISOString());
    };
    // The source's record says it is missing while it is, so every status (the
    // tray's, the mini window's) reads it; its return ends that.
    const presence = (missing: boolean) => (payload: SourcePresence) => {
      const s = companionStore.getState();
      if (!s.watchedPaths.includes(payload.path)) return;
      const failure = selectSource(s, payload.path).sessionFailure;
      const recorded = failure !== undefined && RELINK_FAILURES.includes(failure);
      if (missing && failure === undefined) s.setSessionFailureFor(payload.path, "moved_project");
      else if (!missing && recorded) s.setSessionFailureFor(payload.path, null);
    };
    const report = (call: (a: { originalPath: string; transitionEpoch: number }) => Promise<unknown>) => (payload: SourcePresence) => {
      void Promise.resolve()
        .then(() => call({ originalPath: payload.path, transitionEpoch: payload.transition_epoch }))
        .catch(() => undefined);
    };

    const stop = holdSubscriptions([
      ...changes.map(({ event, pathOf }) => onCurrentEpochEvent(event, onChange(event, pathOf))),
      onCurrentEpochEvent(missing, presence(true)),
      onCurrentEpochEvent(recovered, presence(false)),
      onCurrentEpochEvent(missing, report(native.markSourceNeedsRelink)),
      onCurrentEpochEvent(recovered, report(native.markSourceRecovered)),
    ]);
    return () => {
      stop();
      forgetStale();
    };
  }, [platform]);
}

export function FinalDraftChangeListener(): null {
  useChangeListener("final_draft");
  return null;
}

export function ScrivenerChangeListener(): null {
  useChangeListener("scrivener");
  return null;
}
