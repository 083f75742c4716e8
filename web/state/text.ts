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
