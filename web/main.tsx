// The page's entry: both windows load it. It follows the desktop's colour
// scheme and then loads only the code of the window it is in, so neither the
// mini window nor the main window's first paint carries the other's code.
import "./styles.css";
import { followSystemTheme } from "./ui/theme";

followSystemTheme();

// Decided once, at load: the mini window loads the same page with "?view=mini", exactly.
const isMini = new URLSearchParams(window.location.search).get("view") === "mini";

const root = document.getElementById("root");
if (root) {
  // The page holds the main window's first frame; the mini window starts from
  // nothing. This script runs before the load event, and the web engine holds
  // the first paint of a document this small until then, so the frame never
  // shows there (nor in the wrong colour scheme here).
  if (isMini) root.replaceChildren();
  void (isMini ? import("./miniWindow") : import("./mainWindow")).then((page) => page.mount(root));
}
