// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  abortErrorFor,
  authFailureReason,
  describeErrorForLog,
  errorForResponse,
  isAbortError,
  NetworkError,
  parseQuotaDetail,
  parseRetryAfter,
  quotaMessage,
  quotaResetText,
  sanitizeErrorBody,
} from "./errors";

const map = (status: number, body: unknown = "", opts: { method?: string; path?: string; headers?: Record<string, string> } = {}) =>
  errorForResponse({
    status,
    headers: new Headers(opts.headers ?? {}),
    bodyText: typeof body === "string" ? body : JSON.stringify(body),
    method: opts.method ?? "GET",
    path: opts.path ?? "/api/v1/integrations/sessions/s1/entities",
    platform: "scrivener",
  });

describe("status to error", () => {
  const cases: Array<[string, () => ReturnType<typeof map>, Record<string, unknown>]> = [
    ["429 with Retry-After, no quota", () => map(429, "slow down", { headers: { "Retry-After": "120" } }),
      { name: "RateLimitError", code: "RATE_LIMIT_ERROR", retryable: true, retryAfterMs: 120000, message: "HTTP 429: slow down" }],
    ["429 empty body", () => map(429), { name: "RateLimitError", message: "HTTP 429: Rate limit exceeded", retryAfterMs: undefined }],
    ["429 suspended quota", () => map(429, { detail: { error: "fair_use_suspended" } }),
      { name: "RateLimitError", retryable: false, quota: { kind: "suspended" }, retryAfterMs: undefined }],
    ["426 update required", () => map(426, { detail: { error: "update_required", minimum_version: "0.2.0" } }),
      { name: "ClientUpdateRequiredError", code: "CLIENT_UPDATE_REQUIRED", message: "This version of Quillory Companion is out of date.", minimumVersion: "0.2.0", clientVersion: undefined }],
    ["426 numeric message", () => map(426, { detail: { error: "update_required", message: 5, client_version: "0.1.0" } }),
      { message: "This version of Quillory Companion is out of date.", clientVersion: "0.1.0" }],
    ["426 other detail", () => map(426, { detail: { error: "nope", minimum_version: "9" } }),
      { name: "ClientUpdateRequiredError", minimumVersion: undefined }],
    ["502 own key rejected", () => map(502, { detail: { error_code: "byok_key_rejected", manage_url: 7 } }),
      { name: "ByokKeyRejectedError", code: "BYOK_KEY_REJECTED", message: "Your own AI key was not accepted.", retryable: false, manageUrl: undefined }],
    ["502 own key with texts", () => map(502, { detail: { error_code: "byok_key_rejected", message: "Key revoked", manage_url: "https://x/keys" } }),
      { message: "Key revoked", manageUrl: "https://x/keys" }],
    ["502 other", () => map(502, "<h1>Bad gateway</h1>"), { name: "ServerError", code: "SERVER_ERROR", retryable: true, message: "HTTP 502: Bad gateway" }],
    ["503 ignores Retry-After", () => map(503, "", { headers: { "Retry-After": "5" } }),
      { name: "ServerError", message: "HTTP 503: Server error", retryAfterMs: undefined }],
    ["404 on session creation even with cross-project detail",
      () => map(404, { detail: { error: "cross_project_document" } }, { method: "POST", path: "/api/v1/integrations/sessions" }),
      { name: "PlatformUnavailableError", code: "PLATFORM_UNAVAILABLE", platform: "scrivener", message: "This platform is not available for your account yet." }],
    ["404 cross project", () => map(404, { detail: { error: "cross_project_document" } }),
      { name: "CrossProjectError", code: "CROSS_PROJECT_DOCUMENT", message: "This document belongs to a different project." }],
    ["404 plain", () => map(404, "missing"), { name: "ValidationError", code: "VALIDATION_ERROR", message: "HTTP 404: missing" }],
    ["403", () => map(403), { name: "ValidationError", code: "VALIDATION_ERROR", message: "HTTP 403: Request failed", retryable: false }],
    ["409", () => map(409, "{not json"), { name: "ValidationError", message: "HTTP 409: {not json" }],
    ["302 stray", () => map(302), { name: "ValidationError", message: "HTTP 302: Request failed" }],
  ];
  it.each(cases)("%s", (_label, make, expected) => {
    const err = make();
    for (const [key, value] of Object.entries(expected)) expect((err as unknown as Record<string, unknown>)[key], key).toEqual(value);
  });
});

