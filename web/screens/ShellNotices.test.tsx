import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { companionStore, initialCompanionData, selectSource } from "../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { CodePageCaveatNotices, FirstCloseNotice, SceneIdentityNotices } from "./ShellNotices";

const SCRIPT = "/home/writer/Pilot.fdx";
const TITLE = "This scene is getting a new identity, and its findings will not carry over";

beforeEach(() => {
  companionStore.setState({ ...initialCompanionData(), watchedPaths: [SCRIPT], focusedPath: SCRIPT });
});
afterEach(cleanup);
useFreshPageCleanup();

describe("scene identity notices", () => {
  it("names the heading and the neighbouring new scenes, and stays away once dismissed for that path and unit", () => {
    companionStore.getState().setSceneIdentityChanges(SCRIPT, [
      { deletedExternalId: "fdx-scene-o-aaa", deletedHeading: "INT. LIGHTHOUSE - NIGHT", deletedOrderIndex: 2, adjacentCreatedHeadings: ["INT. LIGHTHOUSE - DAWN", "EXT. PIER"] },
      { deletedExternalId: "fdx-scene-o-bbb", deletedHeading: "", deletedOrderIndex: 5, adjacentCreatedHeadings: [] },
    ]);
    render(<SceneIdentityNotices />);
    const notices = screen.getAllByText(TITLE).map((t) => t.closest("[data-slot=notice-box]")!.textContent);
    expect(notices[0]).toContain("INT. LIGHTHOUSE - NIGHT has no scene Number in Final Draft, so Quillory keys it on its position and heading.");
    expect(notices[0]).toContain("New scenes in this sync at a neighboring position: INT. LIGHTHOUSE - DAWN · EXT. PIER. Which of them");
    expect(notices[1]).toContain("(no heading recorded) has no scene Number");
    expect(notices[1]).not.toContain("neighboring position");

    fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]!);
    expect(screen.getAllByText(TITLE)).toHaveLength(1);
    expect(selectSource(companionStore.getState(), SCRIPT).dismissedSceneIdentityNotices).toEqual(["fdx-scene-o-aaa"]);
  });

  it("shows nothing without a focused source", () => {
    companionStore.getState().setSceneIdentityChanges(SCRIPT, [{ deletedExternalId: "x", deletedHeading: "A", deletedOrderIndex: 0, adjacentCreatedHeadings: [] }]);
    act(() => companionStore.setState({ focusedPath: null, watchedPaths: [] }));
    const { container } = render(<SceneIdentityNotices />);
    expect(container.textContent).toBe("");
  });
});

describe("code page notices", () => {
  it("shows one notice per caveat, with a stand-in for a missing title and no way to dismiss", () => {
    companionStore.getState().setCodePageCaveats(SCRIPT, [
      { externalId: "u1", title: "Chapter 1", codePage: 10001 },
      { externalId: "u2", title: "", codePage: 932 },
    ]);
    render(<CodePageCaveatNotices />);
    expect(screen.getByText("Chapter 1")).toBeTruthy();
    expect(screen.getByText("(no title recorded)")).toBeTruthy();
    expect(screen.getByText("Some characters in this item could not be read: unsupported code page 932.")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Why did this happen?", "Why did this happen?"]);
  });
});

describe("the first-close notice", () => {
  it.each([
    { desktop: "with a tray", support: { tray_host: true, window_placement: true }, keep: "Keep watching", menuBar: true },
    { desktop: "without a tray", support: { tray_host: false, window_placement: true }, keep: "Keep watching in the background", menuBar: false },
    { desktop: "without a tray, on Wayland", support: { tray_host: false, window_placement: false }, keep: "Keep watching in the background", menuBar: false },
  ])("$desktop offers only the way back that exists", async ({ support, keep, menuBar }) => {
    const host = freshPage({ answers: { get_desktop_support: { value: support } } });
    render(<FirstCloseNotice />);
    await waitFor(() => expect(host.listenerCount("tray:first-close-notice")).toBe(1));
    await waitFor(() => expect(host.commands({ all: true })).toContain("get_desktop_support"));
    await flush();
    act(() => void host.emit("tray:first-close-notice", null));
    const notice = screen.getByText("Quillory is still watching").closest("[data-slot=notice-box]")!;
    expect(/menu bar/i.test(notice.textContent ?? "")).toBe(menuBar);
    fireEvent.click(screen.getByRole("button", { name: keep }));
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === "tray_notice_ack").map((c) => c.args)).toEqual([{ quit: false }]));
    expect(screen.queryByText("Quillory is still watching")).toBeNull();
  });

  it("follows a tray host that goes away while it is shown", async () => {
    const host = freshPage({ answers: { get_desktop_support: { value: { tray_host: true, window_placement: true } } } });
    render(<FirstCloseNotice />);
    await waitFor(() => expect(host.listenerCount("desktop:support-changed")).toBe(1));
    act(() => void host.emit("tray:first-close-notice", null));
    expect(screen.getByRole("button", { name: "Keep watching" })).toBeTruthy();
    act(() => void host.emit("desktop:support-changed", { tray_host: false, window_placement: true }));
    expect(screen.getByRole("button", { name: "Keep watching in the background" })).toBeTruthy();
  });
});
