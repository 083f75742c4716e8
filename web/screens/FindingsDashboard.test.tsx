import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen, within } from "@testing-library/react";
import { options, type VNode } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore, type ValidationState } from "../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { ServerError } from "../client/errors";
import { applyValidationFailure } from "../services/validation/runner";
import { announcementFor, FindingsDashboard } from "./FindingsDashboard";
import { FindingCard, FindingGroup } from "./FindingList";
import { RoadViewsContext } from "./roadViews";
import { RelinkCard } from "./SourceCards";
import { WATCHED_MANUSCRIPTS } from "./Sources";

useFreshPageCleanup();
afterEach(cleanup);

async function show(watchedPaths: string[]) {
  const host = freshPage({});
  companionStore.setState({ watchedPaths, focusedPath: watchedPaths[0] ?? null });
  render(
    <QueryClientProvider client={new QueryClient()}>
      <RoadViewsContext.Provider value={{ RelinkCard }}>
        <FindingsDashboard />
      </RoadViewsContext.Provider>
    </QueryClientProvider>,
  );
  await act(flush);
  return (event: string, payload: Record<string, unknown>) => act(() => void host.emit(event, { transition_epoch: 0, ...payload }));
}

/** How many times the runtime drew what each matcher picks while `step` and what it started settle. */
async function drawnDuring(step: () => void, matchers: ((vnode: VNode) => boolean)[]): Promise<number[]> {
  const counts = matchers.map(() => 0);
  const previous = options.diffed;
  options.diffed = (vnode: VNode) => {
    matchers.forEach((matches, i) => {
      if (matches(vnode)) counts[i]! += 1;
    });
    previous?.(vnode);
  };
  try {
    act(step);
    await act(flush);
  } finally {
    options.diffed = previous;
  }
  return counts;
}

const named = (name: string) => (vnode: VNode) => typeof vnode.type === "function" && vnode.type.name === name;

const BOOK = "/w/Book.scriv";
const found = { is_valid: false, errors: [{ rule_id: "names", message: "Mara is also spelt Marra", conflicting_text: null }], warnings: [], info: [] };

