// The mini window's page ("index.html?view=mini") at 300×96 in Debian's
// chromium, against the fake host bridge, under the production policy.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FakeCall, FakeHostOptions } from "../tests/fake-bridge/host";
import { launchChromium, openWithFakeHost, SHOT_DIR, type Chromium, type OpenedPage } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");

let browser: Chromium;
let site: StaticServer;
let outDir: string;
const pages: Page[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "quillory-mini-page-"));
  site = await serveDirectory(outDir);
  execFileSync("npx", ["vite", "build", "--logLevel", "warn", "--outDir", outDir, "--emptyOutDir"], {
    cwd: web,
    env: { ...process.env, NODE_ENV: "production" },
    stdio: "inherit",
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close();
});

async function openMini(options: FakeHostOptions): Promise<OpenedPage> {
  const opened = await openWithFakeHost(browser.context, `${site.origin}/index.html?view=mini`, options, { width: 300, height: 96 });
  pages.push(opened.page);
  return opened;
}

const status = (page: Page) => page.getByRole("status");
const calls = (page: Page) => page.evaluate(() => window.__fakeHost?.calls ?? []) as Promise<FakeCall[]>;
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
    await page.screenshot({ path: join(SHOT_DIR, "mini-waiting.png") });

    expect(await emitStatus(page, { state: "validating", openCount: 3, kinds: ["Timeline", "Character knowledge", "Other"] })).toBe(1);
    await page.getByText("Checking your story").waitFor();
    await page.waitForTimeout(1_700);
    expect(await status(page).innerText()).toContain("3 possible issues");
    expect(await status(page).innerText()).not.toContain("Offline");
    expect(await page.getByRole("listitem").allInnerTexts()).toEqual(["Timeline", "Character knowledge", "Other"]);
    await page.screenshot({ path: join(SHOT_DIR, "mini-status.png") });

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
    await page.screenshot({ path: join(SHOT_DIR, "mini-no-issues.png") });
    expect(problems).toEqual([]);
  });
});
