// Shortening of texts for display, by grapheme cluster so that an emoji or a
// letter with combining marks is never cut in half.

let graphemeSegmenter: Intl.Segmenter | null | undefined;

function segmenter(): Intl.Segmenter | null {
  if (graphemeSegmenter === undefined) {
    graphemeSegmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  }
  return graphemeSegmenter;
}

/** The text's grapheme clusters; its code points where segmentation is missing. */
export function splitGraphemes(text: string): string[] {
  const s = segmenter();
  return s ? Array.from(s.segment(text), (part) => part.segment) : Array.from(text);
}

/** The first `count` clusters, trailing white space removed, then "…"; the text itself when it is short enough. */
export function truncateGraphemes(text: string, count: number): string {
  const clusters = splitGraphemes(text);
  if (clusters.length <= count) return text;
  return `${clusters.slice(0, count).join("").trimEnd()}…`;
}

let wordSegmenterCache: Intl.Segmenter | null | undefined;

/** The platform's word segmentation in the default locale, or null where it is missing. */
export function wordSegmenter(): Intl.Segmenter | null {
  if (wordSegmenterCache === undefined) {
    wordSegmenterCache = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "word" }) : null;
  }
  return wordSegmenterCache;
}

/** Appends pieces while the total length (UTF-16 units) stays within `max`. */
function takeWhileFits(pieces: readonly string[], max: number): string {
  let taken = "";
  for (const piece of pieces) {
    if (taken.length + piece.length > max) break;
    taken += piece;
  }
  return taken;
}

/**
 * The text cut to at most `max` UTF-16 units at a word boundary, trailing white
 * space removed; unchanged when it fits. Pass null as `words` to cut as a
 * platform without word segmentation does.
 */
export function truncateAtWordBoundary(text: string, max: number, words: Intl.Segmenter | null = wordSegmenter()): string {
  if (text.length <= max) return text;
  const pieces = words ? Array.from(words.segment(text), (s) => s.segment) : Array.from(text);
  let taken = takeWhileFits(pieces, max);
  if (taken === "" && pieces.length > 0) {
    // A first word longer than the room is cut inside the word.
    taken = takeWhileFits(Array.from(pieces[0]), max);
  } else if (!words && !/\s/u.test(text.charAt(taken.length))) {
    // Cutting by code point may land inside a word: go back to its start.
    const lastSpace = taken.search(/\s\S*$/u);
    if (lastSpace > 0) taken = taken.slice(0, lastSpace);
  }
  return taken.trimEnd();
}
