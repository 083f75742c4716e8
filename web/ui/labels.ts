// Small texts several screens share: a source's display name and the number of rules a check read.

/** The last non-empty piece of a path split at "/" and "\"; the whole path when none remains. */
export function pathBaseName(path: string): string {
  const pieces = path.split(/[/\\]/).filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1] : path;
}

/** A stated title (trimmed) when there is one, else the path's base name. */
export function sourceDisplayName(path: string, title?: string | null): string {
  const trimmed = (title ?? "").trim();
  return trimmed !== "" ? trimmed : pathBaseName(path);
}

export function rulesCheckedLabel(value: unknown): string {
  return typeof value === "number" ? `${value} rules checked` : "Rules checked: unknown";
}
