// Main-thread tasks that blocked the page, reported at most once a minute with
// the number seen since the last report.
import { companionStore, type CompanionData } from "../../state/store";
import { captureAnalyticsEvent } from "./capture";

export const LONG_TASK_MS = 200;
export const LONG_TASK_REPORT_GAP_MS = 60_000;

const MAIN_TABS: readonly string[] = ["dashboard", "entities", "search", "timeline"];

export type AnalyticsTab = "dashboard" | "entities" | "search" | "timeline" | "other";

/** The selected main tab, or "other" (while Settings is open, for example). */
export function activeTabName(state: Pick<CompanionData, "activeTab"> = companionStore.getState(), settingsOpen = false): AnalyticsTab {
  return !settingsOpen && MAIN_TABS.includes(state.activeTab) ? (state.activeTab as AnalyticsTab) : "other";
}

/** Starts observing where the platform reports long tasks; returns the stop function. */
export function startLongTaskObserver(readTab: () => AnalyticsTab = () => activeTabName(), now: () => number = Date.now): () => void {
  const Observer = (globalThis as { PerformanceObserver?: typeof PerformanceObserver }).PerformanceObserver;
  if (!Observer || !(Observer.supportedEntryTypes ?? []).includes("longtask")) return () => undefined;

  let lastReport = Number.NEGATIVE_INFINITY;
  let count = 0;
  const onTask = (duration: number) => {
    if (duration < LONG_TASK_MS) return;
    count += 1;
    const at = now();
    if (at - lastReport < LONG_TASK_REPORT_GAP_MS) return;
    lastReport = at;
    void captureAnalyticsEvent("companion.long_task", { duration_ms: Math.round(duration), tab: readTab(), signal_count: count });
    count = 0;
  };
  try {
    const observer = new Observer((list) => {
      for (const entry of list.getEntries()) onTask(entry.duration);
    });
    observer.observe({ type: "longtask", buffered: true });
    return () => observer.disconnect();
  } catch {
    return () => undefined;
  }
}
