import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNativeBridge } from "../../bridge/seam";
import { installFakeHost, removeFakeHost, type FakeHostControl, type FakeHostOptions } from "../../tests/fake-bridge/host";
import { stubFetch, json } from "../../tests/support/fetchStub";
import { companionStore, initialCompanionData, type CompanionData, type SourceRecord } from "../../state/store";
import {
  analyticsDistinctId,
  buildCaptureRequest,
  captureAnalyticsEvent,
  osFromUserAgent,
  releaseChannelForVersion,
  setAnalyticsSink,
  startAnalytics,
} from "./capture";
import { AnalyticsLifecycle, INSTALLED_KEY } from "./lifecycle";
import { startLongTaskObserver } from "./longTasks";
import { hashIdentifier, sanitizeAnalyticsProperties } from "./sanitize";
import { analyticsTransitions } from "./transitions";

const sha = (text: string) => `sha256:${createHash("sha256").update(text, "utf8").digest("hex")}`;
const BASE = { schema_version: 1, redaction_version: "2026-06-29", manuscript_text_included: false };
const PATH = "/home/writer/Novels/The Long Road.scriv";

/** Lets hashing (the webview digest runs off the event loop) and the sends finish, with room for a busy machine. */
const flush = () => new Promise((resolve) => setTimeout(resolve, 100));

interface Sent {
  name: string;
  properties: Record<string, unknown>;
}

function collect(): Sent[] {
  const sent: Sent[] = [];
  setAnalyticsSink((name, properties) => sent.push({ name, properties }));
  return sent;
}

afterEach(() => {
  setAnalyticsSink(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("sanitising", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["a path leaves only as its hash", { path: PATH, platform: "scrivener" }, { source_hash: sha(PATH), platform: "scrivener" }],
    ["source_path hashes to the same name", { source_path: PATH }, { source_hash: sha(PATH) }],
    ["identifiers are hashed as text", { finding_id: 42, install_id: "abc" }, { finding_id_hash: sha("42"), install_id_hash: sha("abc") }],
    ["codes must be lower-case identifiers", { reason: "Timeout", stage: "status 404", error_code: "status_404" }, { error_code: "status_404" }],
    ["a stage keeps its underscore form", { stage: "status_404" }, { stage: "status_404" }],
    ["64 characters are kept", { last_error_code: "e".repeat(64) }, { last_error_code: "e".repeat(64) }],
    ["65 characters are dropped", { last_error_code: "e".repeat(65) }, {}],
    ["a code longer than 64 is no identifier", { error_code: "e".repeat(65) }, {}],
    ["a slash or backslash marks a path", { tab: "a/b", crash_location: "C:\\x.rs:1" }, {}],
    ["records of numbers only", { severity_counts: { error: 1, warning: 0, info: 2 } }, { severity_counts: { error: 1, warning: 0, info: 2 } }],
    ["a record holding text, and lists, are dropped", { severity_counts: { error: "1" }, items: [1, 2] }, {}],
    ["numbers and booleans pass", { duration_ms: 12, auto: false }, { duration_ms: 12, auto: false }],
    ["keys outside the list are dropped", { decision_reason: "not_newer", channel: "beta", text: "Chapter one" }, {}],
    ["absent values are skipped", { path: undefined, platform: null, tab: "search" }, { tab: "search" }],
  ])("%s", async (_label, input, expected) => {
    expect(await sanitizeAnalyticsProperties(input)).toEqual({ ...BASE, ...expected });
  });

  it.each([
    ["with SHA-256", true, sha("abc")],
    ["without SHA-256", false, "fnv:1a47e90bdb3cf3e1"],
  ])("hashIdentifier of abc %s", async (_label, withDigest, expected) => {
    if (!withDigest) vi.stubGlobal("crypto", {});
    expect(await hashIdentifier("abc")).toBe(expected);
  });

  it("digests a text once however many events carry it, and asks again after a failed digest", async () => {
    const digest = vi.spyOn(crypto.subtle, "digest");
    const text = `${PATH} once`;
    const events = await Promise.all([1, 2, 3].map(() => sanitizeAnalyticsProperties({ path: text, project_id: text })));
    expect(events.map((e) => e.source_hash)).toEqual([sha(text), sha(text), sha(text)]);
    expect(events[0].project_id_hash).toBe(sha(text));
    expect(digest).toHaveBeenCalledTimes(1);

    const failing = `${PATH} refused`;
    digest.mockRejectedValueOnce(new Error("busy"));
    await expect(hashIdentifier(failing)).rejects.toThrow("busy");
    expect(await hashIdentifier(failing)).toBe(sha(failing));
  });
});

