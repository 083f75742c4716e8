// The main window's frame in Debian's chromium, against the fake host bridge and
// the fake service: the body states, the page mode, account changes, the footer,
// a failing tab, the Settings switches and the first-close notice.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeAnswer, FakeHostOptions } from "../tests/fake-bridge/host";
import { hostCalls as calls, shot, usePageRig, type OpenOptions } from "./pageRig";

const rig = usePageRig("shell");

const NOVEL = "/home/writer/The Long Road.scriv";
const STORAGE_KEY = "quillory-companion-storage";
const TOKEN_ROUTE = "POST /api/v1/auth/token";

function watched(id: string, path: string, paused = false) {
  return {
    id,
    platform: "scrivener",
    path,
    projectId: "proj-1",
    status: "active",
    settings: { frequency: "on_save", paused, includeNonCompile: false, includeResearch: false, excludedUnitIds: [] },
    globallyPaused: false,
  };
}

/** The persisted store of a profile whose sources were indexed before. */
const indexedStorage = (...ids: string[]) => ({ [STORAGE_KEY]: JSON.stringify({ state: { indexedSourceIds: ids, focusedSourceId: ids[0] ?? null }, version: 0 }) });

const manuscripts: FakeHostOptions["manuscripts"] = {
  [NOVEL]: {
    kind: "scrivener",
    project: { title: "The Long Road", documents: [{ uuid: "u1", title: "Chapter 1", content: "Mara kept her green eyes on the river." }] },
  },
};

async function open(host: FakeHostOptions = {}, options: OpenOptions = {}) {
  const opened = await rig.open(host, { width: 560, height: 760, storage: {}, ...options });
  await opened.page.getByRole("heading", { level: 1, name: "Quillory Companion" }).waitFor({ state: "attached" });
  return opened;
}

/** A restored account with these sources listed by the native registry and indexed before. */
function signedIn(sources: ReturnType<typeof watched>[], host: FakeHostOptions = {}): [FakeHostOptions, OpenOptions] {
  const { refreshToken } = rig.fake.issueTokens();
  return [{ credential: refreshToken, watchedSources: sources, manuscripts, ...host }, { storage: indexedStorage(...sources.map((s) => s.id)) }];
}

/** What the page reported, less the failed requests that a test staged. */
const unstaged = (problems: string[]) => problems.filter((p) => !p.startsWith("Failed to load resource"));

const settingsButton = (page: Page) => page.getByRole("button", { name: "Settings" });
const footer = (page: Page) => page.getByRole("status", { name: "Sync status" });
const tab = (page: Page, name: string) => page.getByRole("tab", { name });

async function footerReads(page: Page, text: string) {
  await page.waitForFunction((t) => document.querySelector("[data-testid=footer-text]")?.textContent === t, text);
}

