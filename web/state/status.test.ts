import { describe, expect, it } from "vitest";
import {
  confirmedResults,
  connectionErrorReason,
  connectionLabel,
  findingKindLabel,
  issueCountText,
  miniCounts,
  miniStateText,
  overallStatus,
  statusBanner,
  statusDotTone,
  type OverallStatus,
  type StatusInputs,
} from "./status";
import { classificationKey, shownFindings } from "./findings";
import { initialCompanionData, selectValidationState, type CompanionData, type ValidationState } from "./store";
import type { ValidationIssue, ValidationResult } from "../client/validation";

const calm: StatusInputs = {
  needsRelink: false,
  connectionStatus: "connected",
  syncStatus: "idle",
  validating: false,
  fileWatcherActive: false,
  cloudSyncWarningCount: 0,
};

describe("overallStatus precedence", () => {
  it.each<[string, Partial<StatusInputs>, OverallStatus]>([
    ["relinking outranks an offline connection", { needsRelink: true, connectionStatus: "disconnected", syncStatus: "error" }, "relink_required"],
    ["a connection error", { connectionStatus: "error", syncStatus: "syncing" }, "error"],
    ["a failed sync", { syncStatus: "error", connectionStatus: "connecting" }, "error"],
    ["a sync that never reached the service waits, connected or not", { syncStatus: "error", syncUnreachable: true }, "offline"],
    ["connecting outranks no project", { connectionStatus: "connecting", signedIn: true, hasWatchedPaths: false }, "connecting"],
    ["signed in without a manuscript", { signedIn: true, hasWatchedPaths: false, connectionStatus: "disconnected" }, "no_project_linked"],
    ["signed out without a manuscript", { signedIn: false, hasWatchedPaths: false, connectionStatus: "disconnected" }, "signed_out"],
    ["disconnected without the optional facts", { connectionStatus: "disconnected" }, "offline"],
    ["signed out with manuscripts is offline", { signedIn: false, hasWatchedPaths: true, connectionStatus: "disconnected" }, "offline"],
    ["a cloud-sync warning outranks syncing", { cloudSyncWarningCount: 1, syncStatus: "syncing" }, "warning"],
    ["syncing outranks validating", { syncStatus: "syncing", validating: true }, "syncing"],
    ["validating outranks watching", { validating: true, fileWatcherActive: true }, "validating"],
    ["watching", { fileWatcherActive: true }, "watching"],
    ["nothing going on", {}, "idle"],
  ])("%s", (_, facts, status) => {
    expect(overallStatus({ ...calm, ...facts })).toBe(status);
  });
});

const OFFLINE_DETAIL = "Your saves are kept and will be sent once Quillory answers again. Showing the last cached findings.";

describe("statusBanner", () => {
  const banner = (facts: Partial<StatusInputs>) => statusBanner({ ...calm, hasWatchedPaths: true, ...facts });

  it.each<[string, Partial<StatusInputs>, string, string, string, string | null]>([
    ["relink", { needsRelink: true }, "error", "Project not found", "This project was moved or renamed, so Quillory can no longer open it.", "Reconnect in Settings"],
    ["failed sync", { syncStatus: "error" }, "error", "Update did not finish", "The last update to Quillory did not finish.", "Try again"],
    [
      "failed sync while the connection is in error, token held",
      { syncStatus: "error", connectionStatus: "error" },
      "error",
      "Connection error",
      "Quillory is not connected.",
      null,
    ],
    [
      "failed sync while the connection is in error, no token",
      { syncStatus: "error", connectionStatus: "error", connectionErrorReason: connectionErrorReason("error", false) },
      "error",
      "Connection error",
      "Your Quillory sign-in is no longer valid.",
      "Sign in",
    ],
    ["connecting", { connectionStatus: "connecting" }, "info", "Connecting…", "Reconnecting to Quillory.", null],
    ["offline", { connectionStatus: "disconnected" }, "warning", "Quillory can't be reached", OFFLINE_DETAIL, "Try again"],
    ["a sync that never reached the service", { syncStatus: "error", syncUnreachable: true }, "warning", "Quillory can't be reached", OFFLINE_DETAIL, "Try again"],
    [
      "one cloud warning",
      { cloudSyncWarningCount: 1 },
      "warning",
      "Cloud-sync warning",
      "A watched project is in a cloud-synced folder. It is flagged in the list below.",
      null,
    ],
    [
      "three cloud warnings",
      { cloudSyncWarningCount: 3 },
      "warning",
      "Cloud-sync warning",
      "3 watched projects are in cloud-synced folders. They are flagged in the list below.",
      null,
    ],
    ["syncing", { syncStatus: "syncing" }, "info", "Syncing", "Sending changed scenes to Quillory.", null],
    ["validating", { validating: true }, "info", "Validating", "Checking your latest changes against your Story Bible.", null],
    ["watching", { fileWatcherActive: true }, "success", "Watching for saves", "Companion notices when you save. Checks read your saved file.", null],
    ["idle", {}, "info", "Not watching", "The file watcher is paused.", "Resume watching"],
  ])("%s", (_, facts, tone, title, detail, action) => {
    const b = banner(facts)!;
    expect([b.tone, b.title, b.detail, b.action?.label ?? null]).toEqual([tone, title, detail, action]);
  });

  it("uses the single ellipsis character for connecting", () => {
    expect(banner({ connectionStatus: "connecting" })!.title).toBe("Connecting\u2026");
  });

  it.each([undefined, false])("is absent when hasWatchedPaths is %s", (hasWatchedPaths) => {
    expect(statusBanner({ ...calm, hasWatchedPaths })).toBeNull();
  });

  it("is derived only with a token test for expiry", () => {
    expect(connectionErrorReason("error", true)).toBeUndefined();
    expect(connectionErrorReason("disconnected", false)).toBeUndefined();
  });
});

