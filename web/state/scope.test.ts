import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChangedUnit, FdxDocument, FdxParagraph, ScrivenerDocument } from "../bridge/native";
import { fdxOrderId, fnv1aHex } from "./ids";
import {
  ensureFallbackDocumentId,
  fallbackDocumentIdFor,
  fallbackDocumentIdKey,
  fdxContentByUnit,
  fdxUnits,
  forgetFallbackDocumentId,
  sceneIdentityChanges,
  scopedBinder,
} from "./scope";

const doc = (uuid: string | null, item_type: string, extra: Partial<ScrivenerDocument> = {}): ScrivenerDocument => ({
  uuid,
  item_type,
  title: uuid ?? "",
  content: uuid ? `text of ${uuid}` : null,
  children: [],
  ...extra,
});

// Draft: chapter (excluded folder) > a, b (not in compile); Research (lower case) > r (not in compile); Trash > t.
const binder: ScrivenerDocument[] = [
  doc("draft", "DraftFolder", {
    title: "Draft",
    content: null,
    children: [
      doc("ch1", "Folder", { title: " Chapter 1 ", content: "", children: [doc("a", "Text"), doc("b", "Text", { include_in_compile: false })] }),
      doc("untitled", "Text", { title: "   " }),
      doc("empty", "Text", { content: "" }),
    ],
  }),
  doc("research", "researchfolder", { title: "Research", content: null, children: [doc("r", "Text", { include_in_compile: false })] }),
  doc("trash", "TrashFolder", { content: null, children: [doc("t", "Text")] }),
];

describe("Scrivener scope", () => {
  it.each([
    // A text item with an empty text counts; a folder without text of its own is only a container.
    { name: "default scope: draft only, compile only", scope: {}, excluded: [], ids: ["a", "untitled", "empty"] },
    { name: "non-compile documents on request", scope: { includeNonCompile: true }, excluded: [], ids: ["a", "b", "untitled", "empty"] },
    // The research folder is matched without regard to case; research needs no compile flag.
    { name: "research on request", scope: { includeResearch: true }, excluded: [], ids: ["a", "untitled", "empty", "r"] },
    { name: "an excluded folder still yields its children", scope: {}, excluded: ["ch1", "untitled"], ids: ["a", "empty"] },
  ])("$name", ({ scope, excluded, ids }) => {
    const set = new Set(excluded);
    expect([...scopedBinder(binder, scope, set).contentByUnit.keys()]).toEqual(ids);
  });

  it("takes only non-empty texts for the whole-manuscript text", () => {
    expect(scopedBinder(binder, {}).contents).toEqual(["text of a", "text of untitled"]);
  });

  it("reads excluded ids from the scope when no set is given", () => {
    expect(scopedBinder(binder, { excludedUnitIds: ["a"] }).contents).toEqual(["text of untitled"]);
  });

  it("makes units of titled items with their binder path", () => {
    const units = scopedBinder(binder, { includeResearch: true }).units;
    expect(units.map((u) => [u.id, u.title, u.binderPath])).toEqual([
      ["a", "a", ["Draft", "Chapter 1"]],
      ["empty", "empty", ["Draft"]],
      ["r", "r", ["Research"]],
    ]);
  });
});

// Shared with the native tests (tests/parsers/scrivener_test.cpp, BinderVectorsSharedWithThePage):
// both sides must derive the same units from the same binder.
describe("binder vectors", () => {
  const vectorBinder: ScrivenerDocument[] = [
    doc("D", "DraftFolder", {
      title: "Draft",
      content: "",
      children: [
        doc("F1", "Folder", { title: "Chapter", content: "Chapter text", children: [doc("S1", "Text", { content: "Scene" })] }),
        doc("F2", "Folder", { title: "Empty folder", content: "", children: [doc("S2", "Text", { content: "" })] }),
      ],
    }),
    doc("TP", "Folder", { title: "Templates", content: "", children: [doc("TS", "Text", { content: "Character sheet" })] }),
    doc("R", "ResearchFolder", { title: "Research", content: "", children: [doc("RN", "Text", { content: "Note" })] }),
    doc("T", "TrashFolder", { title: "Trash", content: "", children: [doc("T1", "Text", { content: "Gone" })] }),
  ];

  it.each([
    { name: "default scope: the Draft only, folders with text", includeResearch: false, ids: ["F1", "S1", "S2"] },
    { name: "research: the Research folder and the other top-level items", includeResearch: true, ids: ["F1", "S1", "S2", "TS", "RN"] },
  ])("$name", ({ includeResearch, ids }) => {
    const byUnit = scopedBinder(vectorBinder, { includeResearch }).contentByUnit;
    expect([...byUnit.keys()]).toEqual(ids);
    expect(byUnit.get("F1")).toBe("Chapter text");
    expect(scopedBinder(vectorBinder, { includeResearch }).units.map((u) => u.id)).toEqual(ids);
  });

  it("keeps every item of a binder without a Draft folder where it was", () => {
    const loose = [doc("x", "Text"), doc("f", "Folder", { content: "", children: [doc("y", "Text")] })];
    expect([...scopedBinder(loose, {}).contentByUnit.keys()]).toEqual(["x", "y"]);
  });
});

const p = (type: string, text: string, extra: Partial<FdxParagraph> = {}): FdxParagraph => ({
  paragraph_type: { type },
  text,
  ...extra,
});
const fdx = (paragraphs: FdxParagraph[]): FdxDocument => ({ title: "T", paragraphs, parser_version: "3" });