describe("the body", () => {
  it.each<[string, () => [FakeHostOptions, OpenOptions?], string, string?]>([
    ["restoring the account", () => [{ answers: { get_credential: { hang: true } } }], "Restoring your Quillory account…"],
    [
      "recovering the offline session",
      () => {
        // Unreachable for the whole test: the browser sends a dropped POST again on its own, as often as it has sockets to try.
        rig.fake.script(TOKEN_ROUTE, [{ drop: true, times: 20 }]);
        return [{ credential: "rt_unreachable", lastScope: "user-1", answers: { list_watched_sources: { hang: true } } }];
      },
      "Recovering your saved projects for offline use…",
    ],
    [
      "an account that cannot be restored",
      () => {
        rig.fake.script(TOKEN_ROUTE, [{ drop: true, times: 20 }]);
        return [{ credential: "rt_unreachable" }];
      },
      "Quillory couldn't restore your account. Check your connection and try again.",
      "Retry sign-in",
    ],
    ["a registry that cannot be read", () => signedIn([], { answers: { list_watched_sources: { error: "database is locked" } } }), "Quillory couldn't recover your saved projects.", "Retry recovery"],
    ["signed out while the registry is asked", () => [{ answers: { list_watched_sources: { hang: true } } }], "Checking for saved projects…"],
    ["signed out with saved sources", () => [{ watchedSources: [watched("src-1", NOVEL)] }], "You're signed out.", "Sign in"],
    ["signed out with an unreadable registry", () => [{ answers: { list_watched_sources: { error: "no database" } } }], "You're signed out.", "Sign in"],
    ["signed out with an indexed source stored here", () => [{ answers: { list_watched_sources: { hang: true } } }, { storage: indexedStorage("src-1") }], "You're signed out.", "Sign in"],
  ])("%s", async (name, setup, text, action) => {
    const [host, options] = setup();
    const { page, problems } = await open(host, options);
    const body = page.getByRole("main");
    await body.getByText(text, { exact: true }).waitFor();
    if (action) await body.getByRole("button", { name: action }).waitFor();
    expect(await page.getByRole("tablist").count()).toBe(0);
    if (name === "signed out with an indexed source stored here") {
      expect((await calls(page)).some((c) => c.cmd === "list_watched_sources")).toBe(false);
    }
    if (action === "Sign in") {
      await shot(page, "shell-signed-out-light");
      await body.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("true");
    }
    expect(unstaged(problems)).toEqual([]);
  });

  it("shows the wizard when signed out with nothing saved, and the tabs once signed in with an indexed source", async () => {
    const first = await open();
    await first.page.getByRole("heading", { name: "Sign in to Quillory" }).waitFor();
    await first.page.getByRole("button", { name: "Add Scrivener manuscript" }).waitFor();
    expect(await first.page.getByRole("button", { name: "Cancel" }).count()).toBe(0);

    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)]));
    await tab(page, "Dashboard").waitFor();
    expect(await page.getByRole("tab").allInnerTexts()).toEqual(["Dashboard", "Story Bible", "Search", "Timeline"]);
    expect(await tab(page, "Dashboard").getAttribute("aria-selected")).toBe("true");
    expect(problems).toEqual([]);
  });
});

describe("the local store's faults", () => {
  const STORE = "/home/writer/.local/share/com.quillory.companion/companion.sqlite3";
  const status = (state: string, detail = "", kept: string | null = null): FakeAnswer => ({ value: { state, path: STORE, kept_path: kept, detail } });

  it.each<[string, FakeAnswer, string, string | null]>([
    [
      "a newer version's store",
      status("newer_version", "no such column: settings.value_json"),
      `Quillory Companion's local data at ${STORE} was written by a newer version of the companion. It was left as it is: update Quillory Companion to go on.`,
      null,
    ],
    ["a read-only folder", status("read_only", "Read-only file system"), `Quillory Companion can't save its local data: the folder of ${STORE} is read-only. Make the folder writable, then try again.`, "Try again"],
    [
      "a store that cannot be opened",
      status("unavailable", "database or disk is full"),
      `Quillory Companion can't open its local data at ${STORE} (database or disk is full). Free some disk space or check the file, then try again.`,
      "Try again",
    ],
  ])("%s is told as a local fault, never as a sign-in to retry", async (_name, answer, text, action) => {
    // The account's restore fails too, as it does without a store.
    rig.fake.script(TOKEN_ROUTE, [{ drop: true, times: 5 }]);
    const { page, problems } = await open({ credential: "rt_unreachable", answers: { get_store_status: answer } });
    const body = page.getByRole("main");
    await body.getByRole("alert").getByText(text, { exact: true }).waitFor();
    expect(await body.getByRole("button", { name: "Try again" }).count()).toBe(action ? 1 : 0);
    expect(await page.getByText("Quillory couldn't restore your account. Check your connection and try again.").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Retry sign-in" }).count()).toBe(0);
    expect(unstaged(problems)).toEqual([]);
  });

  it("goes on to the account once the store opens again", async () => {
    const { page } = await open({ answers: { get_store_status: [status("read_only", "Read-only file system"), status("ok")] } });
    await page.getByRole("main").getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "Sign in to Quillory" }).waitFor();
    expect((await calls(page)).filter((c) => c.cmd === "get_store_status")).toHaveLength(2);
  });

  it("tells where a damaged store was kept, over the body that goes on", async () => {
    const kept = `${STORE}.damaged-20261219T093000Z`;
    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)], { answers: { get_store_status: status("kept_damaged", "not_a_database", kept) } }));
    await page
      .getByRole("status")
      .getByText(`Quillory Companion couldn't read its local data, so it started a fresh copy. The damaged file is kept, unchanged, at ${kept}.`, { exact: true })
      .waitFor();
    await tab(page, "Dashboard").waitFor();
    expect(unstaged(problems)).toEqual([]);
  });
});

