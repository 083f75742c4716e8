// The add-manuscript wizard in Debian's chromium: the file dialog answered by the
// fake host, the native registry and sync engine modelled by it, and the books,
// sessions, uploads and checks served by the fake service.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeHostOptions, FakeManuscript } from "../tests/fake-bridge/host";
import { hostCalls, shot, usePageRig } from "./pageRig";

const rig = usePageRig("wizard", {}, "e2e/wizard.vite.config.ts");

const NOVEL = "/home/writer/The Long Road.scriv";
const EMPTY = "/home/writer/Blank.scriv";

const MANUSCRIPTS: Record<string, FakeManuscript> = {
  [NOVEL]: {
    kind: "scrivener",
    project: {
      title: "The Long Road",
      documents: [
        {
          title: "Draft",
          item_type: "DraftFolder",
          children: [
            {
              title: "Chapter One",
              item_type: "Folder",
              uuid: "F-1",
              children: [
                { title: "Arrival", item_type: "Text", uuid: "U-1", content: "Mara came home in the rain." },
                { title: "The Letter", item_type: "Text", uuid: "U-2", content: "A letter waited on the table." },
                { title: "Margin notes", item_type: "Text", uuid: "U-3", content: "Remember the key.", include_in_compile: false },
              ],
            },
          ],
        },
        { title: "Research", item_type: "ResearchFolder", children: [{ title: "Maps", item_type: "Text", uuid: "R-1", content: "North road." }] },
      ],
    },
  },
  [EMPTY]: { kind: "scrivener", project: { title: "Blank", documents: [{ title: "Draft", item_type: "DraftFolder", children: [] }] } },
};

interface Open {
  dialog?: unknown[];
  host?: FakeHostOptions;
  scheme?: "light" | "dark";
  defaultBook?: string | null;
  fresh?: boolean;
  height?: number;
  signedOut?: boolean;
}

/** The wizard page, signed in, with the dialog answering the given paths in turn. */
async function openWizard({ dialog = [], host = {}, scheme = "light", defaultBook = "proj-1", fresh = true, height = 900, signedOut = false }: Open = {}) {
  const answers = { ...(host.answers ?? {}), "plugin:dialog|open": dialog.map((value) => ({ value })) };
  const query = new URLSearchParams({ ...(signedOut ? {} : { token: rig.fake.issueAccessToken() }), ...(defaultBook ? { default: defaultBook } : {}) });
  const opened = await rig.open({ manuscripts: MANUSCRIPTS, ...host, answers }, { path: `e2e/wizard.html?${query}`, width: 520, height, scheme });
  if (fresh) {
    // Pages of one test file share their storage; each wizard starts from none.
    await opened.page.evaluate(() => localStorage.clear());
    await opened.page.reload({ waitUntil: "load" });
  }
  await opened.page.evaluate(() => document.fonts.ready.then(() => undefined));
  return opened;
}

const commandsOf = async (page: Page) => (await hostCalls(page)).map((c) => c.cmd).filter((c) => !["plugin:event|listen", "plugin:event|unlisten"].includes(c));
const kindButton = (page: Page) => page.getByRole("button", { name: "Add Scrivener manuscript" });

async function toPreview(page: Page) {
  await kindButton(page).click();
  await page.getByRole("heading", { name: "The Long Road", level: 2 }).waitFor();
}

