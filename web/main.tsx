import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { hasNativeHost } from "./bridge/seam";
import { App } from "./screens/App";
import { MiniView } from "./screens/MiniView";
import { captureAnalyticsEvent, startAnalytics } from "./services/analytics/capture";
import { startLongTaskObserver } from "./services/analytics/longTasks";
import { installDebugLogCapture } from "./services/diagnostics/consoleCapture";
import { installSourceAnalytics } from "./services/sources/analytics";
import { followSystemTheme } from "./ui/theme";

followSystemTheme();

// Decided once, at load: the mini window loads the same page with "?view=mini".
const isMini = new URLSearchParams(window.location.search).get("view") === "mini";

// The mini window, like a page opened outside the program, reports nothing
// and leaves the console alone.
const mainWindow = hasNativeHost() && !isMini;
if (mainWindow) {
  startAnalytics();
  installSourceAnalytics((name, properties) => void captureAnalyticsEvent(name, properties));
  void installDebugLogCapture();
  startLongTaskObserver();
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<StrictMode>{isMini ? <MiniView /> : <App mainWindow={mainWindow} />}</StrictMode>);
}