describe("the page mode", () => {
  const scripts = (page: Page) => page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name.split("/").pop() ?? "").filter((n) => n.endsWith(".js")));

  it("gives the main window for any view but exactly \"mini\", and the mini window loads none of its code", async () => {
    const main = await open({}, { path: "index.html?view=MINI" });
    await main.page.getByRole("button", { name: "Settings" }).waitFor();
    expect((await scripts(main.page)).some((n) => n.startsWith("mainWindow-"))).toBe(true);

    const mini = await rig.open({}, { width: 300, height: 96, path: "index.html?view=mini" });
    await mini.page.getByText("Waiting for the Companion").waitFor();
    const loaded = await scripts(mini.page);
    expect(loaded.some((n) => n.startsWith("miniWindow-"))).toBe(true);
    expect(loaded.filter((n) => /^(mainWindow|App|FindingsDashboard|SettingsView)-/.test(n))).toEqual([]);
    expect(await mini.page.getByRole("heading", { level: 1 }).count()).toBe(0);
    expect(main.problems.concat(mini.problems)).toEqual([]);
  });
});

describe("account changes", () => {
  async function connectWithKey(page: Page) {
    await page.getByRole("button", { name: "Advanced" }).click();
    await page.getByPlaceholder("Paste your access key").fill(rig.fake.issueAccessToken());
    await page.getByRole("button", { name: "Connect" }).click();
  }

  it("rebuilds the shell when another account signs in: Settings closes", async () => {
    const { page, problems } = await open(...signedIn([]));
    await page.getByRole("heading", { name: "Add a manuscript" }).or(page.getByRole("button", { name: "Add Scrivener manuscript" })).first().waitFor();
    await settingsButton(page).click();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in with Quillory" }).waitFor();
    expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("true");

    rig.fake.script("GET /api/v1/auth/me", [{ status: 200, body: { id: "user-2", email: "second@example.com", name: "Second Writer" }, times: 10 }]);
    await connectWithKey(page);
    await page.waitForFunction(() => document.querySelector("button[aria-label=Settings]")?.getAttribute("aria-expanded") === "false");
    expect(await page.getByRole("heading", { name: "Settings" }).count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it("keeps the shell when the offline session is followed by a sign-in", async () => {
    rig.fake.script(TOKEN_ROUTE, [{ drop: true, times: 5 }]);
    const { page, problems } = await open({ credential: "rt_unreachable", lastScope: "user-1" });
    await page.getByRole("button", { name: "Add Scrivener manuscript" }).waitFor();
    await settingsButton(page).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    rig.fake.clearFaults();
    await connectWithKey(page);
    await page.getByText("Test Writer").waitFor();
    await page.waitForTimeout(300);
    expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("true");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(unstaged(problems)).toEqual([]);
  });
});

describe("the footer", () => {
  const three = () => [watched("src-1", NOVEL), watched("src-2", "/home/writer/Second.scriv"), watched("src-3", "/home/writer/Third.scriv", true)];

  it.each<[string, FakeHostOptions["answers"], string]>([
    ["two of three watched", {}, "Watching 2 of 3 manuscripts"],
    ["the watcher down", { start_watching: { error: "inotify limit reached", times: 2 } }, "Not watching 3 manuscripts"],
  ])("%s", async (_name, answers, text) => {
    const { page } = await open(...signedIn(three(), { answers }));
    await footerReads(page, text);
    expect(await footer(page).isVisible()).toBe(true);
  });

  it("reads the age of the last update in hours once the store next changes", async () => {
    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)]));
    await page.getByRole("button", { name: "Check saved file again" }).click();
    await page.getByRole("heading", { name: "Results" }).waitFor({ timeout: 30_000 });
    await footerReads(page, "Updated just now");
    // The page's clock only, moved on an hour and a minute.
    await page.evaluate(() => {
      const real = Date.now;
      Date.now = () => real() + 61 * 60_000;
    });
    await page.waitForTimeout(200);
    expect(await page.getByTestId("footer-text").textContent()).toBe("Updated just now");
    await tab(page, "Search").click();
    await footerReads(page, "Updated 1h ago");
    expect(problems).toEqual([]);
  });
});