describe("choosing a manuscript", () => {
  it("a cancelled dialog leaves the welcome step as it was", async () => {
    const { page, problems } = await openWizard({ dialog: [null] });
    await kindButton(page).click();
    await page.waitForFunction(() => window.__fakeHost?.calls.some((c) => c.cmd === "plugin:dialog|open"));
    await expect.poll(() => kindButton(page).isEnabled()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);
    const sent = await commandsOf(page);
    expect(sent.filter((c) => ["start_watching", "remove_source", "parse_scrivener_project"].includes(c))).toEqual([]);
    expect(problems).toEqual([]);
  });

  it("refuses the .scrivx file inside the bundle and registers nothing", async () => {
    const { page } = await openWizard({ dialog: [`${NOVEL}/The Long Road.scrivx`] });
    await kindButton(page).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe("Choose the Scrivener manuscript folder itself (the one ending in .scriv), not a file or folder inside it.");
    expect((await commandsOf(page)).includes("start_watching")).toBe(false);
  });

  it("removes an empty project again and says why", async () => {
    const { page } = await openWizard({ dialog: [EMPTY] });
    await kindButton(page).click();
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").textContent()).toBe(
      "This manuscript doesn't have any text yet. Add some writing to your Draft folder, then try again.",
    );
    await expect.poll(() => commandsOf(page)).toContain("remove_source");
    const calls = await hostCalls(page);
    const removal = calls.find((c) => c.cmd === "remove_source");
    expect(removal?.args).toEqual({ path: EMPTY, ownerEpoch: 0 });
    expect(calls.filter((c) => c.cmd === "record_diagnostic_event").map((c) => c.args)).toEqual([{ subsystem: "watcher", code: "source_link_failed" }]);
  });

  it("previews what will be read and turns back with the source removed", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const { page } = await openWizard({ dialog: [NOVEL], scheme, height: 1280 });
      await shot(page, `wizard-welcome-${scheme}`);
      await toPreview(page);
      const text = (await page.locator("main, body").first().textContent()) ?? "";
      expect(text).toContain("Quillory will read 2 manuscript sections from this manuscript.");
      expect(text).toContain("0 chapters and 2 scenes will sync. 2 set aside as notes, research, or do-not-compile text.");
      await page.getByText("Choose sections").click();
      await shot(page, `wizard-preview-${scheme}`);
      await page.getByRole("button", { name: "Choose a different manuscript" }).click();
      await kindButton(page).waitFor();
      await expect.poll(() => commandsOf(page)).toContain("remove_source");
      expect(await page.getByRole("alert").count()).toBe(0);
      const sent = await commandsOf(page);
      expect(sent.slice(sent.indexOf("start_watching"))).toEqual(["start_watching", "parse_scrivener_project", "remove_source"]);
    }
  });
});

describe("signed out", () => {
  it("offers sign-in on the welcome step and in the preview, and no book choice", async () => {
    const { page } = await openWizard({ dialog: [NOVEL], signedOut: true, height: 1100 });
    await page.getByRole("heading", { name: "Sign in to Quillory" }).waitFor();
    await shot(page, "wizard-welcome-signed-out-light");
    await toPreview(page);
    await page.getByText("Sign in to choose or create a book.").waitFor();
    expect(await page.getByRole("button", { name: "Start indexing" }).isDisabled()).toBe(true);
  });
});

