// The findings dashboard and the sources list in Debian's chromium, on real source
// sessions of the fake service, with the fake host bridge, under the production policy.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswer, FakeHostOptions } from "../tests/fake-bridge/host";
import { start, type FakeService } from "../tests/fake-service/server.mjs";
import { launchChromium, openTestPage, SHOT_DIR, type Chromium, type TestPage } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");
const NOVEL = "/home/writer/The Long Road.scriv";
const SCRIPT = "/home/writer/Pilot.fdx";
const CLASSIFY = "POST /api/v1/integrations/sessions/:sid/findings/classify";
const NOT_WATCHED = "Resume watching this project to validate it. Quillory only reads a project while it is being watched.";

let fake: FakeService;
let site: StaticServer;
let browser: Chromium;
let outDir = "";
const pages: Page[] = [];

beforeAll(async () => {
  fake = await start({ port: 0 });
  outDir = mkdtempSync(join(tmpdir(), "quillory-dashboard-page-"));
  site = await serveDirectory(outDir, fake.url);
  // The build's config extends the showcase's by an import that Vite's future native loader would want spelled with ".ts".
  const env = { ...process.env, NODE_ENV: "production", VITE_CONFIG_NATIVE_IGNORE_WARNING: "true" };
  execFileSync("npx", ["vite", "build", "--config", "e2e/dashboard.vite.config.ts", "--outDir", outDir, "--emptyOutDir"], { cwd: web, env, stdio: "inherit" });
  browser = await launchChromium();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await fake?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close();
  fake.clearFaults();
  fake.clearLog();
});

// ---------------------------------------------------------------- fixtures

const CHAPTER_ONE = "Mara kept her green eyes on the river. [[conflict]] The ferry left at dawn. [[conflict]]";
const CHAPTER_TWO = "The lighthouse keeper counted the boats twice.";

const manuscripts: FakeHostOptions["manuscripts"] = {
  [NOVEL]: {
    kind: "scrivener",
    project: {
      title: "The Long Road",
      documents: [
        {
          uuid: "folder-1",
          title: "Part One",
          item_type: "Folder",
          children: [
            { uuid: "u1", title: "Chapter 1", content: CHAPTER_ONE },
            { uuid: "u2", title: "Chapter 2", content: CHAPTER_TWO },
          ],
        },
      ],
    },
  },
};

interface IssueSeed {
  rule: string;
  message: string;
  unit: string;
  excerpt?: string;
  type?: string;
  pov?: boolean;
}

function issue({ rule, message, unit, excerpt, type = "continuity", pov }: IssueSeed) {
  return {
    rule_id: rule,
    rule_name: `Rule ${rule}`,
    rule_type: type,
    message,
    conflicting_text: excerpt ?? null,
    start_position: excerpt ? 10 : null,
    end_position: excerpt ? 10 + excerpt.length : null,
    verified: excerpt !== undefined,
    source_attestation: { document_name: unit, document_id: `doc-${unit}` },
    pov_character_id: pov ? "char-mara" : null,
    canon_evidence:
      rule === "eyes"
        ? {
            verified: true,
            quote: "Mara's eyes are grey as the estuary in winter, and they never change.",
            position: 120,
            end_position: 188,
            document: { id: "bible-1", name: "Mara Novak" },
            entity: { name: "Mara Novak" },
            supporting_rule_ids: ["r2", "r3"],
          }
        : null,
  };
}

const RESULTS = {
  is_valid: false,
  rules_checked: 14,
  rules_unexamined: 0,
  errors: [
    issue({ rule: "eyes", message: "Mara's eyes are green here, but the Story Bible says grey.", unit: "Chapter 1", excerpt: "green eyes", pov: true }),
    issue({ rule: "ferry", message: "The ferry leaves at dawn, but an earlier chapter has no ferry service on this day.", unit: "Chapter 1", excerpt: "The ferry left at noon", type: "timeline" }),
  ],
  warnings: [issue({ rule: "boats", message: "The keeper's count of boats changes between chapters.", unit: "Chapter 2", excerpt: "counted the boats" })],
  info: [issue({ rule: "names", message: "The lighthouse is named for the first time here.", unit: "Chapter 2" })],
};

