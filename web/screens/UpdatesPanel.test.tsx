import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { companionStore } from "../state/store";
import type { FakeAnswer, FakeHostControl } from "../tests/fake-bridge/host";
import { freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { AUTO_RETRY_DELAY_MS } from "../services/updates/updater";
import { json, stubFetch } from "../tests/support/fetchStub";
import { withQueries } from "../tests/support/queries";
import { UPDATES_TEXT, UpdatesPanel } from "./UpdatesPanel";

useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  vi.unstubAllGlobals();
});

const TARGET = "linux-x86_64";
const manifest = (patch: Record<string, unknown> = {}) => ({
  channel: "stable",
  version: "0.1.25",
  notes: "Faster checks.\nFewer prompts.",
  rollout: 100,
  platforms: { [TARGET]: { url: "https://releases.quillory.app/companion/stable/q.tar.gz", signature: "sig" } },
  ...patch,
});

function open(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, autoUpdate = true): FakeHostControl {
  const host = freshPage({
    answers: {
      updater_identity: { value: { install_id: "0123456789abcdef0123456789abcdef", target: TARGET }, times: 9 },
      "plugin:app|version": { value: "0.1.24", times: 9 },
      "plugin:autostart|is_enabled": { value: false },
      ...answers,
    },
  });
  companionStore.getState().setAutoUpdateEnabled(autoUpdate);
  render(<UpdatesPanel />, withQueries());
  return host;
}

const box = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;

describe("UpdatesPanel", () => {
  it("shows the version, checks at once and says it is up to date; the switch follows the store", async () => {
    const { calls } = stubFetch(() => json(200, manifest({ version: "0.1.24" })));
    open();
    expect(screen.getByRole("heading", { name: UPDATES_TEXT.heading }).id).toBe("settings-updates");
    expect(screen.getByText("—")).toBeTruthy();
    expect((await screen.findByRole("status")).textContent).toBe(UPDATES_TEXT.upToDate);
    expect(screen.getByText("0.1.24").parentElement?.textContent).toBe("Current version: 0.1.24");
    expect(calls).toHaveLength(1);
    expect(box(UPDATES_TEXT.autoUpdate).checked).toBe(true);
    fireEvent.click(box(UPDATES_TEXT.autoUpdate));
    expect(companionStore.getState().autoUpdateEnabled).toBe(false);
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
  });

  it("with automatic updates off nothing is checked until asked", async () => {
    const { calls } = stubFetch(() => json(200, manifest()));
    vi.useFakeTimers();
    open({}, false);
    // Not at once, nor when a retry would have come.
    await act(() => vi.advanceTimersByTimeAsync(AUTO_RETRY_DELAY_MS));
    expect(calls).toHaveLength(0);
    vi.useRealTimers();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText("v0.1.25 available");
    expect(screen.getByText(/Faster checks\./).className).toContain("line-clamp-3");
    expect(screen.getByRole("button", { name: "Download and install" })).toBeTruthy();
  });

  it("a forced update replaces the automatic-update switch with the alert", async () => {
    stubFetch(() => json(200, manifest({ version: "0.1.25", minimum_version: "0.1.25" })));
    open();
    expect((await screen.findByRole("alert")).textContent).toBe(UPDATES_TEXT.forced);
    expect(screen.queryByRole("checkbox", { name: UPDATES_TEXT.autoUpdate })).toBeNull();
  });

  it("a failed check shows its text as an alert", async () => {
    stubFetch(() => json(404, {}));
    open();
    expect((await screen.findByRole("alert")).textContent).toBe("Quillory couldn't check for updates right now. Try again.");
  });

  it("launch at sign-in: unknown when it cannot be read", async () => {
    stubFetch(() => json(200, manifest({ version: "0.1.24" })));
    open({ "plugin:autostart|is_enabled": { error: "no autostart directory" } });
    await screen.findByText(UPDATES_TEXT.launchUnknown);
    expect(box(UPDATES_TEXT.launchAtLogin).disabled).toBe(true);
  });

  it("launch at sign-in: shows the change at once and puts it back when the plugin refuses", async () => {
    stubFetch(() => json(200, manifest({ version: "0.1.24" })));
    const host = open({ "plugin:autostart|enable": { error: "read-only file system", delayMs: 20 } });
    await waitFor(() => expect(box(UPDATES_TEXT.launchAtLogin).disabled).toBe(false));
    fireEvent.click(box(UPDATES_TEXT.launchAtLogin));
    expect(box(UPDATES_TEXT.launchAtLogin).checked).toBe(true);
    expect(box(UPDATES_TEXT.launchAtLogin).disabled).toBe(true);
    await screen.findByText(UPDATES_TEXT.launchOnFailed);
    expect(box(UPDATES_TEXT.launchAtLogin).checked).toBe(false);
    expect(box(UPDATES_TEXT.launchAtLogin).disabled).toBe(false);
    expect(host.commands()).toContain("plugin:autostart|enable");
  });

  it("a build that does not update itself checks nothing and says where updates come from", async () => {
    const { calls } = stubFetch(() => json(200, manifest()));
    const host = freshPage({ answers: { "plugin:app|version": { value: "0.1.24" }, "plugin:autostart|is_enabled": { value: true } } });
    companionStore.getState().setAutoUpdateEnabled(true);
    render(<UpdatesPanel selfUpdate={false} />, withQueries());
    expect(screen.getByText(UPDATES_TEXT.bySystem)).toBeTruthy();
    await waitFor(() => expect(box(UPDATES_TEXT.launchAtLogin).checked).toBe(true));
    expect(screen.getByText("0.1.24").parentElement?.textContent).toBe("Current version: 0.1.24");
    expect(screen.queryByRole("checkbox", { name: UPDATES_TEXT.autoUpdate })).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
    expect(calls).toHaveLength(0);
    expect(host.commands()).not.toContain("updater_identity");
  });

  it("changing the channel checks that channel", async () => {
    const { calls } = stubFetch((req) => json(200, manifest({ channel: req.path.includes("/beta/") ? "beta" : "stable", version: "0.1.24" })));
    open();
    await screen.findByText(UPDATES_TEXT.upToDate);
    act(() => companionStore.getState().setReleaseChannel("beta"));
    await waitFor(() => expect(calls.map((c) => c.path)).toEqual(["/companion/stable/latest.json", "/companion/beta/latest.json"]));
    await screen.findByText(UPDATES_TEXT.upToDate);
  });
});