describe("the book", () => {
  it("starts as a new book named after the manuscript when the account has none", async () => {
    rig.fake.script("GET /api/v1/projects", { status: 200, body: { projects: [] }, times: 5 });
    const { page } = await openWizard({ dialog: [NOVEL], defaultBook: null });
    await toPreview(page);
    const name = page.getByRole("textbox", { name: "Book name" });
    await name.waitFor();
    expect(await name.inputValue()).toBe("The Long Road");
    expect(await page.getByRole("radiogroup").count()).toBe(0);
    expect(await page.getByText("Your book is created when you start.").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Start indexing" }).isEnabled()).toBe(true);
  });

  it("offers the account's books with the default chosen, and starts into the one picked from the list", async () => {
    rig.fake.script("GET /api/v1/projects", {
      status: 200,
      body: { projects: [{ id: "proj-1", name: "The Long Road" }, { id: "proj-7", name: "Road Book" }] },
      times: 5,
    });
    const { page } = await openWizard({ dialog: [NOVEL] });
    await toPreview(page);
    // The list box loads its code only when the book choice first shows it.
    const list = page.getByRole("combobox", { name: "Book for this manuscript" });
    await list.waitFor();
    await expect.poll(() => list.textContent()).toBe("The Long Road (default)");
    await list.click();
    await page.getByRole("option", { name: "Road Book" }).click();
    await expect.poll(() => list.textContent()).toBe("Road Book");
    await page.getByRole("button", { name: "Start indexing" }).click();
    // The fake service knows no session for that book, so the step stays connecting.
    await page.getByRole("heading", { name: "Connecting to Quillory…" }).waitFor();
    const book = await page.evaluate((path) => window.__wizard?.store.getState().sources[path]?.settings?.projectId, NOVEL);
    expect(book).toBe("proj-7");
  });

  it("after a creation that failed on the way back, Start uses the book it finds instead of creating another", async () => {
    const { page } = await openWizard({ dialog: [NOVEL], defaultBook: null });
    await toPreview(page);
    await page.getByRole("radio", { name: "Start a new book" }).check();
    await page.getByRole("textbox", { name: "Book name" }).fill("Road Book");
    rig.fake.script("POST /api/v1/projects", { status: 500, body: { detail: "lost on the way back" } });
    await page.getByRole("button", { name: "Start indexing" }).click();
    await page.getByText("We couldn't create the book. Try again; nothing is duplicated.").waitFor();
    // The service did make it, though the answer never arrived.
    rig.fake.script("GET /api/v1/projects", {
      status: 200,
      body: { projects: [{ id: "proj-1", name: "The Long Road" }, { id: "proj-7", name: "Road Book" }] },
      times: 5,
    });
    await page.getByRole("button", { name: "Start indexing" }).click();
    // The fake service knows no session for that book, so the step stays connecting.
    await page.getByRole("heading", { name: "Connecting to Quillory…" }).waitFor();
    await shot(page, "wizard-connecting-light");
    const posts = rig.fake.log().filter((e) => e.route === "POST /api/v1/projects");
    expect(posts).toHaveLength(1);
    const book = await page.evaluate((path) => window.__wizard?.store.getState().sources[path]?.settings?.projectId, NOVEL);
    expect(book).toBe("proj-7");
  });
});

describe("indexing and the first check", () => {
  it("uploads, waits for the service to read it, and runs the first check", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const { page, problems } = await openWizard({ dialog: [NOVEL], scheme });
      await toPreview(page);
      await page.getByRole("button", { name: "Start indexing" }).click();
      await page.getByRole("heading", { name: "All set" }).waitFor({ timeout: 20_000 });
      const check = page.locator("[data-slot=first-check]");
      await expect.poll(() => check.textContent(), { timeout: 20_000 }).not.toContain("Checking your manuscript…");
      await shot(page, `wizard-done-${scheme}`);
      const sent = await commandsOf(page);
      expect(sent.filter((c) => c === "remove_source")).toEqual([]);
      expect(sent.filter((c) => c === "start_watching").length).toBeGreaterThanOrEqual(2);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quillory-companion-storage") ?? "{}").state?.indexedSourceIds);
      expect(stored).toHaveLength(1);
      expect(problems).toEqual([]);
    }
  });

  it("leaves an unchecked document out of the upload and records it, without changing the preview's counts", async () => {
    const { page } = await openWizard({ dialog: [NOVEL] });
    await toPreview(page);
    await page.getByText("Choose sections").click();
    await page.getByRole("checkbox", { name: "The Letter" }).uncheck();
    await page.getByText("1 document excluded.").waitFor();
    expect(await page.getByText("Quillory will read 2 manuscript sections from this manuscript.").count()).toBe(1);
    await page.getByRole("button", { name: "Start indexing" }).click();
    await page.getByRole("heading", { name: "All set" }).waitFor({ timeout: 20_000 });
    expect(await page.getByText(/^Ready — 1 of 1 sections of The Long Road/).count()).toBe(1);
    const syncs = (await hostCalls(page)).filter((c) => c.cmd === "sync_to_quillory");
    // The upload and the first check's sync both carry the source's scope.
    expect(syncs.length).toBeGreaterThan(0);
    for (const sync of syncs) expect((sync.args.sourceScope as { excludedUnitIds: string[] }).excludedUnitIds).toEqual(["U-2"]);
    const uploaded = rig.fake.log().filter((e) => e.route === "PUT /api/v1/integrations/sessions/:sid/sync").map((e) => (e.body as { content: string }).content);
    expect(uploaded).toEqual(["Mara came home in the rain."]);
  });

  it("after Continue while Quillory finishes and a successful first sync, the next start shows the dashboard", async () => {
    rig.fake.script("PUT /api/v1/integrations/sessions/:sid/sync", {
      status: 200,
      body: { document_id: "doc-pending", version: 1, processing_status: "queue_failed" },
      times: 2,
    });
    const { page } = await openWizard({ dialog: [NOVEL] });
    await toPreview(page);
    await page.getByRole("button", { name: "Start indexing" }).click();
    await page.getByRole("heading", { name: "Upload accepted" }).waitFor({ timeout: 20_000 });
    await shot(page, "wizard-pending-light");
    await page.getByRole("button", { name: "Continue while Quillory finishes" }).click();
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const sourceId = await page.evaluate((path) => window.__fakeHost?.state.sources[path]?.sourceId, NOVEL);
    expect(sourceId).toMatch(/^src-/);

    const registered = {
      id: sourceId,
      platform: "scrivener",
      path: NOVEL,
      projectId: null,
      status: "active",
      settings: { frequency: "on_save", paused: false, includeNonCompile: false, includeResearch: false, title: "The Long Road", excludedUnitIds: [] },
      globallyPaused: false,
    };
    const next = await openWizard({ host: { watchedSources: [registered] }, fresh: false });
    await next.page.getByRole("heading", { name: "Dashboard" }).waitFor();
    expect(await next.page.getByRole("button", { name: "Add Scrivener manuscript" }).count()).toBe(0);
  });
});
