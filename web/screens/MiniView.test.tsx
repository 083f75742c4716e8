import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { MiniView } from "./MiniView";

useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
  cleanup();
});

const lines = () => screen.getByRole("status").textContent;

describe("MiniView", () => {
  it.each([
    ["no answer yet", null, "Waiting for the CompanionIssues: not confirmed"],
    ["a state it does not know", { state: "dreaming", openCount: 2, kinds: [] }, "2 possible issues"],
    ["no issues, even with kinds", { state: "watching", openCount: 0, kinds: ["Timeline"] }, "Watching your manuscriptNo issues foundTimeline"],
    ["three kinds", { state: "validating", openCount: 1, kinds: ["Timeline", "Character", "Other"] }, "Checking your story1 possible issueTimelineCharacterOther"],
    ["the manuscript counted", { state: "watching", openCount: 2, kinds: [], scope: "Big-Fish.fdx" }, "Watching your manuscript2 possible issuesIn Big-Fish.fdx"],
  ])("draws %s", async (_name, answer, text) => {
    freshPage({ answers: { mini_get_status: { value: answer } } });
    render(<MiniView />);
    await act(flush);
    expect(lines()).toBe(text);
  });

  it("draws no kinds line for an empty list, keeps an event that came before the answer, and opens the main window", async () => {
    vi.useFakeTimers();
    const host = freshPage({ answers: { mini_get_status: { value: { state: "offline", openCount: 5, kinds: ["Old"] }, delayMs: 30 } } });
    render(<MiniView />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => void host.emit("mini:status", { state: "watching", openCount: 1, kinds: [] }));
    // The answer, asked for before the event, arrives after it.
    await act(() => vi.advanceTimersByTimeAsync(30));
    expect(lines()).toBe("Watching your manuscript1 possible issue");
    expect(screen.queryByRole("list")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open Quillory Companion" }));
    expect(host.commands()).toContain("mini_open_main");
  });
});
