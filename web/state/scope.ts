// Which parts of a manuscript a source sends, and the identities of its units.
// The native sync applies the same rules; both sides must agree.
import type { ChangedUnit, FdxDocument, ScrivenerDocument, SourceScope } from "../bridge/native";
import {
  FDX_DOCUMENT_ID,
  FDX_ORDER_PREFIX,
  FDX_PREAMBLE_ID,
  fallbackPathHash,
  sceneKeys,
  hasNonWhiteSpace,
  trimWhiteSpace,
  type SceneKeyKind,
} from "./ids";
import { localStorageOrNull } from "./storage";

export type { SourceScope };

export const defaultSourceScope: SourceScope = { includeResearch: false, includeNonCompile: false, excludedUnitIds: [] };

/** A scope whose members may be missing (counted as false or empty). */
export type PartialScope = Partial<SourceScope>;

export interface ParagraphRole {
  role: string;
  text: string;
}

export interface SourceUnit {
  id: string;
  title: string;
  content: string;
  /** Scrivener: the titles of the folders above the unit, outermost first. */
  binderPath?: string[];
  /** Final Draft: the heading's scene number as written. */
  sceneNumber?: string | null;
  /** Final Draft: role and text of each paragraph, the heading first. */
  paragraphs?: ParagraphRole[];
}

// ---------------------------------------------------------------- Scrivener

interface BinderVisit {
  item: ScrivenerDocument;
  /** In scope and not excluded by id. */
  taken: boolean;
  binderPath: string[];
}

function itemType(item: ScrivenerDocument): string {
  return (item.item_type ?? "").toLowerCase();
}

/** Whether a binder has a Draft folder at its top level. */
export function hasDraftFolder(documents: readonly ScrivenerDocument[]): boolean {
  return documents.some((item) => itemType(item) === "draftfolder");
}

/**
 * Whether an item starts research: the Research folder, and in a binder with a
 * Draft folder every other top-level item but the Trash (templates, front
 * matter, character sheets), since only the Draft is the manuscript.
 */
export function startsResearch(item: ScrivenerDocument, topLevelOfDraftBinder: boolean): boolean {
  const type = itemType(item);
  if (type === "researchfolder") return true;
  return topLevelOfDraftBinder && type !== "draftfolder" && type !== "trashfolder";
}

/** A text item is a unit; a folder (any other item) only when its own text is not blank. */
export function isUnitItem(item: ScrivenerDocument): boolean {
  return itemType(item) === "text" || hasNonWhiteSpace(item.content ?? "");
}

function excludedSet(scope: PartialScope, excluded?: ReadonlySet<string>): ReadonlySet<string> {
  return excluded ?? new Set(scope.excludedUnitIds ?? []);
}

/** Depth-first walk of the binder applying the scope rules, an item before its children. */
function walkBinder(
  documents: readonly ScrivenerDocument[],
  scope: PartialScope,
  excluded: ReadonlySet<string>,
  visit: (v: BinderVisit) => void,
): void {
  const includeResearch = scope.includeResearch === true;
  const includeNonCompile = scope.includeNonCompile === true;
  const draftOnly = hasDraftFolder(documents);
  const walk = (items: readonly ScrivenerDocument[] | undefined, inResearch: boolean, path: string[], top: boolean) => {
    for (const item of items ?? []) {
      if (itemType(item) === "trashfolder") continue;
      let research = inResearch;
      if (startsResearch(item, top && draftOnly)) {
        if (!includeResearch) continue;
        research = true;
      }
      const inScope = research || item.include_in_compile !== false || includeNonCompile;
      const isExcluded = item.uuid != null && excluded.has(item.uuid);
      visit({ item, taken: inScope && !isExcluded, binderPath: path });
      const title = trimWhiteSpace(item.title ?? "");
      walk(item.children, research, title === "" ? path : [...path, title], false);
    }
  };
  walk(documents, false, [], true);
}

