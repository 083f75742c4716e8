import { afterEach, describe, expect, it, vi } from "vitest";
import { setNativeBridge } from "../bridge/seam";
import { RateLimitError } from "../client/errors";
import {
  CHECK_BLOCKED_TEXT,
  ERROR_CODES,
  IdentityChoiceRequiredError,
  SyncInFlightError,
  catalogueEntry,
  errorActionKind,
  errorCodeFor,
  errorMessageFor,
  helpLinkFor,
  isIdentityChoiceRequired,
  openHelpLinkFor,
  resolveErrorAction,
  savePickedUpText,
  siteUrl,
  watchSignalAnalyticsEvent,
  watcherErrorAnalyticsEvent,
  type CatalogueTone,
  type ErrorActionKind,
  type ErrorCode,
} from "./errors";
import { SITE_ADDRESS } from "./site";

const named = (name: string, fields: Record<string, unknown> = {}) => Object.assign(new Error("x"), { name, ...fields });

// code, tone, action, label, help document
const TABLE: [ErrorCode, CatalogueTone, ErrorActionKind, string, string][] = [
  ["platform_unavailable", "info", "open_help", "See what's supported", "rollout.platform_unavailable"],
  ["update_required", "warning", "none", "Get the update", "app.update_required"],
  ["partial_write", "info", "retry", "Check again", "watcher.partial_write"],
  ["corrupt_scrivx", "warning", "retry", "Check again", "parser.scrivx_error"],
  ["multiple_scrivx", "warning", "open_help", "How to remove the duplicate", "parser.scrivx_duplicate"],
  ["corrupt_fdx", "warning", "retry", "Check again", "parser.fdx_error"],
  ["missing_content_rtf", "warning", "retry", "Check again", "parser.rtf_missing"],
  ["item_removed", "info", "open_help", "See help", "watcher.item_removed"],
  ["moved_project", "error", "relink", "Reconnect in Settings", "watcher.path_missing"],
  ["permission_denied", "error", "open_help", "How to grant access", "fs.permission_denied"],
  ["offline", "warning", "retry", "Try again", "transport.offline"],
  ["expired_session", "warning", "sign_in", "Sign in", "auth.session_expired"],
  ["rate_limit", "info", "none", "Try later", "api.rate_limited"],
  ["daily_cap", "info", "none", "Check tomorrow", "api.daily_cap"],
  ["account_restricted", "error", "open_help", "Contact support", "api.account_restricted"],
  ["monthly_limit", "info", "none", "", "api.monthly_limit"],
  ["server_error", "warning", "retry", "Try again", "api.server_error"],
  ["cloud_conflict", "warning", "open_help", "How to fix the duplicate", "cloud.conflict_detected"],
  ["cloud_sync_advisory", "info", "open_help", "See how Dropbox sync works", "cloud.sync_advisory"],
  ["cloud_placeholder", "warning", "open_help", "See help", "fs.cloud_placeholder"],
  ["network_volume", "info", "open_help", "See help", "fs.network_volume"],
  ["drive_disconnected", "error", "open_help", "See help", "fs.drive_disconnected"],
  ["app_recovered", "info", "none", "Open dashboard", "app.recovered"],
  ["not_watched", "info", "resume_watching", "Resume watching", "watcher.not_watched"],
  ["source_too_large", "warning", "open_help", "How to split the file", "fs.source_too_large"],
  ["source_unreadable", "warning", "open_help", "See help", "fs.source_unreadable"],
  ["unsupported_path", "warning", "open_help", "See help", "fs.unsupported_path"],
  ["invalid_source_segment", "warning", "open_help", "See help", "fs.invalid_source_segment"],
  ["source_path_not_confined", "warning", "open_help", "See help", "fs.source_path_not_confined"],
  ["content_too_large", "warning", "retry", "Check again", "validation.content_too_large"],
  ["app_error", "error", "retry", "Try again", "app.error"],
  ["project_missing", "error", "none", "Choose a project", "sync.project_missing"],
];

describe("catalogue", () => {
  it("has the thirty-two codes", () => {
    expect(ERROR_CODES).toEqual(TABLE.map((r) => r[0]));
  });

  it.each(TABLE)("%s: %s, %s, %j, #%s", (code, tone, action, label, help) => {
    const entry = catalogueEntry(code);
    expect([entry.code, entry.tone, errorActionKind(code), entry.actionLabel, entry.helpDoc]).toEqual([code, tone, action, label, help]);
    expect(entry.title.length).toBeGreaterThan(0);
    expect(entry.detail.endsWith(".")).toBe(true);
    expect(helpLinkFor(entry)).toBe(`${SITE_ADDRESS}/help/companion#${help}`);
  });

  it.each([
    ["moved_project", "Project moved or unavailable", "The project you were watching was moved or renamed, so watching is paused."],
    ["app_error", "Companion ran into a problem", "Something interrupted Companion. Try again. If it keeps happening, quit Companion and open it again."],
    [
      "platform_unavailable",
      "Not available yet",
      "This writing app is not enabled for your account yet. Nothing is wrong with your project — support is still rolling out.",
    ],
  ] as const)("%s texts", (code, title, detail) => {
    expect([catalogueEntry(code).title, catalogueEntry(code).detail]).toEqual([title, detail]);
  });
});