describe("a save's check", () => {
  /**
   * Records, frame by frame, what animates while the saved change waits for its check and in the
   * ten frames from the first one drawn with the check's answer, and what that first frame holds;
   * resolves once those are drawn.
   */
  function recordAnimations(page: Page) {
    return page.evaluate(
      () =>
        new Promise<{ waiting: string[]; answered: string[]; summaryInFirstFrame: boolean }>((resolve) => {
          const seen = { waiting: new Set<string>(), answered: new Set<string>() };
          const running = () =>
            document
              .getAnimations()
              .filter((a) => a.playState === "running")
              .map((a) => `${a instanceof CSSTransition ? a.transitionProperty : (a as CSSAnimation).animationName} on ${(a.effect as KeyframeEffect | null)?.target?.getAttribute("class")}`);
          const checking = () => Array.from(document.querySelectorAll("button")).some((b) => b.textContent?.includes("Checking saved file"));
          let phase: "waiting" | "checking" | "answered" = "waiting";
          let framesAnswered = 0;
          let summaryInFirstFrame = false;
          const tick = () => {
            if (phase === "waiting" && checking()) phase = "checking";
            else if (phase === "checking" && !checking()) {
              phase = "answered";
              summaryInFirstFrame = document.querySelector("[aria-label='What this check covered']") !== null;
            }
            if (phase !== "checking") for (const a of running()) seen[phase].add(a);
            if (phase === "answered" && ++framesAnswered === 10) resolve({ waiting: [...seen.waiting], answered: [...seen.answered], summaryInFirstFrame });
            else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
    );
  }

  it("draws a first check's answer with its summary in one frame, with nothing animating while it waits nor after", async () => {
    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)]));
    await page.getByRole("button", { name: "Check saved file again" }).waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => (window.__fakeHost?.listenerCount("scrivener:changes-detected") ?? 0) > 0);
    const recorded = recordAnimations(page);
    await page.evaluate((path) => window.__fakeHost?.emit("scrivener:changes-detected", { bundle_path: path, content_hash: "saved-once", transition_epoch: window.__fakeHost.state.epoch }), NOVEL);
    const { waiting, answered, summaryInFirstFrame } = await recorded;
    // The summary's code, loaded only at the answer, came a suspense reveal later.
    expect(summaryInFirstFrame).toBe(true);
    // A program-driven change (a button enabled again, a status badge's colour) is drawn in one frame, not faded in.
    expect(answered).toEqual([]);
    expect(waiting).toEqual([]);
    expect(await page.locator(".animate-spin, .animate-pulse").count()).toBe(0);
    expect(problems).toEqual([]);
  });
});

