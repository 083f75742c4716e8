// The one error family of the cloud client, the cancellation error beside it, and the
// rules that turn an unsuccessful API response into an error.

export interface SdkErrorOptions {
  code?: string;
  retryable?: boolean;
  retryAfterMs?: number;
  cause?: unknown;
  /** The HTTP status of the answer the error stands for, where there was one. */
  status?: number;
}

export class SdkError extends Error {
  code: string;
  retryable: boolean;
  retryAfterMs?: number;
  override cause?: unknown;

  constructor(message: string, code: string, retryable: boolean, options: { retryAfterMs?: number; cause?: unknown } = {}) {
    super(message);
    this.name = "SdkError";
    this.code = code;
    this.retryable = retryable;
    if (options.retryAfterMs !== undefined) this.retryAfterMs = options.retryAfterMs;
    if (options.cause !== undefined) this.cause = options.cause;
  }
}

export class NetworkError extends SdkError {
  constructor(message: string, options: SdkErrorOptions = {}) {
    super(message, options.code ?? "NETWORK_ERROR", true, options);
    this.name = "NetworkError";
  }
}

export interface AuthFailureInfo {
  reason: "expired" | "invalid_token";
  requestId?: string;
}

export class AuthError extends SdkError {
  info?: AuthFailureInfo;
  constructor(message: string, info?: AuthFailureInfo, cause?: unknown) {
    super(message, "AUTH_ERROR", false, { cause });
    this.name = "AuthError";
    if (info) this.info = info;
  }
}

export interface QuotaInfo {
  kind: "daily_cap" | "suspended" | "cogs";
  dailyCap?: number | null;
  currentUsage?: number | null;
  resetsAt?: string | null;
}

export class RateLimitError extends SdkError {
  quota?: QuotaInfo;
  constructor(message: string, options: { code?: string; retryAfterMs?: number; quota?: QuotaInfo } = {}) {
    super(message, options.code ?? "RATE_LIMIT_ERROR", options.quota === undefined, { retryAfterMs: options.retryAfterMs });
    this.name = "RateLimitError";
    if (options.quota) this.quota = options.quota;
  }
}

export class ByokKeyRejectedError extends SdkError {
  manageUrl?: string;
  constructor(message = "Your own AI key was not accepted.", manageUrl?: string) {
    super(message, "BYOK_KEY_REJECTED", false);
    this.name = "ByokKeyRejectedError";
    if (manageUrl !== undefined) this.manageUrl = manageUrl;
  }
}

export class SessionError extends SdkError {
  constructor(message: string, options: SdkErrorOptions = {}) {
    super(message, options.code ?? "SESSION_ERROR", options.retryable ?? false, { cause: options.cause });
    this.name = "SessionError";
  }
}

export class ValidationError extends SdkError {
  status?: number;
  constructor(message: string, options: SdkErrorOptions = {}) {
    super(message, options.code ?? "VALIDATION_ERROR", false, { cause: options.cause });
    this.name = "ValidationError";
    if (options.status !== undefined) this.status = options.status;
  }
}

export class ValidationTimeoutError extends SdkError {
  constructor(message: string, options: { retryable?: boolean; cause?: unknown } = {}) {
    super(message, "VALIDATION_TIMEOUT_ERROR", options.retryable ?? true, { cause: options.cause });
    this.name = "ValidationTimeoutError";
  }
}

export class CrossProjectError extends SdkError {
  constructor(message = "This document belongs to a different project.", cause?: unknown) {
    super(message, "CROSS_PROJECT_DOCUMENT", false, { cause });
    this.name = "CrossProjectError";
  }
}

export class PlatformUnavailableError extends SdkError {
  platform: string;
  constructor(platform: string) {
    super("This platform is not available for your account yet.", "PLATFORM_UNAVAILABLE", false);
    this.name = "PlatformUnavailableError";
    this.platform = platform;
  }
}

/** An answer or event-stream line larger than the page takes in; never retried. */
export class ResponseTooLargeError extends SdkError {
  constructor(message: string) {
    super(message, "RESPONSE_TOO_LARGE", false);
    this.name = "ResponseTooLargeError";
  }
}

/**
 * An answer from outside (the service's API or its event stream) that is not the shape the page
 * reads: not JSON, or a field missing or of another type. `answer` names the answer, `field` the
 * first part found wrong ("" for the whole). A ValidationError "MALFORMED_RESPONSE" to every caller
 * (no outage: never retried, and shown as the catalogue's app_error).
 */
