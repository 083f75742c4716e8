// One overall status for the tray icon and the mini window, and the tray's two
// menu requests: check the focused source, and pause or resume watching.
import { useEffect, useEffectEvent, useRef } from "react";
import { currentOwnerEpoch, onCurrentEpochEvent, ownerLease, startWatching } from "../conventions";
import { native, type MiniStatus, type TrayStatusCode } from "../../bridge/native";
import { holdSubscriptions, oncePerTask } from "../../bridge/subscriptions";
import { aggregateStatus, miniCounts, type OverallStatus } from "../../state/status";
import {
  companionStore,
  selectFocusedPath,
  selectSource,
  selectSourceSettings,
  type CompanionData,
} from "../../state/store";
import { useSourceServices } from "../sources/sessionManager";
import { useCheckStarter } from "../validation/useValidation";

const TRAY_CODES: Record<OverallStatus, TrayStatusCode> = {
  relink_required: "error",
  error: "error",
  connecting: "connecting",
  no_project_linked: "no_project",
  signed_out: "signed_out",
  offline: "offline",
  warning: "warning",
  syncing: "syncing",
  validating: "validating",
  watching: "watching",
  idle: "paused",
};

export function trayStatusFor(status: OverallStatus): TrayStatusCode {
  return TRAY_CODES[status];
}

/** The tray status code of the whole companion: the most severe watched source, or the account's state. */
export function aggregateTrayStatus(state: CompanionData): TrayStatusCode {
  return trayStatusFor(aggregateStatus(state));
}

// ---------------------------------------------------------------- pause or resume from the tray

/** Pauses every active source, or resumes exactly the sources the tray paused before. */
export async function toggleWatching(): Promise<void> {
  const first = companionStore.getState();
  const pausing = first.fileWatcherActive;
  const paths = first.watchedPaths.filter((path) =>
    pausing
      ? !selectSourceSettings(first, path).paused
      : first.globallyPausedSourceIds.includes(selectSource(first, path).sourceId ?? "\u0000"),
  );
  for (const path of paths) {
    const before = companionStore.getState();
    const remembered = selectSourceSettings(before, path);
    const knownId = selectSource(before, path).sourceId;
    const wasGloballyPaused = knownId !== undefined && before.globallyPausedSourceIds.includes(knownId);
    const { projectId, ...nativeSettings } = remembered;
    before.updateSourceSettings(path, { paused: pausing });
    let saved = false;
    try {
      const answeredId = await native.updateSourceSettings({
        path,
        projectId,
        settings: { ...nativeSettings, paused: pausing },
        globallyPaused: pausing,
        transitionEpoch: currentOwnerEpoch(),
      });
      saved = true;
      if (pausing) await native.stopWatching(ownerLease(path));
      else await startWatching(ownerLease(path));
      const id = knownId ?? (typeof answeredId === "string" && answeredId !== "" ? answeredId : undefined);
      if (id !== undefined) {
        const s = companionStore.getState();
        if (knownId === undefined) s.setSourceId(path, id);
        const others = s.globallyPausedSourceIds.filter((x) => x !== id);
        s.setGloballyPausedSourceIds(pausing ? [...others, id] : others);
      }
    } catch {
      companionStore.getState().updateSourceSettings(path, remembered);
      if (!saved) continue;
      await native
        .updateSourceSettings({ path, projectId, settings: nativeSettings, globallyPaused: wasGloballyPaused, transitionEpoch: currentOwnerEpoch() })
        .catch(() => undefined);
      await (pausing ? startWatching(ownerLease(path)) : native.stopWatching(ownerLease(path))).catch(() => undefined);
    }
  }
  const after = companionStore.getState();
  after.setFileWatcherActive(after.watchedPaths.some((path) => !selectSourceSettings(after, path).paused));
}

// ---------------------------------------------------------------- the publisher

export function StatusPublisher(): null {
  const services = useSourceServices();
  // Only the way to start a check: the status itself is read from the store when it is published.
  const starter = useCheckStarter();
  // Read by the publisher the mount effect sets up, as they are when it runs.
  const runValidation = useEffectEvent(() => starter.runValidation());
  const sessionReady = useEffectEvent(() => services !== null);
  // What the native side was last told: the store changes many times a save,
  // the statuses far fewer, and each call is a message to the native program.
  const lastTray = useRef<string | null>(null);
  const lastMini = useRef<string | null>(null);
  const publisher = useRef<ReturnType<typeof oncePerTask> | null>(null);

  useEffect(() => {
    const publish = oncePerTask(() => {
      const state = companionStore.getState();
      const status = aggregateTrayStatus(state);
      const tray = {
        status,
        watcherActive: state.fileWatcherActive,
        sessionReady: sessionReady(),
        sourceFocused: selectFocusedPath(state) !== null,
        signedIn: state.token !== null,
      };
      const trayText = JSON.stringify(tray);
      if (trayText !== lastTray.current) {
        lastTray.current = trayText;
        void native.updateTrayStatus(tray).catch(() => {
          // A report the native side did not take goes again at the next publish.
          if (lastTray.current === trayText) lastTray.current = null;
        });
      }
      const mini: MiniStatus = { state: status, ...miniCounts(state) };
      const text = JSON.stringify(mini);
      if (text === lastMini.current) return;
      lastMini.current = text;
      void native.publishMiniStatus(mini).catch(() => undefined);
    });
    publisher.current = publish;
    publish.request();
    const unsubscribe = companionStore.subscribe(() => publish.request());
    const stopListening = holdSubscriptions([
      onCurrentEpochEvent("tray:validate-requested", () => runValidation()),
      onCurrentEpochEvent("tray:toggle-watching", () => void toggleWatching().catch(() => undefined)),
    ]);
    return () => {
      unsubscribe();
      stopListening();
      publish.cancel();
      publisher.current = null;
    };
  }, []);

  // A change of the services context is a change of the status too.
  useEffect(() => {
    publisher.current?.request();
  }, [services]);
  return null;
}
