// Dates, times and counts as the desktop's locale writes them. The webview's
// navigator.language follows the desktop's; every screen formats through here,
// so one window never shows two locales side by side.

// Each formatter is made on its first use, once per locale: a date formatter
// loads the locale's calendar data, which a window that shows no date never needs.
function perLocale<T>(make: (tags: string[]) => T): () => T {
  const made = new Map<string, T>();
  return () => {
    const locale = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
    let found = made.get(locale);
    if (found === undefined) {
      found = make(canonicalTags(locale));
      made.set(locale, found);
    }
    return found;
  };
}

const countFormat = perLocale((tags) => new Intl.NumberFormat(tags));
const percentFormat = perLocale((tags) => new Intl.NumberFormat(tags, { style: "percent", maximumFractionDigits: 0 }));
const dateTimeFormat = perLocale((tags) => new Intl.DateTimeFormat(tags, { dateStyle: "medium", timeStyle: "short" }));

// An empty or malformed tag would make Intl throw: the runtime's default stands in.
function canonicalTags(locale: string): string[] {
  if (locale === "") return [];
  try {
    return Intl.getCanonicalLocales(locale);
  } catch {
    return [];
  }
}

/** A count with the locale's digit grouping: "1,234", "1 234", "1.234". */
export function formatCount(n: number): string {
  return countFormat().format(n);
}

/** A share given in hundredths: 42 is "42%", "42 %". */
export function formatPercent(hundredths: number): string {
  return percentFormat().format(hundredths / 100);
}

/** A date with its time of day, in the locale's medium date and short time. */
export function formatDateTime(at: Date): string {
  return dateTimeFormat().format(at);
}

/** "1 scene", "2 scenes". */
export function pluralCount(n: number, word: string): string {
  return `${formatCount(n)} ${word}${n === 1 ? "" : "s"}`;
}

export function rulesCheckedLabel(value: unknown): string {
  return typeof value === "number" ? `${formatCount(value)} rules checked` : "Rules checked: unknown";
}