export class AnswerShapeError extends ValidationError {
  readonly answer: string;
  readonly field: string;
  constructor(message: string, where: { answer: string; field: string }) {
    super(message, { code: "MALFORMED_RESPONSE" });
    this.answer = where.answer;
    this.field = where.field;
  }
}

/** What the writer reads for an AnswerShapeError, whatever was wrong in the answer. */
export const MALFORMED_ANSWER_TEXT =
  "Quillory sent an answer this version of Companion could not read. Please try again; if it keeps happening, check for an update.";

export class ServerError extends SdkError {
  constructor(message: string, retryAfterMs?: number) {
    super(message, "SERVER_ERROR", true, { retryAfterMs });
    this.name = "ServerError";
  }
}

export class ClientUpdateRequiredError extends SdkError {
  minimumVersion?: string;
  clientVersion?: string;
  constructor(message = "This version of Quillory Companion is out of date.", minimumVersion?: string, clientVersion?: string) {
    super(message, "CLIENT_UPDATE_REQUIRED", false);
    this.name = "ClientUpdateRequiredError";
    if (minimumVersion !== undefined) this.minimumVersion = minimumVersion;
    if (clientVersion !== undefined) this.clientVersion = clientVersion;
  }
}

/** Raised by the poller; converted before it reaches a caller. */
export class PollTimeoutError extends Error {
  constructor(totalTimeoutMs: number) {
    super(`Polling timed out after ${totalTimeoutMs}ms`);
    this.name = "PollTimeoutError";
  }
}

export const isSdkError = (e: unknown): e is SdkError => e instanceof SdkError;

export function isTransientError(e: unknown): boolean {
  return e instanceof NetworkError || e instanceof ServerError || e instanceof RateLimitError;
}

export function clientClosedError(message: string): SessionError {
  return new SessionError(message, { code: "CLIENT_CLOSED", retryable: false });
}

export function sessionSupersededError(): SessionError {
  return new SessionError("Session creation superseded by a newer createSession call", {
    code: "SESSION_SUPERSEDED",
    retryable: false,
  });
}

export const isClientClosedError = (e: unknown): boolean => e instanceof SessionError && e.code === "CLIENT_CLOSED";
export const isSessionSupersededError = (e: unknown): boolean =>
  e instanceof SessionError && e.code === "SESSION_SUPERSEDED";

// ---- cancellation ----

export function isAbortError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

export function abortErrorFor(signal?: AbortSignal | null): Error {
  const reason: unknown = signal?.reason;
  if (reason instanceof Error) return reason;
  const err = new Error("This operation was aborted");
  err.name = "AbortError";
  return err;
}

export function throwIfAborted(signal?: AbortSignal | null): void {
  if (signal?.aborted) throw abortErrorFor(signal);
}

// ---- texts ----

function collapseAndCut(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > 200 ? `${t.slice(0, 197)}...` : t;
}

// Only the head of an error page is worth reading; the rest of a huge body would only cost time.
const ERROR_BODY_READ = 64 * 1024;

/** Removes every run from "<" to the next ">"; one pass, so unclosed "<" cost no rescans. */
function stripTags(text: string): string {
  let out = "";
  let at = 0;
  for (;;) {
    const open = text.indexOf("<", at);
    if (open < 0) break;
    const close = text.indexOf(">", open + 1);
    // Without a ">" after this "<" no later "<" closes either.
    if (close < 0) break;
    out += text.slice(at, open);
    at = close + 1;
  }
  return out + text.slice(at);
}

export function sanitizeErrorBody(body: string): string {
  return collapseAndCut(stripTags(body.slice(0, ERROR_BODY_READ)));
}

export function authFailureReason(body: string): "expired" | "invalid_token" {
  if (/expired/i.test(body)) return "expired";
  if (/invalid|malformed|missing authorization/i.test(body)) return "invalid_token";
  return "expired";
}

