// Checks of one source: single flight, the readiness wait, changed-unit runs and
// the account guard, with a scripted session in place of the cloud.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerShapeError, ServerError } from "../../client/errors";
import type { ValidationIssue, ValidationResult } from "../../client/validation";
import { CHECK_BLOCKED_TEXT } from "../../state/errors";
import { companionStore, initialCompanionData, selectSource, selectValidationState, type ValidationState } from "../../state/store";
import { freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { useFakeClock } from "../../tests/support/fakeClock";
import type { PushedUnit, SyncDocumentOptions, SyncDocumentOutcome } from "../sources/sync";
import {
  ACCOUNT_CHANGED_DURING_VALIDATION,
  mergeChangedUnitResults,
  PENDING_PUBLISH_TEXT,
  STILL_READING_TEXT,
  UNIT_UNAVAILABLE_TEXT,
  validationDisplayState,
  ValidationRuns,
  waitForIngestion,
  type ValidationContext,
} from "./runner";
import { scopedUnitLabel, visibleFindings } from "./useValidation";

useFakeClock();
useFreshPageCleanup();

const PATH = "/w/Book.scriv";

function result(overrides: Partial<ValidationResult> = {}, warnings: ValidationIssue[] = []): ValidationResult {
  return { is_valid: true, errors: [], warnings, info: [], total_issues: warnings.length, rules_checked: 4, rules_unexamined: 0, ...overrides };
}

interface Script {
  pushed?: PushedUnit[] | null;
  outcome?: Partial<SyncDocumentOutcome>;
  syncDelayMs?: number;
  ready?: boolean;
  units?: Array<{ id: string; title: string; content: string }>;
  /** Every unit's text, untitled ones too; the titled units' texts when absent. */
  contents?: Array<[string, string]>;
  /** The whole text the sync parsed. */
  content?: string;
  /** The session's `max_content_length`. */
  limit?: number;
}

/** A session whose sync and service answer as scripted; records what reached the service. */
function session(script: Script = {}) {
  const sent: string[] = [];
  const client = {
    validate: vi.fn(async (req: { initiatedBy?: string }) => {
      sent.push(`validate:${req.initiatedBy}`);
      return result();
    }),
    validateUnit: vi.fn(async (req: { sourceUnit: string }) => {
      sent.push(`unit:${req.sourceUnit}`);
      return { source_unit: req.sourceUnit, result: result({ rules_checked: 2 }) };
    }),
    listProjectDocumentReadiness: vi.fn(async () => [{ id: "doc-1", canon_pending: !(script.ready ?? true) }]),
    session: script.limit === undefined ? undefined : { config: { max_content_length: script.limit } },
  };
  const syncDocument = vi.fn(async (options: SyncDocumentOptions = {}) => {
    if (script.syncDelayMs) await new Promise((r) => setTimeout(r, script.syncDelayMs));
    const units = script.units ?? [];
    options.onSourceUnits?.(units, new Map(script.contents ?? units.map((u) => [u.id, u.content])));
    options.onUnitsPushed?.(script.pushed === undefined ? [] : script.pushed);
    return { content: script.content ?? "Text.", ingestion: "ready" as const, documentIds: [], ...script.outcome };
  });
  const context = { client, syncDocument } as unknown as ValidationContext;
  return { client, syncDocument, context, sent };
}

const state = () => selectValidationState(companionStore.getState(), PATH);
const request = (context: ValidationContext, extra: { auto?: boolean; unit?: { id: string; title: string; content: string } } = {}) => ({
  path: PATH,
  context,
  authGeneration: companionStore.getState().authGeneration,
  ...extra,
});

beforeEach(() => {
  companionStore.setState(initialCompanionData());
  companionStore.setState({ watchedPaths: [PATH], activeProjectId: "proj-1" });
});
// A fresh provider's runs for each test.
let runs = new ValidationRuns();
beforeEach(() => {
  runs = new ValidationRuns();
});

describe("ValidationRuns: one run per source", () => {
  it("joins a running run of the same scope: one sync, one check, both callers get its outcome", async () => {
    const s = session({ syncDelayMs: 500 });
    const first = runs.start(request(s.context));
    const second = runs.start(request(s.context));
    await vi.advanceTimersByTimeAsync(500);
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    expect(s.syncDocument).toHaveBeenCalledTimes(1);
    expect(s.sent).toEqual(["validate:user"]);
    expect(state().status).toBe("complete");
  });

  it("starts a run of another scope only after the running one has ended", async () => {
    const s = session({ syncDelayMs: 500, units: [{ id: "u1", title: "Opening", content: "One." }] });
    const whole = runs.start(request(s.context));
    const unit = runs.start(request(s.context, { unit: { id: "u1", title: "Opening", content: "One." } }));
    await vi.advanceTimersByTimeAsync(499);
    expect(s.syncDocument).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await whole;
    expect(s.sent).toEqual(["validate:user"]);
    await vi.advanceTimersByTimeAsync(500);
    await unit;
    expect(s.sent).toEqual(["validate:user", "unit:Opening"]);
    expect(state().scopedUnits).toEqual(["Opening"]);
  });

  it.each<[string, string, string | null, Partial<ValidationState>, boolean]>([
    ["refused for its sign-in while the account holds its token waits for the renewed session", "AuthError", "tok", { status: "idle", error: null }, true],
    ["refused for its sign-in once signed out is the writer's to know", "AuthError", null, { status: "error" }, false],
    ["that cannot reach the service is no failure of the check; the resent saves bring it back", "NetworkError", "tok", { status: "idle", error: null }, false],
  ])("a run %s", async (_, name, token, shown, requeued) => {
    companionStore.setState({ token });
    const s = session();
    s.syncDocument.mockRejectedValueOnce(Object.assign(new Error("refused"), { name }));
    await expect(runs.start(request(s.context))).rejects.toThrow("refused");
    expect(state()).toMatchObject(shown);
    expect(selectSource(companionStore.getState(), PATH).lastChangeDetectedAt != null).toBe(requeued);
  });

  // Its start is reported by the status (the check's "started" event among others), even when the sync never began.
  it("shows a run as validating before its failure when its sync refuses before asking for its plan", async () => {
    const s = session();
    s.syncDocument.mockRejectedValueOnce(new Error("Not connected"));
    const statuses: string[] = [];
    const stop = companionStore.subscribe((now) => void statuses.push(selectValidationState(now, PATH).status));
    await expect(runs.start(request(s.context))).rejects.toThrow("Not connected");
    stop();
    expect(statuses).toEqual(["validating", "error"]);
  });

  it("marks the run answered while what goes beside its findings is fetched, and writes the findings without the mark", async () => {
    const s = session({ syncDelayMs: 500 });
    let release = () => {};
    const present = vi.fn((show: () => void) => new Promise<void>((resolve) => (release = () => (show(), resolve()))));
    const run = runs.start({ ...request(s.context), present });
    await vi.advanceTimersByTimeAsync(499);
    expect(state()).toMatchObject({ status: "validating", answered: false });
    await vi.advanceTimersByTimeAsync(1);
    expect(present).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ status: "validating", answered: true });
    release();
    await run;
    expect(state()).toMatchObject({ status: "complete", answered: false });
  });

  it("writes the findings alone, without the answered mark, when what goes beside them fails", async () => {
    const s = session();
    const present = vi.fn(async () => {
      throw new Error("list refused");
    });
    await runs.start({ ...request(s.context), present });
    expect(present).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ status: "complete", answered: false });
  });

  it("writes nothing for a run whose account changed, and fails it", async () => {
    const s = session({ syncDelayMs: 500 });
    const run = runs.start(request(s.context));
    const failed = expect(run).rejects.toThrow(ACCOUNT_CHANGED_DURING_VALIDATION);
    companionStore.getState().clearAuth();
    companionStore.setState({ watchedPaths: [PATH] });
    await vi.advanceTimersByTimeAsync(500);
    await failed;
    expect(s.sent).toEqual([]);
    expect(selectSource(companionStore.getState(), PATH).validation).toBeUndefined();
  });
});