describe("FindingsDashboard", () => {
  it("with nothing watched shows only the empty card and asks to connect", async () => {
    await show([]);
    expect(screen.getByText("No manuscripts watched yet. Link a Scrivener or Final Draft manuscript to get started.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add a manuscript" })).toBeTruthy();
    expect(screen.queryAllByRole("status").filter((s) => s.textContent !== "")).toEqual([]);
    expect(screen.getByText("Connect to Quillory to run validations.")).toBeTruthy();
  });

  it.each([
    [["/w/One.scriv"], 0],
    [["/w/One.scriv", "/w/Two.fdx"], 2],
  ])("makes rows choosable only when several sources are watched (%j)", async (paths, pressable) => {
    await show(paths);
    expect(screen.queryAllByRole("button", { pressed: true }).length + screen.queryAllByRole("button", { pressed: false }).length).toBe(pressable);
  });

  it.each([
    [0, "Validation complete. No issues found."],
    [1, "Validation complete. 1 issue found."],
    [2, "Validation complete. 2 issues found."],
  ])("announces %d findings", (n, text) => expect(announcementFor(n)).toBe(text));

  // The notices above the findings that speak of the project's place (the row in the list has its own status line).
  const placeNotices = () =>
    ["Project not found", "Project moved or unavailable", "The drive with this project isn't connected"]
      .flatMap((t) => screen.queryAllByText(t))
      .filter((e) => !e.closest(`[aria-label="${WATCHED_MANUSCRIPTS}"]`));

  it.each([
    ["moved", "moved_project", "Locate moved project…"],
    ["on a drive that is gone", "drive_disconnected", "See help"],
  ])("tells of a project %s once, and not after it came back", async (_name, code, action) => {
    const emit = await show([BOOK]);
    emit("watcher:error", { path: BOOK, code, message: "m" });
    emit("scrivener:source-missing", { path: BOOK, timestamp: "1s" });
    expect(placeNotices()).toHaveLength(1);
    expect(screen.getByRole("button", { name: action })).toBeTruthy();
    emit("scrivener:source-recovered", { path: BOOK, timestamp: "2s" });
    expect(placeNotices()).toEqual([]);
  });

  it("leaves a check stopped by a book gone from the service to the book's own notice", async () => {
    await show([BOOK]);
    act(() => companionStore.getState().setValidationStateFor(BOOK, { status: "error", error: 'HTTP 404: {"detail":"Unknown project"}' }));
    expect(screen.getByText("Companion ran into a problem")).toBeTruthy();
    act(() => companionStore.getState().setSessionFailureFor(BOOK, "project_missing"));
    expect(screen.queryByText("Companion ran into a problem")).toBeNull();
    expect(screen.queryByText(/HTTP 404/)).toBeNull();
    act(() => companionStore.getState().setValidationStateFor(BOOK, { status: "idle", error: null }));
    expect(screen.getByText("Choose another project to run validations.")).toBeTruthy();
    expect(screen.queryByText("Connect to Quillory to run validations.")).toBeNull();
  });

  it.each([
    ["asked from a control of the card", "card", false, "Results"],
    ["asked from a control of the card, disabled while the check runs", "card then body", false, "Results"],
    ["after a save, with focus left in the card", "card", true, null],
    ["asked elsewhere, the page's body focused", "body", false, null],
    ["while the writer is in another part of the window", "outside", false, null],
  ])("after a check %s, focus moves to the outcome only when asked for there", async (_name, focusAt, auto, focused) => {
    await show([BOOK]);
    const set = (patch: Partial<ValidationState>) => act(() => companionStore.getState().setValidationStateFor(BOOK, patch));
    // Stand-ins for a control inside the validation card and one elsewhere in the window.
    const inCard = document.createElement("button");
    screen.getByRole("region", { name: "Validation" }).append(inCard);
    const outside = document.createElement("button");
    document.body.append(outside);
    if (focusAt.startsWith("card")) inCard.focus();
    if (focusAt === "outside") outside.focus();
    set({ status: "validating", initiatedAuto: auto });
    if (focusAt === "card then body") inCard.blur();
    const before = document.activeElement;
    set({ status: "complete", results: { is_valid: false, errors: [{ rule_id: "r", message: "Mara or Marra?", conflicting_text: null }], warnings: [], info: [] } });
    await act(flush);
    if (focused === null) expect(document.activeElement).toBe(before);
    else expect(document.activeElement).toBe(screen.getByRole("heading", { name: focused }));
    inCard.remove();
    outside.remove();
  });

  it("names the units of the last check once it has ended, never as a check still running", async () => {
    await show([BOOK]);
    const set = (patch: Partial<ValidationState>) => act(() => companionStore.getState().setValidationStateFor(BOOK, patch));
    set({ status: "complete", scopedUnits: ["Document structure"], results: { is_valid: true, errors: [], warnings: [], info: [] } });
    expect(screen.getByText("Last check: Document structure")).toBeTruthy();
    set({ status: "validating" });
    expect(screen.queryByText(/Document structure/)).toBeNull();
    expect(screen.queryByText(/^Checking Document structure/)).toBeNull();
  });

  it("follows each step of a check, and of the next one, in the card", async () => {
    await show([BOOK]);
    const found = { is_valid: false, errors: [{ rule_id: "names", message: "Mara is also spelt Marra", conflicting_text: null }], warnings: [], info: [] };
    const clean = { is_valid: true, errors: [], warnings: [], info: [] };
    // Each step: what the card shows and no longer shows.
    const steps: [string, Partial<ValidationState>, string[], string[]][] = [
      ["queued", { queued: true }, ["Change detected"], ["Mara is also spelt Marra"]],
      ["running", { queued: false, status: "validating" }, [], ["Change detected"]],
      ["answered with a finding", { status: "complete", results: found }, ["Mara is also spelt Marra", "Results"], []],
      ["running again", { status: "validating" }, ["Mara is also spelt Marra"], []],
      ["answered clean", { status: "complete", results: clean }, [], ["Mara is also spelt Marra"]],
      ["failed", { status: "error", error: "The file changed while it was being sent." }, ["Companion ran into a problem"], ["Mara is also spelt Marra"]],
    ];
    const card = () => screen.getByRole("region", { name: "Validation" });
    for (const [name, patch, shown, gone] of steps) {
      act(() => companionStore.getState().setValidationStateFor(BOOK, patch));
      await act(flush);
      for (const text of shown) expect(card().textContent, `${name}: ${text}`).toContain(text);
      for (const text of gone) expect(card().textContent, `${name}: ${text}`).not.toContain(text);
    }
  });

  it.each<[string, Partial<ValidationState>, boolean]>([
    ["turns while the check runs", { status: "validating", answered: false }, false],
    ["stands still once the check's answer is in", { status: "validating", answered: true }, true],
  ])("the status banner's spinner %s", async (_, patch, still) => {
    await show([BOOK]);
    act(() => {
      companionStore.getState().setFileWatcherActive(true);
      companionStore.getState().setConnectionFor(BOOK, "connected");
      companionStore.getState().setValidationStateFor(BOOK, patch);
    });
    await act(flush);
    const spinner = screen.getByText("Validating", { selector: "p" }).closest('[role="status"]')?.querySelector("svg");
    expect(spinner?.getAttribute("class")).toContain("animate-spin");
    expect(spinner?.getAttribute("class")?.includes("[animation-play-state:paused]")).toBe(still);
  });

  it("keeps the last check's findings beside the notice of a check or sync that failed after it", async () => {
    await show([BOOK]);
    const found = { is_valid: false, errors: [{ rule_id: "names", message: "Mara is also spelt Marra", conflicting_text: null }], warnings: [], info: [] };
    act(() => companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: found }));
    act(() => companionStore.getState().setValidationStateFor(BOOK, { status: "error", error: "The file changed while it was being sent." }));
    expect(screen.getByText("Companion ran into a problem")).toBeTruthy();
    expect(screen.getByText("Mara is also spelt Marra")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Results" })).toBeTruthy();
  });

  it.each([
    ["the service failing", new ServerError("HTTP 503"), "Quillory is temporarily unavailable"],
    ["a fault of its own", new Error("The file changed while it was being sent."), "Companion ran into a problem"],
  ])("names %s the same for a check it did not start itself", async (_name, error, title) => {
    await show([BOOK]);
    act(() => applyValidationFailure(error, BOOK));
    expect(screen.getByText(title)).toBeTruthy();
  });

  // A finding quoting its unit's text, and a parse of that unit: the card offers the quote while the passage is there.
  const quoted = {
    ...found,
    errors: [{ ...found.errors[0], conflicting_text: "Mara went home", verified: true, start_position: 0, end_position: 14, source_attestation: { document_name: "Chapter 1" } }],
  };
  const parseOf = (content: string) => ({ sourceUnits: [{ id: "u1", title: "Chapter 1", content }], unitContents: new Map(), content, statedTitle: null });

  it.each<[string, () => void, number, number, number]>([
    // The save marks the findings stale; with the freshness filter at "all" none of the cards changes.
    ["a save", () => companionStore.getState().setLastChangeDetectedAtFor(BOOK, "2026-01-01T00:00:00.000Z"), 0, 0, 1],
    // The finding's passage is still there once: its currency, and so its group, holds.
    [
      "a save's parse with new text",
      () => companionStore.getState().setLastParse(BOOK, { revision: 9, scope: "", parse: parseOf("Mara went home. Save 2.") }),
      0,
      0,
      0,
    ],
    [
      "a save's parse that changes the finding's passage",
      () => companionStore.getState().setLastParse(BOOK, { revision: 9, scope: "", parse: parseOf("Mara went away.") }),
      1,
      1,
      0,
    ],
    // An answer that keeps the finding's record (a check of other units) keeps its card; a record anew is drawn.
    ["an answer that keeps the finding's record", () => companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: { ...quoted, warnings: [] } }), 0, 1, 1],
    ["an answer with the finding anew", () => companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: { ...quoted, errors: [{ ...quoted.errors[0] }] } }), 1, 1, 1],
  ])("draws the finding cards, their groups and the check's card again after %s only when they change", async (_name, step, drawn, groupsDrawn, cardsDrawn) => {
    await show([BOOK]);
    act(() => {
      companionStore.getState().setLastParse(BOOK, { revision: 8, scope: "", parse: parseOf("Mara went home.") });
      companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: quoted });
    });
    await act(flush);
    // The check's card, by its name: a parse draws again only what lists the units.
    const counts = await drawnDuring(step, [(v) => v.type === FindingCard, (v) => v.type === FindingGroup, named("CheckCard")]);
    expect(counts).toEqual([drawn, groupsDrawn, cardsDrawn]);
    expect(screen.getByText("Mara is also spelt Marra")).toBeTruthy();
  });

  // A save flips the results to stale (the bar gains its freshness toggle); an answer of the same
  // findings in new records offers the same choices: neither draws the selects or the severity toggle
  // again. The save's parse follows the store by itself, and the notes above the findings change with
  // a whole check's start and end only in a prior check's list: the card's steps draw neither again.
  it.each<[string, () => void, number, number, number, number]>([
    ["a save's change mark", () => companionStore.getState().setLastChangeDetectedAtFor(BOOK, new Date().toISOString()), 0, 1, 2, 0],
    ["a check's start", () => companionStore.getState().setValidationStateFor(BOOK, { status: "validating" }), 0, 0, 0, 0],
    ["an answer of the same findings anew", () => companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: { ...found, errors: [{ ...found.errors[0]! }] } }), 0, 0, 0, 0],
  ])("draws the filter bar, the parse's follower and the check's notes again after %s only when what they read changes", async (_name, step, selects, toggles, parses, notes) => {
    await show([BOOK]);
    act(() => {
      companionStore.getState().setConnectionFor(BOOK, "connected");
      companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: found });
    });
    await act(flush);
    const counts = await drawnDuring(step, ["FilterSelect", "ToggleGroup", "FocusedSourceParse", "CheckNotes"].map(named));
    expect(counts).toEqual([selects, toggles, parses, notes]);
  });

  it("keeps the writer's freshness choice made once a save marked the results stale", async () => {
    await show([BOOK]);
    act(() => companionStore.getState().setValidationStateFor(BOOK, { status: "complete", results: found }));
    await act(flush);
    act(() => companionStore.getState().setLastChangeDetectedAtFor(BOOK, new Date().toISOString()));
    await act(flush);
    act(() => screen.getByRole("button", { name: "Out of date" }).click());
    expect(companionStore.getState().sources[BOOK]?.findingFilters?.freshness).toBe("stale");
    act(() => within(screen.getByRole("group", { name: "Filter by severity" })).getByRole("button", { name: /^Most serious/ }).click());
    expect(companionStore.getState().sources[BOOK]?.findingFilters).toMatchObject({ severity: "error", freshness: "stale" });
  });

  it("marks a row whose book is gone as such, never as watching for saves", async () => {
    await show([BOOK, "/w/Other.scriv"]);
    act(() => companionStore.getState().setFileWatcherActive(true));
    for (const p of [BOOK, "/w/Other.scriv"]) act(() => companionStore.getState().setConnectionFor(p, "connected"));
    act(() => companionStore.getState().setSessionFailureFor("/w/Other.scriv", "project_missing"));
    const rows = screen.getAllByRole("button", { pressed: false }).concat(screen.getAllByRole("button", { pressed: true }));
    const other = rows.find((r) => r.textContent?.includes("Other.scriv"));
    expect(other?.textContent).toContain("Quillory project not found");
    expect(other?.textContent).not.toContain("Watching for saves");
  });
});
