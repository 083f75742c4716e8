import { describe, expect, it } from "vitest";
import type { FdxParagraph, SourceKind, ScrivenerDocument } from "../bridge/native";
import {
  CHOOSE_SCRIV_FOLDER_MESSAGE,
  analyzeScreenplay,
  analyzeScrivenerProject,
  characterCues,
  checkManuscriptPath,
  fileDialogOptions,
  manuscriptMessage,
  scrivenerBinderTree,
} from "./selection";

const SCRIV_WRONG = "That doesn't look like a Scrivener manuscript. Choose the folder ending in .scriv.";
const FDX_WRONG = "That doesn't look like a Final Draft manuscript. Choose a file ending in .fdx.";

describe("checkManuscriptPath", () => {
  it.each<[string, SourceKind, string | null]>([
    ["/home/w/Novel.scriv", "scrivener", null],
    ["/home/w/Novel.scriv/", "scrivener", null],
    ["C:\\Users\\w\\Novel.SCRIV\\\\", "scrivener", null],
    ["/home/w/Novel.scriv/Files/Data", "scrivener", CHOOSE_SCRIV_FOLDER_MESSAGE],
    ["C:\\w\\Novel.scriv\\Novel.scrivx", "scrivener", CHOOSE_SCRIV_FOLDER_MESSAGE],
    ["/home/w/Novel.scrivx", "scrivener", CHOOSE_SCRIV_FOLDER_MESSAGE],
    ["/home/w/Novel.docx", "scrivener", SCRIV_WRONG],
    ["/home/w/Play.FDX", "final_draft", null],
    ["/home/w/Play.fdx.bak", "final_draft", FDX_WRONG],
    ["/home/w/Play.fdx/", "final_draft", null],
  ])("%s as %s", (path, platform, message) => {
    expect(checkManuscriptPath(path, platform)).toEqual(message === null ? { ok: true } : { ok: false, message });
  });
});

describe("messages and dialog options", () => {
  it.each<[SourceKind, "wrong_type" | "unreadable" | "empty", string]>([
    ["scrivener", "wrong_type", SCRIV_WRONG],
    ["scrivener", "unreadable", "Quillory couldn't open that Scrivener manuscript. Make sure the .scriv folder is complete and try again."],
    ["scrivener", "empty", "This manuscript doesn't have any text yet. Add some writing to your Draft folder, then try again."],
    ["final_draft", "wrong_type", FDX_WRONG],
    ["final_draft", "unreadable", "Quillory couldn't open that Final Draft manuscript. Make sure it's a valid .fdx file and try again."],
    ["final_draft", "empty", "This manuscript doesn't have any scenes yet. Add a scene heading, then try again."],
  ])("%s %s", (platform, kind, text) => {
    expect(manuscriptMessage(platform, kind)).toBe(text);
  });

  it("asks for a folder or an fdx file", () => {
    expect(fileDialogOptions("scrivener")).toMatchObject({ title: "Select a Scrivener manuscript", directory: true });
    expect(fileDialogOptions("final_draft")).toMatchObject({
      title: "Select a Final Draft manuscript",
      directory: false,
      filters: [{ name: "Final Draft manuscript", extensions: ["fdx"] }],
    });
  });
});

const item = (item_type: string, title: string, extra: Partial<ScrivenerDocument> = {}): ScrivenerDocument => ({
  item_type,
  title,
  uuid: title,
  children: [],
  ...extra,
});

const project = {
  title: "",
  documents: [
    item("DraftFolder", "Draft", {
      children: [
        item("Folder", "Part 1", {
          children: [item("Text", "Ch 1", { children: [item("Text", "S1"), item("Text", "S2", { include_in_compile: false })] })],
        }),
        item("Text", "Loose", { uuid: null }),
      ],
    }),
    item("ResearchFolder", "Research", { children: [item("Text", "Notes"), item("Folder", "Pics", { children: [item("Text", "P")] })] }),
    item("TrashFolder", "Trash", { children: [item("Text", "Gone")] }),
  ],
};

