import { describe, expect, it } from "vitest";
import { splitGraphemes, truncateAtWordBoundary, truncateGraphemes } from "./text";

const words = new Intl.Segmenter(undefined, { granularity: "word" });

describe("truncateGraphemes", () => {
  const family = "👨‍👩‍👧";
  it.each([
    ["120 clusters stay whole", "x".repeat(119) + family, "x".repeat(119) + family],
    ["121 clusters keep 120 and an ellipsis", "x".repeat(119) + family + "y", "x".repeat(119) + family + "…"],
    ["trailing white space before the cut goes", "x".repeat(119) + " y", "x".repeat(119) + "…"],
  ])("%s", (_, text, shown) => {
    expect(truncateGraphemes(text, 120)).toBe(shown);
  });

  it("counts an emoji family and a combining mark as one cluster each", () => {
    expect(splitGraphemes(`a${family}e\u0301`)).toEqual(["a", family, "e\u0301"]);
  });
});

describe("truncateAtWordBoundary", () => {
  const sentence = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");

  it.each([
    // 241 characters whose 241st is inside a word: the cut goes back to the last space.
    ["without segmentation, inside a word", "a".repeat(230) + " bcdefghijk", null, "a".repeat(230)],
    ["without segmentation, right before a space", "a".repeat(240) + " b", null, "a".repeat(240)],
    ["without segmentation, one long word", "a".repeat(300), null, "a".repeat(240)],
    ["with segmentation, a first word longer than the room", "a".repeat(300) + " tail", words, "a".repeat(240)],
    ["with segmentation, a long later word is left out whole", "short " + "b".repeat(300), words, "short"],
    ["a text that fits is unchanged", "fits ", words, "fits "],
  ])("%s", (_, text, segmenter, shown) => {
    expect(truncateAtWordBoundary(text, 240, segmenter)).toBe(shown);
  });

  it("never exceeds the maximum and ends at a word end", () => {
    const cut = truncateAtWordBoundary(sentence(100), 240, null);
    expect(cut.length).toBeLessThanOrEqual(240);
    expect(sentence(100).startsWith(cut)).toBe(true);
    expect(sentence(100).charAt(cut.length)).toBe(" ");
  });
});
