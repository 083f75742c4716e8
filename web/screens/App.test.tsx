import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { OverallStatus } from "../state/status";
import { companionStore, initialCompanionData, type CompanionData } from "../state/store";
import { footerText, relativeAge, useRecoveredNotice, WindowNotices } from "./App";
import { ErrorBoundary, safeErrorName } from "./ScreenBoundary";

describe("relativeAge", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    ["2026-03-01T11:59:30Z", "just now"],
    ["2026-03-01T11:59:00Z", "1m ago"],
    ["2026-03-01T11:00:01Z", "59m ago"],
    ["2026-03-01T10:59:00Z", "1h ago"],
    ["2026-02-27T10:00:00Z", "50h ago"],
    ["2026-03-01T12:05:00Z", "just now"],
    ["not a time", "just now"],
  ])("%s reads %s", (iso, text) => {
    expect(relativeAge(iso, now)).toBe(text);
  });
});

describe("the footer", () => {
  const BOOK = "/w/Book.scriv";
  const OTHER = "/w/Other.scriv";
  const state = (sources: CompanionData["sources"]): CompanionData => ({
    ...initialCompanionData(),
    watchedPaths: [BOOK, OTHER],
    focusedPath: BOOK,
    fileWatcherActive: true,
    token: "t",
    sources: { [BOOK]: { connection: "connected" }, [OTHER]: { connection: "connected" }, ...sources },
  });
  const sync = (patch: object) => ({ connection: "connected" as const, sync: { observedSaveRevision: 0, status: "idle" as const, lastSyncedAt: null, ingestion: null, pendingDocumentIds: [], ...patch } });

  it.each<[string, CompanionData["sources"], string]>([
    ["nothing sent yet", {}, "Not sent to Quillory yet"],
    ["everything sent before this window opened", { [BOOK]: sync({ acceptedBefore: true }) }, "Up to date with Quillory"],
    ["only the last check the service kept known", { [BOOK]: { connection: "connected", validation: { restoredFromService: true } } }, "Sent to Quillory earlier"],
    ["another manuscript being sent", { [OTHER]: sync({ status: "syncing" }) }, "Updating Quillory... · Other.scriv"],
    ["another manuscript being checked", { [OTHER]: { connection: "connected", validation: { status: "validating" } } }, "Not sent to Quillory yet · Other.scriv"],
    ["the selected manuscript being sent while another is", { [BOOK]: sync({ status: "syncing" }), [OTHER]: sync({ status: "syncing" }) }, "Updating Quillory..."],
  ])("with %s reads what happened to the manuscript it names", (_name, sources, text) => {
    expect(footerText(state(sources))).toBe(text);
  });

  it("tells above every screen of each manuscript whose book is gone, the selected one or not", () => {
    companionStore.setState(state({ [OTHER]: { connection: "connected", sessionFailure: "project_missing" } }));
    render(<WindowNotices recovered={{ shown: false, dismiss: () => undefined }} keptStore={null} onOpenSettings={() => undefined} />);
    expect(screen.getByText("Quillory project not found")).toBeTruthy();
    expect(screen.getByText(/^Other\.scriv: The Quillory project this manuscript syncs to no longer exists/)).toBeTruthy();
    // Two manuscripts in one gone book: one notice naming both.
    act(() => companionStore.getState().setSessionFailureFor(BOOK, "project_missing"));
    expect(screen.getAllByText("Quillory project not found")).toHaveLength(1);
    expect(screen.getByText(/^Book\.scriv, Other\.scriv: /)).toBeTruthy();
    companionStore.setState(initialCompanionData());
  });
});

describe("ErrorBoundary", () => {
  class QuietError extends Error {
    name = "QuietError";
  }
  it.each([
    [new QuietError("the manuscript's text"), "QuietError"],
    [Object.assign(new Error("x"), { name: "has spaces" }), "Error"],
    ["a plain text", "Error"],
  ])("reports %s by its safe name only", (thrown, name) => {
    expect(safeErrorName(thrown)).toBe(name);
  });

  it("draws the fallback, swallows a failing reporter, and draws the content again on reset", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let fail = true;
    function Flaky() {
      if (fail) throw new QuietError("secret");
      return <p>drawn</p>;
    }
    let reset: () => void = () => undefined;
    const onError = vi.fn(() => {
      throw new Error("reporter down");
    });
    render(
      <ErrorBoundary
        onError={onError}
        fallback={(r) => {
          reset = r;
          return <p>fallback</p>;
        }}
      >
        <Flaky />
      </ErrorBoundary>,
    );
    screen.getByText("fallback");
    expect(onError).toHaveBeenCalledWith("QuietError");
    fail = false;
    reset();
    return screen.findByText("drawn");
  });
});

describe("the notice of a resumed project", () => {
  const shownAlong = (recovered: boolean, statuses: OverallStatus[]) => {
    const { result, rerender } = renderHook(({ status }) => useRecoveredNotice(recovered, status), { initialProps: { status: statuses[0] } });
    return statuses.map((status) => {
      rerender({ status });
      return result.current.shown;
    });
  };

  it.each([
    ["shows while the resumed project connects and goes once it is watched, for good", true, ["offline", "connecting", "watching", "connecting"], [true, true, false, false]],
    ["goes once the first check or sync of the resumed project runs", true, ["connecting", "syncing", "connecting"], [true, false, false]],
    ["goes when the resumed project fails, whose own notice tells why", true, ["connecting", "error"], [true, false]],
    ["stays while the machine is offline", true, ["offline", "offline"], [true, true]],
    ["never shows when nothing was resumed (a sign-in)", false, ["offline", "connecting", "watching"], [false, false, false]],
  ] as const)("%s", (_, recovered, statuses, shown) => {
    expect(shownAlong(recovered, [...statuses])).toEqual(shown);
  });

  it("goes when the writer closes it", () => {
    const { result } = renderHook(() => useRecoveredNotice(true, "connecting"));
    act(() => result.current.dismiss());
    expect(result.current.shown).toBe(false);
  });
});
