// The focused source's automatic check and the facade's classification, drawn
// with a scripted session and fake timers.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render } from "@testing-library/react";
import { useEffect, useLayoutEffect, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ValidationRun } from "../../client/decode/validation";
import type { ValidationResult } from "../../client/validation";
import type { Frequency } from "../../bridge/native";
import { companionStore, initialCompanionData, selectSource } from "../../state/store";
import { useFakeClock } from "../../tests/support/fakeClock";
import { SourceServicesContext, type SourceServices } from "../sources/sessionManager";
import { AutoCheckScheduler } from "./AutoCheckScheduler";
import { ValidationRuns, ValidationRunsContext } from "./runner";
import { CLASSIFY_FAILED, LIST_WAIT_MS, REOPEN_FAILED, useCheckStarter, useValidation, useValidationSession, type Validation } from "./useValidation";
import { SyncInFlightError } from "../../state/errors";

useFakeClock();

const PATH = "/w/Book.scriv";
const WARNING = { rule_id: "r1", message: "Eyes change colour", conflicting_text: "green eyes" };
const RESULT: ValidationResult = { is_valid: true, errors: [], warnings: [WARNING], info: [], total_issues: 1, rules_checked: 3 };

function services(classify: () => Promise<unknown> = async () => ({})) {
  const client = {
    validate: vi.fn(async () => RESULT),
    validateUnit: vi.fn(),
    listProjectDocumentReadiness: vi.fn(async () => []),
    listValidations: vi.fn(async (): Promise<{ validations: ValidationRun[] }> => ({ validations: [] })),
    classifyFinding: vi.fn(classify),
    getValidation: vi.fn(async (id: string) => {
      if (id === "gone") throw new Error("404");
      return { id, source_unit: "Opening", result: RESULT };
    }),
  };
  const syncDocument = vi.fn(async (o: { onUnitsPushed?: (u: null) => void; onPlanAsked?: () => void } = {}) => {
    o.onUnitsPushed?.(null);
    return { content: "Text.", ingestion: "ready" as const, documentIds: [] };
  });
  const context = { client, syncDocument, isSessionReady: true, sessionError: null };
  const value = { ...context, contextFor: () => context } as unknown as SourceServices;
  return { client, syncDocument, value };
}

let facade: Validation | null = null;
function Probe() {
  const current = useValidation();
  useEffect(() => {
    facade = current;
  });
  return null;
}

function draw(value: SourceServices, children: ReactNode) {
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={queries}>
      <ValidationRunsContext.Provider value={new ValidationRuns()}>
        <SourceServicesContext.Provider value={value}>{children}</SourceServicesContext.Provider>
      </ValidationRunsContext.Provider>
    </QueryClientProvider>,
  );
}

function watch(frequency: Frequency) {
  companionStore.setState(initialCompanionData());
  companionStore.setState({ watchedPaths: [PATH], focusedPath: PATH, activeProjectId: "proj-1" });
  companionStore.getState().updateSourceSettings(PATH, { frequency });
}

const save = () => act(() => companionStore.getState().setLastChangeDetectedAtFor(PATH, new Date().toISOString()));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const queued = () => selectSource(companionStore.getState(), PATH).validation?.queued;

beforeEach(() => watch("on_save"));
afterEach(() => {
  cleanup();
  facade = null;
});

