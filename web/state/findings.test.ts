import { describe, expect, it } from "vitest";
import type { SourceUnit } from "./scope";
import {
  NO_PARENT_KEY,
  NO_ROLE_KEY,
  UNATTRIBUTED_UNIT_KEY,
  buildFinding,
  classificationKey,
  coverageStateLabels,
  dedupeFindingsById,
  defaultFindingFilters,
  documentPassageLink,
  filterFindings,
  findingRolesById,
  findingsFromResult,
  formatUnitLabel,
  groupFindingsByRole,
  groupFindingsByUnit,
  groupUnitGroupsByParent,
  parentsByTitle,
  relationLabel,
  relationshipList,
  ruleTypeOptions,
  sceneNumbersByTitle,
  setAsideReasonText,
  unitNoun,
  unitOptions,
  verifiedEvidenceSpan,
  type Finding,
} from "./findings";
import type { ValidationIssue } from "../client/validation";

const issue = (over: Partial<ValidationIssue> = {}): ValidationIssue => ({
  rule_id: "r1",
  rule_type: "timeline",
  message: "m",
  conflicting_text: "quote",
  start_position: 3,
  end_position: 8,
  ...over,
});

const finding = (sourceUnit: string | null, over: Partial<Finding> = {}): Finding => ({
  ...buildFinding(issue({ source_attestation: sourceUnit ? { document_name: sourceUnit } : null }), "warning"),
  ...over,
});

describe("finding records", () => {
  it("identifies a finding by unit, rule, severity, positions and text", () => {
    const f = buildFinding(issue({ source_attestation: { document_name: "Ch 1" } }), "error");
    expect(f.id).toBe("Ch 1|r1|error|3|8|quote");
    expect(buildFinding(issue(), "info", "Fallback").sourceUnit).toBe("Fallback");
    expect(buildFinding({}, "info").id).toBe("||info|||");
  });

  it("collapses identical issues and keeps those differing in severity", () => {
    const list = findingsFromResult({ is_valid: false, errors: [issue(), issue()], warnings: [issue()], info: [], total_issues: 3 });
    expect(list.map((f) => f.severity)).toEqual(["error", "error", "warning"]);
    expect(dedupeFindingsById(list).map((f) => f.severity)).toEqual(["error", "warning"]);
    expect(findingsFromResult(null)).toEqual([]);
  });

  it.each([
    ["verified with a span", { verified: true }, true],
    ["excerpt_verified with a span", { excerpt_verified: true }, true],
    ["verified but an empty span", { verified: true, end_position: 3 }, false],
    ["verified without positions", { verified: true, start_position: null }, false],
    ["not verified", {}, false],
  ])("excerptVerified: %s", (_, over, verified) => {
    expect(buildFinding(issue(over), "error").excerptVerified).toBe(verified);
  });

  it("keys a classification by rule and excerpt", () => {
    expect(classificationKey(buildFinding(issue(), "error"))).toBe("r1\u0000quote");
    expect(classificationKey(buildFinding(issue({ conflicting_text: null }), "error"))).toBe("r1\u0000");
  });
});

describe("grouping and filtering", () => {
  const list = [finding(null), finding("B"), finding("A", { severity: "error" }), finding("B", { severity: "info" })];

  it("groups by unit in order of appearance with the unattributed group last", () => {
    const groups = groupFindingsByUnit(list);
    expect(groups.map((g) => [g.key, g.label, g.findings.length])).toEqual([
      ["B", "B", 2],
      ["A", "A", 1],
      [UNATTRIBUTED_UNIT_KEY, "Source location unavailable", 1],
    ]);
    expect(unitOptions(list)).toEqual(groups.map(({ key, label }) => ({ key, label })));
  });

  it.each([
    ["no filter", defaultFindingFilters, false, 4],
    ["errors", { ...defaultFindingFilters, severity: "error" }, false, 1],
    ["a unit", { ...defaultFindingFilters, unit: "B" }, false, 2],
    ["the unattributed unit", { ...defaultFindingFilters, unit: UNATTRIBUTED_UNIT_KEY }, false, 1],
    ["a rule type", { ...defaultFindingFilters, type: "other" }, false, 0],
    ["stale wanted, results current", { ...defaultFindingFilters, freshness: "stale" }, false, 0],
    ["current wanted, results stale", { ...defaultFindingFilters, freshness: "current" }, true, 0],
    ["stale wanted, results stale", { ...defaultFindingFilters, freshness: "stale", severity: "info" }, true, 1],
  ])("filterFindings: %s", (_, filters, stale, count) => {
    expect(filterFindings(list, filters, stale)).toHaveLength(count);
  });

  it("sorts rule types by code unit", () => {
    const types = ["b", "B", "a", "b"].map((t) => finding("x", { canonContext: { ruleId: t, ruleName: "", ruleType: t } }));
    expect(ruleTypeOptions(types)).toEqual(["B", "a", "b"]);
  });
});

const fdxUnit = (title: string, sceneNumber: string | null, paragraphs: [string, string][] = []): SourceUnit => ({
  id: title,
  title,
  content: "",
  sceneNumber,
  paragraphs: paragraphs.map(([role, text]) => ({ role, text })),
});