describe("the journal of failed checks", () => {
  const aborted = Object.assign(new Error("This operation was aborted"), { name: "AbortError" });
  it.each([
    ["a check the service failed", new ServerError("HTTP 503: down"), 1],
    ["an answer of another shape", new AnswerShapeError("Malformed check answer: errors[0] is not an object", { answer: "check", field: "errors[0]" }), 1],
    ["a cancelled check", aborted, 0],
  ])("records %s as a failed check, with nothing of why", async (_name, error, recorded) => {
    const host = freshPage();
    companionStore.setState({ watchedPaths: [PATH], activeProjectId: "proj-1" });
    const s = session();
    s.client.validate.mockRejectedValueOnce(error);
    await runs.start(request(s.context)).catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.calls.filter((c) => c.cmd === "record_diagnostic_event").map((c) => c.args)).toEqual(
      Array.from({ length: recorded }, () => ({ subsystem: "validation", code: "validation_failed" })),
    );
  });
});

describe("executeValidation: waiting for the service to take the text in", () => {
  it("shows the pending state while the pushed documents are processed, then the still-reading failure after 90 s", async () => {
    const s = session({ outcome: { ingestion: "queued", documentIds: ["doc-1"] }, ready: false });
    const run = runs.start(request(s.context));
    const failed = expect(run).rejects.toThrow(STILL_READING_TEXT);
    await vi.advanceTimersByTimeAsync(0);
    expect(state().status).toBe("pending_ingestion");
    await vi.advanceTimersByTimeAsync(89_000);
    expect(state().status).toBe("pending_ingestion");
    await vi.advanceTimersByTimeAsync(1_000);
    await failed;
    expect(state()).toMatchObject({ status: "error", error: STILL_READING_TEXT, queued: false });
    expect(s.sent).toEqual([]);
  });

  it("checks once the pushed documents are ready", async () => {
    const s = session({ outcome: { ingestion: "queued", documentIds: ["doc-1"] }, ready: true });
    await runs.start(request(s.context));
    expect(s.client.listProjectDocumentReadiness).toHaveBeenCalledWith("proj-1");
    expect(state().status).toBe("complete");
  });

  it.each<[string, boolean[], string[]]>([
    ["taken in by the first probe: the run never shows a wait", [true], ["validating", "complete"]],
    ["taken in by the second probe: the wait is shown while it lasts", [false, true], ["validating", "pending_ingestion", "validating", "complete"]],
  ])("a pushed text %s", async (_name, probes, statuses) => {
    const s = session({ outcome: { ingestion: "queued", documentIds: ["doc-1"] } });
    for (const ready of probes) s.client.listProjectDocumentReadiness.mockResolvedValueOnce([{ id: "doc-1", canon_pending: !ready }]);
    const seen: string[] = [];
    const stop = companionStore.subscribe((next) => {
      const status = selectValidationState(next, PATH).status;
      if (seen.at(-1) !== status) seen.push(status);
    });
    const run = runs.start(request(s.context));
    await vi.advanceTimersByTimeAsync(5_000);
    await run;
    stop();
    expect(seen).toEqual(statuses);
    expect(s.client.listProjectDocumentReadiness).toHaveBeenCalledTimes(probes.length);
  });

  it("fails at once when the service could not queue the processing", async () => {
    const s = session({ outcome: { ingestion: "pending_publish", documentIds: ["doc-1"] } });
    await expect(runs.start(request(s.context))).rejects.toThrow(PENDING_PUBLISH_TEXT);
    expect(s.client.listProjectDocumentReadiness).not.toHaveBeenCalled();
  });

  it("reports a running sync that does not end within 60 s as a blocked check", async () => {
    companionStore.getState().beginSyncRun(PATH);
    const s = session();
    const failed = expect(runs.start(request(s.context))).rejects.toThrow();
    await vi.advanceTimersByTimeAsync(60_000);
    await failed;
    expect(state().error).toBe(CHECK_BLOCKED_TEXT);
    expect(s.syncDocument).not.toHaveBeenCalled();
  });

  it("returns true without asking when nothing was pushed", async () => {
    const probe = vi.fn(async () => false);
    expect(await waitForIngestion({ content: "", ingestion: "queued", documentIds: [] }, { probe })).toBe(true);
    expect(probe).not.toHaveBeenCalled();
  });
});

