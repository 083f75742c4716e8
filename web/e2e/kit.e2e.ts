// The built page and the UI kit in Debian's chromium: content policy, themes,
// the touch-size rule and screenshots.
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CHROMIUM_FLAGS } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");
const dist = resolve(web, "..", "dist");
const shotDir = join(tmpdir(), "quillory-e2e-shots");


let context: BrowserContext;
let profile: string;
let product: StaticServer;
let kit: StaticServer;
let kitDir: string;

beforeAll(async () => {
  // The product bundle exactly as the executable embeds it, and the showcase apart
  // from it; built outside the test runner, whose NODE_ENV would select React's
  // development build.
  const env = { ...process.env, NODE_ENV: "production" };
  execFileSync("npx", ["vite", "build", "--logLevel", "warn"], { cwd: web, env, stdio: "inherit" });
  execFileSync("npx", ["vite", "build", "--config", "e2e/vite.config.ts"], { cwd: web, env, stdio: "inherit" });
  kitDir = (await import("./vite.config")).showcaseOutDir;
  product = await serveDirectory(dist);
  kit = await serveDirectory(kitDir);
  profile = mkdtempSync(join(tmpdir(), "quillory-chromium-"));
  mkdirSync(shotDir, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
});

afterAll(async () => {
  await context?.close();
  await product?.close();
  await kit?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function openPage(url: string, width: number, height: number, scheme: "light" | "dark"): Promise<{ page: Page; problems: string[] }> {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme: scheme });
  await page.goto(url, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  return { page, problems };
}

describe("the product page", () => {
  it("has no inline script or style and loads under the content policy", async () => {
    const html = readFileSync(join(dist, "index.html"), "utf8");
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|\sstyle=/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/);
    expect(html).toContain('<link rel="icon" type="image/svg+xml" href="/quillory.svg" />');
    for (const file of [
      "quillory.svg",
      "fonts/OFL.txt",
      "fonts/atkinson-hyperlegible-next-latin.woff2",
      "fonts/atkinson-hyperlegible-next-latin-ext.woff2",
      "fonts/atkinson-hyperlegible-mono-400.woff2",
      "fonts/literata-latin.woff2",
      "fonts/literata-latin-ext.woff2",
    ]) {
      expect(existsSync(join(dist, file)), file).toBe(true);
    }
    // The showcase stays out of the product bundle.
    expect(existsSync(join(dist, "e2e"))).toBe(false);

    const { page, problems } = await openPage(`${product.origin}/index.html`, 480, 760, "dark");
    expect(await page.title()).toBe("Quillory Companion");
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(18, 20, 22)");
    expect(problems).toEqual([]);
    await page.close();
  });
});

interface Box {
  slot: string;
  size: string | null;
  width: number;
  height: number;
  label: string;
}

function measure(page: Page): Promise<Box[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('[data-slot="button"], [data-slot="tabs-list"], [data-slot="tabs-trigger"], [data-slot="select-trigger"], [data-slot="input"], [data-slot="notice-box"] > button')].map((el) => {
      const r = el.getBoundingClientRect();
      return {
        slot: el.dataset.slot ?? "notice-dismiss",
        size: el.dataset.size ?? null,
        width: Math.round(r.width * 100) / 100,
        height: Math.round(r.height * 100) / 100,
        label: el.getAttribute("aria-label") ?? el.textContent ?? "",
      };
    }),
  );
}

/** What a click 8px outside the extra-small buttons' edges lands on. */
function hitsOutside(page: Page): Promise<boolean[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('[data-size="xs"], [data-size="icon-xs"]')].slice(0, 4).flatMap((el) => {
      el.scrollIntoView({ block: "center" });
      const r = el.getBoundingClientRect();
      const probes = [
        [r.left - 8, r.top + r.height / 2],
        [r.left + r.width / 2, r.top - 8],
      ];
      return probes.map(([x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return hit !== null && (hit === el || el.contains(hit));
      });
    }),
  );
}

const NOMINAL: Record<string, [number, number | null]> = {
  default: [36, null],
  xs: [24, null],
  sm: [32, null],
  lg: [40, null],
  icon: [36, 36],
  "icon-xs": [24, 24],
  "icon-sm": [32, 32],
  "icon-lg": [40, 40],
};

