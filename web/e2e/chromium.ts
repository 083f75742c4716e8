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

export interface OpenedPage {
  page: Page;
  /** Console errors and uncaught page errors, in order. */
  problems: string[];
}

/** Opens an address with the fake host bridge injected before the page's scripts. */
export async function openWithFakeHost(
  context: BrowserContext,
  address: string,
  options: FakeHostOptions,
  size: { width: number; height: number },
): Promise<OpenedPage> {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.addInitScript({ content: `(${installFakeHost.toString()})(window, ${JSON.stringify(options)});` });
  await page.setViewportSize(size);
  await page.goto(address, { waitUntil: "load" });
  return { page, problems };
}
