import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionError } from "../client/errors";
import type { ValidationResult } from "../client/validation";
import { companionStore, initialCompanionData } from "../state/store";
import { coverageOf, firstCheckVerdict } from "./coverage";
import { IndexingStep, type IndexingStepProps } from "./IndexingStep";

afterEach(cleanup);
beforeEach(() => companionStore.setState({ ...initialCompanionData(), token: "token" }));

const UNITS = [{ id: "u1", title: "Opening" }];
const READY = { content: "Text.", ingestion: "ready", documentIds: ["d1"] };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function draw(patch: Partial<IndexingStepProps> = {}) {
  const props: IndexingStepProps = {
    title: "The Long Road",
    units: UNITS,
    commit: async () => READY,
    onIndexed: vi.fn(),
    onContinuePending: vi.fn(),
    onIndexFailed: vi.fn(),
    onRetry: vi.fn(async () => undefined),
    firstCheck: <p>first check</p>,
    onFinish: vi.fn(),
    onOpenSettings: vi.fn(),
    ...patch,
  };
  render(<IndexingStep {...props} />);
  return props;
}

/** A few turns of the event loop: the retry, the new attempt and its progress each take one. */
const settle = async () => {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 5)));
};

describe("IndexingStep", () => {
  it("with one unit shows 0 of 1 until the upload answers, then All set with onIndexed once", async () => {
    const upload = deferred<unknown>();
    const props = draw({ commit: () => upload.promise });
    await settle();
    expect(screen.getByText("0 of 1 sections")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Uploading The Long Road" }).getAttribute("aria-valuenow")).toBe("0");
    await act(async () => upload.resolve(READY));
    await settle();
    expect(screen.getByRole("heading", { name: "All set" })).toBe(document.activeElement);
    expect(screen.getByText("first check")).toBeTruthy();
    expect(props.onIndexed).toHaveBeenCalledOnce();
  });

  type Wait = (() => Promise<boolean>) | undefined;
  it.each<[string, unknown, Wait, string]>([
    ["pending_publish", { ...READY, ingestion: "pending_publish" }, undefined, "Upload accepted"],
    ["not a sync result", "text", async () => true, "Processing your manuscript"],
    ["queued, never ready", { ...READY, ingestion: "queued" }, async () => false, "Processing your manuscript"],
    ["queued, ready after the wait", { ...READY, ingestion: "queued" }, async () => true, "All set"],
    ["queued, the wait fails", { ...READY, ingestion: "queued" }, async () => Promise.reject(new Error("x")), "Processing your manuscript"],
  ])("%s", async (_name, answer, waitUntilReady, heading) => {
    const props = draw({ commit: async () => answer, waitUntilReady });
    await settle();
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(props.onIndexed).toHaveBeenCalledTimes(heading === "All set" ? 1 : 0);
  });

  it("continuing while processing keeps the source and finishes the wizard, in that order", async () => {
    const order: string[] = [];
    draw({
      commit: async () => ({ ...READY, ingestion: "queued" }),
      onContinuePending: () => order.push("continue"),
      onFinish: () => order.push("finish"),
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Continue while Quillory finishes" }));
    expect(order).toEqual(["continue", "finish"]);
  });

  it.each([
    ["an expired session", new SessionError("No Quillory session: sign in and connect before indexing."), "token", "Open Settings to sign in"],
    ["signed out", new Error("boom"), null, "Open Settings to sign in"],
    ["another failure", new Error("boom"), "token", "Try again"],
  ])("a failed upload with %s", async (_name, error, token, button) => {
    companionStore.setState({ token });
    const props = draw({ commit: async () => Promise.reject(error) });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Quillory couldn't sync your manuscript. Make sure you're signed in and connected, then try again.",
    );
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
    expect(props.onIndexFailed).toHaveBeenCalledOnce();
  });

  it("Try again waits for onRetry and starts a new attempt; a failing onRetry leaves the step", async () => {
    const commit = vi.fn<() => Promise<unknown>>().mockRejectedValueOnce(new Error("boom")).mockRejectedValueOnce(new Error("boom"));
    commit.mockResolvedValue(READY);
    const onRetry = vi.fn<() => Promise<void>>().mockRejectedValueOnce(new Error("source link flow closed")).mockResolvedValue(undefined);
    const props = draw({ commit, onRetry });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(commit).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(commit).toHaveBeenCalledTimes(2);
    expect(props.onIndexFailed).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.getByRole("heading", { name: "All set" })).toBeTruthy();
  });

  it("waits for the session before uploading", async () => {
    const commit = vi.fn(async () => READY);
    draw({ commit, isReady: false });
    await settle();
    expect(screen.getByRole("heading", { name: "Connecting to Quillory…" })).toBeTruthy();
    expect(commit).not.toHaveBeenCalled();
  });
});

const result = (patch: Partial<ValidationResult>): ValidationResult => ({
  is_valid: true,
  errors: [],
  warnings: [],
  info: [],
  total_issues: 0,
  rules_checked: 12,
  rules_unexamined: 0,
  check_families_not_run: [],
  ...patch,
});

describe("first check verdicts", () => {
  it.each([
    ["all clear", {}, null, "No issues found, 12 rules checked"],
    ["no rule count", { rules_checked: null }, "Check finished in part", "We could not confirm that every established fact"],
    ["0 rules, 3 unexamined", { rules_checked: 0, rules_unexamined: 3 }, "Check finished in part", "We could not confirm that every established fact"],
    ["0 rules", { rules_checked: 0 }, "Still learning your story", "Quillory has no established facts"],
    ["1 unexamined", { rules_unexamined: 1 }, "Check finished in part", "1 established fact was not checked"],
    ["2 unexamined", { rules_unexamined: 2 }, "Check finished in part", "2 established facts were not checked"],
    ["no not-run list", { check_families_not_run: undefined }, "Check finished in part", "every kind of check"],
    ["a family not run", { check_families_not_run: ["timeline"] }, "Check finished in part", "every kind of check"],
    ["invalid without errors", { is_valid: false }, "Check finished in part", "every kind of check"],
  ])("%s", (_name, patch, title, text) => {
    const verdict = firstCheckVerdict(result(patch));
    expect(verdict.title).toBe(title);
    expect(verdict.text).toContain(text);
  });
});

describe("coverage summary", () => {
  const at = () => "then";
  it.each([
    ["a clean run", {}, "No issues found in the checks that ran", null, true],
    ["no not-run list (its normal title)", { check_families_not_run: undefined }, "No issues found in the checks that ran", null, true],
    ["2 unexamined", { rules_unexamined: 2 }, "Check finished in part", "2 established facts were not checked against this text, so this is not an all-clear.", false],
    ["unconfirmed", { is_valid: false }, "Check finished in part", "We could not confirm that every established fact was checked against this text, so this is not an all-clear.", false],
    ["no rule count", { rules_checked: "many" }, "Coverage unknown", "The check ran, but how many canon rules it applied is unknown.", false],
    ["0 rules", { rules_checked: 0 }, "No established facts were checked", "This run did not check any established facts, so this is not an all-clear.", false],
  ])("%s", (_name, patch, title, caveat, clear) => {
    const coverage = coverageOf(result(patch as Partial<ValidationResult>), null, at);
    expect([coverage.title, coverage.caveat, coverage.clear]).toEqual([title, caveat, clear]);
  });

  it("lists what the check covered", () => {
    const coverage = coverageOf(
      result({
        rules_unexamined: 1,
        units_checked: 4,
        checked_at: "2026-01-02T03:04:05Z",
        canon_version: "7",
        check_families_run: ["names", "places"],
        check_families_not_run: ["timeline"],
      }),
      "Opening",
      at,
    );
    expect(coverage.lines).toEqual([
      "12 rules checked",
      "1 established fact not checked",
      "4 units checked",
      "Scope: Opening",
      "Checked at then",
      "Canon version 7",
      "Checks run: names, places",
      "Not run: timeline",
    ]);
    expect(coverageOf(result({ is_valid: false, checked_at: "never" }), null, at).lines).toEqual(["Rules checked: unknown", "Scope: full project"]);
  });
});
