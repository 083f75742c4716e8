// Which of a book's documents a manuscript's units hold.
import { describe, expect, it } from "vitest";
import { documentParts, staleDocuments, unitDocumentId } from "./bookDocuments";

const BOOK = "proj-1";
const SOURCE = "scrivener:fp-1";
const id = (unit: string, part = 0) => unitDocumentId(BOOK, SOURCE, unit, part);

describe("unitDocumentId", () => {
  it("is a UUID that depends on the book, the manuscript, the unit and the part", () => {
    expect(id("u1")).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-8[0-9a-f]{3}-[0-9a-f]{12}$/);
    const variants = [id("u1"), id("u1", 1), id("u2"), unitDocumentId("proj-2", SOURCE, "u1"), unitDocumentId(BOOK, "scrivener:fp-2", "u1")];
    expect(new Set(variants).size).toBe(variants.length);
    expect(id("u1")).toBe(id("u1"));
  });
});

describe("staleDocuments", () => {
  const listed = [
    id("kept"),
    id("gone"),
    id("gone", 1),
    id("shortened"),
    id("shortened", 1),
    id("shortened", 2),
    id("unpushed"),
    id("unpushed", 1),
    unitDocumentId(BOOK, "final_draft:other", "gone"),
    unitDocumentId("proj-2", SOURCE, "gone"),
    "0b0c8f9e-1d2a-4c3b-9e8f-7a6b5c4d3e2f",
  ];
  it.each([
    ["a unit no longer in the manuscript loses every part; others' and foreign documents stay", ["kept", "shortened", "unpushed"], { kept: 1, shortened: 3 }, [id("gone"), id("gone", 1)]],
    ["a unit pushed in fewer parts loses the rest; an unpushed unit keeps all of its own", ["kept", "gone", "shortened", "unpushed"], { kept: 1, gone: 2, shortened: 1 }, [id("shortened", 1), id("shortened", 2)]],
    ["nothing held by a unit: nothing to delete", ["kept", "gone", "shortened", "unpushed"], {}, []],
  ])("%s", (_name, unitIds, pushed, expected) => {
    const pushedParts = new Map(Object.entries(pushed));
    expect(staleDocuments({ listed, projectId: BOOK, sourceId: SOURCE, unitIds, pushedParts })).toEqual(expected);
  });
});

describe("documentParts", () => {
  it.each([
    ["within the limit: one document under the title", "Scene", "one two", 10, ["0 Scene: one two"]],
    ["no limit announced", "Scene", "one two three four", undefined, ["0 Scene: one two three four"]],
    ["over the limit: the parts a unit check makes, numbered", "Scene", "one two three four", 10, ["0 Scene (part 1/2): one two ", "1 Scene (part 2/2): three four"]],
    ["an untitled unit", "", "x", 10, ["0 Untitled: x"]],
  ])("%s", (_name, title, text, limit, expected) => {
    expect(documentParts("u1", title, text, limit).map((p) => `${p.part} ${p.name}: ${p.content}`)).toEqual(expected);
  });
});
