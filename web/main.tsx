// The page's entry: both windows load it. It follows the desktop's colour
// scheme and then loads only the code of the window it is in, so neither the
// mini window nor the main window's first paint carries the other's code.
import "./styles.css";
import { FIRST_FRAME } from "./screens/firstFrame";
import { followSystemTheme } from "./ui/theme";

followSystemTheme();

// Decided once, at load: the mini window loads the same page with "?view=mini", exactly.
const isMini = new URLSearchParams(window.location.search).get("view") === "mini";

const root = document.getElementById("root");
if (root) {
  // The main window paints its frame at once, before React's code has loaded.
  if (!isMini) root.innerHTML = FIRST_FRAME;
  void (isMini ? import("./miniWindow") : import("./mainWindow")).then((page) => page.mount(root));
}
