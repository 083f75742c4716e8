// Choosing a manuscript: the file dialog's options, the check of a chosen path
// and the preview of what will be read.
import type { FdxDocument, SourceKind, ScrivenerDocument, ScrivenerProject } from "../bridge/native";
import { FDX_DOCUMENT_ID } from "./ids";
import { hasDraftFolder, isUnitItem, startsResearch, type PartialScope } from "./scope";

export const platformNames: Record<SourceKind, string> = { scrivener: "Scrivener", final_draft: "Final Draft" };

export interface FileDialogOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  filters?: { name: string; extensions: string[] }[];
}

const FILE_DIALOGS: Record<SourceKind, FileDialogOptions> = {
  scrivener: { title: "Select a Scrivener manuscript", directory: true, multiple: false },
  final_draft: {
    title: "Select a Final Draft manuscript",
    directory: false,
    multiple: false,
    filters: [{ name: "Final Draft manuscript", extensions: ["fdx"] }],
  },
};

export function fileDialogOptions(platform: SourceKind): FileDialogOptions {
  return FILE_DIALOGS[platform];
}

export type ManuscriptMessageKind = "wrong_type" | "unreadable" | "empty";

const MANUSCRIPT_MESSAGES: Record<SourceKind, (name: string) => Record<ManuscriptMessageKind, string>> = {
  scrivener: (name) => ({
    wrong_type: `That doesn't look like a ${name} manuscript. Choose the folder ending in .scriv.`,
    unreadable: `Quillory couldn't open that ${name} manuscript. Make sure the .scriv folder is complete and try again.`,
    empty: "This manuscript doesn't have any text yet. Add some writing to your Draft folder, then try again.",
  }),
  final_draft: (name) => ({
    wrong_type: `That doesn't look like a ${name} manuscript. Choose a file ending in .fdx.`,
    unreadable: `Quillory couldn't open that ${name} manuscript. Make sure it's a valid .fdx file and try again.`,
    empty: "This manuscript doesn't have any scenes yet. Add a scene heading, then try again.",
  }),
};

export function manuscriptMessage(platform: SourceKind, kind: ManuscriptMessageKind): string {
  return MANUSCRIPT_MESSAGES[platform](platformNames[platform])[kind];
}

export const CHOOSE_SCRIV_FOLDER_MESSAGE =
  "Choose the Scrivener manuscript folder itself (the one ending in .scriv), not a file or folder inside it.";

export type PathCheck = { ok: true } | { ok: false; message: string };

export function checkManuscriptPath(path: string, platform: SourceKind): PathCheck {
  const trimmed = path.replace(/[/\\]+$/, "");
  const lower = trimmed.toLowerCase();
  const last = lower.slice(Math.max(lower.lastIndexOf("/"), lower.lastIndexOf("\\")) + 1);
  switch (platform) {
    case "scrivener":
      if (last.endsWith(".scriv")) return { ok: true };
      if (last.endsWith(".scrivx") || lower.includes(".scriv/") || lower.includes(".scriv\\")) {
        return { ok: false, message: CHOOSE_SCRIV_FOLDER_MESSAGE };
      }
      return { ok: false, message: manuscriptMessage("scrivener", "wrong_type") };
    case "final_draft":
      return last.endsWith(".fdx") ? { ok: true } : { ok: false, message: manuscriptMessage("final_draft", "wrong_type") };
  }
}

export interface PreviewSummary {
  kind: SourceKind;
  title: string;
  includedUnits: number;
  skippedUnits: number;
  chapters: number;
  scenes: number;
}

export interface PreviewAnalysis {
  summary: PreviewSummary;
  units: { id: string; title: string }[];
}

const typeOf = (item: ScrivenerDocument) => (item.item_type ?? "").toLowerCase();
const childrenOf = (item: ScrivenerDocument) => item.children ?? [];

function countTexts(item: ScrivenerDocument): number {
  return (isUnitItem(item) ? 1 : 0) + childrenOf(item).reduce((n, c) => n + countTexts(c), 0);
}

function textIncluded(item: ScrivenerDocument, research: boolean, scope: PartialScope): boolean {
  return research || item.include_in_compile !== false || scope.includeNonCompile === true;
}