interface OpenOptions {
  scheme?: "light" | "dark";
  width?: number;
  height?: number;
  paths?: string[];
  view?: "sources";
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
}

async function openDashboard({ scheme = "light", width = 480, height = 760, paths = [NOVEL], view, answers = {} }: OpenOptions = {}): Promise<TestPage> {
  const host: FakeHostOptions = { manuscripts, credential: "rt", answers: { resolve_external_id: { value: "UUID-1" }, ...answers } };
  const query = new URLSearchParams({ token: fake.issueAccessToken(), paths: paths.join("|"), ...(view ? { view } : {}) });
  const opened = await openTestPage(browser.context, `${site.origin}/e2e/dashboard.html?${query}`, { host, scheme, width, height });
  pages.push(opened.page);
  return opened;
}

/** The session is open once the check controls show. */
const connected = (page: Page) => page.getByRole("button", { name: "Check saved file again" }).waitFor();

async function seedResults(page: Page, patch: Record<string, unknown> = {}): Promise<void> {
  await page.evaluate(
    ([path, results, extra]) => {
      window.__dashboard!.store.getState().setValidationStateFor(path as string, {
        results: results as never,
        status: "complete",
        completedAt: "2026-03-04T15:07:00Z",
        completedSaveRevision: 0,
        ...(extra as object),
      });
    },
    [NOVEL, RESULTS, patch] as const,
  );
}

const cards = (page: Page) => page.locator("[data-slot=finding-card]");

async function openCard(page: Page, message: RegExp): Promise<void> {
  await page.getByRole("button", { name: message }).first().click();
}

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(SHOT_DIR, `${name}.png`), fullPage: true });
}

// ---------------------------------------------------------------- tests

