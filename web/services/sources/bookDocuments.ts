// Which documents of a book hold which unit of a manuscript. A unit's document
// id follows from the book, the manuscript's source id and the unit's external
// id, so a manuscript added again into its book (or after signing in again,
// when nothing local remembers its documents) writes over its own documents
// instead of copying them. A unit longer than the service takes at once is
// kept as parts, each a document of its own, the first under the unit's id.
import { countCodePoints, splitUnitContent } from "../../client/validation";
import { sha256Hex } from "../../client/util";
import type { DocumentReadiness } from "../../client/decode/documents";

// The id is a UUID of version 8 (its layout is ours): the manuscript's part,
// the unit's part and the part number, so a book's listing tells which of its
// documents are this manuscript's, of which unit, and which part.
const MANUSCRIPT_CHARS = 19; // "xxxxxxxx-xxxx-8xxx-"
const UNIT_CHARS = 14; // "8xxx-xxxxxxxxx"
const MAX_PART = 0xfff;

// Every sync names the document of each of the manuscript's units, and the ids
// never change: each text is hashed once. A cache that fills up starts again.
const HASHES_KEPT = 4096;
const hashes = new Map<string, string>();

function hashOnce(text: string): string {
  let h = hashes.get(text);
  if (h === undefined) {
    if (hashes.size >= HASHES_KEPT) hashes.clear();
    h = sha256Hex(text);
    hashes.set(text, h);
  }
  return h;
}

/** What every document id of one manuscript in one book begins with. */
export function manuscriptDocumentPrefix(projectId: string, sourceId: string): string {
  const h = hashOnce(`${projectId}\n${sourceId}`);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-8${h.slice(12, 15)}-`;
}

/** The document of a unit's part (0: the unit's own document) in a book. */
export function unitDocumentId(projectId: string, sourceId: string, externalId: string, part = 0): string {
  if (!Number.isInteger(part) || part < 0 || part > MAX_PART) throw new Error(`unit part out of range: ${part}`);
  const h = hashOnce(`${projectId}\n${sourceId}\n${externalId}`);
  return `${manuscriptDocumentPrefix(projectId, sourceId)}8${h.slice(0, 3)}-${h.slice(3, 12)}${part.toString(16).padStart(3, "0")}`;
}

const unitKeyOf = (documentId: string) => documentId.slice(MANUSCRIPT_CHARS, MANUSCRIPT_CHARS + UNIT_CHARS);
const partOf = (documentId: string) => Number.parseInt(documentId.slice(MANUSCRIPT_CHARS + UNIT_CHARS), 16);

export interface DocumentPart {
  /** 0 for the unit's own document. */
  part: number;
  name: string;
  content: string;
}

/** A unit's text as the documents it is pushed as: one within the limit, else the parts a unit check splits it into. */
export function documentParts(externalId: string, title: string, text: string, limit: number | null | undefined): DocumentPart[] {
  const name = title === "" ? "Untitled" : title;
  if (typeof limit !== "number" || countCodePoints(text) <= limit) return [{ part: 0, name, content: text }];
  const parts = splitUnitContent(externalId, text, limit);
  return parts.map((p, i) => ({ part: i, name: `${name} (part ${i + 1}/${parts.length})`, content: p.content }));
}

export interface StaleDocumentsInput {
  /** The ids of the book's documents, as listed. */
  listed: readonly string[];
  projectId: string;
  sourceId: string;
  /** Every unit the manuscript still has, pushed now or not (excluded, set-aside and unreadable ones too). */
  unitIds: Iterable<string>;
  /** The units pushed by this sync, with how many documents each went up as. */
  pushedParts: ReadonlyMap<string, number>;
}

/**
 * The manuscript's documents in the book that no unit holds any more: those of
 * units that are gone, and the parts beyond what a unit pushed now went up as.
 * Documents of other manuscripts, or with ids not made here, are never named.
 */
export function staleDocuments({ listed, projectId, sourceId, unitIds, pushedParts }: StaleDocumentsInput): string[] {
  const prefix = manuscriptDocumentPrefix(projectId, sourceId);
  const parts = new Map<string, number | null>();
  for (const id of unitIds) parts.set(unitKeyOf(unitDocumentId(projectId, sourceId, id)), pushedParts.get(id) ?? null);
  return listed.filter((documentId) => {
    if (!documentId.startsWith(prefix) || documentId.length !== 36) return false;
    const key = unitKeyOf(documentId);
    if (!parts.has(key)) return true;
    const kept = parts.get(key);
    return kept != null && partOf(documentId) >= kept;
  });
}

/** The documents of a book's listing that the service has finished reading. */
export function processedDocumentIds(listed: readonly DocumentReadiness[]): Set<string> {
  return new Set(listed.filter((d) => d.canon_pending === false).map((d) => d.id));
}
