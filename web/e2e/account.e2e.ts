// The built page's account flow in Debian's chromium, against the fake host bridge
// (injected before the page's scripts) and the fake service, under the production policy.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { installFakeHost, type FakeCall, type FakeHostOptions, type FakeHostState } from "../tests/fake-bridge/host";
import { start, type FakeService } from "../tests/fake-service/server.mjs";
import { CHROMIUM_FLAGS } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");
const shotDir = join(tmpdir(), "quillory-e2e-shots");

let fake: FakeService;
let site: StaticServer;
let context: BrowserContext;
let profile: string;
let outDir: string;
const pages: Page[] = [];

beforeAll(async () => {
  fake = await start({ port: 0 });
  outDir = mkdtempSync(join(tmpdir(), "quillory-account-page-"));
  // The page and the service share the test server's origin, so the shipped policy
  // ("connect-src 'self'") admits the API as it is.
  site = await serveDirectory(outDir, fake.url);
  const env = { ...process.env, NODE_ENV: "production", VITE_QUILLORY_WEB_APP_URL: site.origin };
  execFileSync("npx", ["vite", "build", "--logLevel", "warn", "--outDir", outDir, "--emptyOutDir"], { cwd: web, env, stdio: "inherit" });
  profile = mkdtempSync(join(tmpdir(), "quillory-chromium-"));
  mkdirSync(shotDir, { recursive: true });
  context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_FLAGS });
});

afterAll(async () => {
  await context?.close();
  await site?.close();
  await fake?.close();
  for (const dir of [profile, outDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close();
  fake.clearFaults();
  fake.clearLog();
});

interface Opened {
  page: Page;
  problems: string[];
}

async function openPage(options: FakeHostOptions = {}): Promise<Opened> {
  const page = await context.newPage();
  pages.push(page);
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.addInitScript({ content: `(${installFakeHost.toString()})(window, ${JSON.stringify(options)});` });
  await page.setViewportSize({ width: 480, height: 640 });
  await page.goto(`${site.origin}/index.html`, { waitUntil: "load" });
  return { page, problems };
}

const calls = (page: Page) => page.evaluate(() => window.__fakeHost?.calls ?? []) as Promise<FakeCall[]>;
const hostState = (page: Page) => page.evaluate(() => window.__fakeHost?.state) as Promise<FakeHostState>;
const commands = async (page: Page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|") && c !== "append_frontend_log");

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

async function shot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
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
    expect(`${authorize.origin}${authorize.pathname}`).toBe(`${site.origin}/v1/auth/authorize`);
    expect([...authorize.searchParams.keys()]).toEqual(["response_type", "code_challenge", "code_challenge_method", "state", "nonce", "redirect_uri"]);
    await shot(page, "account-waiting");

    await deliver(page, await browserCallback(page));
    await page.getByText("Test Writer").waitFor();
    await page.getByText("writer@example.com").waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("settings-account");
    expect((await hostState(page)).credential).toMatch(/^rt_/);
    expect(fake.log().map((e) => e.route)).toContain("POST /api/v1/auth/token");
    await shot(page, "account-signed-in");
    expect(problems).toEqual([]);
  });

  it("cancels a sign-in and ignores its late callback", async () => {
    const { page, problems } = await openPage();
    await signInButton(page).click();
    await page.getByRole("button", { name: "Cancel sign-in" }).click();
    await signInButton(page).waitFor();
    await deliver(page, await browserCallback(page));
    await page.waitForTimeout(300);
    expect(await signInButton(page).isVisible()).toBe(true);
    expect(fake.log().some((e) => e.route === "POST /api/v1/auth/token")).toBe(false);
    expect(problems).toEqual([]);
  });

  it("connects with an access key", async () => {
    const { page, problems } = await openPage();
    await page.getByRole("button", { name: "Advanced" }).click();
    const connect = page.getByRole("button", { name: "Connect" });
    expect(await connect.isDisabled()).toBe(true);
    await page.getByPlaceholder("Paste your access key").fill(`  ${fake.issueAccessToken()}  `);
    expect(await connect.isEnabled()).toBe(true);
    await shot(page, "account-access-key");
    await connect.click();
    await page.getByText("Test Writer").waitFor();
    expect(await commands(page)).toEqual(expect.arrayContaining(["invalidate_account_session", "set_account_scope"]));
    expect((await hostState(page)).credential).toBeNull();
    expect(problems).toEqual([]);
  });

  it("restores a stored session at start and signs out, clearing the profile", async () => {
    const { refreshToken } = fake.issueTokens();
    const { page, problems } = await openPage({ credential: refreshToken });
    await page.getByText("writer@example.com").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await signInButton(page).waitFor();
    expect(await page.getByText("writer@example.com").count()).toBe(0);
    const state = await hostState(page);
    expect([state.credential, state.lastScope]).toEqual([null, null]);
    expect(fake.log().filter((e) => e.route === "POST /api/v1/auth/revoke").map((e) => e.body)).toEqual([{ token: expect.stringMatching(/^rt_/) }]);
    const order = await commands(page);
    expect(order.slice(order.lastIndexOf("begin_account_transition"))).toEqual(["begin_account_transition", "get_credential", "purge_account_data", "delete_credential"]);
    await shot(page, "account-signed-out-after");
    expect(problems).toEqual([]);
  });
});