describe("executeValidation: automatic, unit and whole-text runs", () => {
  const completeBefore = () =>
    companionStore.getState().setValidationStateFor(PATH, { status: "complete", results: result({}, [{ rule_id: "r1", message: "Kept" }]), completedSaveRevision: 0 });

  it("costs no request when an automatic run finds nothing changed after a complete check", async () => {
    completeBefore();
    const s = session({ pushed: [] });
    await runs.start(request(s.context, { auto: true }));
    expect(s.sent).toEqual([]);
    expect(state().status).toBe("complete");
    expect(state().results?.warnings[0].message).toBe("Kept");
    expect(scopedUnitLabel(state().scopedUnits)).toBe("0 changed units");
  });

  it("runs a whole-text automatic check when nothing changed but a newer save is pending", async () => {
    completeBefore();
    companionStore.getState().setLastChangeDetectedAtFor(PATH, "2026-03-01T12:00:00Z");
    const s = session({ pushed: [] });
    await runs.start(request(s.context, { auto: true }));
    expect(s.sent).toEqual(["validate:auto"]);
  });

  it("starts no metered check for saves that changed nothing sent, and checks again once the text sent differs", async () => {
    const save = (at: string) => companionStore.getState().setLastChangeDetectedAtFor(PATH, at);
    await runs.start(request(session({ content: "Draft text." }).context));
    const steps: Array<[string, string, string[]]> = [
      ["front matter saved", "Draft text.", []],
      ["back matter saved", "Draft text.", []],
      ["the draft changed, pushed by an earlier sync", "Draft text, changed.", ["validate:auto"]],
    ];
    for (const [name, content, sent] of steps) {
      save(`2026-03-01T12:0${steps.findIndex((x) => x[0] === name)}:00Z`);
      const s = session({ pushed: [], content });
      await runs.start(request(s.context, { auto: true }));
      expect(s.sent, name).toEqual(sent);
      expect(state().stale, name).toBe(false);
    }
  });

  it("sends nothing for a never-checked source with a pending save and nothing changed", async () => {
    companionStore.getState().setLastChangeDetectedAtFor(PATH, "2026-03-01T12:00:00Z");
    const s = session({ pushed: [] });
    await runs.start(request(s.context, { auto: true }));
    expect(s.sent).toEqual([]);
  });

  it("checks the changed units one by one and keeps earlier units' results", async () => {
    companionStore.getState().setValidationStateFor(PATH, { unitResults: { Earlier: result() } });
    const pushed = [
      { id: "u1", title: "One", content: "1" },
      { id: "u2", title: "Two", content: "2" },
    ];
    const s = session({ pushed });
    await runs.start(request(s.context, { auto: true }));
    expect(s.sent).toEqual(["unit:One", "unit:Two"]);
    expect(state()).toMatchObject({ resultsAreUnitMerge: true, scopedUnits: ["One", "Two"], completedSaveRevision: 0 });
    expect(Object.keys(state().unitResults)).toEqual(["Earlier", "One", "Two"]);
  });

  describe("a changed-unit run replaces the findings of the units it re-checked, and only those", () => {
    const issue = (message: string, unit?: string) => ({
      rule_id: message,
      message,
      ...(unit ? { source_attestation: { document_id: `doc-${unit}`, document_name: unit } } : {}),
    });
    const shown = () =>
      visibleFindings(state(), new Set())
        .map((f) => `${f.sourceUnit ?? "-"}: ${f.message}`)
        .sort();
    // What was on screen before a save of "Two", whose re-check finds "Two new".
    const before: Array<[string, Partial<ValidationState>, string[]]> = [
      [
        "a whole-text check, its findings attested to documents",
        { results: result({}, [issue("One old", "One"), issue("Two old", "Two"), issue("Nowhere")]) },
        ["-: Nowhere", "One: One old", "Two: Two new"],
      ],
      [
        "an earlier changed-unit run",
        {
          results: result({}, [issue("Two old")]),
          resultsAreUnitMerge: true,
          scopedUnits: ["Two"],
          unitResults: { One: result({}, [issue("One old")]), Two: result({}, [issue("Two old")]) },
        },
        ["One: One old", "Two: Two new"],
      ],
      ["a check of the one unit One", { results: result({}, [issue("One old")]), scopedUnits: ["One"] }, ["One: One old", "Two: Two new"]],
    ];
    it.each(before)("after %s", async (_name, shownBefore, after) => {
      companionStore.getState().setValidationStateFor(PATH, { status: "complete", completedSaveRevision: 0, ...shownBefore });
      const s = session({ pushed: [{ id: "u2", title: "Two", content: "2" }] });
      s.client.validateUnit.mockResolvedValueOnce({ source_unit: "Two", result: result({}, [issue("Two new")]) });
      await runs.start(request(s.context, { auto: true }));
      expect(shown()).toEqual(after);
    });

    it("keeps a finding that names no unit until a whole-text check replaces it", async () => {
      companionStore.getState().setValidationStateFor(PATH, { status: "complete", completedSaveRevision: 0, results: result({}, [issue("Nowhere")]) });
      const s = session({ pushed: [{ id: "u2", title: "Two", content: "2" }] });
      await runs.start(request(s.context, { auto: true }));
      await runs.start(request(s.context, { auto: true }));
      expect(shown()).toEqual(["-: Nowhere"]);
      await runs.start(request(s.context));
      expect(shown()).toEqual([]);
    });
  });

  describe("a whole check of a manuscript longer than the session takes at once", () => {
    const units = [
      { id: "u1", title: "One", content: "First text." },
      { id: "u2", title: "Two", content: "Second text." },
      { id: "u3", title: "One", content: "Same title." },
    ];
    const contents: Array<[string, string]> = [
      ["u1", "First text."],
      ["u0", "Untitled text."],
      ["u2", "Second text."],
      ["blank", "  \n"],
      ["u3", "Same title."],
    ];
    const cases: Array<[string, Partial<Script>, boolean, string[]]> = [
      ["longer than the limit: every unit with text, in order", { content: "x".repeat(11), limit: 10 }, false, ["unit:One", "unit:Untitled", "unit:Two", "unit:One (2)"]],
      ["an automatic run with a newer save pending", { content: "x".repeat(11), limit: 10 }, true, ["unit:One", "unit:Untitled", "unit:Two", "unit:One (2)"]],
      ["exactly at the limit: one whole-text check", { content: "x".repeat(10), limit: 10 }, false, ["validate:user"]],
      ["a session that announces no limit: one whole-text check", { content: "x".repeat(11) }, false, ["validate:user"]],
    ];
    it.each(cases)("%s", async (_name, script, auto, sent) => {
      companionStore.getState().setValidationStateFor(PATH, { status: "complete", completedSaveRevision: 0, unitResults: { Gone: result() }, results: result() });
      if (auto) companionStore.getState().setLastChangeDetectedAtFor(PATH, "2026-03-01T12:00:00Z");
      const s = session({ units, contents, pushed: [], ...script });
      await runs.start(request(s.context, { auto }));
      expect(s.sent).toEqual(sent);
    });

    it("shows the merged findings of every unit as a whole-manuscript check, nothing of the run before", async () => {
      companionStore.getState().setValidationStateFor(PATH, { status: "complete", completedSaveRevision: 0, unitResults: { Gone: result() }, results: result() });
      companionStore.getState().setLastChangeDetectedAtFor(PATH, "2026-03-01T12:00:00Z");
      const s = session({ units, contents, content: "x".repeat(11), limit: 10 });
      s.client.validateUnit.mockImplementation(async (req: { sourceUnit: string }) => ({
        source_unit: req.sourceUnit,
        result: result({}, [{ rule_id: `r-${req.sourceUnit}`, message: `In ${req.sourceUnit}` }]),
      }));
      await runs.start(request(s.context));
      expect(state()).toMatchObject({ status: "complete", scopedUnits: null, resultsAreUnitMerge: true, checkedSaveRevision: 1, completedSaveRevision: 1 });
      expect(Object.keys(state().unitResults)).toEqual(["One", "Untitled", "Two", "One (2)"]);
      expect(state().results?.total_issues).toBe(4);
      expect(scopedUnitLabel(state().scopedUnits)).toBeNull();
      expect(visibleFindings(state(), new Set()).map((f) => `${f.sourceUnit}: ${f.message}`)).toEqual([
        "One: In One",
        "Untitled: In Untitled",
        "Two: In Two",
        "One (2): In One (2)",
      ]);
    });
  });

  it("fails a unit run whose unit is gone from the saved file", async () => {
    const s = session({ units: [] });
    await expect(runs.start(request(s.context, { unit: { id: "gone", title: "Gone", content: "" } }))).rejects.toThrow(UNIT_UNAVAILABLE_TEXT);
    expect(state()).toMatchObject({ status: "error", sourceUnitUnavailable: true, error: UNIT_UNAVAILABLE_TEXT });
  });
});

