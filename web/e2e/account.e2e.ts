// The built page's account flow in Debian's chromium, against the fake host bridge
// (injected before the page's scripts) and the fake service, under the production policy.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostOptions, FakeHostState } from "../tests/fake-bridge/host";
import { hostCalls as calls, shot, usePageRig } from "./pageRig";

const rig = usePageRig("account");

/** The page with its Settings screen open, where the account section is. */
async function openPage(host?: FakeHostOptions) {
  const opened = await rig.open(host);
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.getByRole("heading", { name: "Settings" }).waitFor();
  return opened;
}

// The sign-in first asks whether the service answers at all, unauthenticated: the
// engine's own line about that 401 is expected, not a problem of the page.
const REACHABILITY_PROBE = "Failed to load resource: the server responded with a status of 401 (Unauthorized)";
const pageProblems = (problems: string[]) => problems.filter((p) => p !== REACHABILITY_PROBE);

const hostState = (page: Page) => page.evaluate(() => window.__fakeHost?.state) as Promise<FakeHostState>;
/** Commands of the other start-up steps, sections and the shell, left out here. */
const OTHER_STEPS = new Set([
  "append_frontend_log",
  "take_previous_run_outcome",
  "updater_identity",
  "plugin:app|version",
  "plugin:autostart|is_enabled",
  "debug_log_enabled",
  "debug_log_persisted_enabled",
  // The shell's: the store's status, the saved-source check, tray and mini-window status, the Settings switches,
  // what the desktop offers.
  "get_store_status",
  "list_watched_sources",
  "update_tray_status",
  "publish_mini_status",
  "get_floating_window",
  "get_notifications",
  "get_desktop_support",
]);
const commands = async (page: Page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|") && !OTHER_STEPS.has(c));

/** What the browser does with the authorise address the page opened: the fake answers with the callback. */
async function browserCallback(page: Page): Promise<string> {
  const opened = (await calls(page)).find((c) => c.cmd === "plugin:shell|open");
  expect(opened, "the page opened the authorise address").toBeDefined();
  const answer = await fetch(String(opened?.args.path), { redirect: "manual" });
  return String(answer.headers.get("location"));
}

async function deliver(page: Page, url: string): Promise<void> {
  const delivered = await page.evaluate((u) => window.__fakeHost?.emit("deep-link://new-url", [u]) ?? 0, url);
  expect(delivered).toBe(1);
}

const signInButton = (page: Page) => page.getByRole("button", { name: "Sign in with Quillory" });

describe("the account panel", () => {
  it("signs in through the browser and the deep link", async () => {
    const { page, problems } = await openPage();
    await signInButton(page).waitFor();
    expect(await commands(page)).toEqual([
      "get_account_transition_epoch",
      "get_credential",
      "begin_account_transition",
      "invalidate_account_session",
      "delete_credential",
      "plugin:deep-link|get_current",
    ]);
    expect(await page.evaluate(() => window.__fakeHost?.readyCount)).toBe(1);
    await shot(page, "account-signed-out");

    await signInButton(page).click();
    await page.getByRole("button", { name: "Waiting for your browser" }).waitFor();
    await page.getByText("Finish signing in in your browser. Your account appears here when it's done.").waitFor();
    const authorize = new URL(String((await calls(page)).find((c) => c.cmd === "plugin:shell|open")?.args.path));
    expect(`${authorize.origin}${authorize.pathname}`).toBe(`${rig.site.origin}/v1/auth/authorize`);
    expect([...authorize.searchParams.keys()]).toEqual(["response_type", "code_challenge", "code_challenge_method", "state", "nonce", "redirect_uri"]);
    await shot(page, "account-waiting");

    await deliver(page, await browserCallback(page));
    await page.getByText("Test Writer").waitFor();
    await page.getByText("writer@example.com").waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("settings-account");
    expect((await hostState(page)).credential).toMatch(/^rt_/);
    expect(rig.fake.log().map((e) => e.route)).toContain("POST /api/v1/auth/token");
    await shot(page, "account-signed-in");
    expect(pageProblems(problems)).toEqual([]);
  });

  it("cancels a sign-in and ignores its late callback", async () => {
    const { page, problems } = await openPage();
    await signInButton(page).click();
    // Cancelled once the browser was asked to open, so that its callback comes late.
    await expect.poll(async () => (await calls(page)).some((c) => c.cmd === "plugin:shell|open")).toBe(true);
    await page.getByRole("button", { name: "Cancel sign-in" }).click();
    await signInButton(page).waitFor();
    await deliver(page, await browserCallback(page));
    await page.waitForTimeout(300);
    expect(await signInButton(page).isVisible()).toBe(true);
    expect(rig.fake.log().some((e) => e.route === "POST /api/v1/auth/token")).toBe(false);
    expect(pageProblems(problems)).toEqual([]);
  });

  it("connects with an access key", async () => {
    const { page, problems } = await openPage();
    await page.getByRole("button", { name: "Advanced" }).click();
    const connect = page.getByRole("button", { name: "Connect" });
    expect(await connect.isDisabled()).toBe(true);
    await page.getByPlaceholder("Paste your access key").fill(`  ${rig.fake.issueAccessToken()}  `);
    expect(await connect.isEnabled()).toBe(true);
    await shot(page, "account-access-key");
    await connect.click();
    await page.getByText("Test Writer").waitFor();
    expect(await commands(page)).toEqual(expect.arrayContaining(["invalidate_account_session", "set_account_scope"]));
    expect((await hostState(page)).credential).toBeNull();
    expect(problems).toEqual([]);
  });

  it("restores a stored session at start and signs out, clearing the profile", async () => {
    const { refreshToken } = rig.fake.issueTokens();
    const { page, problems } = await openPage({ credential: refreshToken });
    await page.getByText("writer@example.com").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await signInButton(page).waitFor();
    expect(await page.getByText("writer@example.com").count()).toBe(0);
    const state = await hostState(page);
    expect([state.credential, state.lastScope]).toEqual([null, null]);
    expect(rig.fake.log().filter((e) => e.route === "POST /api/v1/auth/revoke").map((e) => e.body)).toEqual([{ token: expect.stringMatching(/^rt_/) }]);
    const order = await commands(page);
    expect(order.slice(order.lastIndexOf("begin_account_transition"))).toEqual(["begin_account_transition", "get_credential", "purge_account_data", "delete_credential"]);
    await shot(page, "account-signed-out-after");
    expect(problems).toEqual([]);
  });
});
