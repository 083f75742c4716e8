import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { MiniWindowSetting, NotificationSetting, TrayIconSetting } from "./SettingsView";

useFreshPageCleanup();
afterEach(cleanup);

describe("the switches of Settings", () => {
  it.each([
    ["the mini window", MiniWindowSetting, "Keep a small status window on top of other apps", "set_floating_window", "Couldn't turn on the mini window. Try again."],
    ["notifications", NotificationSetting, "Tell me when a check finds something new", "set_notifications", "Couldn't turn on notifications. Try again."],
  ])("%s: a switch the native side could not save springs back and says so", async (_name, Setting, label, command, said) => {
    // As on a full disk: the setting cannot be written.
    freshPage({
      answers: { get_desktop_support: { value: { tray_host: true, window_placement: true } }, get_floating_window: { value: false }, get_notifications: { value: false }, [command]: { error: "store: database or disk is full" } },
    });
    render(<Setting />);
    await act(flush);
    const toggle = screen.getByRole("checkbox", { name: label }) as HTMLInputElement;
    fireEvent.click(toggle);
    await act(flush);
    expect(toggle.checked).toBe(false);
    expect(screen.getByRole("status").textContent).toBe(said);
  });
});

function open(support: { tray_host: boolean; window_placement: boolean }) {
  const host = freshPage({ answers: { get_desktop_support: { value: support, times: 2 }, get_floating_window: { value: true } } });
  const { container } = render(
    <>
      <MiniWindowSetting />
      <TrayIconSetting />
    </>,
  );
  return { host, container };
}

describe("what Settings promises about the tray and the mini window", () => {
  it.each([
    { desktop: "X11 with a tray", tray_host: true, window_placement: true, checkbox: "Keep a small status window on top of other apps", lost: "Choose “Bring back the mini window” from the tray menu." },
    { desktop: "Wayland with a tray", tray_host: true, window_placement: false, checkbox: "Show a small status window", lost: "Choose “Reopen the mini window” from the tray menu." },
    { desktop: "X11 without a tray", tray_host: false, window_placement: true, checkbox: "Keep a small status window on top of other apps", lost: "Turn it off and on again here." },
    { desktop: "Wayland without a tray", tray_host: false, window_placement: false, checkbox: "Show a small status window", lost: "Turn it off and on again here." },
  ])("$desktop", async ({ tray_host, window_placement, checkbox, lost }) => {
    const { container } = open({ tray_host, window_placement });
    await waitFor(() => expect(screen.getByRole("checkbox", { name: checkbox })).toBeTruthy());
    expect(container.textContent).toContain(lost);
    expect(container.textContent?.includes("stays above other windows")).toBe(!window_placement);
    expect(screen.queryByRole("region", { name: "Tray icon" }) !== null).toBe(!tray_host);
    if (!tray_host) {
      expect(container.textContent).toContain("“AppIndicator and KStatusNotifierItem Support” extension");
      expect(container.textContent).not.toMatch(/menu bar|tray menu/i);
    }
  });

  it("offers the quit that the missing tray would", async () => {
    const { host } = open({ tray_host: false, window_placement: false });
    fireEvent.click(await screen.findByRole("button", { name: "Quit Quillory" }));
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === "plugin:process|exit").map((c) => c.args)).toEqual([{ code: 0 }]));
  });
});