describe("the window's repaints", () => {
  // Such a line's containing block is laid out again at every change inside it, and the line
  // drawn again with it: one laid out with the window's frame or the tab's scroller stretched
  // every repaint, a spinner's turn included, from the header to the footer.
  it("lays out each screen-reader-only line with a block of its own, not the window's frame or the tab's scroller", async () => {
    const { page } = await open(...signedIn([watched("src-1", NOVEL)]));
    await page.getByRole("button", { name: "Check saved file again" }).waitFor({ timeout: 30_000 });
    const offenders = await page.evaluate(() => {
      const frame = document.querySelector("[data-bootstrap]");
      const scroller = document.querySelector("[role=tabpanel]")?.parentElement ?? null;
      return Array.from(document.querySelectorAll<HTMLElement>(".sr-only"))
        .filter((e) => e.offsetParent === frame || e.offsetParent === scroller)
        .map((e) => `${e.tagName.toLowerCase()} "${e.textContent ?? ""}" in ${e.parentElement?.tagName.toLowerCase()}`);
    });
    expect(offenders).toEqual([]);
  });

  // A frame is repainted as the bounds of all it changed: the banner's, the check button's and
  // the footer's spinners turning together repainted most of the window each frame of a sync,
  // and one turning after the check's answer was a frame of its own before the findings.
  it("turns one spinner a frame while a save syncs and checks, and none once the check's answer is in", async () => {
    // A slow push keeps the three spinners up for a while; a slow list of checks, the answered one.
    rig.fake.script("PUT /api/v1/integrations/sessions/:sid/sync", { delayMs: 400 });
    rig.fake.script("GET /api/v1/integrations/sessions/:sid/validations", { delayMs: 400 });
    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)]));
    await page.getByRole("button", { name: "Check saved file again" }).waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => (window.__fakeHost?.listenerCount("scrivener:changes-detected") ?? 0) > 0);
    const recorded = page.evaluate(
      () =>
        new Promise<{ shown: number[]; turned: number[]; afterAnswer: string[] }>((resolve) => {
          const angle = (e: Element) => getComputedStyle(e).transform;
          const last = new Map<Element, string>();
          const out = { shown: [] as number[], turned: [] as number[], afterAnswer: [] as string[] };
          // The list of checks is asked for as the answer comes in: from then on every spinner stands as last drawn.
          let standing: Map<Element, string> | null = null;
          const fetching = window.fetch;
          window.fetch = (input, init) => {
            if (standing === null && String(input instanceof Request ? input.url : input).endsWith("/validations")) {
              standing = new Map(Array.from(document.querySelectorAll(".animate-spin"), (e) => [e, angle(e)]));
            }
            return fetching(input, init);
          };
          let seen = false;
          const tick = () => {
            const spinners = Array.from(document.querySelectorAll(".animate-spin"));
            if (spinners.length > 0) seen = true;
            else if (seen) return resolve(out);
            out.shown.push(spinners.length);
            out.turned.push(spinners.filter((e) => last.has(e) && last.get(e) !== angle(e)).length);
            for (const e of spinners) {
              last.set(e, angle(e));
              if (standing?.has(e) && standing.get(e) !== angle(e)) out.afterAnswer.push(e.closest("button, [role=status], footer")?.textContent ?? "");
            }
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
    );
    await page.evaluate((path) => window.__fakeHost?.emit("scrivener:changes-detected", { bundle_path: path, content_hash: "saved-once", transition_epoch: window.__fakeHost.state.epoch }), NOVEL);
    const { shown, turned, afterAnswer } = await recorded;
    expect(Math.max(...shown)).toBe(3);
    expect(turned.filter((n) => n > 1)).toEqual([]);
    expect(turned.some((n) => n === 1)).toBe(true);
    expect(afterAnswer).toEqual([]);
    expect(problems).toEqual([]);
  });
});

