// The story bible, search and timeline tabs in Debian's chromium, on a real cloud
// session of the fake service, with the fake host bridge, under the production policy.
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { start, type FakeService } from "../tests/fake-service/server.mjs";
import { canonOutDir } from "./canon.vite.config";
import { launchChromium, openTestPage, SHOT_DIR, type Chromium, type TestPage } from "./chromium";
import { serveDirectory, type StaticServer } from "./server";

const web = resolve(import.meta.dirname, "..");
const SCRIVENER_PATH = "/home/writer/The Long Road.scriv";

const ROUTES = {
  entities: "GET /api/v1/integrations/sessions/:sid/entities",
  entity: "GET /api/v1/integrations/sessions/:sid/entities/:id",
  search: "GET /api/v1/integrations/sessions/:sid/search",
  timeline: "GET /api/v1/integrations/sessions/:sid/timeline",
} as const;
type Route = keyof typeof ROUTES;

let fake: FakeService;
let site: StaticServer;
let browser: Chromium;
const pages: Page[] = [];

beforeAll(async () => {
  fake = await start({ port: 0 });
  // The build's config extends the showcase's by an import that Vite's future native loader would want spelled with ".ts".
  const env = { ...process.env, NODE_ENV: "production", VITE_CONFIG_NATIVE_IGNORE_WARNING: "true" };
  execFileSync("npx", ["vite", "build", "--config", "e2e/canon.vite.config.ts"], { cwd: web, env, stdio: "inherit" });
  site = await serveDirectory(canonOutDir, fake.url);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await fake?.close();
});

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close();
  fake.clearFaults();
  fake.clearLog();
});

/** The next `times` answers of a route. */
function answer(route: Route, body: unknown, options: { status?: number; times?: number } = {}): void {
  fake.script(ROUTES[route], { status: options.status ?? 200, body, times: options.times ?? 1 });
}

/** Queries the page sent on a route, with the session path cut off. */
function requested(route: Route): string[] {
  return fake
    .log()
    .filter((e) => e.route === ROUTES[route])
    .map((e) => e.path.replace(/^\/api\/v1\/integrations\/sessions\/[^/]+/, ""));
}

async function openScreens(scheme: "light" | "dark" = "light", host: FakeHostOptions = {}): Promise<TestPage> {
  const query = new URLSearchParams({ token: fake.issueAccessToken(), path: SCRIVENER_PATH });
  const { page, problems } = await openTestPage(browser.context, `${site.origin}/e2e/canon.html?${query}`, { host, scheme });
  pages.push(page);
  await page.waitForFunction(() => window.__canonReady === true);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  return { page, problems };
}

const tab = (page: Page, name: string) => page.getByRole("tab", { name });

/**
 * Controls below the 44 px touch height whose hit area does not reach 8 px above
 * their top edge (the extra-small buttons and the type chips carry a larger one).
 */
function smallTargets(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("main button, main [role=combobox], main input")].flatMap((el) => {
      el.scrollIntoView({ block: "center" });
      const r = el.getBoundingClientRect();
      if (r.height >= 44 || el.tagName === "INPUT") return [];
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top - 8);
      return hit !== null && (hit === el || el.contains(hit)) ? [] : [el.textContent ?? el.getAttribute("aria-label") ?? ""];
    }),
  );
}

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => window.scrollTo(0, 0));
  // Chevrons turn over 150 ms.
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(SHOT_DIR, `${name}.png`) });
}

// ---------------------------------------------------------------- fixtures

const storyBible = [
  {
    id: "ent-ana",
    name: "Ana Novak",
    type: "character",
    mention_count: 42,
    description: "A cartographer who maps the river towns and never finishes a map.",
    summary_attributes: { eye_colour: [{ value: "green" }], home: [{ value: "Vienna" }] },
  },
  { id: "ent-bo", name: "Bo", type: " Character", mention_count: 0, description: "Ana's younger brother, a ferryman." },
  { id: "ent-vienna", name: "Vienna", type: "location", mention_count: 17 },
  { id: "ent-congress", name: "The Congress", type: "event", mention_count: 5, summary_attributes: { date: [{ value: "1815-06-09" }] } },
  { id: "ent-compass", name: "The silver compass", type: "item", mention_count: 9 },
  { id: "ent-guild", name: "The Cartographers' Guild", type: "organization", mention_count: 3 },
  { id: "ent-fate", name: "Maps shape fate", type: "concept" },
  { id: "ent-spell", name: "The quiet spell", type: "spell", mention_count: 1 },
];