describe("labels", () => {
  it.each<[OverallStatus, string, string]>([
    ["connecting", "Connecting", "warning"],
    ["error", "Error", "destructive"],
    ["relink_required", "Error", "destructive"],
    ["signed_out", "Signed out", "muted-foreground"],
    ["no_project_linked", "No manuscript linked", "muted-foreground"],
    ["offline", "Offline", "muted-foreground"],
    ["warning", "Connected", "success"],
    ["syncing", "Connected", "success"],
    ["watching", "Connected", "success"],
    ["idle", "Connected", "success"],
  ])("%s → %s, %s", (status, label, tone) => {
    expect([connectionLabel(status), statusDotTone(status)]).toEqual([label, tone]);
  });

  it.each([
    ["watching", "Watching your manuscript"],
    ["syncing", "Saving changes"],
    ["validating", "Checking your story"],
    ["warning", "Needs attention"],
    ["no_project", "No manuscript linked"],
    ["signed_out", "Signed out"],
    ["offline", "Offline"],
    ["error", "Needs attention"],
    ["connecting", "Connecting"],
    ["paused", "Paused"],
    [null, "Waiting for the Companion"],
    ["constructor", "Waiting for the Companion"],
  ])("miniStateText(%j)", (state, text) => {
    expect(miniStateText(state)).toBe(text);
  });

  it.each([
    [null, "Issues: not confirmed"],
    [0, "No issues found"],
    [1, "1 possible issue"],
    [3, "3 possible issues"],
  ])("issueCountText(%j)", (count, text) => {
    expect(issueCountText(count)).toBe(text);
  });

  it.each([
    ["timeline_conflict", "Timeline conflict"],
    ["  ", "Other"],
    ["Character-Trait", "Character trait"],
    ["a__b--c", "A b c"],
    ["a".repeat(31), "A" + "a".repeat(30)],
    ["a".repeat(32), "Other"],
    ["9lives", "Other"],
    ["\u00e9v\u00e9nement_cl\u00e9", "\u00c9v\u00e9nement cl\u00e9"],
    ["dead end!", "Other"],
    [null, "Other"],
  ])("findingKindLabel(%j)", (type, label) => {
    expect(findingKindLabel(type)).toBe(label);
  });
});

let place = 0;
// Each at a place of its own, so none is a duplicate of another.
const issue = (rule_type: string): ValidationIssue => ({ rule_type, rule_id: `${rule_type}-${++place}`, start_position: place });
const result = (over: Partial<ValidationResult> = {}): ValidationResult => ({
  is_valid: false,
  errors: [],
  warnings: [],
  info: [],
  rules_checked: 12,
  rules_unexamined: 0,
  total_issues: 0,
  ...over,
}) as ValidationResult;

function stateWith(entries: Record<string, Partial<ValidationState>>): CompanionData {
  return { ...initialCompanionData(), watchedPaths: Object.keys(entries), sources: Object.fromEntries(Object.entries(entries).map(([path, validation]) => [path, { validation }])) };
}

const complete = (r: ValidationResult): Partial<ValidationState> => ({ results: r, status: "complete" });