describe("Final Draft groups", () => {
  it.each([
    ["4 and 4A disagree", [fdxUnit("INT. A", "4"), fdxUnit("INT. A", "4A")], null],
    ["4 and a padded 4 agree", [fdxUnit("INT. A", "4"), fdxUnit("INT. A", " 4 ")], "4"],
    ["a number and none disagree", [fdxUnit("INT. A", "4"), fdxUnit("INT. A", null)], null],
    ["one unit", [fdxUnit("INT. A", "12")], "12"],
  ])("sceneNumbersByTitle: %s", (_, units, number) => {
    expect(sceneNumbersByTitle(units).get("INT. A")).toBe(number);
  });

  it("formats a label with its number", () => {
    expect([formatUnitLabel("INT. A", "4"), formatUnitLabel("INT. A", null)]).toEqual(["4. INT. A", "INT. A"]);
  });

  it("gives a finding the role of the one paragraph kind that holds its excerpt", () => {
    const units = [
      fdxUnit("S1", "1", [["SceneHeading", "S1"], ["Dialogue", "the quote here"], ["Action", "no"]]),
      fdxUnit("S2", "2", [["Dialogue", "quote"], ["Action", "quote"]]),
      fdxUnit("Twice", null, [["Action", "quote"]]),
      fdxUnit("Twice", null, [["Action", "quote"]]),
    ];
    const verified = (unit: string, excerpt = " quote ") =>
      finding(unit, { id: `${unit}:${excerpt}`, excerpt, excerptVerified: true });
    const findings = [verified("S1"), verified("S2"), verified("Twice"), finding("S1", { id: "unverified" }), verified("S1", "absent")];
    const roles = findingRolesById(findings, units);
    expect([...roles.values()]).toEqual(["Dialogue", null, null, null, null]);
    const groups = groupFindingsByRole([findings[1], findings[0]], roles);
    expect(groups.map((g) => [g.key, g.label])).toEqual([
      ["Dialogue", "Dialogue"],
      [NO_ROLE_KEY, null],
    ]);
  });
});

describe("Scrivener parents", () => {
  const unit = (title: string, binderPath: string[]): SourceUnit => ({ id: title, title, content: "", binderPath });

  it("groups unit groups by their one parent", () => {
    const parents = parentsByTitle([unit("S1", ["Draft", "Ch 1"]), unit("S2", ["Draft", "Ch 2"]), unit("Top", []), unit("S3", ["Ch 1"])]);
    expect(parents.get("Top")).toBeNull();
    const groups = groupUnitGroupsByParent([finding("Top"), finding("S1"), finding(null), finding("S2"), finding("S3"), finding("Unknown")], parents);
    expect(groups.map((g) => [g.key, g.groups.map((u) => u.key)])).toEqual([
      ["Ch 1", ["S1", "S3"]],
      ["Ch 2", ["S2"]],
      [NO_PARENT_KEY, ["Top", "Unknown", UNATTRIBUTED_UNIT_KEY]],
    ]);
  });
});

describe("labels", () => {
  it.each([
    ["research", "In the Research folder, so it was not sent."],
    ["not_in_compile", "Include in Compile is off, so it was not sent."],
    ["source_too_large", "Too large to read."],
    ["permission_denied", "The file could not be opened (permission denied)."],
    ["source_unreadable", "The file could not be read."],
    ["tracked_change_pending", "Pending tracked changes were not ingested."],
    ["processing_word_limit", "Too large to process, so it was not read."],
    ["timeout", "Processing timed out before it could be read."],
    ["corrupt_fdx", null],
    [null, null],
  ])("setAsideReasonText(%j)", (reason, text) => {
    expect(setAsideReasonText(reason)).toBe(text);
  });

  it("names units, coverage states and relations", () => {
    expect([unitNoun("final_draft"), unitNoun("scrivener"), unitNoun(null)]).toEqual(["Scene", "Chapter / scene", "Chapter / scene"]);
    expect(coverageStateLabels).toEqual({ unknown: "Unknown", included: "Read", skipped: "Skipped", unreadable: "Unreadable" });
    expect(relationLabel({ relation_type: "_sibling_of_", target_name: " Ann " })).toEqual({ typeLabel: "sibling of", targetName: "Ann" });
    expect(relationshipList(null)).toEqual([]);
  });
});

describe("evidence and passage links", () => {
  it.each([
    ["a verified span", { verified: true, quote: "q", position: 0, end_position: 4 }, { quote: "q", span: { start: 0, end: 4 } }],
    ["not exactly true", { verified: "true" as never, quote: "q", position: 0, end_position: 4 }, null],
    ["an empty quote", { verified: true, quote: "", position: 0, end_position: 4 }, null],
    ["a negative start", { verified: true, quote: "q", position: -1, end_position: 4 }, null],
    ["an empty span", { verified: true, quote: "q", position: 4, end_position: 4 }, null],
    ["an infinite end", { verified: true, quote: "q", position: 0, end_position: Infinity }, null],
  ])("verifiedEvidenceSpan: %s", (_, evidence, expected) => {
    expect(verifiedEvidenceSpan(evidence)).toEqual(expected);
  });

  it.each([
    ["a span", "https://app.q.com/", "p 1", "d/2", { start: 3, end: 9 }, "https://app.q.com/projects/p%201/documents/d%2F2?pos=3-9"],
    ["a path on the address is replaced", "https://app.q.com/x/y", "p", "d", null, "https://app.q.com/projects/p/documents/d"],
    ["an empty span", "https://app.q.com", "p", "d", { start: 5, end: 5 }, "https://app.q.com/projects/p/documents/d"],
    ["a blank project", "https://app.q.com", " ", "d", null, null],
    ["no address", "", "p", "d", null, null],
    ["an address that is not one", "not a url", "p", "d", null, null],
  ])("documentPassageLink: %s", (_, base, project, doc, span, link) => {
    expect(documentPassageLink(base, project, doc, span)).toBe(link);
  });
});