const anaInDetail = {
  ...storyBible[0],
  aliases: ["Annie", "The Mapmaker"],
  attributes: { eye_colour: "green", home: "Vienna", languages: ["Czech", "German"], age: 31, rank: "Guild journeyman", left_handed: true },
  relationships: [
    { relation_type: "sibling_of", target_name: "Bo" },
    { relation_type: "co_occurs_with", target_name: "The silver compass" },
  ],
  attestations: [
    { target_attribute: "eye_colour", document_name: "Chapter 2: The Ferry" },
    { target_attribute: "home", document_name: "Chapter 1: Vienna" },
  ],
};

const searchResults = [
  { id: "ent-ana", type: "entity", name: "Ana Novak", excerpt: "Ana folded the map twice.", metadata: { entityType: "character" } },
  { id: "rule-eyes", type: "rule", name: "Ana Novak: eye_colour", excerpt: null, metadata: { rule_type: "attribute" } },
  { id: "doc-2", type: "document", name: "Chapter 2: The Ferry", excerpt: "Ana looked at the water, her green eyes narrowed.", verified: true, document_id: "doc-2" },
  ...Array.from({ length: 97 }, (_, i) => ({ id: `doc-x${i}`, type: "document", name: `Chapter ${i + 3}`, excerpt: "Ana and the river.", excerpt_verified: false, document_id: `doc-x${i}` })),
];

const timeline = {
  ordering_basis: "chronological",
  total: 240,
  events: [
    { id: "t-1", name: "Ana leaves Vienna", description: "She takes the night ferry with the compass.", timestamp_absolute: "1815-06-01", participants: ["Ana Novak"], location: "Vienna", excerpt_document_name: "Chapter 1: Vienna", entity_id: "ent-leave" },
    { id: "t-2", name: "The Congress signs the treaty", description: "The treaty is signed while Ana is at sea.", timestamp_absolute: "1815-06-09", participants: ["Ana Novak", "Bo"], location: "Vienna", excerpt_document_name: "Chapter 2: The Ferry", excerpt_verified: true, excerpt_document_id: "doc-2", finding_rule_ids: ["rule-travel"], entity_id: "ent-congress" },
    { id: "t-3", name: "Bo finds the letter", description: "Two weeks later the letter arrives.", timestamp_relative: "2 weeks later", participants: ["Bo"], location: "Linz", excerpt_document_name: "Chapter 3: Linz" },
    { id: "t-4", name: "The map burns", description: null, participants: ["Ana Novak"] },
  ],
};

const conflictingCheck = {
  is_valid: false,
  errors: [{ rule_id: "rule-travel", message: "Ana is at sea on 9 June but signs the treaty in Vienna.", source_attestation: { document_name: "Chapter 2: The Ferry", document_id: "doc-2" } }],
  warnings: [],
  info: [],
};

// ---------------------------------------------------------------- tests

describe("the story bible", () => {
  it("sends no request for text typed and left within 300 ms, and shows the searched text on return", async () => {
    answer("entities", { entities: storyBible, total: storyBible.length }, { times: 10 });
    const { page, problems } = await openScreens();
    await tab(page, "Story Bible").click();
    await page.getByRole("button", { name: /^Ana Novak/ }).waitFor();
    const box = page.getByRole("searchbox", { name: "Search Story Bible" });
    await box.fill("Vie");
    await tab(page, "Search").click();
    await page.waitForTimeout(500);
    await tab(page, "Story Bible").click();
    expect(await page.getByRole("searchbox", { name: "Search Story Bible" }).inputValue()).toBe("");
    expect(requested("entities")).toEqual(["/entities?limit=50"]);

    await box.fill("Vienna");
    await page.getByText("Searching…").waitFor();
    await page.getByText("Searching…").waitFor({ state: "detached" });
    // The list gives way to its placeholder as the search is asked, before the
    // request has reached the service: its answer is what shows it was sent.
    await page.getByRole("button", { name: /^Ana Novak/ }).waitFor();
    expect(requested("entities")).toEqual(["/entities?limit=50", "/entities?context_text=Vienna&limit=50"]);
    expect(problems).toEqual([]);
  });

  it.each(["light", "dark"] as const)("groups the entries and opens one to its details (%s)", async (scheme) => {
    answer("entities", { entities: storyBible, total: storyBible.length });
    answer("entity", anaInDetail);
    const { page, problems } = await openScreens(scheme);
    await tab(page, "Story Bible").click();
    const ana = page.getByRole("button", { name: /^Ana Novak/ });
    await ana.click();
    await page.getByText("aka Annie, The Mapmaker").waitFor();
    expect(await page.getByRole("heading", { level: 3 }).allTextContents()).toEqual(["Characters", "Places", "Events", "Objects", "Groups", "Ideas", "Other"]);
    expect(await page.getByRole("button", { name: "+2 more" }).isVisible()).toBe(true);
    expect(await smallTargets(page)).toEqual([]);
    await shot(page, `canon-story-bible-${scheme}`);
    expect(problems).toEqual([]);
  });
});

