// Identity recipes shared with the native program. Every id here must come out
// byte for byte the same as the native side's, since unit mappings are stored
// under the ids the native sync reports.

const utf8 = new TextEncoder();

// A save's texts are encoded through this buffer a piece at a time, so hashing
// a manuscript allocates no copy of it.
const PIECE = 8192;
let pieceBytes: Uint8Array | null = null;

/**
 * 64-bit FNV-1a over the UTF-8 bytes of the text, as 16 lower-case hex digits.
 * The state is four 16-bit limbs, low first, so each byte costs a few number
 * operations instead of BigInt arithmetic: a save hashes the whole manuscript.
 * The prime is 2^40 + 0x1b3, so a product is h * 0x1b3 plus h shifted up 40 bits.
 */
export function fnv1aHex(text: string): string {
  // The offset basis 0xcbf29ce484222325.
  let h0 = 0x2325;
  let h1 = 0x8422;
  let h2 = 0x9ce4;
  let h3 = 0xcbf2;
  const bytes = (pieceBytes ??= new Uint8Array(PIECE * 3));
  for (let start = 0; start < text.length; ) {
    let end = Math.min(text.length, start + PIECE);
    // A piece never ends between the halves of a surrogate pair, which would encode as two replacement characters.
    if (end < text.length && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end -= 1;
    const { written } = utf8.encodeInto(start === 0 && end === text.length ? text : text.slice(start, end), bytes);
    for (let i = 0; i < written; i++) {
      h0 ^= bytes[i];
      const t0 = h0 * 0x1b3;
      const t1 = h1 * 0x1b3 + (t0 >>> 16);
      const t2 = h2 * 0x1b3 + (h0 << 8) + (t1 >>> 16);
      h3 = (h3 * 0x1b3 + (h1 << 8) + (t2 >>> 16)) & 0xffff;
      h2 = t2 & 0xffff;
      h1 = t1 & 0xffff;
      h0 = t0 & 0xffff;
    }
    start = end;
  }
  const hex = (limb: number) => limb.toString(16).padStart(4, "0");
  return hex(h3) + hex(h2) + hex(h1) + hex(h0);
}

// Unicode White_Space, the same set the native parsers split on (JavaScript's
// \s differs: it lacks U+0085 and includes U+FEFF).
const WHITE_SPACE_RUN = /\p{White_Space}+/gu;

/** Trimmed, white-space runs made one blank, full Unicode upper case. */
export function normalizeSceneText(text: string): string {
  return text.split(WHITE_SPACE_RUN).filter((w) => w !== "").join(" ").toUpperCase();
}

/** Whether a UTF-16 code unit is Unicode White_Space (all of which lie in the first plane). */
function isWhiteSpaceUnit(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return (
    c === 0x85 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000
  );
}

/** Trims Unicode White_Space at both ends; a text with none there is returned as it is. */
export function trimWhiteSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && isWhiteSpaceUnit(text.charCodeAt(start))) start += 1;
  while (end > start && isWhiteSpaceUnit(text.charCodeAt(end - 1))) end -= 1;
  return start === 0 && end === text.length ? text : text.slice(start, end);
}

/** Whether the text has anything but Unicode White_Space: `trimWhiteSpace(text) !== ""`, reading only up to the first such character. */
export function hasNonWhiteSpace(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (!isWhiteSpaceUnit(text.charCodeAt(i))) return true;
  return false;
}

export const FDX_PREAMBLE_ID = "fdx-preamble";
export const FDX_DOCUMENT_ID = "fdx-document";
export const FDX_ORDER_PREFIX = "fdx-scene-o-";

export function fdxGuidId(headingId: string): string {
  return `fdx-scene-g-${fnv1aHex(headingId)}`;
}

export function fdxNumberId(sceneNumber: string): string {
  return `fdx-scene-n-${fnv1aHex(normalizeSceneText(sceneNumber))}`;
}

export function fdxOrderId(ordinal: number, heading: string): string {
  return `${FDX_ORDER_PREFIX}${fnv1aHex(`${ordinal}|${normalizeSceneText(heading)}`)}`;
}

/** The content id of a scene: its number id when the number normalises to text, else its order id. */
export function fdxContentId(heading: string, sceneNumber: string | null | undefined, ordinal: number): string {
  if (sceneNumber != null && normalizeSceneText(sceneNumber) !== "") return fdxNumberId(sceneNumber);
  return fdxOrderId(ordinal, heading);
}

export type SceneKeyKind = "guid" | "legacy" | "ambiguous_legacy" | "duplicate_guid";

export interface SceneKeyInput {
  heading: string;
  sceneNumber: string | null | undefined;
  ordinal: number;
  headingId: string | null | undefined;
}

export interface SceneKey {
  externalId: string;
  legacyId: string | null;
  kind: SceneKeyKind;
}

function countOf(values: readonly (string | null)[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const v of values) if (v !== null) counts.set(v, (counts.get(v) ?? 0) + 1);
  return counts;
}

/** The external id, second id and kind of every scene, in screenplay order. */
export function sceneKeys(scenes: readonly SceneKeyInput[]): SceneKey[] {
  const raw = scenes.map((s) => fdxContentId(s.heading, s.sceneNumber, s.ordinal));
  const used = new Set<string>();
  const finals = scenes.map((s, i) => {
    let id = raw[i];
    if (used.has(id)) {
      const order = fdxOrderId(s.ordinal, s.heading);
      id = used.has(order) ? `${order}-${s.ordinal}` : order;
    }
    used.add(id);
    return id;
  });
  const guids = scenes.map((s) => (s.headingId ? fdxGuidId(s.headingId) : null));
  const rawCounts = countOf(raw);
  const guidCounts = countOf(guids);
  return scenes.map((_, i) => {
    const r = raw[i];
    const f = finals[i];
    const g = guids[i];
    const uniqueContent = rawCounts.get(r) === 1 && f === r;
    if (g === null) {
      return uniqueContent
        ? { externalId: f, legacyId: null, kind: "legacy" }
        : { externalId: f, legacyId: r, kind: "ambiguous_legacy" };
    }
    if ((guidCounts.get(g) ?? 0) > 1) return { externalId: g, legacyId: f, kind: "duplicate_guid" };
    return { externalId: g, legacyId: uniqueContent ? r : null, kind: "guid" };
  });
}

/**
 * The path hash of a fallback document id: two 32-bit FNV-style passes over
 * the path's UTF-16 code units.
 */
export function fallbackPathHash(path: string): string {
  let h1 = 0x811c9dc5;
  let h2 = 0x01000193;
  for (let i = 0; i < path.length; i++) {
    const c = path.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x01000193) >>> 0;
    h2 = Math.imul(h2 ^ c, 0x85ebca77) >>> 0;
  }
  return `fnv:${h1.toString(16).padStart(8, "0")}${h2.toString(16).padStart(8, "0")}`;
}
