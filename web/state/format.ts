// Dates, times and counts as the desktop's locale writes them. The webview's
// navigator.language follows the desktop's; every screen formats through here,
// so one window never shows two locales side by side.

interface Formatters {
  count: Intl.NumberFormat;
  percent: Intl.NumberFormat;
  dateTime: Intl.DateTimeFormat;
}

const byLocale = new Map<string, Formatters>();

function formatters(): Formatters {
  const locale = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  let found = byLocale.get(locale);
  if (!found) {
    found = formattersFor(locale);
    byLocale.set(locale, found);
  }
  return found;
}

// An empty or malformed tag would make Intl throw: the runtime's default stands in.
function canonicalTags(locale: string): string[] {
  if (locale === "") return [];
  try {
    return Intl.getCanonicalLocales(locale);
  } catch {
    return [];
  }
}

function formattersFor(locale: string): Formatters {
  const tags = canonicalTags(locale);
  return {
    count: new Intl.NumberFormat(tags),
    percent: new Intl.NumberFormat(tags, { style: "percent", maximumFractionDigits: 0 }),
    dateTime: new Intl.DateTimeFormat(tags, { dateStyle: "medium", timeStyle: "short" }),
  };
}

/** A count with the locale's digit grouping: "1,234", "1 234", "1.234". */
export function formatCount(n: number): string {
  return formatters().count.format(n);
}

/** A share given in hundredths: 42 is "42%", "42 %". */
export function formatPercent(hundredths: number): string {
  return formatters().percent.format(hundredths / 100);
}

/** A date with its time of day, in the locale's medium date and short time. */
export function formatDateTime(at: Date): string {
  return formatters().dateTime.format(at);
}

/** "1 scene", "2 scenes". */
export function pluralCount(n: number, word: string): string {
  return `${formatCount(n)} ${word}${n === 1 ? "" : "s"}`;
}

export function rulesCheckedLabel(value: unknown): string {
  return typeof value === "number" ? `${formatCount(value)} rules checked` : "Rules checked: unknown";
}
