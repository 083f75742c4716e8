import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./screens/App";
import { MiniView } from "./screens/MiniView";
import { followSystemTheme } from "./ui/theme";

followSystemTheme();

// Decided once, at load: the mini window loads the same page with "?view=mini".
const isMini = new URLSearchParams(window.location.search).get("view") === "mini";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<StrictMode>{isMini ? <MiniView /> : <App />}</StrictMode>);
}
