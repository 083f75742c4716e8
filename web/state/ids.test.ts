import { describe, expect, it } from "vitest";
import {
  fallbackPathHash,
  fdxContentId,
  fdxGuidId,
  fdxOrderId,
  fnv1aHex,
  hasNonWhiteSpace,
  normalizeSceneText,
  sceneKeys,
  trimWhiteSpace,
  type SceneKeyInput,
} from "./ids";

// These vectors are shared with the native tests of hash::fnv1a_hex and the
// scene keys: the same inputs must give the same ids on both sides.
describe("fnv1aHex", () => {
  it.each([
    ["", "cbf29ce484222325"],
    ["abc", "e71fa2190541574b"],
    ["ß", "0ac1e907b717cfd7"],
    ["12", "07f89407b4ba0c0a"],
    ["3|INT. KITCHEN", "78f158965aad65ff"],
  ])("hashes %j over its UTF-8 bytes", (text, hex) => {
    expect(fnv1aHex(text)).toBe(hex);
  });

  // The plain 64-bit recipe: every byte value, multi-byte characters and a long text carry through every limb.
  const reference = (text: string) => {
    let h = 0xcbf29ce484222325n;
    for (const byte of new TextEncoder().encode(text)) h = ((h ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
    return h.toString(16).padStart(16, "0");
  };
  it.each([
    ["every code unit below 256", Array.from({ length: 256 }, (_, i) => String.fromCharCode(i)).join("")],
    ["multi-byte characters", "Mara \u00e9t\u00e9 \u4e2d\u6587 \u{1f600} stra\u00dfe"],
    ["a long chapter", "Mara kept her green eyes on the river. ".repeat(2000)],
    ["high bytes only", "\u00ff".repeat(300)],
    ["lone surrogates, which encode as the replacement character", "a\ud800b\udc00c\udbff"],
    ["a pair across the 8192nd code unit", "x".repeat(8191) + "\u{1f600}" + "y".repeat(9000)],
    ["a lone high surrogate at the 8192nd code unit", "x".repeat(8191) + "\ud83dz"],
    ["a text several times 8192 code units long", "\u4e2d\u6587 Mara. ".repeat(5000)],
  ])("agrees with the 64-bit recipe over %s", (_name, text) => {
    expect(fnv1aHex(text)).toBe(reference(text));
  });
});

describe("white space at the ends", () => {
  // Unicode White_Space as the regular expression engine knows it.
  const reference = (text: string) => text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
  const units = Array.from({ length: 0x10000 }, (_, c) => String.fromCharCode(c));

  it("trims every code unit the engine counts as White_Space, and no other, at either end", () => {
    const differ = units.filter((u) => trimWhiteSpace(`${u}a${u}`) !== reference(`${u}a${u}`) || hasNonWhiteSpace(u) !== (reference(u) !== ""));
    expect(differ.map((u) => u.charCodeAt(0).toString(16))).toEqual([]);
  });

  it.each([
    ["", ""],
    [" \t\n\u3000", ""],
    ["\u00a0Mara  and\u2003Marra\u0085", "Mara  and\u2003Marra"],
    ["\ufeffMara\ufeff", "\ufeffMara\ufeff"], // BOM is not white space
    ["\u{1f600} ", "\u{1f600}"],
  ])("%j → %j", (text, trimmed) => {
    expect(trimWhiteSpace(text)).toBe(trimmed);
    expect(hasNonWhiteSpace(text)).toBe(trimmed !== "");
  });
});

describe("normalizeSceneText", () => {
  it.each([
    ["  int.  kitchen ", "INT. KITCHEN"],
    ["int.\u0085kitchen", "INT. KITCHEN"], // NEL is Unicode white space
    ["int.\u00a0\u3000kitchen", "INT. KITCHEN"],
    ["stra\u00dfe", "STRASSE"], // full upper-case mapping
    ["a\ufeffb", "A\ufeffB"], // BOM is not white space
    [" \t\n", ""],
  ])("%j → %j", (text, normalized) => {
    expect(normalizeSceneText(text)).toBe(normalized);
  });
});

describe("scene content ids", () => {
  it.each([
    ["a numbered scene uses its number", "INT. HOUSE", "12", 1, "fdx-scene-n-07f89407b4ba0c0a"],
    ["numbers compare after normalising", "INT. HOUSE", " 12 ", 9, "fdx-scene-n-07f89407b4ba0c0a"],
    ["12a and 12A collide", "X", "12a", 2, "fdx-scene-n-456fd4181822e371"],
    ["a blank number falls back to the order id", "int.  kitchen", "  ", 3, "fdx-scene-o-78f158965aad65ff"],
    ["no number: ordinal and normalised heading", "int.  kitchen", null, 3, "fdx-scene-o-78f158965aad65ff"],
    ["an empty heading still hashes the ordinal", "", null, 1, "fdx-scene-o-07f84607b4b98780"],
  ])("%s", (_, heading, number, ordinal, id) => {
    expect(fdxContentId(heading, number, ordinal)).toBe(id);
  });

  it("hashes a heading id raw", () => {
    expect(fdxGuidId("guid-1")).toBe("fdx-scene-g-a5f9750d22163a46");
  });
});

const scene = (heading: string, sceneNumber: string | null, ordinal: number, headingId: string | null = null): SceneKeyInput => ({
  heading,
  sceneNumber,
  ordinal,
  headingId,
});

describe("sceneKeys", () => {
  const n12 = "fdx-scene-n-07f89407b4ba0c0a";
  const order = (o: number, h: string) => fdxOrderId(o, h);

  it.each([
    {
      name: "unique content ids are legacy",
      scenes: [scene("INT. HOUSE - DAY", null, 1), scene("INT. HOUSE - DAY", null, 2)],
      keys: [
        { externalId: "fdx-scene-o-cdc8f12b385e2e0c", legacyId: null, kind: "legacy" },
        { externalId: "fdx-scene-o-d6a0d9cfa7002627", legacyId: null, kind: "legacy" },
      ],
    },
    {
      name: "a shared number makes both ambiguous; the second falls back to its order id",
      scenes: [scene("INT. KITCHEN", "12", 2), scene("EXT. ROAD", " 12 ", 7)],
      keys: [
        { externalId: n12, legacyId: n12, kind: "ambiguous_legacy" },
        { externalId: "fdx-scene-o-daa1976bdaad2839", legacyId: n12, kind: "ambiguous_legacy" },
      ],
    },
    {
      name: "a unique heading id wins and keeps the content id as second id",
      scenes: [scene("INT. KITCHEN", "12", 1, "guid-1")],
      keys: [{ externalId: "fdx-scene-g-a5f9750d22163a46", legacyId: n12, kind: "guid" }],
    },
    {
      name: "a shared heading id makes both duplicate, each keeping its final content id",
      scenes: [scene("A", "12", 1, "guid-1"), scene("B", "12", 2, "guid-1")],
      keys: [
        { externalId: "fdx-scene-g-a5f9750d22163a46", legacyId: n12, kind: "duplicate_guid" },
        { externalId: "fdx-scene-g-a5f9750d22163a46", legacyId: order(2, "B"), kind: "duplicate_guid" },
      ],
    },
    {
      name: "a unique heading id on an ambiguous number keeps no second id",
      scenes: [scene("A", "12", 1, "guid-1"), scene("B", "12", 2)],
      keys: [
        { externalId: "fdx-scene-g-a5f9750d22163a46", legacyId: null, kind: "guid" },
        { externalId: order(2, "B"), legacyId: n12, kind: "ambiguous_legacy" },
      ],
    },
    {
      name: "an empty heading id counts as none",
      scenes: [scene("A", null, 1, "")],
      keys: [{ externalId: order(1, "A"), legacyId: null, kind: "legacy" }],
    },
  ])("$name", ({ scenes, keys }) => {
    expect(sceneKeys(scenes)).toEqual(keys);
  });

  it("adds the ordinal when the order id is taken too", () => {
    // Only inputs with repeated ordinals reach the second fallback.
    const keys = sceneKeys([scene("X", null, 2), scene("Y", "5", 1), scene("X", "5", 2)]);
    expect(keys.map((k) => k.externalId)).toEqual([order(2, "X"), fdxContentId("Y", "5", 1), `${order(2, "X")}-2`]);
    expect(keys.map((k) => k.kind)).toEqual(["legacy", "ambiguous_legacy", "ambiguous_legacy"]);
  });

  it("gives nothing for no scenes", () => {
    expect(sceneKeys([])).toEqual([]);
  });
});

describe("fallbackPathHash", () => {
  it.each([
    ["", "fnv:811c9dc501000193"],
    ["/home/a/Novel.scriv", "fnv:b8b9b425c87d7a6f"],
    ["/tmp/é😀.fdx", "fnv:708f125aa0378dc4"], // UTF-16 code units, surrogates apart
  ])("%j → %s", (path, hash) => {
    expect(fallbackPathHash(path)).toBe(hash);
  });
});