describe("pure helpers", () => {
  it.each([
    [{ status: "pending_ingestion", hasResults: false, stale: false, queued: false }, "validating"],
    [{ status: "complete", hasResults: true, stale: false, queued: true }, "queued"],
    [{ status: "error", hasResults: true, stale: false, queued: false }, "failed"],
    [{ status: "complete", hasResults: true, stale: true, queued: false }, "stale"],
    [{ status: "complete", hasResults: false, stale: true, queued: false }, "not_validated"],
    [{ status: "complete", hasResults: true, stale: false, queued: false }, "current"],
  ] as const)("validationDisplayState(%o) is %s", (input, expected) => {
    expect(validationDisplayState(input)).toBe(expected);
  });

  it("merges changed-unit results: lists in order, sums, the largest rules count, one shared canon version", () => {
    const merged = mergeChangedUnitResults([
      result({ rules_checked: 3, validation_ms: 5, canon_version: "c1", checked_at: "2026-01-02", units_checked: 1, check_families_run: ["a"] }, [{ rule_id: "x" }]),
      result({ rules_checked: 7, validation_ms: 6, canon_version: "c1", checked_at: "2026-01-03", units_checked: 2, check_families_run: ["b", "a"], is_valid: false }),
    ]);
    expect(merged).toMatchObject({
      is_valid: false,
      rules_checked: 7,
      validation_ms: 11,
      canon_version: "c1",
      checked_at: "2026-01-03",
      units_checked: 3,
      check_families_run: ["a", "b"],
      check_families_not_run: null,
      request_id: null,
    });
    expect(merged.warnings).toHaveLength(1);
  });

  it("builds distinct findings per severity, collapses identical items and hides findings classified on screen", () => {
    const item = { rule_id: "r", message: "m", conflicting_text: "x" };
    const v = { results: result({ errors: [item] }, [item, item]), scopedUnits: null, unitResults: {}, resultsAreUnitMerge: false };
    const all = visibleFindings(v, new Set());
    expect(all.map((f) => f.severity)).toEqual(["error", "warning"]);
    expect(visibleFindings(v, new Set([all[0].id])).map((f) => f.severity)).toEqual(["warning"]);
  });
});