describe("sanitised bodies", () => {
  it("strips tags, collapses whitespace and cuts long pages to 200 characters", () => {
    const page = `<html><body>${"<p>Service   unavailable\n</p>".repeat(300)}</body></html>`;
    const err = map(500, page);
    const text = err.message.slice("HTTP 500: ".length);
    expect(err.message.startsWith("HTTP 500: Service unavailable Service")).toBe(true);
    expect(text).toHaveLength(200);
    expect(text.endsWith("...")).toBe(true);
    expect(text).not.toMatch(/[<>]/);
  });
  it.each([
    ["  a \t\n b  ", "a b"],
    ["<b>x</b>", "x"],
    ["x".repeat(200), "x".repeat(200)],
    ["x".repeat(201), `${"x".repeat(197)}...`],
  ])("%j", (input, out) => expect(sanitizeErrorBody(input)).toBe(out));
  const cut = 64 * 1024;
  it.each([
    ["a tag after the first 64 KiB is never read", `${" ".repeat(cut)}<b>late</b>`, ""],
    ["a tag closed only after the first 64 KiB stays open", `<${"x".repeat(cut)}>after`, `<${"x".repeat(196)}...`],
    ["a tag runs from its < to the next >", "a < b <c> d <e", "a d <e"],
    ["a > without its < is text", "<a<b>c> >", "c> >"],
  ])("%s", (_label, input, out) => expect(sanitizeErrorBody(input)).toBe(out));
});

describe("Retry-After forms", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each<[string | null | undefined, number | undefined]>([
    [undefined, undefined],
    ["   ", undefined],
    [" 3 ", 3000],
    ["0", 0],
    [new Date(now + 10_000).toUTCString(), 10_000],
    [new Date(now - 10_000).toUTCString(), 0],
    ["soon", undefined],
    ["-5", undefined],
  ])("%j", (value, expected) => expect(parseRetryAfter(value, now)).toBe(expected));
});

describe("quota details and texts", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const at = (ms: number) => new Date(now + ms).toISOString();
  it("parses each kind and ignores fields of the wrong type", () => {
    expect(parseQuotaDetail({ detail: { error: "fair_use_daily_limit", daily_cap: 25, current_usage: "x", resets_at: "" } })).toEqual({
      kind: "daily_cap", dailyCap: 25, currentUsage: null, resetsAt: null,
    });
    expect(parseQuotaDetail('{"detail":{"error":"cogs_budget_exceeded"}}')).toEqual({ kind: "cogs" });
    expect(parseQuotaDetail({ detail: "fair_use_suspended" })).toBeUndefined();
    expect(parseQuotaDetail("not json")).toBeUndefined();
  });
  it.each<[number | undefined, string]>([
    [3 * 3600_000 + 20 * 60_000, "Your limit resets in about 3 hours."],
    [29 * 60_000, "Your limit resets within the hour."],
    [30 * 60_000, "Your limit resets in about an hour."],
    [-3600_000, "Your limit resets within the hour."],
    [undefined, "Your limit resets at midnight UTC."],
  ])("reset %s ms ahead", (ahead, text) => {
    expect(quotaResetText(ahead === undefined ? null : at(ahead), now)).toBe(text);
  });
  it("builds the user-facing sentences", () => {
    expect(quotaMessage({ kind: "daily_cap", dailyCap: 25, resetsAt: at(3 * 3600_000 + 20 * 60_000) }, undefined, now)).toBe(
      "You've used all 25 of today's checks. Your limit resets in about 3 hours.",
    );
    expect(quotaMessage({ kind: "daily_cap", dailyCap: null, resetsAt: "garbage" }, undefined, now)).toBe(
      "You've used all of today's checks. Your limit resets at midnight UTC.",
    );
    expect(quotaMessage({ kind: "suspended" })).toBe(
      "Your account is temporarily restricted after some unusual usage. Retrying won't lift it — contact support and we'll take a look.",
    );
    expect(quotaMessage({ kind: "suspended" }, "Custom")).toBe("Custom");
    expect(quotaMessage({ kind: "cogs" }, "")).toBe("You've used all of this month's free usage limit.");
  });
});

describe("small helpers", () => {
  it.each<[string, string]>([
    ["Token has EXPIRED", "expired"],
    ["malformed token", "invalid_token"],
    ["Missing Authorization header", "invalid_token"],
    ["", "expired"],
  ])("auth reason of %j", (body, reason) => expect(authFailureReason(body)).toBe(reason));

  it("describes values for the console", () => {
    expect(describeErrorForLog(undefined)).toBe("undefined");
    expect(describeErrorForLog(null)).toBe("null");
    expect(describeErrorForLog(new NetworkError("  down \n now "))).toBe("NetworkError (NETWORK_ERROR): down now");
    expect(describeErrorForLog(new TypeError("x"))).toBe("TypeError: x");
    expect(describeErrorForLog(42)).toBe("<non-error: number>");
  });

  it("cancellation uses the signal's error reason, else an AbortError", () => {
    const c = new AbortController();
    c.abort("plain text");
    const e = abortErrorFor(c.signal);
    expect([e.name, e.message, isAbortError(e)]).toEqual(["AbortError", "This operation was aborted", true]);
    const reason = new Error("mine");
    const c2 = new AbortController();
    c2.abort(reason);
    expect(abortErrorFor(c2.signal)).toBe(reason);
  });
});