describe("base properties", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["curl/8.0", "other"],
  ])("osFromUserAgent(%j) is %s", (agent, os) => {
    expect(osFromUserAgent(agent)).toBe(os);
  });

  it.each([
    ["1.2.0-beta.1", "beta"],
    ["2.0.0-alpha.3", "alpha"],
    ["0.0.0", "dev"],
    ["0.2.0-dev", "dev"],
    ["0.1.24", "stable"],
  ])("releaseChannelForVersion(%j) is %s", (version, channel) => {
    expect(releaseChannelForVersion(version)).toBe(channel);
  });

  it("keeps one distinct id, or says anonymous without storage", () => {
    const first = analyticsDistinctId(localStorage);
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(analyticsDistinctId(localStorage)).toBe(first);
    const broken = { getItem: () => { throw new Error("denied"); } } as unknown as Storage;
    expect(analyticsDistinctId(broken)).toBe("anonymous");
    localStorage.clear();
  });

  it("builds one capture request per event", () => {
    const { url, init } = buildCaptureRequest({
      event: "companion.app_started",
      distinctId: "d-1",
      properties: { os: "linux", first_run: true },
      now: new Date(Date.UTC(2026, 2, 1, 12, 0, 0, 5)),
      address: "https://analytics.example/",
      apiKey: "phc_key",
    });
    expect(url).toBe("https://analytics.example/capture/");
    expect(init).toMatchObject({ method: "POST", headers: { "Content-Type": "application/json" }, keepalive: true });
    expect(Object.entries(JSON.parse(String(init.body)))).toEqual([
      ["api_key", "phc_key"],
      ["event", "companion.app_started"],
      ["distinct_id", "d-1"],
      ["properties", { os: "linux", first_run: true }],
      ["timestamp", "2026-03-01T12:00:00.005Z"],
    ]);
  });
});

describe("the sender", () => {
  let host: FakeHostControl;
  beforeEach(() => {
    setNativeBridge(null);
    host = installFakeHost(window, { answers: { "plugin:app|version": { value: "1.3.0-beta.2", delayMs: 20 } } });
  });
  afterEach(() => {
    removeFakeHost(window);
    localStorage.clear();
  });

  it("adds the version once known and never fails the caller", async () => {
    const { calls } = stubFetch(() => json(200, { status: 1 }));
    startAnalytics("Mozilla/5.0 (X11; Linux x86_64)");
    await captureAnalyticsEvent("companion.app_started", { first_run: true, path: PATH });
    await new Promise((r) => setTimeout(r, 150));
    await captureAnalyticsEvent("companion.navigated", { tab: "search" });
    expect(host.commands()).toEqual(["plugin:app|version"]);
    const bodies = calls.map((c) => c.body as { event: string; properties: unknown; distinct_id: string });
    expect(calls.map((c, i) => [c.url, bodies[i].event, bodies[i].properties])).toEqual([
      ["https://analytics.quillory.app/capture/", "companion.app_started", { os: "linux", ...BASE, first_run: true, source_hash: sha(PATH) }],
      [
        "https://analytics.quillory.app/capture/",
        "companion.navigated",
        { os: "linux", app_version: "1.3.0-beta.2", release_channel: "beta", ...BASE, tab: "search" },
      ],
    ]);
    expect(bodies[0].distinct_id).toBe(localStorage.getItem("quillory:companion:distinct_id"));

    stubFetch(() => Promise.reject(new TypeError("Failed to fetch")));
    await expect(captureAnalyticsEvent("companion.session_ended")).resolves.toBeUndefined();
  });
});

// ---------------------------------------------------------------- store transitions

const data = (patch: Partial<CompanionData> = {}): CompanionData => ({ ...initialCompanionData(), ...patch });
/** A state whose one watched (so focused) source has this record. */
const focused = (record: SourceRecord, path = PATH): Partial<CompanionData> => ({ watchedPaths: [path], sources: { [path]: record } });
const FDX = "/home/writer/Scripts/Pilot.fdx";