describe("AutoCheckScheduler", () => {
  it("starts an on_save check 2,000 ms after the save and consumes the change", async () => {
    const s = services();
    draw(s.value, <AutoCheckScheduler />);
    await save();
    expect(queued()).toBe(true);
    await advance(1_999);
    expect(s.syncDocument).not.toHaveBeenCalled();
    await advance(1);
    expect(s.syncDocument).toHaveBeenCalledTimes(1);
    expect(selectSource(companionStore.getState(), PATH).lastChangeDetectedAt).toBeNull();
    // The findings wait for the saved checks' list, which comes a tick after the answer.
    await advance(1);
    expect(s.client.validate).toHaveBeenCalledWith(expect.objectContaining({ initiatedBy: "auto" }));
    expect(selectSource(companionStore.getState(), PATH).validation).toMatchObject({ status: "complete", queued: false });
  });

  // The store's writes wake every subscriber of the window: the sync's first native command goes before them.
  it("at the due time asks the sync for its plan before any store write, then shows the run and takes back the change", async () => {
    const s = services();
    let writes = 0;
    const seen: string[] = [];
    s.syncDocument.mockImplementationOnce(async (o = {}) => {
      seen.push(`asked after ${writes} writes`);
      o.onPlanAsked?.();
      seen.push(`then ${selectSource(companionStore.getState(), PATH).validation?.status}`);
      o.onUnitsPushed?.(null);
      return { content: "Text.", ingestion: "ready" as const, documentIds: [] };
    });
    draw(s.value, <AutoCheckScheduler />);
    await save();
    await advance(1_999);
    const stop = companionStore.subscribe(() => (writes += 1));
    await advance(1);
    stop();
    expect(seen).toEqual(["asked after 0 writes", "then validating"]);
    expect(selectSource(companionStore.getState(), PATH).lastChangeDetectedAt).toBeNull();
  });

  // A save makes the shown results stale at once; until the queued mark follows, the card says the
  // Story Bible changed. The mark must land before the window draws again, in the renders' own turn.
  it("marks a save queued before the window draws again", async () => {
    draw(services().value, <AutoCheckScheduler />);
    companionStore.getState().setLastChangeDetectedAtFor(PATH, new Date().toISOString());
    // Renders run in microtasks; a frame or a timer never comes here.
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    expect(queued()).toBe(true);
  });

  // The mark carries the save's detection time; the scheduler may first see it later.
  it.each([
    ["seen as it was detected", 0, 2_000],
    ["seen 300 ms after it was detected", -300, 1_700],
    ["stamped ahead of the clock", 5_000, 2_000],
    ["stamped before the delay had begun", -60_000, 0],
  ])("starts the check of a save %s after the rest of its delay", async (_name, offset, wait) => {
    const s = services();
    draw(s.value, <AutoCheckScheduler />);
    await act(() => companionStore.getState().setLastChangeDetectedAtFor(PATH, new Date(Date.now() + offset).toISOString()));
    if (wait > 0) {
      await advance(wait - 1);
      expect(s.syncDocument).not.toHaveBeenCalled();
    }
    await advance(1);
    expect(s.syncDocument).toHaveBeenCalledTimes(1);
  });

  it("gives four saves 2 s apart on an idle source one check, 30,000 ms after the last", async () => {
    watch("idle");
    const s = services();
    draw(s.value, <AutoCheckScheduler />);
    for (let i = 0; i < 4; i += 1) {
      await save();
      await advance(2_000);
    }
    expect(s.syncDocument).not.toHaveBeenCalled();
    await advance(27_999);
    expect(s.syncDocument).not.toHaveBeenCalled();
    await advance(1);
    expect(s.syncDocument).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["manual", false],
    ["paused", true],
  ] as const)("never checks a %s source, and takes back the queued mark when it stops being due", async (frequency, pause) => {
    const s = services();
    draw(s.value, <AutoCheckScheduler />);
    await save();
    expect(queued()).toBe(true);
    act(() =>
      pause ? companionStore.getState().updateSourceSettings(PATH, { paused: true }) : companionStore.getState().updateSourceSettings(PATH, { frequency }),
    );
    expect(queued()).toBe(false);
    await advance(60_000);
    expect(s.syncDocument).not.toHaveBeenCalled();
  });
});

describe("useValidation: classification", () => {
  async function withFinding(classify?: () => Promise<unknown>) {
    const s = services(classify);
    companionStore.getState().setValidationStateFor(PATH, { status: "complete", results: RESULT, completedSaveRevision: 0 });
    draw(s.value, <Probe />);
    await advance(0);
    expect(facade?.findings).toHaveLength(1);
    return s;
  }

  it("hides a classified finding at once and records its key; undo shows it again without a request", async () => {
    const s = await withFinding();
    const finding = facade!.findings[0];
    await act(() => facade!.classifyIssue(finding, "intentional"));
    expect(facade?.findings).toEqual([]);
    expect(companionStore.getState().classifiedKeys).toEqual(["r1\u0000green eyes"]);
    expect(facade?.canUndo).toBe(true);
    act(() => facade!.undoClassify());
    expect(facade?.findings).toHaveLength(1);
    expect(companionStore.getState().classifiedKeys).toEqual([]);
    expect(s.client.classifyFinding).toHaveBeenCalledTimes(1);
  });

  it("brings a refused classification back with its message", async () => {
    await withFinding(async () => {
      throw new Error("refused");
    });
    await act(() => facade!.classifyIssue(facade!.findings[0], "intentional"));
    expect(facade?.findings).toHaveLength(1);
    expect(facade?.classifyError).toBe(CLASSIFY_FAILED);
    expect(companionStore.getState().classifiedKeys).toEqual([]);
  });

  it("refuses a belief classification without its status", async () => {
    await withFinding();
    await expect(facade!.classifyIssue(facade!.findings[0], "belief")).rejects.toThrow("beliefStatus is required for a belief classification");
  });
});

