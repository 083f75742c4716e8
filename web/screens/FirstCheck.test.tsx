import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerShapeError, ServerError } from "../client/errors";
import type { ValidationResult } from "../client/validation";
import { SourceServicesContext, type SourceServices } from "../services/sources/sessionManager";
import { ValidationRuns, ValidationRunsContext } from "../services/validation/runner";
import { companionStore, initialCompanionData } from "../state/store";
import { useFakeClock } from "../tests/support/fakeClock";
import { useSourceSessionCleanup } from "../tests/support/sourceHarness";
import { ALREADY_RAN_NOT_SHOWN, CoverageSummary, FirstCheckSummary } from "./FirstCheck";

useFakeClock();
useSourceSessionCleanup();

const PATH = "/w/Book.scriv";
const CLEAN: ValidationResult = { is_valid: true, errors: [], warnings: [], info: [], total_issues: 0, rules_checked: 12, rules_unexamined: 0, check_families_not_run: [] };
const FOUND: ValidationResult = {
  ...CLEAN,
  is_valid: false,
  total_issues: 4,
  errors: ["one", "two", "three", "four"].map((m, i) => ({ rule_id: `r${i}`, message: `Finding ${m}`, conflicting_text: null })),
};

function services(validate: () => Promise<unknown>): SourceServices {
  const client = {
    validate: vi.fn(validate),
    validateUnit: vi.fn(),
    listProjectDocumentReadiness: vi.fn(async () => []),
    listValidations: vi.fn(async () => ({ validations: [] })),
  };
  const syncDocument = vi.fn(async (o: { onUnitsPushed?: (u: null) => void } = {}) => {
    o.onUnitsPushed?.(null);
    return { content: "Text.", ingestion: "ready" as const, documentIds: [] };
  });
  const context = { client, syncDocument, isSessionReady: true, sessionError: null, lastSyncedAt: null };
  return { ...context, contextFor: () => context } as unknown as SourceServices;
}

function draw(value: SourceServices | null) {
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const runs = new ValidationRuns();
  const tree = (v: SourceServices | null) => (
    <QueryClientProvider client={queries}>
      <ValidationRunsContext.Provider value={runs}>
        <SourceServicesContext.Provider value={v}>
          <FirstCheckSummary path={PATH} />
        </SourceServicesContext.Provider>
      </ValidationRunsContext.Provider>
    </QueryClientProvider>
  );
  const drawn = render(tree(value));
  return { redraw: (v: SourceServices | null) => drawn.rerender(tree(v)) };
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(50));
const box = () => document.querySelector("[data-slot=first-check]")?.textContent ?? "";

beforeEach(() => {
  companionStore.setState({ ...initialCompanionData(), watchedPaths: [PATH, "/w/Other.scriv"], focusedPath: "/w/Other.scriv", accountId: "a1" });
});

describe("FirstCheckSummary", () => {
  it.each([
    ["a clean result", async () => CLEAN, "No issues found, 12 rules checked"],
    ["findings (the first three listed)", async () => FOUND, "4 possible issues foundFinding oneFinding twoFinding three"],
    ["a failure", async () => Promise.reject(new Error("boom")), "Companion ran into a problem"],
    // An answer the page cannot read is no outage: waiting for the service would not mend it.
    [
      "an answer of another shape as a problem, not an outage",
      async () => Promise.reject(new AnswerShapeError("Server returned a response without job_id or is_valid (top-level keys: status)", { answer: "check enqueue", field: "" })),
      "Companion ran into a problemSomething interrupted Companion. Try again. If it keeps happening, quit Companion and open it again.",
    ],
    ["the service failing", async () => Promise.reject(new ServerError("HTTP 503: down")), "Quillory is temporarily unavailableChecking is paused while Quillory recovers."],
  ])("focuses its source, claims the first check and shows %s", async (_name, validate, text) => {
    draw(services(validate));
    await flush();
    await flush();
    expect(companionStore.getState().focusedPath).toBe(PATH);
    expect(box()).toContain(text);
    expect(box()).toContain("This first check is part of setup. After this, Quillory checks after you save.");
  });

  it("does not run a second first check for the source and account, and says where its findings are", async () => {
    companionStore.getState().claimFirstCheck(PATH);
    companionStore.getState().setValidationStateFor(PATH, { status: "complete", results: CLEAN });
    const value = services(async () => CLEAN);
    companionStore.getState().setFocusedPath(PATH);
    draw(value);
    await flush();
    expect(box()).toContain("Your first check already ran for this manuscript. Open Quillory to see it or check again.");
    expect((value.client as unknown as { validate: ReturnType<typeof vi.fn> }).validate).not.toHaveBeenCalled();
  });

  it("after a manuscript was added again, offers its check instead of pointing at findings no screen shows", async () => {
    companionStore.getState().claimFirstCheck(PATH);
    const value = services(async () => FOUND);
    companionStore.getState().setFocusedPath(PATH);
    draw(value);
    await flush();
    expect(box()).toContain(ALREADY_RAN_NOT_SHOWN);
    expect(box()).not.toContain("Open Quillory to see it");
    const validate = (value.client as unknown as { validate: ReturnType<typeof vi.fn> }).validate;
    expect(validate).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await flush();
    await flush();
    expect(validate).toHaveBeenCalledTimes(1);
    expect(box()).toContain("4 possible issues found");
  });

  it("keeps the first check's findings when a later sync or check fails", async () => {
    draw(services(async () => FOUND));
    await flush();
    await flush();
    expect(box()).toContain("4 possible issues found");
    act(() => companionStore.getState().setValidationStateFor(PATH, { status: "error", error: "Quillory could not take the save." }));
    expect(box()).toContain("4 possible issues found");
    expect(box()).not.toContain("Companion ran into a problem");
  });

  it("without a session says after 15 seconds that the check has not started, and starts once a session comes", async () => {
    const { redraw } = draw(null);
    await act(() => vi.advanceTimersByTimeAsync(14_999));
    expect(box()).toContain("Checking your manuscript…");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(box()).toContain("The check hasn't started");
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await flush();
    expect(box()).toContain("The check hasn't started");
    redraw(services(async () => CLEAN));
    await flush();
    await flush();
    expect(box()).toContain("No issues found, 12 rules checked");
  });
});

describe("CoverageSummary", () => {
  it("lists what the check covered under its title", () => {
    render(<CoverageSummary results={{ ...CLEAN, rules_unexamined: 2 }} scopedUnit={null} />);
    expect(screen.getByText("Check finished in part")).toBeTruthy();
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["12 rules checked", "2 established facts not checked", "Scope: full project"]);
    expect(screen.getByRole("list", { name: "What this check covered" })).toBeTruthy();
  });
});