describe("store transitions", () => {
  it.each<[string, Partial<CompanionData>, Partial<CompanionData>, Sent[]]>([
    ["signing in", focused({}), focused({ connection: "connected" }), [{ name: "companion.signed_in", properties: {} }]],
    ["losing the transport", focused({ connection: "connected" }), focused({ connection: "error" }), [
      { name: "companion.transport_offline", properties: { reason: "error" } },
    ]],
    ["connecting is not offline", focused({ connection: "connected" }), focused({ connection: "connecting" }), []],
    ["two sources linked at once", {}, { watchedPaths: [PATH, FDX] }, [
      { name: "companion.source_linked", properties: { path: PATH, platform: "scrivener" } },
      { name: "companion.source_linked", properties: { path: FDX, platform: "final_draft" } },
    ]],
    ["a first index", { indexedPaths: [PATH] }, { indexedPaths: [PATH, FDX] }, [
      { name: "companion.initial_index_completed", properties: { path: FDX, platform: "final_draft" } },
    ]],
    ["watching starts", {}, { fileWatcherActive: true }, [{ name: "companion.watcher_started", properties: {} }]],
    ["a save of the focused source", focused({}, FDX), focused({ lastChangeDetectedAt: "2026-03-01T12:00:00Z" }, FDX), [
      { name: "companion.change_detected", properties: { path: FDX, platform: "final_draft", cadence: "manual" } },
    ]],
    ["a save of a source not focused", { watchedPaths: [PATH, FDX] }, { watchedPaths: [PATH, FDX], sources: { [FDX]: { lastChangeDetectedAt: "2026-03-01T12:00:00Z" } } }, []],
    ["a sync runs and ends", focused({ sync: { status: "syncing" } }), focused({ sync: { status: "idle" } }), [{ name: "companion.sync_completed", properties: {} }]],
    ["a sync fails", focused({ sync: { status: "syncing" } }), focused({ sync: { status: "error" } }), [{ name: "companion.sync_failed", properties: {} }]],
    ["a check starts", {}, { sources: { [PATH]: { validation: { status: "validating", initiatedAuto: true } } } }, [
      { name: "companion.validation_started", properties: { path: PATH, platform: "scrivener", cadence: "on_save", auto: true } },
    ]],
    ["a check resumes after ingestion: no second start", { sources: { [PATH]: { validation: { status: "pending_ingestion" } } } },
      { sources: { [PATH]: { validation: { status: "validating" } } } }, []],
    ["a check completes", focused({}), focused({ validation: {
      status: "complete",
      results: { is_valid: false, errors: [{}], warnings: [], info: [{}, {}], total_issues: 3 } as never,
    } }), [{ name: "companion.validation_completed", properties: { findings_total: 3, severity_counts: { error: 1, warning: 0, info: 2 } } }]],
    ["a check fails", focused({ validation: { status: "validating" } }), focused({ validation: { status: "error" } }), [{ name: "companion.validation_failed", properties: {} }]],
    ["a cloud-folder warning", {}, { sources: { [PATH]: { cloudSyncWarning: "icloud" } } }, [
      { name: "companion.cloud_warning_shown", properties: { path: PATH, platform: "scrivener" } },
    ]],
  ])("%s", (_label, before, after, expected) => {
    expect(analyticsTransitions(data(before), data(after))).toEqual(expected);
  });

  it("a full check run through pending ingestion reports one start", () => {
    const run = ["validating", "pending_ingestion", "validating", "complete"] as const;
    let previous = data();
    const names: string[] = [];
    for (const status of run) {
      const next = data({ sources: { [PATH]: { validation: { status } } } });
      names.push(...analyticsTransitions(previous, next).map((e) => e.name));
      previous = next;
    }
    expect(names).toEqual(["companion.validation_started"]);
  });

  it("sources the registry restore re-adds are not reported as linked or indexed; user adds are", () => {
    const before = data();
    const restored = data({ watchedPaths: [PATH], indexedPaths: [PATH], fileWatcherActive: true });
    expect(analyticsTransitions(before, restored, { registryRestore: true }).map((e) => e.name)).toEqual(["companion.watcher_started"]);
    const added = data({ watchedPaths: [PATH, FDX], indexedPaths: [PATH, FDX], fileWatcherActive: true });
    expect(analyticsTransitions(restored, added).map((e) => e.name)).toEqual(["companion.source_linked", "companion.initial_index_completed"]);
  });
});

// ---------------------------------------------------------------- lifecycle

