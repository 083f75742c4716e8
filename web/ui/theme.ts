// The page's theme follows the desktop's light or dark preference, live.
const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Sets or clears the "dark" class on the root element now and on every change; returns the stop function. */
export function followSystemTheme(root: HTMLElement = document.documentElement): () => void {
  if (typeof window.matchMedia !== "function") return () => undefined;
  const query = window.matchMedia(DARK_QUERY);
  const apply = () => root.classList.toggle("dark", query.matches);
  apply();
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}
