// The main window: analytics, the debug-log capture and the long-task observer
// start before anything is drawn.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { hasNativeHost } from "./bridge/seam";
import { App } from "./screens/App";
import { captureAnalyticsEvent, startAnalytics } from "./services/analytics/capture";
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
  }
  createRoot(root).render(
    <StrictMode>
      <App mainWindow={inProgram} />
    </StrictMode>,
  );
}
