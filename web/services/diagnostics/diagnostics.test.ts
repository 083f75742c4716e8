import { afterEach, describe, expect, it, vi } from "vitest";
import { logFrontendEvent } from "../../bridge/frontendLog";
import type { FrontendLogCode } from "../../bridge/native";
import { setNativeBridge } from "../../bridge/seam";
import { installFakeHost, removeFakeHost, type FakeHostControl } from "../../tests/fake-bridge/host";
import { json, stubFetch } from "../../tests/support/fetchStub";
import { DebugLogCapture } from "./consoleCapture";
import { DiagnosticsUploadClient } from "./upload";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const logLines = (host: FakeHostControl) => host.calls.filter((c) => c.cmd === "append_frontend_log").map((c) => c.args);

// A fresh page's capture for each test.
let capture = new DebugLogCapture();
afterEach(() => {
  capture.remove();
  capture = new DebugLogCapture();
  setNativeBridge(null);
  removeFakeHost(window);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("logFrontendEvent", () => {
  it.each<[string, string, number | undefined, Record<string, unknown> | null]>([
    ["a status number is cut to an integer", "oauth.token_exchange", 400.9, { level: "DEBUG", code: "oauth.token_exchange", num: 400 }],
    ["a number that is not finite is left out", "oauth.token_refresh", Number.NaN, { level: "DEBUG", code: "oauth.token_refresh", num: null }],
    ["console.info is INFO", "console.info", undefined, { level: "INFO", code: "console.info", num: null }],
    ["console.warn is WARN", "console.warn", undefined, { level: "WARN", code: "console.warn", num: null }],
    ["page errors are ERROR", "window.unhandledrejection", undefined, { level: "ERROR", code: "window.unhandledrejection", num: null }],
    ["a code outside the list sends nothing", "oauth.password_typed", 1, null],
  ])("%s", async (_label, code, num, expected) => {
    const host = installFakeHost(window);
    logFrontendEvent(code as FrontendLogCode, num);
    await flush();
    expect(logLines(host)).toEqual(expected ? [expected] : []);
  });
});

describe("console capture", () => {
  it("leaves the console alone while this launch has no debug log", async () => {
    const host = installFakeHost(window, { answers: { debug_log_enabled: { value: false } } });
    const warn = console.warn;
    expect(await capture.install()).toBe(false);
    expect(console.warn).toBe(warn);
    expect(logLines(host)).toEqual([]);
  });

  it("sends codes, never the text, and still prints", async () => {
    const host = installFakeHost(window, { answers: { debug_log_enabled: { value: true } } });
    const printed = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await capture.install()).toBe(true);
    expect(await capture.install()).toBe(true);
    console.warn("[Quillory] chapter 3 of /home/writer/Book.scriv", 7);
    window.dispatchEvent(new Event("error"));
    await flush();
    expect(logLines(host)).toEqual([
      { level: "DEBUG", code: "debug_log.started", num: null },
      { level: "WARN", code: "console.warn", num: null },
      { level: "ERROR", code: "window.error", num: null },
    ]);
    expect(printed).toHaveBeenCalledWith("[Quillory] chapter 3 of /home/writer/Book.scriv", 7);
  });

  it("a bridge that logs while failing the append cannot recurse", async () => {
    const appends: string[] = [];
    const printed: unknown[][] = [];
    vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void printed.push(args));
    setNativeBridge({
      invoke: (command, args) => {
        if (command === "debug_log_enabled") return Promise.resolve(true);
        appends.push(String(args.code));
        // A transport that reports its own failure on the console, synchronously.
        console.error("append failed");
        return Promise.reject("append failed");
      },
      listen: () => Promise.resolve(() => undefined),
    });
    await capture.install();
    console.error("boom");
    await flush();
    expect(appends).toEqual(["debug_log.started", "console.error"]);
    expect(printed).toEqual([["append failed"], ["append failed"], ["boom"]]);
  });
});

describe("the support upload", () => {
  it.each([
    ["answers with the reference", 200, { reference_id: "QC-1A2B3C" }, { reference_id: "QC-1A2B3C" }],
    ["a refusal names the status", 413, { detail: "too large" }, "Diagnostics upload failed (413)"],
    ["an answer that is no object", 200, ["QC-1"], "Diagnostics upload failed (200)"],
  ])("%s", async (_label, status, body, expected) => {
    const { calls } = stubFetch(() => json(status, body));
    const upload = new DiagnosticsUploadClient("https://app.example/api/", "at_1").uploadAccountDiagnostics({ bundle: { a: 1 }, consent: true });
    if (typeof expected === "string") await expect(upload).rejects.toThrow(expected);
    else expect(await upload).toEqual(expected);
    expect(calls[0]).toMatchObject({
      url: "https://app.example/api/v1/integrations/diagnostics",
      method: "POST",
      headers: { Authorization: "Bearer at_1", "Content-Type": "application/json" },
      body: { bundle: { a: 1 }, consent: true },
    });
  });
});