describe("a failing tab", () => {
  it("shows the problem in the Story Bible only, and Try again draws it afresh", async () => {
    const { page } = await open(...signedIn([watched("src-1", NOVEL)]));
    await tab(page, "Story Bible").click();
    const mara = page.getByRole("button", { name: /Mara/ });
    await mara.waitFor();
    const detail = "GET /api/v1/integrations/sessions/:sid/entities/:id";
    // A detail whose aliases are not a list is refused where it enters: the card says so and draws on.
    rig.fake.script(detail, [{ status: 200, body: { id: "ent-1", name: "Mara", type: "character", aliases: "Mar" } }]);
    await mara.click();
    await page.getByText("Couldn't load details.", { exact: false }).waitFor();
    expect(await page.locator("[data-code=app_error]").count()).toBe(0);
    // A fault of the page's own while the card draws the detail: joining these aliases throws.
    await page.evaluate(() => {
      const join = Array.prototype.join;
      Array.prototype.join = function (this: unknown[], separator?: string) {
        if (this[0] === "fails to draw") throw new Error("drawing failed");
        return join.call(this, separator);
      };
    });
    rig.fake.script(detail, [{ status: 200, body: { id: "ent-1", name: "Mara", type: "character", aliases: ["fails to draw"] } }]);
    await page.getByRole("button", { name: "Retry" }).click();
    const notice = page.getByRole("tabpanel").locator("[data-code=app_error]");
    await notice.getByText("Companion ran into a problem").waitFor();
    expect(await page.locator("[data-code=app_error]").count()).toBe(1);
    await footer(page).waitFor();
    await shot(page, "shell-tab-failure-light");

    await page.getByRole("button", { name: "Try again" }).click();
    await mara.waitFor();
    expect(await page.locator("[data-code=app_error]").count()).toBe(0);
    await tab(page, "Search").click();
    await page.getByRole("tabpanel", { name: "Search" }).waitFor();
    expect((await calls(page)).filter((c) => c.cmd === "append_frontend_log").map((c) => c.args.code)).toContain("ui.error_boundary");
  });
});

describe("the Settings switches", () => {
  const notifications = (page: Page) => page.getByRole("checkbox", { name: "Tell me when a check finds something new" });
  const notificationStatus = (page: Page) => page.getByRole("region", { name: "Notifications" }).getByRole("status");

  it("says why when the system refuses notifications", async () => {
    const { page, problems } = await open({ answers: { get_notifications: { value: false, times: 5 }, set_notifications: { value: "denied" } } });
    await settingsButton(page).click();
    await notifications(page).click();
    await notificationStatus(page).getByText("Notifications are blocked for Quillory in your system settings.").waitFor();
    expect(await notifications(page).isChecked()).toBe(false);
    expect(problems).toEqual([]);
  });

  it("puts the switch back after ten seconds without an answer, then follows the late \"on\"", async () => {
    const { page, problems } = await open({ answers: { get_notifications: { value: false, times: 5 }, set_notifications: { value: "on", delayMs: 12_000 } } });
    await settingsButton(page).click();
    await notifications(page).click();
    expect(await notifications(page).isDisabled()).toBe(true);
    await notificationStatus(page).getByText("Couldn't turn on notifications. Try again.").waitFor({ timeout: 11_500 });
    expect(await notifications(page).isChecked()).toBe(false);
    await expect.poll(() => notifications(page).isChecked(), { timeout: 4_000 }).toBe(true);
    expect(await notificationStatus(page).textContent()).toBe("Couldn't turn on notifications. Try again.");
    expect(problems).toEqual([]);
  });

  it("follows the mini window switch from the tray", async () => {
    const { page, problems } = await open({ answers: { get_floating_window: { value: true }, set_floating_window: { error: "no display" } } });
    await settingsButton(page).click();
    const mini = page.getByRole("checkbox", { name: "Keep a small status window on top of other apps" });
    await page.waitForFunction(() => (window.__fakeHost?.listenerCount("mini:setting-changed") ?? 0) > 0);
    expect(await mini.isChecked()).toBe(true);
    await mini.click();
    await page.waitForFunction(() => (document.querySelector("input[type=checkbox]") as HTMLInputElement | null)?.checked !== undefined);
    await page.evaluate(() => window.__fakeHost?.emit("mini:setting-changed", false));
    await page.waitForTimeout(100);
    expect(await mini.isChecked()).toBe(false);
    expect(problems).toEqual([]);
  });
});

