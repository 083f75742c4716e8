// The main window's start-up and shutdown events and the store watch. The
// previous run's outcome is asked here and nowhere else: the native side
// records it and opens this run's session marker on that one call.
import { useEffect } from "react";
import { native } from "../../bridge/native";
import { companionStore, type CompanionStoreApi } from "../../state/store";
import { localStorageOrNull } from "../../state/storage";
import { captureAnalyticsEvent } from "./capture";
import { analyticsTransitions } from "./transitions";

export const INSTALLED_KEY = "quillory:companion:installed";

interface Running {
  installId: string | null;
  stop: () => void;
}

let running: Running | null = null;

/** A storage failure counts as not the first run. */
function claimFirstRun(storage: Storage | null): boolean {
  try {
    if (!storage || storage.getItem(INSTALLED_KEY) !== null) return false;
    storage.setItem(INSTALLED_KEY, "1");
    return true;
  } catch {
    return false;
  }
}

async function reportPreviousRun(state: Running): Promise<void> {
  const [outcome, identity] = await Promise.allSettled([native.takePreviousRunOutcome(), native.updaterIdentity()]);
  if (identity.status === "fulfilled" && typeof identity.value?.install_id === "string") state.installId = identity.value.install_id;
  if (outcome.status !== "fulfilled" || !outcome.value) return;
  const { kind, location, app_version } = outcome.value;
  await captureAnalyticsEvent("companion.app_crashed", {
    crash_kind: kind,
    crash_location: location,
    crashed_app_version: app_version,
    install_id: state.installId ?? undefined,
  });
}

/** Runs once per page; later calls do nothing. Resolves when the previous run has been reported. */
export function startAnalyticsLifecycle(
  options: { storage?: Storage | null; store?: CompanionStoreApi; target?: Window } = {},
): Promise<void> {
  if (running) return Promise.resolve();
  const storage = options.storage === undefined ? localStorageOrNull() : options.storage;
  const store = options.store ?? companionStore;
  const target = options.target ?? window;

  const firstRun = claimFirstRun(storage);
  if (firstRun) void captureAnalyticsEvent("companion.app_installed");
  void captureAnalyticsEvent("companion.app_started", { first_run: firstRun });

  const onHide = () => void captureAnalyticsEvent("companion.session_ended", { install_id: state.installId ?? undefined });
  target.addEventListener("pagehide", onHide);
  const unsubscribe = store.subscribe((next, previous) => {
    for (const event of analyticsTransitions(previous, next)) void captureAnalyticsEvent(event.name, event.properties);
  });
  const state: Running = {
    installId: null,
    stop: () => {
      target.removeEventListener("pagehide", onHide);
      unsubscribe();
    },
  };
  running = state;
  return reportPreviousRun(state).catch(() => undefined);
}

export function resetAnalyticsLifecycleForTests(): void {
  running?.stop();
  running = null;
}

/** Mounted once in the main window's root view. */
export function AnalyticsLifecycle(): null {
  useEffect(() => {
    void startAnalyticsLifecycle();
  }, []);
  return null;
}
