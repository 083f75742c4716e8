// The mini window's page ("index.html?view=mini") at 300×96 in Debian's
// chromium, against the fake host bridge, under the production policy.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { hostCalls as calls, shot, usePageRig, type Opened } from "./pageRig";

const rig = usePageRig("mini");

const openMini = (options: FakeHostOptions): Promise<Opened> =>
  rig.open(options, { width: 300, height: 96, path: "index.html?view=mini" });

const status = (page: Page) => page.getByRole("status");
const emitStatus = (page: Page, payload: unknown) => page.evaluate((p) => window.__fakeHost?.emit("mini:status", p) ?? 0, payload);
const listening = (page: Page) => page.waitForFunction(() => (window.__fakeHost?.listenerCount("mini:status") ?? 0) > 0);

describe("the mini view", () => {
  it("waits for the companion, keeps an event that beat the answer, and opens the main window on a click", async () => {
    const { page, problems } = await openMini({
      answers: { mini_get_status: { value: { state: "offline", openCount: 9, kinds: [] }, delayMs: 1_500 } },
    });
    await listening(page);
    await page.getByText("Waiting for the Companion").waitFor();
    await page.getByText("Issues: not confirmed").waitFor();
    await shot(page, "mini-waiting");

    expect(await emitStatus(page, { state: "validating", openCount: 3, kinds: ["Timeline", "Character knowledge", "Other"] })).toBe(1);
    await page.getByText("Checking your story").waitFor();
    await page.waitForTimeout(1_700);
    expect(await status(page).innerText()).toContain("3 possible issues");
    expect(await status(page).innerText()).not.toContain("Offline");
    expect(await page.getByRole("listitem").allInnerTexts()).toEqual(["Timeline", "Character knowledge", "Other"]);
    await shot(page, "mini-status");

    await page.mouse.click(150, 40);
    await page.waitForFunction(() => window.__fakeHost?.calls.some((c) => c.cmd === "mini_open_main"));
    const names = (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
    expect(names).toEqual(["mini_get_status", "mini_open_main"]);
    expect(problems).toEqual([]);
  });

  it("takes the published status when no event came first, and fits the window without scrolling", async () => {
    const { page, problems } = await openMini({ answers: { mini_get_status: { value: { state: "watching", openCount: 0, kinds: [] } } } });
    await page.getByText("Watching your manuscript").waitFor();
    await page.getByText("No issues found").waitFor();
    const size = await page.evaluate(() => ({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight }));
    expect(size).toEqual({ w: 300, h: 96 });
    await shot(page, "mini-no-issues");
    expect(problems).toEqual([]);
  });
});
