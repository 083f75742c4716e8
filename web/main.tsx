import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { hasNativeHost } from "./bridge/seam";
import { App } from "./screens/App";
import { captureAnalyticsEvent, startAnalytics } from "./services/analytics/capture";
import { startLongTaskObserver } from "./services/analytics/longTasks";
import { installDebugLogCapture } from "./services/diagnostics/consoleCapture";
import { installSourceAnalytics } from "./services/sources/analytics";
import { followSystemTheme } from "./ui/theme";

followSystemTheme();

// The mini window (index.html?view=mini), like a page opened outside the
// program, reports nothing and leaves the console alone.
const mainWindow = hasNativeHost() && new URLSearchParams(window.location.search).get("view") !== "mini";
if (mainWindow) {
  startAnalytics();
  installSourceAnalytics((name, properties) => void captureAnalyticsEvent(name, properties));
  void installDebugLogCapture();
  startLongTaskObserver();
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App mainWindow={mainWindow} />
    </StrictMode>,
  );
}