export function analyzeScrivenerProject(project: Pick<ScrivenerProject, "title" | "documents">, scope: PartialScope): PreviewAnalysis {
  const excluded = new Set(scope.excludedUnitIds ?? []);
  const units: { id: string; title: string }[] = [];
  let skippedUnits = 0;
  let chapters = 0;
  let scenes = 0;
  const draftOnly = hasDraftFolder(project.documents ?? []);
  const walk = (items: readonly ScrivenerDocument[], parentResearch: boolean, top: boolean) => {
    for (const item of items) {
      const type = typeOf(item);
      if (type === "trashfolder") continue;
      const startsHere = startsResearch(item, top && draftOnly);
      if (startsHere && scope.includeResearch !== true) {
        skippedUnits += countTexts(item);
        continue;
      }
      const research = parentResearch || startsHere;
      const children = childrenOf(item);
      // A folder with text of its own is a unit too. Each unit read is a chapter
      // (it holds others) or a scene, so the two figures add up to the sections;
      // a folder without text is neither.
      if (isUnitItem(item)) {
        const excludedById = item.uuid != null && excluded.has(item.uuid);
        if (textIncluded(item, research, scope) && !excludedById) {
          units.push({ id: item.uuid ?? String(units.length), title: item.title ?? "" });
          if (children.length === 0) scenes += 1;
          else chapters += 1;
        } else {
          skippedUnits += 1;
        }
      }
      walk(children, research, false);
    }
  };
  walk(project.documents ?? [], false, true);
  return {
    summary: {
      kind: "scrivener",
      title: project.title || "Untitled",
      includedUnits: units.length,
      skippedUnits,
      chapters,
      scenes,
    },
    units,
  };
}

export interface BinderTreeNode {
  id: string | null;
  title: string;
  kind: "document" | "folder";
  children: BinderTreeNode[];
}

export function scrivenerBinderTree(project: Pick<ScrivenerProject, "documents">, scope: PartialScope): BinderTreeNode[] {
  const draftOnly = hasDraftFolder(project.documents ?? []);
  const build = (items: readonly ScrivenerDocument[], parentResearch: boolean, top: boolean): BinderTreeNode[] => {
    const out: BinderTreeNode[] = [];
    for (const item of items) {
      const type = typeOf(item);
      if (type === "trashfolder") continue;
      const startsHere = startsResearch(item, top && draftOnly);
      if (startsHere && scope.includeResearch !== true) continue;
      const research = parentResearch || startsHere;
      const children = build(childrenOf(item), research, false);
      const node = { id: item.uuid ?? null, title: item.title ?? "", children };
      if (type === "text" && textIncluded(item, research, scope)) out.push({ ...node, kind: "document" });
      else if (children.length > 0) out.push({ ...node, kind: "folder" });
    }
    return out;
  };
  return build(project.documents ?? [], false, true);
}

export function analyzeScreenplay(doc: Pick<FdxDocument, "title" | "paragraphs">): PreviewAnalysis {
  const units: { id: string; title: string }[] = [];
  let skippedUnits = 0;
  let scenes = 0;
  for (const p of doc.paragraphs ?? []) {
    const type = p.paragraph_type?.type;
    if (type === "SceneHeading") {
      scenes += 1;
      const text = p.text ?? "";
      units.push({
        id: p.scene_number || `scene-${units.length}`,
        title: text || `Scene ${units.length + 1}`,
      });
    } else if (type === "Unknown") {
      skippedUnits += 1;
    }
  }
  if (scenes === 0 && (doc.paragraphs ?? []).some((p) => (p.text ?? "").trim() !== "")) {
    units.push({ id: FDX_DOCUMENT_ID, title: (doc.title ?? "").trim() || "Untitled Screenplay" });
  }
  return {
    summary: {
      kind: "final_draft",
      title: doc.title || "Untitled Screenplay",
      includedUnits: units.length,
      skippedUnits,
      chapters: 0,
      scenes,
    },
    units,
  };
}

export function characterCues(doc: Pick<FdxDocument, "paragraphs">): { count: number; names: string[] } {
  const names: string[] = [];
  for (const p of doc.paragraphs ?? []) {
    if (p.paragraph_type?.type !== "Character") continue;
    const name = (p.text ?? "").trim();
    if (name !== "" && !names.includes(name)) names.push(name);
  }
  return { count: names.length, names };
}