describe("resolveErrorAction", () => {
  afterEach(() => setNativeBridge(null));

  const handlers = { retry: () => "retry", signIn: () => "signIn", relink: () => "relink", resumeWatching: () => "resume" };

  it.each([
    ["app_error", handlers.retry],
    ["expired_session", handlers.signIn],
    ["moved_project", handlers.relink],
    ["not_watched", handlers.resumeWatching],
  ] as const)("%s gives the caller's operation", (code, expected) => {
    expect(resolveErrorAction(code, handlers)).toBe(expected);
    expect(resolveErrorAction(code, {})).toBeUndefined();
  });

  it.each(["update_required", "rate_limit", "daily_cap", "monthly_limit", "app_recovered"] as const)("%s gives nothing", (code) => {
    expect(resolveErrorAction(code, handlers)).toBeUndefined();
  });

  it.each([
    ["permission_denied", `${SITE_ADDRESS}/help/companion#fs.permission_denied`],
    ["account_restricted", `${SITE_ADDRESS}/contact`],
  ] as const)("%s opens %s in the browser", async (code, url) => {
    const invoke = vi.fn().mockRejectedValue("refused by the table");
    setNativeBridge({ invoke, listen: vi.fn() });
    expect(openHelpLinkFor(code)).toBe(url);
    resolveErrorAction(code)!();
    await Promise.resolve();
    expect(invoke).toHaveBeenCalledWith("plugin:shell|open", { path: url });
  });
});

describe("errorCodeFor", () => {
  it.each([
    ["the native not-watched text", "not_watched: path is not a watched source", "not_watched"],
    ["the same as an error message", new Error("not_watched: path is not a watched source"), "not_watched"],
    ["update required", named("ClientUpdateRequiredError"), "update_required"],
    ["platform unavailable", named("PlatformUnavailableError"), "platform_unavailable"],
    ["rate limit without quota", named("RateLimitError"), "rate_limit"],
    ["daily cap", named("RateLimitError", { quota: { kind: "daily_cap" } }), "daily_cap"],
    ["suspended", named("RateLimitError", { quota: { kind: "suspended" } }), "account_restricted"],
    ["cogs", named("RateLimitError", { quota: { kind: "cogs" } }), "monthly_limit"],
    ["another quota kind", named("RateLimitError", { quota: { kind: "weekly" } }), "rate_limit"],
    ["auth", named("AuthError"), "expired_session"],
    ["session", named("SessionError"), "expired_session"],
    ["server", named("ServerError"), "server_error"],
    ["network", named("NetworkError"), "offline"],
    ["a validation error", named("ValidationError"), null],
    ["the client's own length refusal", new Error("Content length 342000 exceeds maximum allowed length 200000"), "content_too_large"],
    ["the service's length refusal, kept as text", 'HTTP 413: {"detail":{"error":"CONTENT_TOO_LARGE","message":"Content length 342000 exceeds maximum allowed length 200000"}}', "content_too_large"],
    ["a plain error", new Error("boom"), null],
    ["a thrown text", "stale account transition", null],
    ["nothing", null, null],
    ["undefined", undefined, null],
  ])("%s", (_, error, code) => {
    expect(errorCodeFor(error)).toBe(code);
  });
});

