// The main window's start-up and shutdown events and the store watch. The
// previous run's outcome is asked here and nowhere else: the native side
// records it and opens this run's session marker on that one call. The main
// window's mount starts it before the first render, so that step comes before
// the session restore.
import { native } from "../../bridge/native";
import { companionStore, type CompanionStoreApi } from "../../state/store";
import { localStorageOrNull } from "../../state/storage";
import { captureAnalyticsEvent } from "./capture";
import { analyticsTransitions } from "./transitions";

export const INSTALLED_KEY = "quillory:companion:installed";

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

async function reportPreviousRun(state: { installId: string | null }): Promise<void> {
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

export interface LifecycleOptions {
  storage?: Storage | null;
  store?: CompanionStoreApi;
  target?: Window;
}

/** The page's start-up and shutdown events: made once by the main window's mount. */
export class AnalyticsLifecycle {
  /** The install id the native side answered with, for the shutdown event. */
  installId: string | null = null;
  private started: Promise<void> | null = null;
  private stopWatching: (() => void) | null = null;

  constructor(private readonly options: LifecycleOptions = {}) {}

  /** Starts once; later calls do nothing. Resolves when the previous run has been reported. */
  start(): Promise<void> {
    if (this.started) return Promise.resolve();
    const storage = this.options.storage === undefined ? localStorageOrNull() : this.options.storage;
    const store = this.options.store ?? companionStore;
    const target = this.options.target ?? window;

    const firstRun = claimFirstRun(storage);
    if (firstRun) void captureAnalyticsEvent("companion.app_installed");
    void captureAnalyticsEvent("companion.app_started", { first_run: firstRun });

    const onHide = () => void captureAnalyticsEvent("companion.session_ended", { install_id: this.installId ?? undefined });
    target.addEventListener("pagehide", onHide);
    const unsubscribe = store.subscribe((next, previous) => {
      for (const event of analyticsTransitions(previous, next)) void captureAnalyticsEvent(event.name, event.properties);
    });
    this.stopWatching = () => {
      target.removeEventListener("pagehide", onHide);
      unsubscribe();
    };
    this.started = reportPreviousRun(this).catch(() => undefined);
    return this.started;
  }

  stop(): void {
    this.stopWatching?.();
    this.stopWatching = null;
  }
}