describe("useValidation: runs and saved checks", () => {
  it("reopens a saved check read-only, and says so when it cannot be loaded", async () => {
    const s = services();
    draw(s.value, <Probe />);
    await act(() => facade!.reopenValidation("v-1"));
    expect(facade).toMatchObject({ historyReadOnly: true, scopedUnit: "Opening", state: "current" });
    expect(facade?.findings.map((f) => f.sourceUnit)).toEqual(["Opening"]);
    await act(() => facade!.reopenValidation("gone"));
    expect(selectSource(companionStore.getState(), PATH).validation).toMatchObject({ status: "error", error: REOPEN_FAILED });
  });

  it("puts an automatic check blocked by a running sync back in line and reports the request's error", async () => {
    const s = services();
    s.syncDocument.mockRejectedValueOnce(new SyncInFlightError());
    draw(s.value, <Probe />);
    act(() => facade!.runAutoValidation());
    await advance(0);
    expect(selectSource(companionStore.getState(), PATH).lastChangeDetectedAt).toBeTruthy();
    expect(facade?.error?.message).toBe(new SyncInFlightError().message);
    expect(facade?.state).toBe("failed");
  });

  const NEW_RUN: ValidationRun = { id: "v-new", source_unit: null, rules_checked: 3 };
  it.each<[string, { validations: ValidationRun[] } | Error | "late", boolean, number]>([
    ["comes in the same commit as its findings", { validations: [NEW_RUN] }, true, 2],
    ["cannot be fetched: the findings come alone, the list after them", new Error("503"), false, 3],
    ["is slower than the findings may wait: they come alone, the list after them", "late", false, 3],
  ])("the saved checks' list of a finished check %s", async (_name, second, together, fetches) => {
    const s = services();
    s.client.listValidations.mockResolvedValueOnce({ validations: [] });
    if (second instanceof Error) s.client.listValidations.mockRejectedValueOnce(second);
    else if (second === "late") s.client.listValidations.mockReturnValueOnce(new Promise((r) => setTimeout(() => r({ validations: [NEW_RUN] }), LIST_WAIT_MS + 1_000)));
    else s.client.listValidations.mockResolvedValueOnce(second);
    s.client.listValidations.mockResolvedValue({ validations: [NEW_RUN] });
    // What each commit drew: how many findings, and the saved checks listed beside them.
    const commits: { findings: number; listed: string[] }[] = [];
    function Commits() {
      const current = useValidation();
      useLayoutEffect(() => {
        facade = current;
        commits.push({ findings: current.findings.length, listed: current.historyRuns.map((r) => r.id) });
      });
      return null;
    }
    draw(s.value, <Commits />);
    await advance(0);
    expect(commits.at(-1)).toEqual({ findings: 0, listed: [] });
    act(() => facade!.runAutoValidation());
    await advance(LIST_WAIT_MS + 100);
    const withFindings = commits.filter((c) => c.findings > 0);
    expect(withFindings.length).toBeGreaterThan(0);
    expect(withFindings.every((c) => c.listed.includes("v-new"))).toBe(together);
    expect(commits.at(-1)).toEqual({ findings: 1, listed: ["v-new"] });
    expect(s.client.listValidations).toHaveBeenCalledTimes(fetches);
  });

  // The native side plans the sync while the page draws the check's status, not after.
  it.each<[string, (v: Validation) => Promise<unknown>]>([
    [
      "an automatic check after a save",
      async () => {
        await save();
        await advance(2_000);
      },
    ],
    ["a check asked on screen", async (v) => act(() => v.runValidation())],
    ["a check of one unit", async (v) => act(() => v.runUnitValidation({ id: "u1", title: "Opening", content: "Text." }))],
  ])('%s has asked for its sync before "Checking…" is first drawn', async (_name, begin) => {
    const s = services();
    // For each render showing the check running: how many syncs had been asked for by then.
    const syncsWhenDrawn: number[] = [];
    function Status() {
      const current = useValidation();
      if (current.state === "validating") syncsWhenDrawn.push(s.syncDocument.mock.calls.length);
      useEffect(() => {
        facade = current;
      });
      return null;
    }
    draw(
      s.value,
      <>
        <AutoCheckScheduler />
        <Status />
      </>,
    );
    await advance(0);
    await begin(facade!);
    expect(syncsWhenDrawn.length).toBeGreaterThan(0);
    expect(syncsWhenDrawn[0]).toBe(1);
  });

  it("clears the queued mark and starts nothing without a session", async () => {
    draw(null as unknown as SourceServices, <Probe />);
    companionStore.getState().setValidationStateFor(PATH, { queued: true });
    act(() => facade!.runValidation());
    expect(selectSource(companionStore.getState(), PATH).validation?.queued).toBe(false);
    expect(facade?.isConnected).toBe(false);
  });
});

// Those that only start checks, or hold what the card's sections share, read none of the
// check's record: its steps at every save must not draw them again.
describe("what a check's steps do not draw again", () => {
  const steps: [string, () => void][] = [
    ["a save", () => companionStore.getState().setLastChangeDetectedAtFor(PATH, new Date().toISOString())],
    ["the queued mark", () => companionStore.getState().setValidationStateFor(PATH, { queued: true })],
    ["a check's start", () => companionStore.getState().setValidationStateFor(PATH, { queued: false, status: "validating" })],
    ["its findings", () => companionStore.getState().setValidationStateFor(PATH, { status: "complete", results: RESULT, lastCheckedAt: new Date().toISOString() })],
    ["its failure", () => companionStore.getState().setValidationStateFor(PATH, { status: "error", error: "The service refused the check." })],
  ];
  it.each([
    ["a check starter", () => useCheckStarter()],
    ["the card's session", () => useValidationSession()],
  ])("%s", async (_name, use) => {
    const drawn: string[] = [];
    let step = "first";
    function Counted() {
      use();
      drawn.push(step);
      return null;
    }
    draw(services().value, <Counted />);
    await advance(0);
    for (const [name, change] of steps) {
      step = name;
      act(change);
    }
    expect(drawn.filter((s) => s !== "first")).toEqual([]);
  });
});
