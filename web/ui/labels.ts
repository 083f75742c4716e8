// Small texts several screens share: a source's display name and the heading of
// the sources list. Texts with counts in them are in state/format.ts, which
// writes the counts in the desktop's locale.

export const WATCHED_MANUSCRIPTS_HEADING = "Watched manuscripts";

/** The last non-empty component of a path split at "/" and "\"; the whole path when none remains. */
export function pathBaseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** The stated title when it has more than blanks, else the path's last component. */
export function sourceDisplayName(path: string, title: string | null | undefined): string {
  const stated = (title ?? "").trim();
  return stated !== "" ? stated : pathBaseName(path);
}