describe("Final Draft units", () => {
  const screenplay = fdx([
    p("Action", "FADE IN:"),
    p("Unknown", "ignored"),
    p("SceneHeading", "int. kitchen - night", { scene_number: "1" }),
    p("Character", "MARY"),
    p("Dialogue", "Hello."),
    p("SceneHeading", "EXT. ROAD", { paragraph_id: "g-7" }),
    p("Action", "Rain."),
    p("SceneHeading", "A", { scene_number: "4" }),
    p("SceneHeading", "B", { scene_number: " 4 " }),
  ]);

  it("splits content by scene and drops ambiguous scenes", () => {
    const content = fdxContentByUnit(screenplay);
    expect([...content.entries()]).toEqual([
      ["fdx-preamble", "FADE IN:"],
      [`fdx-scene-n-${fnv1aHex("1")}`, "int. kitchen - night\nMARY\nHello."],
      [`fdx-scene-g-${fnv1aHex("g-7")}`, "EXT. ROAD\nRain."],
    ]);
  });

  it("leaves excluded units out", () => {
    const content = fdxContentByUnit(screenplay, new Set(["fdx-preamble", `fdx-scene-n-${fnv1aHex("1")}`]));
    expect([...content.keys()]).toEqual([`fdx-scene-g-${fnv1aHex("g-7")}`]);
  });

  it("lists scene units with their roles", () => {
    const units = fdxUnits(screenplay);
    expect(units.map((u) => u.title)).toEqual(["int. kitchen - night", "EXT. ROAD"]);
    expect(units[0].paragraphs).toEqual([
      { role: "SceneHeading", text: "int. kitchen - night" },
      { role: "Character", text: "MARY" },
      { role: "Dialogue", text: "Hello." },
    ]);
    expect(units[0].sceneNumber).toBe("1");
  });

  it("skips scenes with a blank heading as units but keeps their content", () => {
    const play = fdx([p("SceneHeading", "  "), p("Action", "x")]);
    expect(fdxUnits(play)).toEqual([]);
    expect([...fdxContentByUnit(play).keys()]).toEqual([fdxOrderId(1, "  ")]);
  });

  it("makes a screenplay without headings one document, unknown paragraphs included", () => {
    const play = fdx([p("Action", "one"), p("Unknown", "two")]);
    expect([...fdxContentByUnit(play).entries()]).toEqual([["fdx-document", "one\ntwo"]]);
    expect(fdxUnits(play)).toEqual([]);
    expect(fdxContentByUnit(play, new Set(["fdx-document"])).size).toBe(0);
  });
});

// Shared with the native tests (tests/parsers/fdx_segment_test.cpp, DualDialogueVectorSharedWithThePage):
// the paragraphs the native reader returns for a scene whose dual dialogue Final Draft nests in a paragraph.
describe("dual dialogue vector", () => {
  it("keeps the dual dialogue in its scene", () => {
    const play = fdx([
      p("SceneHeading", "INT. HALL", { scene_number: "1" }),
      p("Character", "GIRL", { dual_dialogue: true }),
      p("Dialogue", "Hey!", { dual_dialogue: true }),
      p("Action", "They leave."),
    ]);
    expect([...fdxContentByUnit(play).entries()]).toEqual([[`fdx-scene-n-${fnv1aHex("1")}`, "INT. HALL\nGIRL\nHey!\nThey leave."]]);
  });
});

const change = (external_id: string, operation: ChangedUnit["operation"], order_index: number, title: string): ChangedUnit => ({
  external_id,
  operation,
  order_index,
  title,
  content_hash: "",
  idempotency_key: "",
  paragraph_map: [],
});

describe("sceneIdentityChanges", () => {
  it("pairs an order-id delete with creates next to it", () => {
    const changes = sceneIdentityChanges([
      change("fdx-scene-o-aaa", "delete", 5, "INT. OLD"),
      change("fdx-scene-o-bbb", "create", 4, "INT. NEW"),
      change("fdx-scene-o-ccc", "create", 7, "INT. FAR"),
      change("fdx-scene-n-ddd", "delete", 4, "numbered"),
    ]);
    expect(changes).toEqual([
      { deletedExternalId: "fdx-scene-o-aaa", deletedHeading: "INT. OLD", deletedOrderIndex: 5, adjacentCreatedHeadings: ["INT. NEW"] },
    ]);
  });

  it("reports nothing without order-id creates", () => {
    expect(sceneIdentityChanges([change("fdx-scene-o-aaa", "delete", 1, "x"), change("fdx-scene-n-b", "create", 1, "y")])).toEqual([]);
  });
});

describe("fallback document ids", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it("keys by account (anon without one), project and path hash", () => {
    expect(fallbackDocumentIdKey("", null, "p1")).toBe("quillory.fallbackDocumentId:anon:p1:fnv:811c9dc501000193");
    expect(fallbackDocumentIdKey("", "acc", "p1")).toBe("quillory.fallbackDocumentId:acc:p1:fnv:811c9dc501000193");
  });

  it("creates once, finds again and forgets", () => {
    expect(fallbackDocumentIdFor("/a", "u", "p")).toBeNull();
    const id = ensureFallbackDocumentId("/a", "u", "p");
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(ensureFallbackDocumentId("/a", "u", "p")).toBe(id);
    expect(fallbackDocumentIdFor("/a", "u", "p")).toBe(id);
    forgetFallbackDocumentId("/a", "u", "p");
    expect(fallbackDocumentIdFor("/a", "u", "p")).toBeNull();
  });

  it.each([
    ["no project id", "", "fallback document id requires a project id"],
    ["a project id that is not text", 7, "fallback document id requires a project id"],
  ])("refuses %s", (_, project, message) => {
    expect(() => ensureFallbackDocumentId("/a", "u", project)).toThrow(message);
  });

  it("refuses to create an id it could not find again", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => ensureFallbackDocumentId("/a", "u", "p")).toThrow("fallback document id could not be persisted");
  });
});