describe("Scrivener preview", () => {
  it("counts units, skipped units, chapters and scenes", () => {
    const a = analyzeScrivenerProject(project, { includeResearch: false, includeNonCompile: false });
    expect(a.summary).toEqual({ kind: "scrivener", title: "Untitled", includedUnits: 3, skippedUnits: 3, chapters: 1, scenes: 2 });
    // A text without uuid takes its position in the unit list.
    expect(a.units).toEqual([
      { id: "Ch 1", title: "Ch 1" },
      { id: "S1", title: "S1" },
      { id: "2", title: "Loose" },
    ]);
  });

  it("takes research and exclusions into account", () => {
    const a = analyzeScrivenerProject(project, { includeResearch: true, excludedUnitIds: ["S1"] });
    expect(a.units.map((u) => u.id)).toEqual(["Ch 1", "1", "Notes", "P"]);
    expect(a.summary).toMatchObject({ includedUnits: 4, skippedUnits: 2, chapters: 1, scenes: 3 });
  });

  it("splits the sections it reads into chapters and scenes, whatever folders without text stand between them", () => {
    const chapter = (n: number, extra: Partial<ScrivenerDocument> = {}) =>
      item("Text", `Ch ${n}`, { children: [item("Text", `S${n}a`), item("Text", `S${n}b`)], ...extra });
    const a = analyzeScrivenerProject(
      {
        title: "Shelves",
        documents: [
          item("DraftFolder", "Draft", {
            children: [
              item("Folder", "Part One", { children: [chapter(1), item("Folder", "Interlude", { children: [item("Text", "Lone")] })] }),
              item("Folder", "Empty part", { children: [item("Folder", "Nothing yet")] }),
              chapter(2, { include_in_compile: false }),
            ],
          }),
        ],
      },
      {},
    );
    const { includedUnits, chapters, scenes } = a.summary;
    expect({ includedUnits, chapters, scenes }).toEqual({ includedUnits: 6, chapters: 1, scenes: 5 });
    expect(chapters + scenes).toBe(a.units.length);
  });

  it("counts a folder with text of its own as a unit, and the Draft alone as the manuscript", () => {
    const a = analyzeScrivenerProject(
      {
        title: "F",
        documents: [
          item("DraftFolder", "Draft", { children: [item("Folder", "Chapter", { content: "Its text", children: [item("Text", "s")] })] }),
          item("Folder", "Templates", { children: [item("Text", "Sheet")] }),
        ],
      },
      {},
    );
    expect(a.units.map((u) => u.id)).toEqual(["Chapter", "s"]);
    expect(a.summary.skippedUnits).toBe(1);
  });

  it("a draft of only non-compile documents includes nothing", () => {
    const a = analyzeScrivenerProject(
      { title: "N", documents: [item("DraftFolder", "Draft", { children: [item("Text", "x", { include_in_compile: false })] })] },
      {},
    );
    expect([a.summary.includedUnits, a.summary.skippedUnits]).toEqual([0, 1]);
  });

  it("builds the binder tree without exclusions, research only on request", () => {
    const tree = scrivenerBinderTree(project, { excludedUnitIds: ["S1"] });
    const shape = (nodes: ReturnType<typeof scrivenerBinderTree>): unknown =>
      nodes.map((n) => [n.title, n.kind, ...(n.children.length ? [shape(n.children)] : [])]);
    expect(shape(tree)).toEqual([
      ["Draft", "folder", [["Part 1", "folder", [["Ch 1", "document", [["S1", "document"]]]]], ["Loose", "document"]]],
    ]);
    expect(scrivenerBinderTree(project, { includeResearch: true }).map((n) => n.title)).toEqual(["Draft", "Research"]);
  });
});

const para = (type: string, text: string, extra: Partial<FdxParagraph> = {}): FdxParagraph => ({ paragraph_type: { type }, text, ...extra });

describe("screenplay preview", () => {
  it("makes a unit of each heading", () => {
    const a = analyzeScreenplay({
      title: "",
      paragraphs: [
        para("SceneHeading", "INT. A", { scene_number: "4" }),
        para("Unknown", "?"),
        para("SceneHeading", ""),
        para("Character", " MARY "),
        para("Character", "MARY"),
        para("Character", "  "),
        para("Character", "JOHN"),
      ],
    });
    expect(a.units).toEqual([
      { id: "4", title: "INT. A" },
      { id: "scene-1", title: "Scene 2" },
    ]);
    expect(a.summary).toEqual({ kind: "final_draft", title: "Untitled Screenplay", includedUnits: 2, skippedUnits: 1, chapters: 0, scenes: 2 });
  });

  it("previews a screenplay without headings as one unit", () => {
    const a = analyzeScreenplay({ title: "  My Play ", paragraphs: [para("Action", "text")] });
    expect(a.units).toEqual([{ id: "fdx-document", title: "My Play" }]);
    expect([a.summary.scenes, a.summary.includedUnits]).toEqual([0, 1]);
    expect(analyzeScreenplay({ title: "", paragraphs: [para("Action", "  ")] }).units).toEqual([]);
  });

  it("lists each character once, trimmed", () => {
    expect(characterCues({ paragraphs: [para("Character", " MARY "), para("Character", "MARY"), para("Character", ""), para("Character", "JOHN")] })).toEqual({
      count: 2,
      names: ["MARY", "JOHN"],
    });
  });
});
