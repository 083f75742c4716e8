import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { MiniWindowSetting, NotificationSetting } from "./SettingsView";

useFreshPageCleanup();
afterEach(cleanup);

describe("the switches of Settings", () => {
  it.each([
    ["the mini window", MiniWindowSetting, "Keep a small status window on top of other apps", "set_floating_window", "Couldn't turn on the mini window. Try again."],
    ["notifications", NotificationSetting, "Tell me when a check finds something new", "set_notifications", "Couldn't turn on notifications. Try again."],
  ])("%s: a switch the native side could not save springs back and says so", async (_name, Setting, label, command, said) => {
    // As on a full disk: the setting cannot be written.
    freshPage({ answers: { get_floating_window: { value: false }, get_notifications: { value: false }, [command]: { error: "store: database or disk is full" } } });
    render(<Setting />);
    await act(flush);
    const toggle = screen.getByRole("checkbox", { name: label }) as HTMLInputElement;
    fireEvent.click(toggle);
    await act(flush);
    expect(toggle.checked).toBe(false);
    expect(screen.getByRole("status").textContent).toBe(said);
  });
});