export function parseRetryAfter(value: string | null | undefined, now: number = Date.now()): number | undefined {
  if (value === null || value === undefined) return undefined;
  const v = value.trim();
  if (v === "") return undefined;
  if (/^\d+$/.test(v)) return Number(v) * 1000;
  // Every HTTP date form names its month; bare numbers such as "-5" are not dates.
  const at = /[A-Za-z]/.test(v) ? Date.parse(v) : Number.NaN;
  if (Number.isNaN(at)) return undefined;
  return Math.max(0, at - now);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseDetail(body: unknown): Record<string, unknown> | undefined {
  let parsed = body;
  if (typeof body === "string") {
    try {
      parsed = JSON.parse(body);
    } catch {
      return undefined;
    }
  }
  if (!isObject(parsed)) return undefined;
  return isObject(parsed.detail) ? parsed.detail : undefined;
}

const finiteOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function parseQuotaDetail(body: unknown): QuotaInfo | undefined {
  const detail = parseDetail(body);
  if (!detail) return undefined;
  switch (detail.error) {
    case "fair_use_daily_limit":
      return {
        kind: "daily_cap",
        dailyCap: finiteOrNull(detail.daily_cap),
        currentUsage: finiteOrNull(detail.current_usage),
        resetsAt: typeof detail.resets_at === "string" && detail.resets_at !== "" ? detail.resets_at : null,
      };
    case "fair_use_suspended":
      return { kind: "suspended" };
    case "cogs_budget_exceeded":
      return { kind: "cogs" };
    default:
      return undefined;
  }
}

export function quotaResetText(resetsAt: string | null | undefined, now: number = Date.now()): string {
  const at = resetsAt ? Date.parse(resetsAt) : Number.NaN;
  if (Number.isNaN(at)) return "Your limit resets at midnight UTC.";
  const hours = Math.floor((at - now) / 3_600_000 + 0.5);
  if (hours < 1) return "Your limit resets within the hour.";
  if (hours === 1) return "Your limit resets in about an hour.";
  return `Your limit resets in about ${hours} hours.`;
}

export function quotaMessage(quota: QuotaInfo, override?: string, now: number = Date.now()): string {
  switch (quota.kind) {
    case "daily_cap": {
      const cap = quota.dailyCap;
      const head =
        cap !== null && cap !== undefined ? `You've used all ${cap} of today's checks.` : "You've used all of today's checks.";
      return `${head} ${quotaResetText(quota.resetsAt, now)}`;
    }
    case "suspended":
      return override
        ? override
        : "Your account is temporarily restricted after some unusual usage. Retrying won't lift it — contact support and we'll take a look.";
    case "cogs":
      return override ? override : "You've used all of this month's free usage limit.";
  }
}

export function describeErrorForLog(value: unknown): string {
  if (value === undefined) return "undefined";
  if (value === null) return "null";
  if (value instanceof Error) {
    let head = value.name || "Error";
    if (value instanceof SdkError && value.code) head += ` (${value.code})`;
    return `${head}: ${collapseAndCut(String(value.message ?? ""))}`;
  }
  if (typeof value === "string") return collapseAndCut(value);
  return `<non-error: ${typeof value}>`;
}

// ---- response mapping ----

export interface ResponseContext {
  status: number;
  headers: { get(name: string): string | null };
  bodyText: string;
  method: string;
  path: string;
  platform: string;
}

/** Maps an unsuccessful, non-401 response to its error. */
export function errorForResponse(ctx: ResponseContext): SdkError {
  const { status, bodyText } = ctx;
  const text = sanitizeErrorBody(bodyText);
  const detail = parseDetail(bodyText);
  if (status === 429) {
    const retryAfterMs = parseRetryAfter(ctx.headers.get("Retry-After"));
    const quota = parseQuotaDetail(bodyText);
    return new RateLimitError(`HTTP 429: ${text || "Rate limit exceeded"}`, { retryAfterMs, quota });
  }
  if (status === 426) {
    const d = detail && detail.error === "update_required" ? detail : {};
    const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
    return new ClientUpdateRequiredError(
      str(d.message) ?? "This version of Quillory Companion is out of date.",
      str(d.minimum_version),
      str(d.client_version),
    );
  }
  if (status === 502 && detail && detail.error_code === "byok_key_rejected") {
    return new ByokKeyRejectedError(
      typeof detail.message === "string" ? detail.message : "Your own AI key was not accepted.",
      typeof detail.manage_url === "string" ? detail.manage_url : undefined,
    );
  }
  if (status >= 500) return new ServerError(`HTTP ${status}: ${text || "Server error"}`);
  if (status === 404 && ctx.method === "POST" && ctx.path.endsWith("/integrations/sessions")) {
    return new PlatformUnavailableError(ctx.platform);
  }
  if (status === 404 && detail && detail.error === "cross_project_document") {
    return new CrossProjectError(
      typeof detail.message === "string" ? detail.message : "This document belongs to a different project.",
    );
  }
  return new ValidationError(`HTTP ${status}: ${text || "Request failed"}`, { status });
}

/** Whether the service answered "not found" to a request: what a session of a deleted project gets. */
export function isNotFoundAnswer(error: unknown): boolean {
  return error instanceof ValidationError && error.status === 404;
}
