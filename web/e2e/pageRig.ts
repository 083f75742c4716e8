// The built product page in Debian's chromium against the fake service, with the
// fake host bridge injected before the page's scripts. The page, the API, the
// release server and analytics share one test origin, so the shipped policy
// ("connect-src 'self'") admits them all as they are.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { installFakeHost, type FakeCall, type FakeHostOptions } from "../tests/fake-bridge/host";
import { start, type FakeService } from "../tests/fake-service/server.mjs";
import { launchChromium, SHOT_DIR, type Chromium } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");

export interface Opened {
  page: Page;
  /** Console errors and uncaught page errors. */
  problems: string[];
}

export interface OpenOptions {
  width?: number;
  height?: number;
  scheme?: "light" | "dark";
  /** The page's address below the site, for example "index.html?view=mini". */
  path?: string;
  /** When given, browser storage holds exactly these entries before the page's scripts first run. */
  storage?: Record<string, string>;
}

export interface PageRig {
  fake: FakeService;
  site: StaticServer;
  open(host?: FakeHostOptions, options?: OpenOptions): Promise<Opened>;
}

/**
 * Builds the page once for the file and opens pages against it; pages close and the service resets after each test.
 * `config` builds a test page of its own instead of the product page.
 */
export function usePageRig(name: string, buildEnv: Record<string, string> = {}, config?: string): PageRig {
  let browser: Chromium;
  let outDir = "";
  const pages: Page[] = [];

  const rig: PageRig = {
    fake: undefined as unknown as FakeService,
    site: undefined as unknown as StaticServer,
    async open(host = {}, { width = 480, height = 640, scheme = "light", path = "index.html", storage } = {}) {
      const page = await browser.context.newPage();
      pages.push(page);
      const problems: string[] = [];
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(m.text());
      });
      page.on("pageerror", (e) => problems.push(e.message));
      await page.addInitScript({ content: `(${installFakeHost.toString()})(window, ${JSON.stringify(host)});` });
      if (storage) {
        // Once per page, so a reload keeps what the page wrote since; pages of one file share the origin's storage.
        await page.addInitScript((entries) => {
          if (sessionStorage.getItem("rig:seeded")) return;
          sessionStorage.setItem("rig:seeded", "1");
          localStorage.clear();
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }, storage);
      }
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      await page.goto(`${rig.site.origin}/${path}`, { waitUntil: "load" });
      return { page, problems };
    },
  };

  beforeAll(async () => {
    rig.fake = await start({ port: 0 });
    outDir = mkdtempSync(join(tmpdir(), `quillory-${name}-page-`));
    rig.site = await serveDirectory(outDir, rig.fake.url);
    const origin = rig.site.origin;
    const env = {
      ...process.env,
      NODE_ENV: "production",
      VITE_QUILLORY_WEB_APP_URL: origin,
      VITE_QUILLORY_RELEASE_URL: origin,
      VITE_QUILLORY_ANALYTICS_URL: origin,
      ...buildEnv,
      ...(config ? { VITE_CONFIG_NATIVE_IGNORE_WARNING: "true" } : {}),
    };
    const configArgs = config ? ["--config", config] : [];
    execFileSync("npx", ["vite", "build", "--logLevel", "warn", ...configArgs, "--outDir", outDir, "--emptyOutDir"], { cwd: web, env, stdio: "inherit" });
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await rig.site?.close();
    await rig.fake?.close();
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  afterEach(async () => {
    for (const p of pages.splice(0)) await p.close();
    rig.fake.clearFaults();
    rig.fake.clearLog();
  });

  return rig;
}

/** Every command the page sent to the fake host, with its arguments. */
export const hostCalls = (page: Page) => page.evaluate(() => window.__fakeHost?.calls ?? []) as Promise<FakeCall[]>;

export async function shot(target: Page | Locator, name: string): Promise<void> {
  await target.screenshot({ path: join(SHOT_DIR, `${name}.png`), animations: "disabled" });
}

/** A watched Scrivener source of the fake host's registry, checked on every save, in the book "proj-1". */
export function onSaveSource(path: string) {
  return {
    id: "src-1",
    platform: "scrivener",
    path,
    projectId: "proj-1",
    status: "active",
    settings: { frequency: "on_save", paused: false, includeNonCompile: false, includeResearch: false, excludedUnitIds: [] },
    globallyPaused: false,
  };
}
