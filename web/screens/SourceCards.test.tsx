import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { companionStore, initialCompanionData, selectSource } from "../state/store";
import { installFakeHost, removeFakeHost, type FakeAnswer, type FakeHostControl } from "../tests/fake-bridge/host";
import { IdentityConflictCard, RelinkCard } from "./SourceCards";

let host: FakeHostControl;
const useHost = (answers: Record<string, FakeAnswer | FakeAnswer[]>) => {
  host = installFakeHost(window, { answers });
};

beforeEach(() => companionStore.setState(initialCompanionData()));
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  removeFakeHost(window);
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
const sent = () => host.commands().filter((c) => c !== "plugin:dialog|open");

describe("RelinkCard", () => {
  const SCRIPT = "/home/writer/Pilot.FDX";
  const PROJECT = "/home/writer/Novel.scriv";

  it.each([
    ["a cancelled dialog", PROJECT, { value: null }, {}, null, []],
    [
      "a screenplay the native side refuses",
      SCRIPT,
      { value: "/media/usb/Pilot.fdx" },
      { relink_source: { value: false } },
      "That script is not the one this source was registered with, so it was not relinked. Final Draft files carry no project identifier, so a script edited since the move cannot be matched — re-add it as a new source.",
      ["relink_source"],
    ],
    [
      "a project the native side refuses",
      PROJECT,
      { value: "/media/usb/Novel.scriv" },
      { relink_source: { value: false } },
      "That project is not the one this source was registered with, so it was not relinked. Choose the moved copy of the original project.",
      ["relink_source"],
    ],
    [
      "a command failure (its text is not shown)",
      PROJECT,
      { value: "/media/usb/Novel.scriv" },
      { relink_source: { error: "io: could not read new source path" } },
      "The chosen location could not be read, so nothing was relinked.",
      ["relink_source"],
    ],
  ])("%s", async (_name, path, dialog, answers, error, commands) => {
    useHost({ "plugin:dialog|open": dialog, ...answers });
    const onRelinked = vi.fn();
    render(<RelinkCard path={path} onRelinked={onRelinked} />);
    fireEvent.click(screen.getByRole("button", { name: "Locate moved project…" }));
    await settle();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(sent()).toEqual(commands);
    expect(onRelinked).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Locate moved project…" })).toBeTruthy();
  });

  it("asks for a script by its filter, relinks, and hands over the new path", async () => {
    useHost({ "plugin:dialog|open": { value: "/media/usb/Pilot.fdx" }, relink_source: { value: true } });
    const onRelinked = vi.fn();
    render(<RelinkCard path={SCRIPT} onRelinked={onRelinked} />);
    fireEvent.click(screen.getByRole("button", { name: "Locate moved project…" }));
    await settle();
    expect(host.calls[0].args).toEqual({ options: { multiple: false, directory: false, filters: [{ name: "Final Draft script", extensions: ["fdx"] }] } });
    expect(host.calls.find((c) => c.cmd === "relink_source")?.args).toEqual({ originalPath: SCRIPT, newPath: "/media/usb/Pilot.fdx", transitionEpoch: 0 });
    expect(onRelinked).toHaveBeenCalledWith("/media/usb/Pilot.fdx");
  });

  it("drops an answer that arrives after the account changed", async () => {
    vi.useFakeTimers();
    useHost({ "plugin:dialog|open": { value: "/media/usb/Novel.scriv" }, relink_source: { value: true, delayMs: 20 } });
    const onRelinked = vi.fn();
    render(<RelinkCard path={PROJECT} onRelinked={onRelinked} />);
    fireEvent.click(screen.getByRole("button", { name: "Locate moved project…" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(sent()).toEqual(["relink_source"]);
    companionStore.getState().bumpAuthGeneration();
    // The relink's answer, 20 ms away, arrives under the new account.
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(onRelinked).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("IdentityConflictCard", () => {
  const NEW = "/home/writer/Copies/Novel.scriv";
  const STORED = "/home/writer/Books/Novel.scriv/";
  const CONFLICT = { get_identity_conflict: { value: { stored_path: STORED, new_path: NEW }, times: 9 } };
  // Once settled, the native side has no conflict to report any more.
  const CONFLICT_ONCE = { get_identity_conflict: [{ value: { stored_path: STORED, new_path: NEW } }, { value: null, times: 9 }] };

  beforeEach(() => {
    const s = companionStore.getState();
    for (const p of [NEW, STORED]) s.addWatchedPath(p);
    s.setSyncStateFor(NEW, { identityChoicePending: true });
  });

  it("names both paths, takes focus on Not now, and hides until the pending flag changes", async () => {
    useHost(CONFLICT);
    render(<IdentityConflictCard path={NEW} />);
    await settle();
    const card = screen.getByRole("group", { name: "Possible copy" });
    expect(card.textContent).toContain(
      "‘Novel.scriv’ in /home/writer/Copies/ matches ‘Novel.scriv’ in /home/writer/Books/, which is still there. Nothing is sent until you choose.",
    );
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Not now" }));
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("group", { name: "Possible copy" })).toBeNull();
    act(() => companionStore.getState().setSyncStateFor(NEW, { identityChoicePending: false }));
    await settle();
    expect(screen.getByRole("group", { name: "Possible copy" })).toBeTruthy();
  });

  it.each([
    [
      "replace",
      "I moved it — use this one instead",
      ["resolve_identity_conflict", "stop_watching:" + STORED, "stop_watching:" + NEW, "start_watching:" + NEW],
      [NEW],
    ],
    ["separate", "Keep both as separate manuscripts", ["resolve_identity_conflict", "stop_watching:" + NEW, "start_watching:" + NEW], [NEW, STORED]],
  ])("%s stops and restarts the watchers in order", async (choice, button, order, watched) => {
    useHost({ ...CONFLICT_ONCE, resolve_identity_conflict: { value: true } });
    render(<IdentityConflictCard path={NEW} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    const steps = host.calls
      .filter((c) => c.cmd !== "get_identity_conflict")
      .map((c) => (c.cmd.endsWith("_watching") ? `${c.cmd}:${String(c.args.path)}` : c.cmd));
    expect(steps).toEqual(order);
    expect(host.calls.find((c) => c.cmd === "resolve_identity_conflict")?.args.choice).toBe(choice);
    expect(companionStore.getState().watchedPaths).toEqual(watched);
    expect(selectSource(companionStore.getState(), NEW).sync?.identityChoicePending).toBe(false);
    expect(screen.queryByRole("group", { name: "Possible copy" })).toBeNull();
  });

  it.each([
    ["refused", { value: false }],
    ["failing", { error: "unknown identity choice" }],
  ])("a %s choice changes nothing and says so", async (_name, answer) => {
    useHost({ ...CONFLICT, resolve_identity_conflict: answer });
    render(<IdentityConflictCard path={NEW} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Keep both as separate manuscripts" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("That could not be saved, so nothing changed.");
    expect(host.commands().filter((c) => c.endsWith("_watching"))).toEqual([]);
    expect(screen.getByRole("button", { name: "Keep both as separate manuscripts" }).hasAttribute("disabled")).toBe(false);
  });

  it("shows nothing without a conflict", async () => {
    useHost({ get_identity_conflict: { value: null } });
    const { container } = render(<IdentityConflictCard path={NEW} />);
    await settle();
    expect(container.textContent).toBe("");
  });
});
