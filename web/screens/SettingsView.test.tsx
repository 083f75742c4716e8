import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import type { FakeAnswer } from "../tests/fake-bridge/host";
import { useFakeClock } from "../tests/support/fakeClock";
import { withQueries } from "../tests/support/queries";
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
    render(<Setting />, withQueries());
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
    withQueries(),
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

describe("a native switch follows the newest word about it", () => {
  useFakeClock();
  const NOTIFY = "Tell me when a check finds something new";
  const MINI = "Keep a small status window on top of other apps";
  const DESKTOP = { get_desktop_support: { value: { tray_host: true, window_placement: true } } };
  type Step = { click: string } | { after: number } | { event: string; payload: unknown };
  const click = (label: string): Step => ({ click: label });
  const after = (ms: number): Step => ({ after: ms });

  it.each<{ name: string; answers: Record<string, FakeAnswer | FakeAnswer[]>; steps: Step[]; midway: { checked: boolean; status: string }; more: Step[]; checked: boolean; status: string }>([
    {
      name: "an answer after the time-out still turns it on, the failure staying said",
      answers: { set_notifications: { value: "on", delayMs: 12_000 } },
      steps: [click(NOTIFY), after(10_000)],
      midway: { checked: false, status: "Couldn't turn on notifications. Try again." },
      more: [after(2_000)],
      checked: true,
      status: "Couldn't turn on notifications. Try again.",
    },
    {
      name: "an answer after the time-out loses to the writer's newer choice",
      answers: { set_notifications: [{ value: "on", delayMs: 12_000 }, { value: "denied" }] },
      steps: [click(NOTIFY), after(10_000), click(NOTIFY), after(1)],
      midway: { checked: false, status: "Notifications are blocked for Quillory in your system settings." },
      more: [after(2_000)],
      checked: false,
      status: "Notifications are blocked for Quillory in your system settings.",
    },
    {
      name: "an answer after the time-out loses to the native side's newer word",
      answers: { set_notifications: { value: "on", delayMs: 12_000 } },
      steps: [click(NOTIFY), after(10_000), { event: "notice:setting-changed", payload: "unavailable" }],
      midway: { checked: false, status: "Notifications aren't available on this computer." },
      more: [after(2_000)],
      checked: false,
      status: "Notifications aren't available on this computer.",
    },
    {
      name: "a failure after the time-out changes nothing",
      answers: { set_notifications: { error: "no notification daemon", delayMs: 12_000 } },
      steps: [click(NOTIFY), after(10_000)],
      midway: { checked: false, status: "Couldn't turn on notifications. Try again." },
      more: [after(2_000)],
      checked: false,
      status: "Couldn't turn on notifications. Try again.",
    },
    {
      name: "the native side's word during the first read wins over the read",
      answers: { get_notifications: { value: false, delayMs: 1_000 } },
      steps: [{ event: "notice:setting-changed", payload: "on" }],
      midway: { checked: true, status: "" },
      more: [after(1_000)],
      checked: true,
      status: "",
    },
    {
      name: "a refusal of an older mini window choice does not undo the newer one",
      answers: { set_floating_window: [{ error: "no display", delayMs: 1_000 }, { value: null, delayMs: 2_000 }] },
      steps: [click(MINI), click(MINI), after(1_000)],
      midway: { checked: true, status: "" },
      more: [after(1_000)],
      checked: true,
      status: "",
    },
  ])("$name", async ({ answers, steps, midway, more, checked, status }) => {
    const host = freshPage({ answers: { ...DESKTOP, get_floating_window: { value: true }, get_notifications: { value: false }, ...answers } });
    render(
      <>
        <MiniWindowSetting />
        <NotificationSetting />
      </>,
      withQueries(),
    );
    const label = steps.some((s) => "click" in s && s.click === MINI) ? MINI : NOTIFY;
    const region = label === MINI ? "Mini window" : "Notifications";
    const toggle = () => screen.getByRole("checkbox", { name: label }) as HTMLInputElement;
    const said = () => within(screen.getByRole("region", { name: region })).getByRole("status").textContent;
    const run = async (list: Step[]) => {
      for (const step of list) {
        if ("click" in step) fireEvent.click(screen.getByRole("checkbox", { name: step.click }));
        else if ("after" in step) await act(() => vi.advanceTimersByTimeAsync(step.after));
        else act(() => void host.emit(step.event, step.payload));
      }
    };
    await act(() => vi.advanceTimersByTimeAsync(1));
    await run(steps);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect({ checked: toggle().checked, status: said() }).toEqual(midway);
    await run(more);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect({ checked: toggle().checked, status: said() }).toEqual({ checked, status });
  });
});
