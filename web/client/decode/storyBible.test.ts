// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decoded } from "../../tests/support/decoded";
import { decodeEntity, decodeEntityList, decodeSearchAnswer, decodeTimelineAnswer } from "./storyBible";

const bare = {
  mention_count: null,
  description: null,
  summary_attributes: null,
  aliases: null,
  attributes: null,
  relationships: null,
  attestations: null,
};

describe("story bible entries", () => {
  it.each<[string, (value: unknown) => unknown, unknown, unknown]>([
    ["an entry with only its id: name and kind read as none", decodeEntity, { id: "e1" }, { id: "e1", name: "", type: "", ...bare }],
    [
      "a full entry, without the fields the page does not read",
      decodeEntity,
      {
        id: "e1",
        name: "Mara",
        type: "character",
        mention_count: 4,
        aliases: ["M."],
        attributes: { eye_colour: "green", age: 31 },
        summary_attributes: { eye_colour: [{ value: "green", source: "d1" }] },
        relationships: [{ relation_type: "sister_of", target_name: "Jo", strength: 0.9 }],
        attestations: [{ document_name: "Ch 1" }],
        embedding: [0.1],
      },
      {
        ...bare,
        id: "e1",
        name: "Mara",
        type: "character",
        mention_count: 4,
        aliases: ["M."],
        attributes: { eye_colour: "green", age: 31 },
        summary_attributes: { eye_colour: [{ value: "green" }] },
        relationships: [{ relation_type: "sister_of", target_name: "Jo", strength: 0.9 }],
        attestations: [{ target_attribute: null, document_name: "Ch 1", document_id: null }],
      },
    ],
    [
      "attributes the page cannot show are left out",
      decodeEntity,
      { id: "e1", attributes: { age: 31, languages: ["Czech", 2], sibling: null, height: { value: 1.7 }, seen: [{ at: "Ch 1" }], odd: { toString: 1 } } },
      { id: "e1", name: "", type: "", ...bare, attributes: { age: 31, languages: ["Czech", 2], sibling: null } },
    ],
    ["an entry without an id", decodeEntity, { name: "Mara" }, "Malformed story bible entry answer: id is missing"],
    ["a name that is no text", decodeEntity, { id: "e1", name: 5 }, "Malformed story bible entry answer: name is not text"],
    ["an alias that is no text", decodeEntity, { id: "e1", aliases: ["M.", 2] }, "Malformed story bible entry answer: aliases[1] is not text"],
    ["a summary that is no list of entries", decodeEntity, { id: "e1", summary_attributes: { eye_colour: "green" } }, "Malformed story bible entry answer: summary_attributes.eye_colour is not a list"],
    ["a relation kind that is no text", decodeEntity, { id: "e1", relationships: [{ relation_type: 3 }] }, "Malformed story bible entry answer: relationships[0].relation_type is not text"],

    ["a list without entries or total", decodeEntityList, {}, { entities: [], total: null }],
    ["a list names the entry that is wrong", decodeEntityList, { entities: [{ id: "e1" }, { name: "x" }], total: 2 }, "Malformed story bible answer: entities[1].id is missing"],
    ["a total given as text", decodeEntityList, { entities: [], total: "3" }, "Malformed story bible answer: total is not a number"],
  ])("%s", (_label, decode, answer, expected) => {
    expect(decoded(decode, answer)).toEqual(expected);
  });
});

describe("search results", () => {
  const result = { id: "r1", type: "entity", name: "Mara" };
  const read = { excerpt: null, verified: null, excerpt_verified: null, document_id: null, metadata: null };

  it.each<[string, unknown, unknown]>([
    ["an answer without results", { query: "x" }, { results: [], total: null }],
    [
      "a result keeps its metadata whole",
      { results: [{ ...result, verified: true, metadata: { entityType: "character", score: 3 } }], total: 1 },
      { results: [{ ...result, ...read, verified: true, metadata: { entityType: "character", score: 3 } }], total: 1 },
    ],
    ["a result without an id", { results: [{ type: "rule", name: "x" }] }, "Malformed search answer: results[0].id is missing"],
    ["a verdict in words", { results: [{ ...result, excerpt_verified: "yes" }] }, "Malformed search answer: results[0].excerpt_verified is not true or false"],
    ["an entity kind that is no text", { results: [{ ...result, metadata: { entityType: 4 } }] }, "Malformed search answer: results[0].metadata.entityType is not text"],
    ["results that are no list", { results: "none" }, "Malformed search answer: results is not a list"],
  ])("%s", (_label, answer, expected) => {
    expect(decoded(decodeSearchAnswer, answer)).toEqual(expected);
  });
});

describe("the timeline", () => {
  const none = {
    name: null,
    description: null,
    timestamp_absolute: null,
    timestamp_relative: null,
    timestamp_normalized: null,
    entity_id: null,
    participants: [],
    location: null,
    excerpt_document_name: null,
    excerpt_document_id: null,
    excerpt_verified: false,
    finding_rule_ids: null,
  };

  it.each<[string, unknown, unknown]>([
    ["an empty timeline", {}, { events: [], ordering_basis: null, total: null }],
    [
      "an event as the service sends it",
      { events: [{ id: "t1", name: "Waterloo", timestamp_absolute: "1815-06-18", participants: ["Ana"], location: "Belgium", excerpt_verified: true, finding_rule_ids: ["r1"] }], ordering_basis: "chronological", total: 40 },
      { events: [{ ...none, id: "t1", name: "Waterloo", timestamp_absolute: "1815-06-18", participants: ["Ana"], location: "Belgium", excerpt_verified: true, finding_rule_ids: ["r1"] }], ordering_basis: "chronological", total: 40 },
    ],
    [
      "tolerated as ever: times, place and excerpt fields that are no text read as none, other participants drop",
      { events: [{ id: "t1", timestamp_normalized: 3, location: 5, excerpt_verified: "true", excerpt_document_id: 9, participants: [" Ana ", 7, null], finding_rule_ids: "r1" }] },
      { events: [{ ...none, id: "t1", participants: [" Ana "] }], ordering_basis: null, total: null },
    ],
    ["an event without an id", { events: [{ name: "x" }] }, "Malformed timeline answer: events[0].id is missing"],
    ["an event name that is no text", { events: [{ id: "t1", name: 5 }] }, "Malformed timeline answer: events[0].name is not text"],
    ["events that are no list", { events: { t1: {} } }, "Malformed timeline answer: events is not a list"],
  ])("%s", (_label, answer, expected) => {
    expect(decoded(decodeTimelineAnswer, answer)).toEqual(expected);
  });
});
