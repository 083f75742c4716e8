import { describe, expect, it } from "vitest";
import { groupSearchResultsByType, humaniseAttributeKey, searchGroupHeading, searchResultTitle, searchViewState, type SearchFlags } from "./search";

describe("searchResultTitle", () => {
  const rule = (name: string, ruleType = "attribute") => ({ type: "rule", name, metadata: { rule_type: ruleType } });
  it.each([
    ["an attribute rule's key is humanised", rule("Ana: eye_colour"), "Ana: Eye colour"],
    ["digits belong to the key", rule("Bo: scar_2"), "Bo: Scar 2"],
    ["a key with capitals stays", rule("Ana: Eye_colour"), "Ana: Eye_colour"],
    ["a doubled underscore is no key", rule("Ana: eye__colour"), "Ana: eye__colour"],
    ["a rule of another type stays", rule("Ana: eye_colour", "timeline"), "Ana: eye_colour"],
    ["an entity stays", { type: "entity", name: "Ana: eye_colour", metadata: { rule_type: "attribute" } }, "Ana: eye_colour"],
    ["no subject", rule(": eye_colour"), ": eye_colour"],
  ])("%s", (_, result, title) => {
    expect(searchResultTitle(result)).toBe(title);
  });

  it.each([
    ["eye_colour", "Eye colour"],
    ["_height_", "Height"],
    ["___", "___"],
  ])("humaniseAttributeKey(%j) is %j", (key, text) => {
    expect(humaniseAttributeKey(key)).toBe(text);
  });
});

describe("searchViewState", () => {
  const base: SearchFlags = { hasSearched: true, connected: true, error: null, searching: false, fetched: true, success: true, total: 3 };
  it.each([
    ["nothing searched", { hasSearched: false, connected: false, error: new Error("x") }, "idle"],
    ["not connected", { connected: false, error: new Error("x") }, "disconnected"],
    ["failed", { error: new Error("x"), searching: true }, "error"],
    ["first answer pending", { searching: true, fetched: false, success: false }, "loading"],
    ["a total of 0, even with results", { total: 0 }, "empty"],
    ["answered", {}, "results"],
    ["neither answered nor searching", { fetched: false, success: false }, "idle"],
  ] as const)("%s", (_, flags, state) => {
    expect(searchViewState({ ...base, ...flags })).toBe(state);
  });
});

describe("groupSearchResultsByType", () => {
  it("groups by type in order of first appearance and names the groups", () => {
    const r = (id: string, type: string) => ({ id, type, name: id });
    const groups = groupSearchResultsByType([r("1", "rule"), r("2", "entity"), r("3", "rule"), r("4", "scene"), r("5", "document")]);
    expect(groups.map((g) => [searchGroupHeading(g.type), g.results.map((x) => x.id)])).toEqual([
      ["Rules", ["1", "3"]],
      ["Story Bible", ["2"]],
      ["scene", ["4"]],
      ["Documents", ["5"]],
    ]);
  });
});
