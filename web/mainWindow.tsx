// The main window: analytics (its sender and its start-up events), the debug-log
// capture and the long-task observer start, once per page, before anything is drawn.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { hasNativeHost } from "./bridge/seam";
import { App } from "./screens/App";
import { captureAnalyticsEvent, startAnalytics } from "./services/analytics/capture";
import { AnalyticsLifecycle } from "./services/analytics/lifecycle";
import { startLongTaskObserver } from "./services/analytics/longTasks";
import { DebugLogCapture } from "./services/diagnostics/consoleCapture";
import { installSourceAnalytics } from "./services/sources/analytics";

export function mount(root: HTMLElement): void {
  // A page opened outside the program reports nothing and leaves the console alone.
  const inProgram = hasNativeHost();
  if (inProgram) {
    startAnalytics();
    installSourceAnalytics((name, properties) => void captureAnalyticsEvent(name, properties));
    void new DebugLogCapture().install();
    startLongTaskObserver();
    // Before the first render, so its start-up step (the previous run's outcome) comes before the session restore.
    void new AnalyticsLifecycle().start();
  }
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
