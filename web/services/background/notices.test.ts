// Notices for new findings against the fake native seen list.
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ValidationIssue, ValidationResult } from "../../client/validation";
import { classificationKey, buildFinding } from "../../state/findings";
import { companionStore } from "../../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { withQueries } from "../../tests/support/queries";
import { FindingNoticeRunner, FindingNoticeService, publishFindingNotices, sourceNoticeMarker } from "./notices";

afterEach(() => cleanup());

useFreshPageCleanup();

const A = "/w/A.scriv";
const B = "/w/B.scriv";
const issue = (rule: string, at?: number): ValidationIssue => ({
  rule_id: rule,
  message: rule,
  conflicting_text: `text ${rule}`,
  ...(at === undefined ? {} : { start_position: at, end_position: at + 4 }),
});

function results(path: string, warnings: ValidationIssue[], info: ValidationIssue[] = []) {
  const result: ValidationResult = { is_valid: true, errors: [], warnings, info, total_issues: warnings.length, rules_checked: 5, rules_unexamined: 0 };
  companionStore.getState().setValidationStateFor(path, { status: "complete", results: result, completedSaveRevision: 0 });
}

function signedIn(paths: string[] = [A]) {
  companionStore.setState({ token: "t", watchedPaths: paths });
}

const notified = (host: ReturnType<typeof freshPage>) => host.calls.filter((c) => c.cmd === "notify_new_findings").map((c) => c.args.count);

describe("publishFindingNotices", () => {
  it("marks a source's first results seen silently, then counts two new warnings (not the info item)", async () => {
    const host = freshPage();
    signedIn();
    results(A, [issue("r1")]);
    await publishFindingNotices();
    expect(notified(host)).toEqual([]);
    expect(host.state.noticeSeen[0]).toBe(sourceNoticeMarker(A));
    expect(host.state.noticeSeen).toHaveLength(2);

    results(A, [issue("r1"), issue("r2"), issue("r3")], [issue("i1")]);
    await publishFindingNotices();
    expect(notified(host)).toEqual([2]);
    expect(host.state.noticeSeen).toHaveLength(4);
  });

  it("offers findings again after a held notice, with the same count", async () => {
    const host = freshPage({ answers: { notify_new_findings: { value: "held" } }, noticeSeen: [sourceNoticeMarker(A)] });
    signedIn();
    results(A, [issue("r1"), issue("r2")]);
    await publishFindingNotices();
    await publishFindingNotices();
    expect(notified(host)).toEqual([2, 2]);
    expect(host.state.noticeSeen).toHaveLength(3);
  });

  it("takes in silently the findings of a source marked before their keys were what they are", async () => {
    const host = freshPage({ noticeSeen: [`\u0000source:${A}`, `${A}\u0000${buildFinding(issue("r1", 10), "warning").id}`] });
    signedIn();
    results(A, [issue("r1", 10), issue("r2", 20)]);
    await publishFindingNotices();
    expect(notified(host)).toEqual([]);
    results(A, [issue("r1", 10), issue("r2", 20), issue("r3", 30)]);
    await publishFindingNotices();
    expect(notified(host)).toEqual([1]);
  });

  it.each([
    ["findings told before that moved down the text", [issue("r1", 10), issue("r2", 40)], [issue("r1", 30), issue("r2", 60), issue("r3", 5), issue("r4", 80)], 2],
    ["a second passage of a finding told before", [issue("r1", 10)], [issue("r1", 10), issue("r1", 50)], 1],
    ["one told before and now gone, another new", [issue("r1", 10), issue("r2", 20)], [issue("r2", 20), issue("r3", 30)], 1],
  ])("counts only what is new: %s", async (_name, before, after, count) => {
    const host = freshPage();
    signedIn();
    results(A, before);
    await publishFindingNotices();
    results(A, after);
    await publishFindingNotices();
    expect(notified(host)).toEqual([count]);
  });

  it.each([
    ["a classified finding", () => companionStore.getState().setClassifiedKey(classificationKey(buildFinding(issue("r1"), "warning")), true)],
    ["another watched source without results", () => companionStore.setState({ watchedPaths: [A, B] })],
    ["a stale result", () => companionStore.getState().setLastChangeDetectedAtFor(A, "2026-03-01T12:00:00Z")],
    ["no sign-in", () => companionStore.setState({ token: null })],
  ])("asks for no notice with %s", async (_name, change) => {
    const host = freshPage({ noticeSeen: [sourceNoticeMarker(A)] });
    signedIn();
    results(A, [issue("r1")]);
    change();
    await publishFindingNotices();
    expect(notified(host)).toEqual([]);
  });
});

describe("FindingNoticeRunner", () => {
  it("does nothing while switched off and collapses triggers during a pass into one more pass", async () => {
    let passes = 0;
    let release!: () => void;
    let switchedOn = false;
    const runner = new FindingNoticeRunner(
      () => switchedOn,
      async () => {
        passes += 1;
        if (passes === 1) await new Promise<void>((r) => (release = r));
      },
    );
    await runner.run();
    expect(passes).toBe(0);
    switchedOn = true;
    const first = runner.run();
    void runner.run();
    void runner.run();
    release();
    await first;
    expect(passes).toBe(2);
  });
});

describe("FindingNoticeService", () => {
  it("runs once mounted, follows the notice setting, and runs again after store changes", async () => {
    const host = freshPage({ noticeSeen: [sourceNoticeMarker(A)] });
    signedIn();
    results(A, [issue("r1")]);
    render(createElement(FindingNoticeService), withQueries());
    await waitFor(() => expect(notified(host)).toEqual([1]));
    act(() => void host.emit("notice:setting-changed", "off"));
    act(() => results(A, [issue("r1"), issue("r2")]));
    await act(flush);
    expect(notified(host)).toEqual([1]);
    act(() => void host.emit("notice:setting-changed", "on"));
    await waitFor(() => expect(notified(host)).toEqual([1, 1]));
  });
});
