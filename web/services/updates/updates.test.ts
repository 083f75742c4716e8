import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNativeBridge } from "../../bridge/seam";
import { installFakeHost, removeFakeHost, type FakeAnswer, type FakeHostControl } from "../../tests/fake-bridge/host";
import { json, stubFetch, type StubRequest } from "../../tests/support/fetchStub";
import { setAnalyticsSink } from "../analytics/capture";
import {
  compareVersions,
  decideUpdateOffer,
  isInRollout,
  parseVersion,
  rolloutBucket,
  updateManifestUrl,
  type UpdateClient,
} from "./policy";
import { UpdateController, updateErrorText, type UpdaterState } from "./updater";

const RELEASES = "https://releases.quillory.app";
const TARGET = "linux-x86_64";
const INSTALL = "0123456789abcdef0123456789abcdef"; // bucket 15
const BUCKET_50 = "00000000000000000000000000000001";

function manifest(patch: Record<string, unknown> = {}, build: Record<string, unknown> = {}) {
  return {
    channel: "stable",
    version: "0.1.25",
    pub_date: "2026-02-20T10:00:00Z",
    notes: "Faster checks.",
    rollout: 100,
    platforms: { [TARGET]: { url: `${RELEASES}/companion/stable/quillory-0.1.25.tar.gz`, signature: "untrusted comment: sig\nRWQ...", ...build } },
    ...patch,
  };
}

const client = (patch: Partial<UpdateClient> = {}): UpdateClient => ({
  clientVersion: "0.1.24",
  clientChannel: "stable",
  clientTarget: TARGET,
  installId: INSTALL,
  ...patch,
});

describe("versions", () => {
  it.each([
    ["v1.2.3-beta.1+7", [1, 2, 3]],
    ["  0.1.24 ", [0, 1, 24]],
    ["V2", [2]],
    ["1.2.3+build.5-x", [1, 2, 3]],
  ])("parseVersion(%j)", (text, parts) => {
    expect(parseVersion(text)).toEqual(parts);
  });

  it.each(["1..2", "", "v", "1.2a", "-1"])("parseVersion(%j) fails", (text) => {
    expect(() => parseVersion(text)).toThrow(`unparseable version: ${text}`);
  });

  it.each<[string | number[], string | number[], number]>([
    [[1, 2], [1, 2, 0], 0],
    [[1, 10], [1, 9], 1],
    ["0.1.20", "0.1.22", -1],
    ["v0.1.24", "0.1.24", 0],
  ])("compareVersions(%j, %j) is %i", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });
});

describe("rollout", () => {
  it("buckets by the first four bytes of the install id's SHA-256", async () => {
    for (const id of [INSTALL, BUCKET_50, "internal-qa-1"]) {
      expect(await rolloutBucket(id)).toBe(createHash("sha256").update(id).digest().readUInt32BE(0) % 100);
    }
    expect(await rolloutBucket(BUCKET_50)).toBe(50);
  });

  it.each<[unknown, string, boolean | string]>([
    [0, INSTALL, false],
    [100, BUCKET_50, true],
    [50, BUCKET_50, false],
    ["51", BUCKET_50, true],
    ["internal", "internal-qa-1", true],
    ["internal", INSTALL, false],
    [50.5, INSTALL, "unparseable rollout: 50.5"],
    [101, INSTALL, "unparseable rollout: 101"],
    ["half", INSTALL, "unparseable rollout: half"],
  ])("isInRollout(%j, %s)", async (rollout, id, expected) => {
    const answer = isInRollout(rollout, id);
    if (typeof expected === "string") await expect(answer).rejects.toThrow(expected);
    else expect(await answer).toBe(expected);
  });
});