describe("the first-close notice", () => {
  it.each([
    ["Quit Quillory", true],
    ["Keep watching", false],
  ])("%s answers the host with quit %s", async (button, quit) => {
    const { page, problems } = await open();
    await page.waitForFunction(() => (window.__fakeHost?.listenerCount("tray:first-close-notice") ?? 0) > 0);
    await page.evaluate(() => window.__fakeHost?.emit("tray:first-close-notice", null));
    await page.getByText("Quillory is still watching").waitFor();
    if (quit) await shot(page, "shell-first-close-light");
    await page.getByRole("button", { name: button }).click();
    await page.waitForFunction(() => window.__fakeHost?.calls.some((c) => c.cmd === "tray_notice_ack"));
    expect((await calls(page)).filter((c) => c.cmd === "tray_notice_ack").map((c) => c.args)).toEqual([{ quit }]);
    expect(await page.getByText("Quillory is still watching").count()).toBe(0);
    expect(problems).toEqual([]);
  });
});

describe("the project picker", () => {
  it("creates a trimmed project and makes it the default; a name of spaces cannot be created", async () => {
    const { page, problems } = await open(...signedIn([]));
    await settingsButton(page).click();
    const select = page.getByRole("combobox", { name: "Default Quillory project" });
    await select.locator("option", { hasText: "The Long Road" }).waitFor({ state: "attached" });
    const name = page.getByRole("textbox", { name: "New project name" });
    const create = page.getByRole("button", { name: "Create project" });
    await name.fill("   ");
    expect(await create.isDisabled()).toBe(true);
    await name.fill("  Second Book  ");
    await create.click();
    await page.waitForFunction(() => (document.querySelector("select[aria-label='Default Quillory project']") as HTMLSelectElement | null)?.selectedOptions[0]?.text === "Second Book");
    expect(await name.inputValue()).toBe("");
    expect(rig.fake.log().filter((e) => e.route === "POST /api/v1/projects").map((e) => e.body)).toEqual([{ name: "Second Book" }]);
    await select.selectOption({ label: "No default" });
    expect(await select.inputValue()).toBe("");
    expect(problems).toEqual([]);
  });
});

describe("every screen", () => {
  it.each(["light", "dark"] as const)("%s", async (scheme) => {
    const first = await open({}, { scheme });
    await first.page.getByRole("button", { name: "Add Scrivener manuscript" }).waitFor();
    await first.page.evaluate(() => document.fonts.ready.then(() => undefined));
    await shot(first.page, `shell-wizard-${scheme}`);

    const out = await open({ watchedSources: [watched("src-1", NOVEL)] }, { scheme });
    await out.page.getByText("You're signed out.").waitFor();
    await shot(out.page, `shell-signed-out-${scheme}`);
    const earlier = first.problems.concat(out.problems);
    await first.page.close();
    await out.page.close();

    const [host, options] = signedIn([watched("src-1", NOVEL)]);
    const { page, problems } = await open(host, { ...options, scheme });
    await page.getByRole("button", { name: "Check saved file again" }).waitFor({ timeout: 30_000 });
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    await shot(page, `shell-dashboard-${scheme}`);
    const panel = (name: string) => page.getByRole("tabpanel", { name });
    for (const [name, ready] of [
      ["Story Bible", () => panel("Story Bible").getByText("Mara")],
      ["Search", () => panel("Search").getByPlaceholder("Search your Story Bible...")],
      ["Timeline", () => panel("Timeline").locator("h3, p:not([role=status])").first()],
    ] as const) {
      await tab(page, name).click();
      await ready().waitFor();
      await page.waitForTimeout(300);
      await shot(page, `shell-${name.replace(" ", "-").toLowerCase()}-${scheme}`);
    }
    await settingsButton(page).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("combobox", { name: "Default Quillory project" }).locator("option", { hasText: "The Long Road" }).waitFor({ state: "attached" });
    await page.setViewportSize({ width: 560, height: 2200 });
    await shot(page, `shell-settings-${scheme}`);
    await page.getByRole("button", { name: "Back" }).click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Settings");
    expect(earlier.concat(problems)).toEqual([]);
  });
});