/** What one walk of a binder under a scope gives: its units, each unit's text and every text in scope. */
export interface ScopedBinder {
  /** Units with a uuid, content and a non-blank title, in binder order. */
  units: SourceUnit[];
  /** Text of each unit in scope that has a uuid and content (an empty text counts for a text item). */
  contentByUnit: Map<string, string>;
  /** The non-empty texts of the items in scope, in binder order. */
  contents: string[];
}

/** The binder's units and texts under the scope, from one walk: a save's parse reads all three. */
export function scopedBinder(documents: readonly ScrivenerDocument[], scope: PartialScope, excluded?: ReadonlySet<string>): ScopedBinder {
  const out: ScopedBinder = { units: [], contentByUnit: new Map(), contents: [] };
  walkBinder(documents, scope, excludedSet(scope, excluded), ({ item, taken, binderPath }) => {
    if (!taken) return;
    const content = item.content;
    if (content) out.contents.push(content);
    if (item.uuid == null || content == null || !isUnitItem(item)) return;
    out.contentByUnit.set(item.uuid, content);
    const title = trimWhiteSpace(item.title ?? "");
    if (title !== "") out.units.push({ id: item.uuid, title, content, binderPath });
  });
  return out;
}

// ---------------------------------------------------------------- Final Draft

interface Scene {
  heading: string;
  sceneNumber: string | null;
  ordinal: number;
  headingId: string | null;
  lines: string[];
  paragraphs: ParagraphRole[];
}

export interface FdxScene extends Scene {
  externalId: string;
  legacyId: string | null;
  kind: SceneKeyKind;
}

export interface FdxSegmentation {
  /** Lines before the first heading; null when there are none. */
  preamble: string[] | null;
  scenes: FdxScene[];
}

function paragraphType(p: FdxDocument["paragraphs"][number]): string | undefined {
  return p.paragraph_type?.type;
}

/** Cuts a screenplay into scenes and gives each its identity. */
export function segmentScreenplay(doc: Pick<FdxDocument, "paragraphs">): FdxSegmentation {
  const scenes: Scene[] = [];
  const preamble: string[] = [];
  let open: Scene | null = null;
  for (const p of doc.paragraphs ?? []) {
    const type = paragraphType(p);
    if (type === "Unknown") continue;
    const text = p.text ?? "";
    if (type === "SceneHeading") {
      open = {
        heading: text,
        sceneNumber: p.scene_number ?? null,
        ordinal: scenes.length + 1,
        headingId: p.paragraph_id ?? null,
        lines: [text],
        paragraphs: [{ role: "SceneHeading", text }],
      };
      scenes.push(open);
    } else if (open) {
      open.lines.push(text);
      if (type) open.paragraphs.push({ role: type, text });
    } else {
      preamble.push(text);
    }
  }
  const keys = sceneKeys(scenes);
  return {
    preamble: preamble.length > 0 ? preamble : null,
    scenes: scenes.map((s, i) => ({ ...s, ...keys[i] })),
  };
}

function isKept(scene: FdxScene): boolean {
  return scene.kind === "guid" || scene.kind === "legacy";
}

/** Text of each unit of a screenplay, in order. */
export function fdxContentByUnit(doc: FdxDocument, excluded: ReadonlySet<string> = new Set()): Map<string, string> {
  const out = new Map<string, string>();
  const seg = segmentScreenplay(doc);
  if (seg.scenes.length === 0) {
    if (!excluded.has(FDX_DOCUMENT_ID)) {
      out.set(FDX_DOCUMENT_ID, (doc.paragraphs ?? []).map((p) => p.text ?? "").join("\n"));
    }
    return out;
  }
  if (seg.preamble && !excluded.has(FDX_PREAMBLE_ID)) out.set(FDX_PREAMBLE_ID, seg.preamble.join("\n"));
  for (const scene of seg.scenes) {
    if (isKept(scene) && !excluded.has(scene.externalId)) out.set(scene.externalId, scene.lines.join("\n"));
  }
  return out;
}