describe("decideUpdateOffer", () => {
  it.each<[string, unknown, Partial<UpdateClient>, { offer: boolean; forced: boolean; reason: string }]>([
    ["not an object", ["0.1.25"], {}, { offer: false, forced: false, reason: "malformed_manifest" }],
    ["another channel", manifest({ channel: "beta" }), {}, { offer: false, forced: false, reason: "channel_mismatch" }],
    ["no build for this platform", manifest({ platforms: { "darwin-aarch64": {} } }), {}, { offer: false, forced: false, reason: "no_platform_build" }],
    ["a blank signature", manifest({}, { signature: "  \n" }), {}, { offer: false, forced: false, reason: "bad_signature" }],
    ["a download on another server", manifest({}, { url: "https://releases.quillory.app.evil.example/x.tar.gz" }), {}, { offer: false, forced: false, reason: "untrusted_url" }],
    ["forced below the minimum", manifest({ version: "0.1.24", minimum_version: "0.1.22" }), { clientVersion: "0.1.20" }, { offer: true, forced: true, reason: "forced_min_version" }],
    ["below the minimum, but nothing newer", manifest({ version: "0.1.20", minimum_version: "0.1.22" }), { clientVersion: "0.1.20" }, { offer: false, forced: false, reason: "manifest_not_newer_than_vulnerable_client" }],
    ["an empty minimum is no minimum", manifest({ version: "0.1.24", minimum_version: "" }), {}, { offer: false, forced: false, reason: "not_newer" }],
    ["the same version", manifest({ version: "v0.1.24" }), {}, { offer: false, forced: false, reason: "not_newer" }],
    ["in the rollout", manifest(), {}, { offer: true, forced: false, reason: "available" }],
    ["no rollout means internal only", manifest({ rollout: undefined }), {}, { offer: false, forced: false, reason: "not_in_rollout" }],
    ["rollout 0 offers nobody", manifest({ rollout: 0 }), {}, { offer: false, forced: false, reason: "not_in_rollout" }],
    ["rollout 50.5", manifest({ rollout: 50.5 }), {}, { offer: false, forced: false, reason: "malformed_manifest" }],
    ["rollout 101", manifest({ rollout: 101 }), {}, { offer: false, forced: false, reason: "malformed_manifest" }],
    ["an unparseable version", manifest({ version: "latest" }), {}, { offer: false, forced: false, reason: "malformed_manifest" }],
  ])("%s", async (_label, m, patch, decision) => {
    expect(await decideUpdateOffer(m, client(patch), RELEASES)).toEqual(decision);
  });

  it("reads the channel's manifest address", () => {
    expect(updateManifestUrl("beta", `${RELEASES}/`)).toBe(`${RELEASES}/companion/beta/latest.json`);
  });
});

// ---------------------------------------------------------------- the controller

const IDENTITY: FakeAnswer = { value: { install_id: INSTALL, target: TARGET } };