describe("search", () => {
  it.each(["light", "dark"] as const)("reads a total of 250 for 100 results, and clearing is idle at once (%s)", async (scheme) => {
    answer("search", { results: searchResults, total: 250 });
    const { page, problems } = await openScreens(scheme, { answers: { resolve_external_id: { value: "BINDER-2", times: 100 } } });
    await tab(page, "Search").click();
    const field = page.getByRole("searchbox", { name: "Search Story Bible" });
    await field.fill("Ana");
    await page.getByText("250 results", { exact: true }).waitFor();
    const live = page.getByRole("status");
    expect(await live.textContent()).toBe("250 results.");
    expect(await page.locator("#" + (await field.getAttribute("aria-controls"))).getAttribute("aria-label")).toBe("Search results");
    await page.getByRole("button", { name: /^Open document: Chapter 2: The Ferry/ }).waitFor();
    expect(await page.getByText("Ana Novak: Eye colour").isVisible()).toBe(true);
    expect(await smallTargets(page)).toEqual([]);
    await shot(page, `canon-search-${scheme}`);

    // No wait: a cleared field must not take the 300 ms pause.
    await field.fill("");
    expect(await live.textContent()).toBe("");
    expect(await page.getByText("Find any character, place, or rule in your Story Bible.").isVisible()).toBe(true);
    expect(requested("search")).toEqual(["/search?q=Ana&limit=100"]);
    expect(problems).toEqual([]);
  });
});

describe("the timeline", () => {
  it.each(["light", "dark"] as const)("lays out the service's events with their stored count and a conflict (%s)", async (scheme) => {
    answer("timeline", timeline);
    const { page, problems } = await openScreens(scheme, { answers: { resolve_external_id: { value: "BINDER-2" } } });
    await page.evaluate((results) => window.__canon?.store.getState().setValidationStateFor(new URLSearchParams(location.search).get("path")!, { results: results as never }), conflictingCheck);
    await tab(page, "Timeline").click();
    await page.getByText("Story chronology").waitFor();
    expect(await page.getByTestId("timeline-counts").textContent()).toBe("Showing 4 of 240 stored events. 3 of 4 shown carry a stated time reference.");
    await page.getByRole("button", { name: /The Congress signs the treaty/ }).click();
    await page.getByText("Ana is at sea on 9 June but signs the treaty in Vienna.").waitFor();
    await page.getByRole("button", { name: "Open document" }).and(page.locator(":enabled")).waitFor();
    expect(await smallTargets(page)).toEqual([]);
    await shot(page, `canon-timeline-${scheme}`);
    expect(problems).toEqual([]);
  });

  it("falls back to the story bible's events without the stored count when the timeline fails", async () => {
    answer("timeline", { detail: "timeline unavailable" }, { status: 400, times: 2 });
    answer("entities", {
      total: 240,
      entities: [
        { id: "e-undated", name: "The letter", type: "event" },
        { id: "e-1815", name: "Waterloo", type: "event", attributes: { date: "1815-06-18" } },
        { id: "e-1805", name: "Austerlitz", type: "event", attributes: { when: "the winter of 1805" } },
      ],
    });
    const { page, problems } = await openScreens();
    await tab(page, "Timeline").click();
    await page.getByText("Story chronology").waitFor();
    const counts = await page.getByTestId("timeline-counts").textContent();
    expect(counts).toBe("2 of 3 shown carry a stated time reference.");
    expect(counts).not.toContain("Showing");
    expect(await page.getByRole("listitem").getByRole("button").allTextContents()).toEqual(["the winter of 1805Austerlitz", "1815-06-18Waterloo", "The letter"]);
    expect(requested("entities")).toEqual(["/entities?entity_types=event&limit=100"]);
    await shot(page, "canon-timeline-fallback-light");
    expect(problems).toEqual([]);
  });

  it("keeps a unit filter whose unit a refresh removed, showing that nothing matches", async () => {
    answer("timeline", timeline);
    const { page, problems } = await openScreens();
    await tab(page, "Timeline").click();
    await page.getByRole("combobox", { name: "Chapter / scene" }).click();
    await page.getByRole("option", { name: "Chapter 3: Linz" }).click();
    await page.getByRole("listbox").waitFor({ state: "detached" });
    expect(await page.getByRole("listitem").allTextContents()).toEqual([expect.stringContaining("Bo finds the letter")]);
    answer("timeline", { ...timeline, events: timeline.events.filter((e) => e.id !== "t-3") });
    await page.evaluate(() => window.__canon?.queries.invalidateQueries());
    await page.getByText("No events match the selected filters.").waitFor();
    expect(problems).toEqual([]);
  });
});
