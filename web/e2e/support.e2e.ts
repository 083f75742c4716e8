// The built page's start-up analytics, Diagnostics and Updates sections in
// Debian's chromium, against the fake host bridge and the fake service (which
// also stands in for the release server and the analytics service).
import { createHash } from "node:crypto";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { hostCalls as calls, shot, usePageRig } from "./pageRig";

const INSTALL_ID = "0123456789abcdef0123456789abcdef";
const rig = usePageRig("support", { VITE_QUILLORY_SITE_URL: "https://quillory.app" });

afterEach(() => rig.fake.setReleaseManifest("stable", null));

async function openPage(host: FakeHostOptions = {}, scheme: "light" | "dark" = "light") {
  const opened = await rig.open(host, { width: 480, height: 760, scheme });
  await opened.page.evaluate(() => document.fonts.ready.then(() => undefined));
  // The sections live on the Settings screen.
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.getByRole("heading", { name: "Settings" }).waitFor();
  return opened;
}

const section = (page: Page, name: string) => page.getByRole("region", { name });

interface Capture {
  event: string;
  properties: Record<string, unknown>;
  distinct_id: string;
}

/** The capture bodies the service received, once every named event is among them. */
async function waitForCaptures(...events: string[]): Promise<Capture[]> {
  for (let i = 0; i < 100; i++) {
    const bodies = rig.fake.log().filter((e) => e.route === "POST /capture/").map((e) => e.body as Capture);
    if (events.every((name) => bodies.some((b) => b.event === name))) return bodies;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the analytics events did not arrive: ${events.join(", ")}`);
}

const sha256 = (text: string) => `sha256:${createHash("sha256").update(text).digest("hex")}`;

function releaseManifest(patch: Record<string, unknown> = {}) {
  return {
    channel: "stable",
    version: "0.1.25",
    pub_date: "2026-02-20T10:00:00Z",
    notes: "Checks start sooner after a save.\nThe mini window remembers its corner.\nFewer sign-in prompts.\nA fourth line that the section cuts.",
    rollout: 100,
    platforms: { "linux-x86_64": { url: `${rig.site.origin}/companion/stable/quillory-companion-0.1.25.tar.gz`, signature: "untrusted comment: signature" } },
    ...patch,
  };
}

describe("start-up", () => {
  it("asks the previous run's outcome once, before the session restore, and reports it to analytics", async () => {
    const { page, problems } = await openPage({
      answers: { take_previous_run_outcome: { value: { kind: "abnormal_exit", location: "unknown", app_version: "0.1.24" } } },
    });
    await page.getByRole("button", { name: "Sign in with Quillory" }).waitFor();
    const names = (await calls(page)).map((c) => c.cmd).filter((c) => c !== "plugin:event|listen");
    expect(names.filter((c) => c === "take_previous_run_outcome")).toHaveLength(1);
    expect(names.indexOf("take_previous_run_outcome")).toBeLessThan(names.indexOf("get_account_transition_epoch"));

    const bodies = await waitForCaptures("companion.app_installed", "companion.app_started", "companion.app_crashed");
    const crash = bodies.find((b) => b.event === "companion.app_crashed");
    expect(crash?.properties).toMatchObject({
      os: "linux",
      crash_kind: "abnormal_exit",
      crash_location: "unknown",
      crashed_app_version: "0.1.24",
      install_id_hash: sha256(INSTALL_ID),
      manuscript_text_included: false,
    });
    expect(new Set(bodies.map((b) => b.distinct_id)).size).toBe(1);
    expect(problems).toEqual([]);
  });
});

describe("the Diagnostics section", () => {
  it("exports while signed out: the bundle's rows, Send to support disabled", async () => {
    const bundle = {
      schema: "quillory.companion.diagnostics/1",
      manuscript_text_included: false,
      app: { version: "0.1.24", os: "linux", arch: "x86_64" },
      errors: [{ at: 1767225600, subsystem: "sync", code: "sync_failed" }],
      crash: { kind: "abnormal_exit", location: "unknown", app_version: "0.1.23" },
    };
    const { page, problems } = await openPage({
      answers: {
        debug_log_enabled: { value: true, times: 2 },
        debug_log_path: { value: "/home/writer/.local/share/com.quillory.companion/debug.log" },
        debug_log_persisted_enabled: { value: true },
        create_diagnostic_bundle: { value: { bundle, exportId: "diag-3" } },
      },
    });
    const diagnostics = section(page, "Diagnostics");
    await diagnostics.getByText("Log file:").waitFor();
    await diagnostics.getByRole("button", { name: "Export diagnostics" }).click();
    const area = diagnostics.getByLabel("Diagnostics bundle (copy this into your support message)");
    await area.waitFor();
    const shown = await area.inputValue();
    expect(shown).toBe(JSON.stringify(bundle, null, 2));
    for (const row of ['"code": "sync_failed"', '"kind": "abnormal_exit"', '"version": "0.1.24"']) expect(shown).toContain(row);
    expect(await diagnostics.getByRole("button", { name: "Send to support" }).isDisabled()).toBe(true);
    await diagnostics.getByText("Sign in to send this to support. You can still copy it above.").waitFor();
    await diagnostics.scrollIntoViewIfNeeded();
    await shot(diagnostics, "diagnostics-exported-signed-out");
    await shot(section(page, "Privacy"), "privacy");
    // This launch has a debug log, so the console capture is in place.
    const codes = (await calls(page)).filter((c) => c.cmd === "append_frontend_log").map((c) => c.args.code);
    expect(codes).toContain("debug_log.started");
    expect(problems).toEqual([]);
  });
});

describe("the Updates section", () => {
  const updates = (page: Page) => section(page, "Updates & startup");

  it("up to date", async () => {
    const { page, problems } = await openPage();
    await updates(page).getByText("Quillory is up to date.").waitFor();
    await updates(page).getByText("Current version: 0.1.24").waitFor();
    expect(await updates(page).getByRole("checkbox", { name: "Auto-update when new versions are available" }).isChecked()).toBe(true);
    expect(rig.fake.log().filter((e) => e.route === "GET /companion/:channel/latest.json").map((e) => e.path)).toEqual(["/companion/stable/latest.json"]);
    await shot(updates(page), "updates-up-to-date");
    expect(problems).toEqual([]);
  });

  it("available, then downloading with a percentage", async () => {
    rig.fake.setReleaseManifest("stable", releaseManifest());
    const record = { rid: 11, currentVersion: "0.1.24", version: "0.1.25", date: null, body: null, rawJson: {} };
    const { page, problems } = await openPage({
      answers: { check_update_for_channel: { value: record }, "plugin:updater|download_and_install": { hang: true } },
    });
    const panel = updates(page);
    await panel.getByText("v0.1.25 available").waitFor();
    await shot(panel, "updates-available");

    await panel.getByRole("button", { name: "Download and install" }).click();
    await panel.getByRole("button", { name: "Downloading... 0%" }).waitFor();
    await page.evaluate(() => {
      window.__fakeHost?.emit("updater:download-progress", { event: "Started", data: { contentLength: 2_000_000 } });
      window.__fakeHost?.emit("updater:download-progress", { event: "Progress", data: { chunkLength: 840_000 } });
    });
    const downloading = panel.getByRole("button", { name: "Downloading... 42%" });
    await downloading.waitFor();
    expect(await downloading.isDisabled()).toBe(true);
    await shot(panel, "updates-downloading");
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => ["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install"].includes(c));
    expect(order).toEqual(["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install"]);
    expect(problems).toEqual([]);
  });

  it("restart required after the installation", async () => {
    rig.fake.setReleaseManifest("stable", releaseManifest());
    const record = { rid: 12, currentVersion: "0.1.24", version: "v0.1.25", date: null, body: null, rawJson: {} };
    const { page, problems } = await openPage({ answers: { check_update_for_channel: { value: record } } }, "dark");
    const panel = updates(page);
    await panel.getByRole("button", { name: "Download and install" }).click();
    await panel.getByText("Update installed. Restart Quillory to finish updating.").waitFor();
    expect((await calls(page)).map((c) => c.cmd)).toContain("plugin:process|restart");
    await shot(panel, "updates-restart-required-dark");
    const installed = (await waitForCaptures("companion.update_installed")).find((b) => b.event === "companion.update_installed");
    expect(installed?.properties).toMatchObject({ from_version: "0.1.24", to_version: "0.1.25" });
    expect(problems).toEqual([]);
  });

  it("forced: the alert replaces the automatic-update switch", async () => {
    rig.fake.setReleaseManifest("stable", releaseManifest({ minimum_version: "0.1.25" }));
    const { page, problems } = await openPage();
    const panel = updates(page);
    await panel
      .getByText("This version is below the minimum supported version. Updating is required — automatic updates cannot be turned off until you do.")
      .waitFor();
    expect(await panel.getByRole("checkbox", { name: "Auto-update when new versions are available" }).count()).toBe(0);
    await panel.getByRole("button", { name: "Download and install" }).waitFor();
    await shot(panel, "updates-forced");
    expect(problems).toEqual([]);
  });
});
