import { describe, expect, it } from "vitest";
import {
  attributeSource,
  entityTypeInfo,
  groupEntitiesByType,
  mentioningDocuments,
  relationDisplayLabel,
  shownAttributes,
  summaryAttributeText,
  type Entity,
} from "./storyBible";

const entity = (id: string, type: string): Entity => ({ id, name: id, type });

describe("entityTypeInfo", () => {
  it.each([
    ["character", "Character"],
    [" Character", "Character"],
    ["LOCATION ", "Place"],
    ["item", "Object"],
    ["organization", "Group"],
    ["concept", "Idea"],
  ])("%j is the kind %s", (type, label) => {
    expect(entityTypeInfo(type)?.label).toBe(label);
  });

  it.each([["faction"], [""], [null], [7], [undefined]])("%j is no kind", (type) => {
    expect(entityTypeInfo(type)).toBeNull();
  });
});

describe("groupEntitiesByType", () => {
  it("orders known kinds by the display order, keeps the server's order inside, and puts unknown kinds last without a label", () => {
    const groups = groupEntitiesByType([
      entity("ev-1", "event"),
      entity("c-1", " Character"),
      entity("x-1", "faction"),
      entity("c-2", "character"),
      entity("l-1", "location"),
      entity("x-2", ""),
      entity("ev-2", "event"),
    ]);
    expect(groups.map((g) => [g.label, g.entities.map((e) => e.id)])).toEqual([
      ["Characters", ["c-1", "c-2"]],
      ["Places", ["l-1"]],
      ["Events", ["ev-1", "ev-2"]],
      [null, ["x-1", "x-2"]],
    ]);
  });

  it("a filter of one kind with other kinds mixed in still gives each its own group", () => {
    const groups = groupEntitiesByType([entity("e", "event"), entity("c", "character")]);
    expect(groups.map((g) => g.key)).toEqual(["character", "event"]);
  });

  it("emits nothing for no entities", () => {
    expect(groupEntitiesByType([])).toEqual([]);
  });
});

describe("summaryAttributeText", () => {
  it.each([
    ["texts joined", [{ value: "green" }, { value: "grey" }], "green, grey"],
    ["a number and a bool as text", [{ value: 3 }, { value: false }], "3, false"],
    ["a list joined inside", [{ value: ["Ana", "Bo"] }, { value: "Cy" }], "Ana, Bo, Cy"],
    ["empty texts dropped", [{ value: "" }, { value: "tall" }], "tall"],
    ["objects and mixed lists dropped", [{ value: { a: 1 } }, { value: ["x", { b: 2 }] }, { value: "kept" }], "kept"],
    ["all empty or objects", [{ value: "" }, { value: { a: 1 } }, { value: [] }], null],
    ["no entries", [], null],
    ["not a list", "green", null],
    ["entries without values", [{}, null], null],
  ])("%s", (_, entries, expected) => {
    expect(summaryAttributeText(entries)).toBe(expected);
  });
});

describe("attributes, relations and mentions", () => {
  it("shows attributes that are neither null nor the empty text, in order", () => {
    expect(shownAttributes({ a: "x", b: null, c: "", d: 0, e: false, f: [] }).map(([k]) => k)).toEqual(["a", "d", "e", "f"]);
  });

  it.each([
    ["co_occurs_with", "appears with"],
    ["prophecy_ref", "prophecy reference"],
    ["sibling_of", "sibling of"],
    ["_mentor_", "mentor"],
  ])("relation %s reads %j", (type, label) => {
    expect(relationDisplayLabel({ relation_type: type, target_name: "Bo" })).toBe(label);
  });

  it("names the first document an attribute was taken from, and each mentioning document once", () => {
    const attestations = [
      { target_attribute: "eye_colour", document_name: null },
      { target_attribute: "eye_colour", document_name: "Chapter 2" },
      { target_attribute: "eye_colour", document_name: "Chapter 5" },
      { target_attribute: "height", document_name: "Chapter 1" },
    ];
    expect(attributeSource(attestations, "eye_colour")).toBe("Chapter 2");
    expect(attributeSource(attestations, "age")).toBeNull();
    expect(mentioningDocuments(attestations)).toEqual(["Chapter 2", "Chapter 5", "Chapter 1"]);
  });
});