describe.each(["light", "dark"] as const)("the UI kit, %s", (scheme) => {
  it("is touch-sized at 480 by 760", async () => {
    const { page, problems } = await openPage(`${kit.origin}/e2e/showcase.html`, 480, 760, scheme);
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(scheme === "dark");
    const boxes = await measure(page);
    expect(boxes.length).toBeGreaterThan(70);
    for (const b of boxes) {
      const where = `${b.slot} ${b.size ?? ""} "${b.label}"`;
      if (b.size === "xs" || b.size === "icon-xs") {
        expect(b.height, where).toBe(24);
      } else if (b.slot === "input") {
        expect(b.height, where).toBe(36);
      } else {
        expect(b.height, where).toBeGreaterThanOrEqual(44);
        if (b.size?.startsWith("icon") || b.slot === "notice-dismiss") expect(b.width, where).toBeGreaterThanOrEqual(44);
      }
    }
    expect(await hitsOutside(page)).toEqual(Array(8).fill(true));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(shotDir, `kit-480-${scheme}.png`), fullPage: true });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("takes nominal sizes at 1280 wide", async () => {
    const { page, problems } = await openPage(`${kit.origin}/e2e/showcase.html`, 1280, 900, scheme);
    const boxes = await measure(page);
    for (const b of boxes) {
      const where = `${b.slot} ${b.size ?? ""} "${b.label}"`;
      if (b.slot === "button" && b.size && b.size in NOMINAL) {
        const [height, width] = NOMINAL[b.size];
        expect(b.height, where).toBe(height);
        if (width !== null) expect(b.width, where).toBe(width);
      }
      if (b.slot === "tabs-list" || b.slot === "select-trigger") expect(b.height, where).toBe(40);
      if (b.slot === "notice-dismiss") expect([b.width, b.height], where).toEqual([24, 24]);
    }
    // No enlarged hit area from 64rem up.
    expect(await hitsOutside(page)).toEqual(Array(8).fill(false));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(shotDir, `kit-1280-${scheme}.png`), fullPage: true });
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("theme and motion", () => {
  it("recolours at once when the desktop switches scheme", async () => {
    const { page } = await openPage(`${kit.origin}/e2e/showcase.html`, 480, 760, "light");
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await background()).toBe("rgb(247, 248, 248)");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    expect(await background()).toBe("rgb(18, 20, 22)");
    await page.close();
  });

  it("loads the page's own faces", async () => {
    const { page } = await openPage(`${kit.origin}/e2e/showcase.html`, 1280, 900, "light");
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', "")));
    expect(new Set(loaded)).toEqual(new Set(["Atkinson Hyperlegible Next", "Literata", "Atkinson Hyperlegible Mono"]));
    // Neither subset holds an arrow; the extended-Latin ones, which Latin text
    // and the arrow never reach, are never fetched to look for it.
    const fetched = await page.evaluate(async () => {
      const arrow = document.createElement("p");
      arrow.textContent = "Next \u2192";
      document.body.append(arrow);
      await document.fonts.ready;
      return performance.getEntriesByType("resource").map((r) => r.name.slice(r.name.lastIndexOf("/") + 1)).filter((n) => n.endsWith(".woff2"));
    });
    expect(fetched.filter((n) => n.includes("latin-ext"))).toEqual([]);
    expect(fetched).toContain("atkinson-hyperlegible-next-latin.woff2");
    await page.close();
  });

  it("stops spinning and opens dialogs at once with reduced motion", async () => {
    const { page } = await openPage(`${kit.origin}/e2e/showcase.html?dialog`, 480, 760, "light");
    await page.emulateMedia({ reducedMotion: "reduce" });
    const durations = await page.evaluate(() => ({
      spinner: getComputedStyle(document.querySelector('[data-testid="spinner"]')!).animationDuration,
      dialog: getComputedStyle(document.querySelector('[data-slot="alert-dialog-content"]')!).animationDuration,
    }));
    expect(durations).toEqual({ spinner: "1e-05s", dialog: "1e-05s" });
    await page.screenshot({ path: join(shotDir, "dialog-480-light.png") });
    await page.close();
  });
});
