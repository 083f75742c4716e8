// Debian's chromium for the page tests: one headless browser on a throwaway
// profile, and the folder the screenshots go to.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { installFakeHost, type FakeHostOptions } from "../tests/fake-bridge/host";

export const SHOT_DIR = join(tmpdir(), "quillory-e2e-shots");

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

export interface Chromium {
  context: BrowserContext;
  /** Closes the browser and removes its profile. */
  close(): Promise<void>;
}

export async function launchChromium(): Promise<Chromium> {
  const profile = mkdtempSync(join(tmpdir(), "quillory-chromium-"));
  mkdirSync(SHOT_DIR, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_FLAGS });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface TestPage {
  page: Page;
  /** Console errors (refused requests aside, which some tests provoke) and uncaught page errors. */
  problems: string[];
}

export interface TestPageOptions {
  host?: FakeHostOptions;
  width?: number;
  height?: number;
  scheme?: "light" | "dark";
}

/** A new page with the fake host bridge injected before the page's scripts, loaded with its fonts. */
export async function openTestPage(context: BrowserContext, url: string, { host = {}, width = 480, height = 760, scheme = "light" }: TestPageOptions = {}): Promise<TestPage> {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.addInitScript({ content: `(${installFakeHost.toString()})(window, ${JSON.stringify(host)});` });
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme: scheme });
  await page.goto(url, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  return { page, problems };
}
