// React bindings of the update controller: it lives while the section that
// uses it is shown, follows the store's channel and runs the automatic checks.
import { useEffect, useState, useSyncExternalStore } from "react";
import { plugins } from "../../bridge/native";
import { useCompanion } from "../../state/store";
import { UpdateController, updateErrorText, type OfferedUpdate, type UpdateErrorKind, type UpdateStatus } from "./updater";

export interface Updater {
  status: UpdateStatus;
  updateAvailable: OfferedUpdate | null;
  updateRequired: boolean;
  isChecking: boolean;
  isDownloading: boolean;
  downloadProgress: number;
  error: string | null;
  errorKind: UpdateErrorKind | null;
  checkForUpdate: () => void;
  downloadAndInstall: () => void;
}

export function useUpdater(): Updater {
  const autoUpdateEnabled = useCompanion((s) => s.autoUpdateEnabled);
  const channel = useCompanion((s) => s.releaseChannel);
  const [controller] = useState(() => new UpdateController(channel));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  // Declared before the automatic checks, so a new channel is in place when they run again.
  useEffect(() => controller.setChannel(channel), [controller, channel]);
  useEffect(() => (autoUpdateEnabled ? controller.startAutomatic() : undefined), [controller, autoUpdateEnabled, channel]);

  return {
    status: state.status,
    updateAvailable: state.offered,
    updateRequired: state.offered?.forced === true,
    isChecking: state.status === "checking",
    isDownloading: state.status === "downloading",
    downloadProgress: state.progress,
    error: state.errorKind ? updateErrorText(state.errorKind) : null,
    errorKind: state.errorKind,
    checkForUpdate: () => void controller.checkForUpdate(),
    downloadAndInstall: () => void controller.downloadAndInstall(),
  };
}

/** The application's version, empty until the framework answers. */
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let alive = true;
    plugins
      .appVersion()
      .then((v) => {
        if (alive && typeof v === "string") setVersion(v);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return version;
}