export function fdxUnits(doc: FdxDocument, excluded: ReadonlySet<string> = new Set()): SourceUnit[] {
  return segmentScreenplay(doc)
    .scenes.filter((s) => isKept(s) && trimWhiteSpace(s.heading) !== "" && !excluded.has(s.externalId))
    .map((s) => ({
      id: s.externalId,
      title: trimWhiteSpace(s.heading),
      content: s.lines.join("\n"),
      sceneNumber: s.sceneNumber,
      paragraphs: s.paragraphs,
    }));
}

// ---------------------------------------------------------------- scene identity changes

export interface SceneIdentityChange {
  deletedExternalId: string;
  deletedHeading: string;
  deletedOrderIndex: number;
  adjacentCreatedHeadings: string[];
}

/** Order-id scenes deleted next to order-id scenes created: a heading edit lost the scene's identity. */
export function sceneIdentityChanges(changed: readonly ChangedUnit[]): SceneIdentityChange[] {
  const isOrderId = (u: ChangedUnit) => u.external_id.startsWith(FDX_ORDER_PREFIX);
  const creates = changed.filter((u) => u.operation === "create" && isOrderId(u));
  if (creates.length === 0) return [];
  const out: SceneIdentityChange[] = [];
  for (const del of changed) {
    if (del.operation !== "delete" || !isOrderId(del)) continue;
    const adjacent = creates.filter((c) => Math.abs(c.order_index - del.order_index) <= 1);
    if (adjacent.length === 0) continue;
    out.push({
      deletedExternalId: del.external_id,
      deletedHeading: del.title,
      deletedOrderIndex: del.order_index,
      adjacentCreatedHeadings: adjacent.map((c) => c.title),
    });
  }
  return out;
}

export const SCENE_IDENTITY_HELP_ANCHOR = "fdx.scene_identity";

// ---------------------------------------------------------------- fallback document ids

export const FALLBACK_DOCUMENT_ID_PREFIX = "quillory.fallbackDocumentId:";

export function fallbackDocumentIdKey(path: string, accountId: string | null | undefined, projectId: string): string {
  return `${FALLBACK_DOCUMENT_ID_PREFIX}${accountId || "anon"}:${projectId}:${fallbackPathHash(path)}`;
}

export function fallbackDocumentIdFor(path: string, accountId: string | null | undefined, projectId: string | null | undefined): string | null {
  const storage = localStorageOrNull();
  if (!storage || !projectId) return null;
  try {
    return storage.getItem(fallbackDocumentIdKey(path, accountId, projectId)) || null;
  } catch {
    return null;
  }
}

export function ensureFallbackDocumentId(path: string, accountId: string | null | undefined, projectId: unknown): string {
  if (typeof projectId !== "string" || projectId === "") throw new Error("fallback document id requires a project id");
  const stored = fallbackDocumentIdFor(path, accountId, projectId);
  if (stored) return stored;
  const storage = localStorageOrNull();
  const failed = new Error("fallback document id could not be persisted");
  if (!storage) throw failed;
  const key = fallbackDocumentIdKey(path, accountId, projectId);
  const id = crypto.randomUUID();
  try {
    storage.setItem(key, id);
    if (storage.getItem(key) !== id) throw failed;
  } catch {
    throw failed;
  }
  return id;
}

export function forgetFallbackDocumentId(path: string, accountId: string | null | undefined, projectId: string | null | undefined): void {
  const storage = localStorageOrNull();
  if (!storage || !projectId) return;
  try {
    storage.removeItem(fallbackDocumentIdKey(path, accountId, projectId));
  } catch {
    // Nothing to undo: a removal that fails leaves an entry nobody reads.
  }
}

/** Forgets every fallback document id kept for the account, as its sign-out does. */
export function forgetFallbackDocumentIdsOf(accountId: string | null | undefined): void {
  const storage = localStorageOrNull();
  if (!storage) return;
  const prefix = `${FALLBACK_DOCUMENT_ID_PREFIX}${accountId || "anon"}:`;
  try {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key?.startsWith(prefix)) keys.push(key);
    }
    for (const key of keys) storage.removeItem(key);
  } catch {
    // An entry that stays is read by this account only, and only for a project it still has.
  }
}