describe("the watchers' advisories", () => {
  it("shows those the watcher sent at launch above the body until each is dismissed", async () => {
    const { page, problems } = await open(...signedIn([watched("src-1", NOVEL)], { watcherAdvisories: { [NOVEL]: ["network_volume", "cloud_sync_advisory"] } }));
    await tab(page, "Dashboard").waitFor();
    const notice = (title: string) => page.locator("[data-slot=error-notice]", { hasText: title });
    await notice("This project is on a shared drive").waitFor();
    await notice("Your project is in Dropbox").waitFor();
    await shot(page, "shell-watcher-advisories");
    await page.getByRole("button", { name: "Dismiss: This project is on a shared drive" }).click();
    await notice("This project is on a shared drive").waitFor({ state: "detached" });
    // Settings and back: the dismissed one stays away, the other stays.
    await settingsButton(page).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await notice("Your project is in Dropbox").isVisible()).toBe(true);
    await page.getByRole("button", { name: "Back" }).click();
    expect(await notice("This project is on a shared drive").count()).toBe(0);
    expect(problems).toEqual([]);
  });
});

describe("adding a manuscript from Settings", () => {
  it("opens the dashboard on \"Open Quillory\", whichever tab was shown before", async () => {
    const SECOND = "/home/writer/Second Book.scriv";
    const [host, options] = signedIn([watched("src-1", NOVEL)], {
      manuscripts: {
        ...manuscripts,
        [SECOND]: { kind: "scrivener", project: { title: "Second Book", documents: [{ uuid: "s1", title: "Opening", content: "Mara came home." }] } },
      },
      answers: { "plugin:dialog|open": { value: SECOND } },
    });
    const { page, problems } = await open(host, options);
    await tab(page, "Search").click();
    await settingsButton(page).click();
    await page.getByRole("button", { name: "Add manuscript" }).click();
    await page.getByRole("button", { name: "Add Scrivener manuscript" }).click();
    await page.getByRole("heading", { name: "Second Book" }).waitFor();
    const newBook = page.getByRole("radio", { name: "Start a new book" });
    if (await newBook.count()) await newBook.check();
    await page.getByRole("button", { name: "Start indexing" }).click();
    await page.getByRole("heading", { name: "All set" }).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Open Quillory" }).click();
    await tab(page, "Dashboard").waitFor();
    expect(await tab(page, "Dashboard").getAttribute("aria-selected")).toBe("true");
    expect(await page.getByRole("heading", { name: "Settings" }).count()).toBe(0);
    expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("false");
    expect(unstaged(problems)).toEqual([]);
  });
});

describe("the frame", () => {
  /** Where the header's top and the footer's bottom are, and how far the document itself scrolled. */
  const frameEdges = (page: Page) =>
    page.evaluate(() => ({
      headerTop: document.querySelector("header")!.getBoundingClientRect().top,
      footerBottom: Math.round(document.querySelector("footer")!.getBoundingClientRect().bottom),
      viewport: window.innerHeight,
      documentScroll: document.scrollingElement!.scrollTop,
    }));

  it("keeps the header, tabs and footer in place while the dashboard and Settings scroll past their end", async () => {
    const [host, options] = signedIn([watched("src-1", NOVEL)]);
    const { page, problems } = await open(host, { ...options, width: 560, height: 420 });
    await page.getByRole("button", { name: "Check saved file again" }).click();
    await page.getByRole("heading", { name: "Results" }).waitFor({ timeout: 30_000 });
    for (const screen of ["dashboard", "Settings"] as const) {
      if (screen === "Settings") {
        await settingsButton(page).click();
        await page.getByRole("heading", { name: "Settings" }).waitFor();
      }
      const body = page.getByRole("main");
      const box = (await body.boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 30; i += 1) await page.mouse.wheel(0, 400);
      await page.keyboard.press("End");
      await page.waitForTimeout(200);
      const edges = await frameEdges(page);
      expect(edges, screen).toEqual({ headerTop: 0, footerBottom: edges.viewport, viewport: 420, documentScroll: 0 });
      expect(await page.getByRole("main").evaluate((m) => [...m.querySelectorAll("*")].some((e) => e.scrollTop > 0)), screen).toBe(true);
      if (screen === "dashboard") expect(await tab(page, "Dashboard").isVisible()).toBe(true);
      await shot(page, `shell-scrolled-${screen.toLowerCase()}`);
    }
    expect(problems).toEqual([]);
  });
});