describe("mini counts", () => {
  const attested = (rule_type: string, unit: string): ValidationIssue => ({ ...issue(rule_type), source_attestation: { document_id: unit, document_name: unit } });

  it("counts what the dashboard lists for the selected manuscript, info included, with its first three kinds", () => {
    const r = result({ errors: [issue("a"), issue("b")], warnings: [issue("c")], info: [issue("d"), issue("e")] });
    expect(miniCounts(stateWith({ "/a": complete(r) }))).toEqual({ openCount: 5, kinds: ["A", "B", "C"], scope: null });
  });

  it("names the manuscript counted while several are watched, and follows the selection", () => {
    const state = {
      ...stateWith({ "/w/Book.scriv": complete(result({ errors: [issue("e1"), issue("e1")] })), "/w/Big-Fish.fdx": complete(result({ errors: [issue("e2")] })) }),
      focusedPath: "/w/Big-Fish.fdx",
    };
    expect(miniCounts(state)).toEqual({ openCount: 1, kinds: ["E2"], scope: "Big-Fish.fdx" });
    expect(miniCounts({ ...state, focusedPath: "/w/Book.scriv" })).toEqual({ openCount: 2, kinds: ["E1"], scope: "Book.scriv" });
  });

  it("follows the manuscript being checked while another one is selected", () => {
    const state = {
      ...stateWith({ "/w/Book.scriv": { ...complete(result({ errors: [issue("e1")] })), status: "validating" }, "/w/Big-Fish.fdx": {} }),
      focusedPath: "/w/Big-Fish.fdx",
    };
    expect(miniCounts(state)).toEqual({ openCount: 1, kinds: ["E1"], scope: "Book.scriv" });
  });

  it("counts the units a changed-unit run kept, and leaves out classified findings", () => {
    const state = stateWith({
      "/a": {
        ...complete(result({ warnings: [attested("w", "Two")] })),
        resultsAreUnitMerge: true,
        unitResults: { One: result({ warnings: [issue("x"), issue("y")] }), Two: result({ warnings: [issue("w")] }) },
      },
    });
    expect(miniCounts(state).openCount).toBe(3);
    const [first] = shownFindings(selectValidationState(state, "/a"));
    expect(miniCounts({ ...state, classifiedKeys: [classificationKey(first)] }).openCount).toBe(2);
  });

  it("counts a check again once its record is replaced, and the same check alike however often it is read", () => {
    const one = stateWith({ "/a": complete(result({ errors: [issue("a")] })) });
    const counts = [miniCounts(one), miniCounts({ ...one, activeTab: one.activeTab })];
    const two = { ...one, sources: { "/a": { validation: complete(result({ errors: [issue("a"), issue("b")] })) } } };
    counts.push(miniCounts(two), miniCounts(one));
    expect(counts.map((c) => c.openCount)).toEqual([1, 1, 2, 1]);
  });

  it.each<[string, Record<string, Partial<ValidationState>>]>([
    ["no watched source", {}],
    ["a first check still running", { "/a": { status: "validating" } }],
    ["stale results", { "/a": { ...complete(result({ is_valid: true })), stale: true } }],
    ["no rules checked", { "/a": complete(result({ is_valid: true, rules_checked: 0 })) }],
    ["rules left unexamined", { "/a": complete(result({ is_valid: true, rules_unexamined: 2 })) }],
    ["invalid without errors", { "/a": complete(result({ is_valid: false })) }],
    ["rules_checked missing", { "/a": complete(result({ is_valid: true, rules_checked: null })) }],
  ])("is not confirmed with nothing listed and %s", (_, entries) => {
    expect(miniCounts(stateWith(entries)).openCount).toBeNull();
  });

  it("a clean confirmed check counts zero; listed findings count whatever the check's state", () => {
    expect(miniCounts(stateWith({ "/a": complete(result({ is_valid: true, rules_unexamined: null })) })).openCount).toBe(0);
    expect(miniCounts(stateWith({ "/a": { ...complete(result({ warnings: [issue("w")], rules_unexamined: 2 })), stale: true } })).openCount).toBe(1);
  });

  it("is confirmed for the notices only when every watched source's check is", () => {
    const clean = complete(result({ is_valid: true }));
    expect(confirmedResults(stateWith({ "/a": clean, "/b": clean }))).toHaveLength(2);
    expect(confirmedResults(stateWith({ "/a": clean, "/b": { status: "validating" } }))).toBeNull();
  });
});