describe("UpdateController", () => {
  let host: FakeHostControl;
  let sent: [string, Record<string, unknown>][];

  function page(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}) {
    setNativeBridge(null);
    host = installFakeHost(window, { answers: { updater_identity: IDENTITY, "plugin:app|version": { value: "0.1.24", times: 99 }, ...answers } });
    sent = [];
    setAnalyticsSink((name, properties) => sent.push([name, properties]));
  }

  const serve = (answer: (req: StubRequest) => Response | Promise<Response>) => stubFetch(answer);
  const events = () => sent.map(([name, p]) => [name, p.error_code ?? p.update_available]);
  const settle = () => vi.advanceTimersByTimeAsync(0);

  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    setAnalyticsSink(null);
    removeFakeHost(window);
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each<[string, () => void, Partial<UpdaterState>, string, string]>([
    ["an offer", () => serve(() => json(200, manifest())), { status: "available", offered: { version: "0.1.25", date: "2026-02-20T10:00:00Z", body: "Faster checks.", forced: false } }, "companion.update_check_completed", ""],
    ["nothing newer", () => serve(() => json(200, manifest({ version: "0.1.24" }))), { status: "up-to-date", offered: null }, "companion.update_check_completed", ""],
    ["a 404", () => serve(() => json(404, { detail: "missing" })), { status: "failed", errorKind: "check_unavailable" }, "companion.update_failed", "status_404"],
    ["a body that is not JSON", () => serve(() => new Response("<html>", { status: 200 })), { status: "failed", errorKind: "check_unavailable" }, "companion.update_failed", "parse"],
    ["the request impossible", () => serve(() => Promise.reject(new TypeError("Failed to fetch"))), { status: "failed", errorKind: "check_failed" }, "companion.update_failed", "fetch"],
  ])("a check with %s", async (_label, arrange, expected, event, stage) => {
    page();
    arrange();
    const controller = new UpdateController("stable");
    await controller.checkForUpdate();
    await settle();
    expect(controller.getState()).toMatchObject(expected);
    expect(sent.map(([name]) => name)).toEqual([event]);
    if (stage) {
      expect(sent[0][1].stage).toBe(stage);
      expect(host.calls.filter((c) => c.cmd === "record_diagnostic_event").map((c) => c.args)).toEqual([{ subsystem: "update", code: "update_check_failed" }]);
    }
  });

  it("a check reads the channel's manifest afresh, never from a cache", async () => {
    page();
    const { calls, fn } = serve(() => json(200, manifest({ channel: "beta" })));
    await new UpdateController("beta").checkForUpdate();
    expect(calls.map((c) => c.url)).toEqual([`${RELEASES}/companion/beta/latest.json`]);
    expect(fn.mock.calls[0][1]).toMatchObject({ cache: "no-store" });
  });

  it.each([
    ["the identity", { updater_identity: { error: "not implemented: updater_identity" } }, "identity"],
    ["the version", { "plugin:app|version": { error: "no app" } }, "version"],
  ])("without %s the check is unavailable", async (_label, answers, stage) => {
    page(answers);
    serve(() => json(200, manifest()));
    const controller = new UpdateController();
    await controller.checkForUpdate();
    expect(controller.getState().errorKind).toBe("check_unavailable");
    expect(sent[0]).toEqual(["companion.update_failed", expect.objectContaining({ error_code: "check_unavailable", stage })]);
  });

  it.each([
    [true, "Quillory couldn't check for updates. Check your connection and try again."],
    [false, "Quillory couldn't reach the update server. Try again."],
  ])("check_failed while offline=%s reads %j", (offline, text) => {
    expect(updateErrorText("check_failed", offline)).toBe(text);
  });

  it("automatic checks: one now and 3 retries 5 s apart, then one more when the network returns", async () => {
    page();
    const { calls } = serve(() => Promise.reject(new TypeError("Failed to fetch")));
    const controller = new UpdateController();
    const stop = controller.startAutomatic();
    await settle();
    expect(calls).toHaveLength(1);
    const counts: number[] = [];
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(5_000);
      counts.push(calls.length);
    }
    expect(counts).toEqual([2, 3, 4]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(4);
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(calls).toHaveLength(5);
    stop();
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(5);
  });

  it("a retry waits 5,000 ms, and stopping cancels it", async () => {
    page();
    const { calls } = serve(() => json(503, {}));
    const controller = new UpdateController();
    const stop = controller.startAutomatic();
    await settle();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls).toHaveLength(2);
  });

  it("changing the channel during a check returns to idle and drops the late answer", async () => {
    page();
    serve(() => new Promise((resolve) => setTimeout(() => resolve(json(200, manifest())), 1_000)));
    const controller = new UpdateController("stable");
    const check = controller.checkForUpdate();
    await settle();
    expect(controller.getState().status).toBe("checking");
    controller.setChannel("beta");
    expect(controller.getState().status).toBe("idle");
    await vi.advanceTimersByTimeAsync(1_000);
    await check;
    expect(controller.getState()).toMatchObject({ status: "idle", offered: null });
    expect(sent).toEqual([]);
    await controller.downloadAndInstall();
    expect(controller.getState()).toMatchObject({ status: "failed", errorKind: "no_update" });
  });

  // ---- installing

  const RECORD = { rid: 7, currentVersion: "0.1.24", version: "0.1.25", date: null, body: null, rawJson: {} };

  async function approved(answers: Record<string, FakeAnswer | FakeAnswer[]>) {
    page(answers);
    serve(() => json(200, manifest()));
    const controller = new UpdateController();
    await controller.checkForUpdate();
    sent.length = 0;
    return controller;
  }

  const installCalls = () =>
    host.commands().filter((c) => ["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install", "reopen_session_marker", "plugin:process|restart"].includes(c));

  it("installs the approved version with progress, then asks for a restart", async () => {
    const controller = await approved({
      check_update_for_channel: { value: RECORD },
      "plugin:updater|download_and_install": { value: null, delayMs: 100 },
    });
    const seen: number[] = [];
    controller.subscribe(() => seen.push(controller.getState().progress));
    const install = controller.downloadAndInstall();
    await settle();
    expect(controller.getState().status).toBe("downloading");
    host.emit("updater:download-progress", { event: "Started", data: { contentLength: 1_000 } });
    host.emit("updater:download-progress", { event: "Progress", data: { chunkLength: 333 } });
    host.emit("updater:download-progress", { event: "Progress", data: { chunkLength: 333 } });
    host.emit("updater:download-progress", { event: "Finished" });
    await vi.advanceTimersByTimeAsync(100);
    await install;
    expect(seen.filter((p, i) => p !== seen[i - 1])).toEqual([0, 33, 67, 100]);
    expect(host.calls.find((c) => c.cmd === "plugin:updater|download_and_install")?.args).toEqual({ rid: 7, onEvent: "updater:download-progress" });
    expect(installCalls()).toEqual(["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(controller.getState()).toMatchObject({ status: "restart-required", errorKind: null });
    expect(sent).toEqual([["companion.update_installed", expect.objectContaining({ from_version: "0.1.24", to_version: "0.1.25" })]]);
    expect(host.listenerCount("updater:download-progress")).toBe(0);
  });

  it("the native record may spell the approved version with a v", async () => {
    const controller = await approved({ check_update_for_channel: { value: { ...RECORD, version: "v0.1.25" } } });
    await controller.downloadAndInstall();
    expect(installCalls()).toContain("plugin:updater|download_and_install");
    expect(controller.getState().status).toBe("restart-required");
  });

  it.each<[string, Record<string, FakeAnswer>, string[], Partial<UpdaterState>, string[]]>([
    ["another version than approved", { check_update_for_channel: { value: { ...RECORD, version: "0.1.26" } } },
      ["check_update_for_channel"], { status: "failed", errorKind: "unapproved_version" }, ["unapproved_version"]],
    ["no update natively", { check_update_for_channel: { value: null } }, ["check_update_for_channel"], { status: "failed", errorKind: "no_update" }, []],
    ["a download that fails", { check_update_for_channel: { value: RECORD }, "plugin:updater|download_and_install": { error: "signature verification failed" } },
      ["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install", "reopen_session_marker"],
      { status: "failed", errorKind: "install_failed" }, ["install_failed"]],
    ["the native check fails", { check_update_for_channel: { error: "not implemented: check_update_for_channel" } },
      ["check_update_for_channel", "reopen_session_marker"], { status: "failed", errorKind: "install_failed" }, ["install_failed"]],
    ["a restart that fails", { check_update_for_channel: { value: RECORD }, "plugin:process|restart": { error: "no window" } },
      ["check_update_for_channel", "mark_session_clean", "plugin:updater|download_and_install", "plugin:process|restart"],
      { status: "restart-required", errorKind: "restart_required" }, []],
  ])("%s", async (_label, answers, calls, state, failures) => {
    const controller = await approved(answers);
    await controller.downloadAndInstall();
    expect(installCalls()).toEqual(calls);
    expect(controller.getState()).toMatchObject(state);
    expect(sent.filter(([name]) => name === "companion.update_failed").map(([, p]) => p.error_code)).toEqual(failures);
  });

  it("the install failure names the web site", () => {
    expect(updateErrorText("install_failed")).toMatch(/^Quillory couldn't install the update\. Try again, or download the latest version from [a-z0-9.:-]+\.$/);
  });

  it("one operation at a time", async () => {
    page({ updater_identity: { ...IDENTITY, delayMs: 50 } });
    const { calls } = serve(() => json(200, manifest()));
    const controller = new UpdateController();
    const first = controller.checkForUpdate();
    void controller.checkForUpdate();
    void controller.downloadAndInstall();
    await vi.advanceTimersByTimeAsync(50);
    await first;
    expect(calls).toHaveLength(1);
    expect(events()).toEqual([["companion.update_check_completed", true]]);
  });
});