describe("start-up and shutdown", () => {
  let host: FakeHostControl;
  // The page's lifecycle: a fresh one for each start, as a new page makes.
  let lifecycle = new AnalyticsLifecycle();
  afterEach(() => {
    lifecycle.stop();
    removeFakeHost(window);
    localStorage.clear();
    companionStore.setState(initialCompanionData());
  });

  const start = (options: FakeHostOptions = {}) => {
    setNativeBridge(null);
    host = installFakeHost(window, options);
    lifecycle = new AnalyticsLifecycle();
    return lifecycle.start();
  };

  it("reports the first start once, then only starts", async () => {
    const sent = collect();
    await start();
    await flush();
    expect(sent.map((e) => [e.name, e.properties.first_run])).toEqual([
      ["companion.app_installed", undefined],
      ["companion.app_started", true],
    ]);
    expect(localStorage.getItem(INSTALLED_KEY)).toBe("1");
    lifecycle.stop();
    sent.length = 0;
    await start();
    await flush();
    expect(sent.map((e) => [e.name, e.properties.first_run])).toEqual([["companion.app_started", false]]);
  });

  it("asks the previous run's outcome once per page and reports a vanished run", async () => {
    const sent = collect();
    await start({
      answers: {
        take_previous_run_outcome: { value: { kind: "abnormal_exit", location: "unknown", app_version: "0.1.23" } },
        updater_identity: { value: { install_id: "0123456789abcdef0123456789abcdef", target: "linux-x86_64" } },
      },
    });
    await lifecycle.start();
    await flush();
    expect(host.commands().filter((c) => c === "take_previous_run_outcome")).toHaveLength(1);
    expect(sent.find((e) => e.name === "companion.app_crashed")?.properties).toEqual({
      ...BASE,
      crash_kind: "abnormal_exit",
      crash_location: "unknown",
      crashed_app_version: "0.1.23",
      install_id_hash: sha("0123456789abcdef0123456789abcdef"),
    });

    window.dispatchEvent(new Event("pagehide"));
    await flush();
    expect(sent.at(-1)).toEqual({
      name: "companion.session_ended",
      properties: { ...BASE, install_id_hash: sha("0123456789abcdef0123456789abcdef") },
    });
  });

  it.each([
    ["no previous outcome", { take_previous_run_outcome: { value: null } }],
    ["the outcome cannot be read", { take_previous_run_outcome: { error: "local database unavailable" } }],
  ])("%s: no crash event", async (_label, answers) => {
    const sent = collect();
    await start({ answers });
    await flush();
    expect(sent.map((e) => e.name)).not.toContain("companion.app_crashed");
  });

  it("a crash is reported without the install id when the identity is unknown", async () => {
    const sent = collect();
    await start({
      answers: {
        take_previous_run_outcome: { value: { kind: "panic", location: "sync.rs:42", app_version: "0.1.24" } },
        updater_identity: { error: "not implemented: updater_identity" },
      },
    });
    expect(sent.find((e) => e.name === "companion.app_crashed")?.properties).toEqual({
      ...BASE,
      crash_kind: "panic",
      crash_location: "sync.rs:42",
      crashed_app_version: "0.1.24",
    });
  });

  it("sends the events of every store change", async () => {
    const sent = collect();
    await start();
    await flush();
    sent.length = 0;
    companionStore.getState().addWatchedPath(FDX);
    companionStore.getState().setFileWatcherActive(true);
    await flush();
    // Hashing the path may finish after the next event: each is sent when its sanitising ends.
    expect(sent.map((e) => e.name).sort()).toEqual(["companion.source_linked", "companion.watcher_started"]);
  });
});

// ---------------------------------------------------------------- long tasks

describe("long tasks", () => {
  type Callback = (list: { getEntries(): { duration: number }[] }) => void;
  let report: Callback | null = null;

  beforeEach(() => {
    report = null;
    class FakeObserver {
      static supportedEntryTypes = ["longtask"];
      constructor(callback: Callback) {
        report = callback;
      }
      observe() {}
      disconnect() {
        report = null;
      }
    }
    vi.stubGlobal("PerformanceObserver", FakeObserver);
  });

  it("reports at most once a minute with the count since the last report", async () => {
    const sent = collect();
    let now = 1_000;
    const stop = startLongTaskObserver(() => "search", () => now);
    const task = async (duration: number, at: number) => {
      now = at;
      report?.({ getEntries: () => [{ duration }] });
      await flush();
    };
    await task(250, 1_000);
    await task(250, 11_000);
    await task(199, 70_000);
    await task(212.6, 61_000 + 1_000);
    expect(sent.map((e) => e.properties)).toEqual([
      { ...BASE, duration_ms: 250, tab: "search", signal_count: 1 },
      { ...BASE, duration_ms: 213, tab: "search", signal_count: 2 },
    ]);
    stop();
    expect(report).toBeNull();
  });

  it("does nothing where the platform has no long-task report", () => {
    vi.stubGlobal("PerformanceObserver", class {
      static supportedEntryTypes = ["mark"];
    });
    const stop = startLongTaskObserver();
    expect(report).toBeNull();
    stop();
  });
});