describe("errorMessageFor", () => {
  const now = Date.parse("2026-01-01T00:00:00Z");
  const inHours = (h: number) => new Date(now + h * 3_600_000).toISOString();

  it.each([
    ["a running sync", "app_error", new SyncInFlightError(), CHECK_BLOCKED_TEXT],
    [
      "a length refusal, with its figures",
      "content_too_large",
      "HTTP 413: Content length 342000 exceeds maximum allowed length 200000",
      "This manuscript is 342,000 characters; Quillory checks up to 200,000 at once. Your saves still reach Quillory, and Companion checks a manuscript this long part by part: check again to get its findings.",
    ],
    ["an identity choice", "app_error", new IdentityChoiceRequiredError(), new IdentityChoiceRequiredError().message],
    [
      "a daily cap with a known cap",
      "daily_cap",
      named("RateLimitError", { quota: { kind: "daily_cap", dailyCap: 25, resetsAt: inHours(3 + 20 / 60) } }),
      "You've used all 25 of today's checks. Your limit resets in about 3 hours.",
    ],
    [
      "a daily cap resetting within the hour",
      "daily_cap",
      named("RateLimitError", { quota: { kind: "daily_cap", dailyCap: null, resetsAt: inHours(29 / 60) } }),
      "You've used all of today's checks. Your limit resets within the hour.",
    ],
    [
      "a daily cap resetting in half an hour",
      "daily_cap",
      named("RateLimitError", { quota: { kind: "daily_cap", resetsAt: inHours(0.5) } }),
      "You've used all of today's checks. Your limit resets in about an hour.",
    ],
    [
      "a daily cap without a reset time",
      "daily_cap",
      named("RateLimitError", { quota: { kind: "daily_cap" } }),
      "You've used all of today's checks. Your limit resets at midnight UTC.",
    ],
    ["cogs", "monthly_limit", named("RateLimitError", { quota: { kind: "cogs" } }), "You've used all of this month's free usage limit."],
    [
      "suspended",
      "account_restricted",
      named("RateLimitError", { quota: { kind: "suspended" } }),
      "Your account is temporarily restricted after some unusual usage. Retrying won't lift it — contact support and we'll take a look.",
    ],
    ["a rate limit without quota", "rate_limit", named("RateLimitError"), catalogueEntry("rate_limit").detail],
    [
      "the cloud client's own daily-cap error",
      "daily_cap",
      new RateLimitError("Daily cap reached", { quota: { kind: "daily_cap", dailyCap: 10, resetsAt: inHours(2) } }),
      "You've used all 10 of today's checks. Your limit resets in about 2 hours.",
    ],
    ["a quota of an unknown kind", "rate_limit", named("RateLimitError", { quota: { kind: "weekly" } }), catalogueEntry("rate_limit").detail],
    [
      "an update with a minimum version",
      "update_required",
      named("ClientUpdateRequiredError", { minimumVersion: "0.2.0" }),
      "This version of Companion is too old for Quillory to work with (version 0.2.0 or later is required). Your saved results are still readable — install the update to resume checking.",
    ],
    ["an update without one", "update_required", named("ClientUpdateRequiredError"), catalogueEntry("update_required").detail],
    [
      "Final Draft unavailable",
      "platform_unavailable",
      named("PlatformUnavailableError", { platform: "final_draft" }),
      "Final Draft support is not enabled for your account yet. Nothing is wrong with your project — support is still rolling out.",
    ],
    ["another platform", "platform_unavailable", named("PlatformUnavailableError", { platform: "word" }), catalogueEntry("platform_unavailable").detail],
    ["anything else", "offline", new Error("socket"), catalogueEntry("offline").detail],
  ] as const)("%s", (_, code, error, message) => {
    expect(errorMessageFor(code, error, now)).toBe(message);
  });
});

describe("identity choice", () => {
  it.each([
    [new IdentityChoiceRequiredError(), true],
    ["identity_choice_required", true],
    [new Error("identity_choice_required"), true],
    ["identity_choice_required: later", false],
    [null, false],
  ])("%j → %s", (error, expected) => {
    expect(isIdentityChoiceRequired(error)).toBe(expected);
  });
});

describe("texts and links", () => {
  it.each([
    [400, "Your save was picked up. Quillory starts checking in a moment."],
    [1_400, "Your save was picked up. Quillory starts checking about 1 second after you stop saving."],
    [2_000, "Your save was picked up. Quillory starts checking about 2 seconds after you stop saving."],
  ])("savePickedUpText(%d)", (ms, text) => {
    expect(savePickedUpText(ms)).toBe(text);
  });

  it.each([
    ["privacy", `${SITE_ADDRESS}/privacy`],
    ["/privacy", `${SITE_ADDRESS}/privacy`],
    ["HTTPS://Example.org/x", "HTTPS://Example.org/x"],
    ["http://a.b", "http://a.b"],
  ])("siteUrl(%j)", (input, url) => {
    expect(siteUrl(input)).toBe(url);
  });

  it.each([
    ["partial_write", "companion.watcher_partial_write"],
    ["corrupt_scrivx", "companion.parser_scrivx_error"],
    ["corrupt_fdx", "companion.parser_fdx_error"],
    ["missing_content_rtf", "companion.parser_rtf_missing"],
    ["moved_project", "companion.watcher_path_missing"],
    ["permission_denied", "companion.fs_permission_denied"],
    ["cloud_conflict", "companion.cloud_conflict_detected"],
    ["item_removed", "companion.source_unit_deleted"],
    ["network_volume", null],
    ["toString", null],
  ])("watcherErrorAnalyticsEvent(%s)", (code, event) => {
    expect(watcherErrorAnalyticsEvent(code)).toBe(event);
  });

  it.each([
    ["partial_write", "companion.watcher_partial_write"],
    ["duplicate_event", "companion.watcher_duplicate_event"],
    ["source_unit_deleted", "companion.source_unit_deleted"],
    ["other", null],
  ])("watchSignalAnalyticsEvent(%s)", (kind, event) => {
    expect(watchSignalAnalyticsEvent(kind)).toBe(event);
  });
});