describe("findings dashboard", () => {
  it("counts severities over all findings, before the filters narrow the list", async () => {
    const { page, problems } = await openDashboard();
    await connected(page);
    await seedResults(page);
    const severity = page.getByRole("group", { name: "Filter by severity" });
    await severity.getByRole("button", { name: "Most serious (2)" }).click();
    expect(await severity.getByRole("button").allTextContents()).toEqual(["All (4)", "Most serious (2)", "Worth a look (1)", "For reference (1)"]);
    expect(await severity.getByRole("button", { name: "Most serious (2)" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.locator("[data-slot=badge]").allTextContents()).toEqual(expect.arrayContaining(["2 most serious", "1 worth a look", "1 for reference"]));
    await page.getByText("14 rules checked").waitFor();
    expect(await cards(page).count()).toBe(2);
    // The choice is kept per source in the store.
    expect(await page.evaluate((p) => window.__dashboard!.store.getState().sources[p]?.findingFilters, NOVEL)).toMatchObject({ severity: "error" });
    expect(problems).toEqual([]);
  });

  it('reads "No issues match the selected filters." for "Up to date" while stale, drops freshness once fresh and keeps the choice for the next stale results', async () => {
    const { page } = await openDashboard();
    await seedResults(page);
    await page.evaluate((p) => window.__dashboard!.store.getState().setSyncStateFor(p, { observedSaveRevision: 1 }), NOVEL);
    const freshness = page.getByRole("group", { name: "Filter by freshness" });
    await freshness.getByRole("button", { name: "Up to date" }).click();
    await page.getByText("No issues match the selected filters.").waitFor();
    expect(await cards(page).count()).toBe(0);
    await page.getByText("as of an earlier save", { exact: false }).waitFor();
    await page.evaluate((p) => window.__dashboard!.store.getState().setValidationStateFor(p, { completedSaveRevision: 1 }), NOVEL);
    await freshness.waitFor({ state: "detached" });
    expect(await cards(page).count()).toBe(4);
    // Another filter changed while fresh leaves the stored freshness alone.
    await page.getByRole("group", { name: "Filter by severity" }).getByRole("button", { name: "Most serious (2)" }).click();
    expect(await page.evaluate((p) => window.__dashboard!.store.getState().sources[p]?.findingFilters, NOVEL)).toMatchObject({ severity: "error", freshness: "current" });
    await page.evaluate((p) => window.__dashboard!.store.getState().setSyncStateFor(p, { observedSaveRevision: 2 }), NOVEL);
    expect(await freshness.getByRole("button", { name: "Up to date" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByText("No issues match the selected filters.").waitFor();
  });

  it.each(["light", "dark"] as const)("announces a finished check and moves focus to its results (%s)", async (scheme) => {
    const { page, problems } = await openDashboard({ scheme });
    await connected(page);
    await page.getByRole("button", { name: "Check saved file again" }).click();
    await page.getByRole("button", { name: "Checking saved file…" }).waitFor();
    await page.getByRole("heading", { name: "Results" }).waitFor({ timeout: 20_000 });
    await page.waitForFunction(() => document.querySelector("[aria-live=polite]")?.textContent === "Validation complete. 2 issues found.");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Results");
    await openCard(page, /This passage contradicts/);
    await shot(page, `dashboard-after-check-${scheme}-480`);
    expect(problems).toEqual([]);
  });

  it("lays out an open card's screen-reader-only lines within the card", async () => {
    // A line laid out with the tab instead is drawn again at every change in the tab, and each
    // repaint, a spinner's turn included, then stretches down to it.
    const { page } = await openDashboard();
    await seedResults(page);
    const closed = cards(page).locator("[aria-expanded=false]");
    await closed.first().waitFor();
    while ((await closed.count()) > 0) await closed.first().click();
    await page.locator("[data-slot=finding-card] dt.sr-only").first().waitFor();
    const outside = await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLElement>("[data-slot=finding-card] .sr-only"))
        .filter((e) => !e.closest("[data-slot=finding-card]")!.contains(e.offsetParent))
        .map((e) => e.textContent),
    );
    expect(outside).toEqual([]);
  });

  it("hides a classified card, restores it with its text when the service refuses, and brings it back on undo", async () => {
    const { page } = await openDashboard();
    await connected(page);
    await seedResults(page);
    const message = /The keeper's count of boats/;
    await openCard(page, message);
    await page.getByRole("button", { name: "Not a real issue" }).click();
    await page.getByText("Finding hidden from this list. Undo restores it here only and does not undo the server classification.").waitFor();
    expect(await page.getByRole("button", { name: message }).count()).toBe(0);
    await page.getByRole("button", { name: "Undo" }).click();
    await page.getByRole("button", { name: message }).waitFor();
    expect(fake.log().filter((e) => e.route === CLASSIFY).map((e) => e.body.classification)).toEqual(["false_positive"]);

    // Refused outright (a server error would be retried first).
    fake.script(CLASSIFY, { status: 403, body: { error: "forbidden" }, delayMs: 150 });
    await openCard(page, message);
    await page.getByRole("button", { name: "Intentional (narrative choice)" }).click();
    await page.getByRole("button", { name: message }).waitFor({ state: "detached" });
    await page.getByRole("alert").filter({ hasText: "Couldn't save that — please try again." }).waitFor();
    await page.getByRole("button", { name: message }).waitFor();
    expect(await page.getByText("The keeper's count of boats changes between chapters.").count()).toBeGreaterThan(0);
  });

  it("records a character belief with its status", async () => {
    const { page } = await openDashboard();
    await connected(page);
    await seedResults(page);
    await openCard(page, /Mara's eyes are green/);
    await page.getByRole("button", { name: "Record belief: the character believes it's false" }).click();
    await page.getByText("Finding hidden from this list.", { exact: false }).waitFor();
    expect(fake.log().filter((e) => e.route === CLASSIFY).map((e) => [e.body.classification, e.body.belief_status])).toEqual([["belief", "believes_false"]]);
  });

  it("explains each failure to open the document in Scrivener", async () => {
    const failures = ["source not found: path#abc", "source unreachable", "unsupported network path", "scrivener missing"];
    const { page } = await openDashboard({ answers: { open_in_native_app: failures.map((error) => ({ error })) } });
    await seedResults(page);
    await openCard(page, /Mara's eyes are green/);
    const open = page.getByRole("button", { name: "Open document" });
    const help = async () => page.evaluate((id) => document.getElementById(id)?.textContent ?? null, (await open.getAttribute("aria-describedby"))!);
    await page.getByText("Opens this document in Scrivener. Find the passage yourself once it opens.").waitFor();
    const texts: (string | null)[] = [];
    for (const _ of failures) {
      const before = await help();
      await open.click();
      await page.waitForFunction(
        ([id, old]) => document.getElementById(id)?.textContent !== old,
        [(await open.getAttribute("aria-describedby"))!, before] as const,
      );
      texts.push(await help());
    }
    expect(texts).toEqual([
      "We can't find this project at its saved location. Remove it and add it again from its new location.",
      "We can't reach this project right now. Check that its drive is connected, then try again.",
      "Scrivener can't open projects from a network location. Copy the project to this computer to use this link.",
      "We couldn't open Scrivener. Open your project and find the document there.",
    ]);
    const calls = await page.evaluate(() => window.__fakeHost!.calls.filter((c) => c.cmd === "open_in_native_app").map((c) => c.args));
    expect(calls).toEqual(failures.map(() => ({ bundlePath: NOVEL, uuid: "UUID-1" })));
  });

  it('copies a quote that is still in the saved file: "Quote copied."', async () => {
    const { page } = await openDashboard();
    await seedResults(page);
    await openCard(page, /Mara's eyes are green/);
    await page.getByRole("button", { name: "Copy quote" }).click();
    await page.getByText("Quote copied.").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("green eyes");
    // A passage no longer in the file gets neither control.
    await openCard(page, /The ferry leaves at dawn/);
    await page.getByText("This part of your manuscript has changed since this check. Check again.").waitFor();
    expect(await page.getByRole("button", { name: "Copy quote" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Open document" }).count()).toBe(1);
  });

  it("disables the checks of a paused source and says why", async () => {
    const { page } = await openDashboard();
    await connected(page);
    await page.evaluate((p) => window.__dashboard!.store.getState().updateSourceSettings(p, { paused: true }), NOVEL);
    for (const name of ["Check saved file again", "Check this scene"]) {
      const button = page.getByRole("button", { name });
      expect([await button.isDisabled(), await button.getAttribute("title")]).toEqual([true, NOT_WATCHED]);
    }
    expect(await page.getByRole("combobox", { name: "Part of the manuscript to check" }).isDisabled()).toBe(true);
    await page.getByText(NOT_WATCHED).waitFor();
  });

  it("names the scenes to check as the last save has them", async () => {
    const { page } = await openDashboard();
    await connected(page);
    const scenes = page.getByRole("combobox", { name: "Part of the manuscript to check" });
    // A save that renames the second chapter and writes into the first (this page has no watcher: the save is marked in the store).
    await page.evaluate((path) => {
      const found = window.__fakeHost!.state.manuscripts[path];
      if (found.kind !== "scrivener") return;
      const [first, second] = found.project.documents![0].children!;
      first.content += " The river rose.";
      second.title = "Chapter Two";
      window.__dashboard!.store.getState().setLastChangeDetectedAtFor(path, new Date().toISOString());
    }, NOVEL);
    await scenes.click();
    await page.getByRole("option", { name: "Chapter Two" }).waitFor();
    expect(await page.getByRole("option").allTextContents()).toEqual(["Chapter 1", "Chapter Two"]);
  });

  it("saves “Validate automatically” natively and rolls it back when the save fails", async () => {
    const { page } = await openDashboard({ answers: { update_source_settings: [{ value: "src-1" }, { error: "no database" }] } });
    await connected(page);
    const auto = page.getByRole("checkbox", { name: "Validate automatically" });
    expect(await auto.isChecked()).toBe(true);
    await auto.click();
    await page.waitForFunction(() => window.__fakeHost!.calls.some((c) => c.cmd === "update_source_settings"));
    expect(await auto.isChecked()).toBe(false);
    await auto.click();
    await page.waitForFunction(() => window.__fakeHost!.calls.filter((c) => c.cmd === "update_source_settings").length === 2);
    await page.waitForFunction(() => !(document.querySelector("input[type=checkbox]") as HTMLInputElement).checked);
    const sent = await page.evaluate(() => window.__fakeHost!.calls.filter((c) => c.cmd === "update_source_settings").map((c) => (c.args.settings as { frequency: string }).frequency));
    expect(sent).toEqual(["manual", "on_save"]);
  });

  it.each(["light", "dark"] as const)("shows two sources with findings at 480 and 1280 wide (%s)", async (scheme) => {
    for (const width of [480, 1280]) {
      const { page, problems } = await openDashboard({ scheme, width, paths: [NOVEL, SCRIPT] });
      await connected(page);
      await seedResults(page);
      await page.evaluate(
        ([novel, script]) => {
          const s = window.__dashboard!.store.getState();
          s.setCloudSyncWarning(script, "This script is in a Dropbox folder.");
          s.setSyncStateFor(novel, { setAside: [{ external_id: "n1", title: "Research notes", reason: "research" }], unreadable: [] });
        },
        [NOVEL, SCRIPT] as const,
      );
      await openCard(page, /Mara's eyes are green/);
      await page.getByText("Established in your Story Bible for Mara Novak").waitFor();
      await shot(page, `dashboard-findings-${scheme}-${width}`);
      expect(problems).toEqual([]);
    }
  });
});

describe("sources list", () => {
  it.each(["light", "dark"] as const)("shows each source's settings card (%s)", async (scheme) => {
    for (const width of [480, 1280]) {
      const { page, problems } = await openDashboard({ scheme, width, paths: [NOVEL, SCRIPT], view: "sources" });
      await page.getByRole("article", { name: "The Long Road.scriv" }).waitFor();
      await page.getByText("Syncing to The Long Road (default)").first().waitFor();
      expect(await page.getByRole("group", { name: "Compile behavior" }).count()).toBe(1);
      await shot(page, `sources-${scheme}-${width}`);
      expect(problems).toEqual([]);
    }
  });

  it("pauses a source: the watcher stops and the setting is saved; a failed save starts it again", async () => {
    const { page } = await openDashboard({ view: "sources", answers: { update_source_settings: [{ value: "src-1" }, { error: "no database" }] } });
    const card = page.getByRole("article", { name: "The Long Road.scriv" });
    await card.getByRole("button", { name: "Pause watching The Long Road.scriv" }).click();
    await card.getByText("Paused — this manuscript is not watched or validated.").waitFor();
    await card.getByRole("button", { name: "Resume watching The Long Road.scriv" }).click();
    await card.getByRole("alert").filter({ hasText: "Quillory couldn't resume watching this manuscript." }).waitFor();
    await card.getByText("Paused — this manuscript is not watched or validated.").waitFor();
    const watchCalls = await page.evaluate(() =>
      window.__fakeHost!.calls.filter((c) => ["stop_watching", "start_watching", "update_source_settings"].includes(c.cmd)).map((c) => c.cmd),
    );
    expect(watchCalls).toEqual(["stop_watching", "update_source_settings", "start_watching", "update_source_settings", "stop_watching"]);
  });
});
