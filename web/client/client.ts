// The client for the service's API: one instance per watched source, one integration session at a time.
import { LRUCache, RateLimiter } from "./cache";
import { DebounceEngine } from "./debounce";
import {
  abortErrorFor,
  AuthError,
  authFailureReason,
  clientClosedError,
  errorForResponse,
  isAbortError,
  isClientClosedError,
  isSessionSupersededError,
  isTransientError,
  NetworkError,
  PollTimeoutError,
  SdkError,
  SessionError,
  sessionSupersededError,
  throwIfAborted,
  ValidationError,
  ValidationTimeoutError,
  type AuthFailureInfo,
} from "./errors";
import type { CanonVersionSource, DrainResult, TransportName } from "./clientEvents";
import { decodeCreatedProject, decodeProjectList, type CreatedProject, type Project } from "./decode/account";
import { decodeDocumentReadiness, decodeSyncAnswer, type DocumentReadiness, type SyncAnswer } from "./decode/documents";
import { decodeObjectAnswer } from "./decode/read";
import { decodeHeartbeat, decodeSession, decodeSessionRefresh, type Heartbeat, type IntegrationSession } from "./decode/session";
import {
  decodeEntity,
  decodeEntityList,
  decodeSearchAnswer,
  decodeTimelineAnswer,
  type Entity,
  type EntityListAnswer,
  type SearchAnswer,
  type TimelineAnswer,
} from "./decode/storyBible";
import { streamFailureText, type TransportMessage } from "./decode/stream";
import {
  decodeEnqueueAnswer,
  decodeJobStatus,
  decodeSavedValidation,
  decodeUnitValidation,
  decodeValidationHistory,
  decodeValidationResult,
  type SavedValidation,
  type UnitValidationAnswer,
  type ValidationHistory,
} from "./decode/validation";
import { SdkEventEmitter } from "./events";
import { parseAnswerJson, readAnswerText, serviceFetch } from "./fetching";
import { OfflineQueue, type OfflineQueueItem, type OfflineStorage } from "./offlineQueue";
import {
  closeReasonForCode,
  getTransportName,
  PollingTransport,
  rewriteStreamUrl,
  SSETransport,
  supportsSSE,
  WebSocketTransport,
  type Transport,
  type TokenRefresher,
} from "./transports";
import { pollUntil, withRetry } from "./util";
import {
  assertContentWithinLimit,
  computeCacheKey,
  mergeUnitResults,
  sliceParagraphMap,
  splitUnitContent,
  validationIdempotencyKey,
  type ParagraphMap,
  type ValidationResult,
} from "./validation";

type Awaitable<T> = T | Promise<T>;

export interface CloudClientConfig {
  baseUrl: string;
  token: string;
  platform: string;
  refreshHandle?: string;
  cacheCapacity?: number;
  cacheTtlMs?: number | null;
  maxCacheValueSize?: number | null;
  offlineQueueMaxSize?: number;
  offlineQueueTtlMs?: number;
  offlineStorage?: OfflineStorage;
  enableDebounce?: boolean;
  debounceMaxPartitions?: number;
  criticalKeywords?: string[];
  autoHeartbeat?: boolean;
  validationTimeoutMs?: number;
  sseHeartbeatTimeoutMs?: number;
  disableWebSocket?: boolean;
  onConnectionChange?: (connected: boolean) => unknown;
  onAuthExpired?: (info?: AuthFailureInfo) => unknown;
  onError?: (error: unknown) => unknown;
  onBeforeRequest?: (request: { path: string; method: string }) => unknown;
  getRefreshedToken?: () => Awaitable<string | null | undefined>;
  onRefreshHandleRotated?: (
    handle: string,
    sessionId: string | null,
    tokens: { accessToken: string; accessTokenExpiresAt: string | undefined },
  ) => unknown;
}

export type { IntegrationSession, SessionConfig } from "./decode/session";
export type { UnitValidationAnswer } from "./decode/validation";

export interface CreateSessionOptions {
  projectId: string;
  platform: string;
  clientVersion: string;
  capabilities?: string[];
  deviceInfo?: Record<string, unknown> | null;
}

export interface RequestInitLite {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  signal?: AbortSignal | null;
}

export interface ValidateRequest {
  content: string;
  incremental?: boolean;
  requestId?: string | null;
  paragraphMap?: ParagraphMap | null;
  povCharacterId?: string | null;
  initiatedBy?: string;
  viaSyncHttp?: boolean;
  signal?: AbortSignal | null;
}

export interface ValidateUnitRequest {
  sourceUnit: string;
  content: string;
  paragraphMap?: ParagraphMap | null;
  requestId?: string | null;
  signal?: AbortSignal | null;
}

export interface SyncRequest {
  documentId?: string | null;
  documentName: string;
  content: string;
  baseVersion?: number | null;
  syncType?: string;
  platformMetadata?: Record<string, unknown>;
  idempotencyKey?: string | null;
  lineage?: boolean;
  baseEtag?: string | null;
  force?: boolean;
  forceEtag?: string | null;
  /**
   * False when the caller keeps the push itself and sends it again: a replay
   * from the offline queue would write the document behind its back, and the
   * caller would never learn the version the service gave it.
   */
  replayOffline?: boolean;
}

interface DebounceWaiter {
  resolve: (r: ValidationResult) => void;
  reject: (e: unknown) => void;
  signal?: AbortSignal | null;
  settled: boolean;
  onAbort?: () => void;
  running?: Set<DebounceWaiter> & { controller?: AbortController };
}

const SESSIONS = "/api/v1/integrations/sessions";

interface TransportHandlers {
  open: () => void;
  close: (payload?: { code?: number }) => void;
  error: (error: Error) => void;
}

function parseTime(text: unknown): number | undefined {
  if (typeof text !== "string") return undefined;
  const t = Date.parse(text);
  return Number.isNaN(t) ? undefined : t;
}

function shield(fn: (() => unknown) | undefined): void {
  if (!fn) return;
  try {
    const r = fn();
    if (r && typeof (r as Promise<unknown>).then === "function") (r as Promise<unknown>).then(undefined, () => undefined);
  } catch {
    // host callbacks cannot break a request
  }
}

function queryString(entries: Array<[string, unknown]>): string {
  const q = new URLSearchParams();
  for (const [k, v] of entries) if (v !== undefined && v !== null) q.append(k, String(v));
  return q.toString();
}

/**
 * One path segment naming a resource: escaped, so an id cannot add segments or a query; an empty
 * or dot id, which would name another route, fails with ValidationError "INVALID_PATH_ID".
 */
function segment(id: unknown): string {
  const text = String(id);
  if (text === "" || text === "." || text === "..") {
    throw new ValidationError(`Invalid identifier in a request path: "${text}"`, { code: "INVALID_PATH_ID" });
  }
  return encodeURIComponent(text);
}

const isCancellation = (error: unknown, signal?: AbortSignal | null) => isAbortError(error) || signal?.aborted === true;

/** The stored form of a queued request: everything its caller gave except the cancellation signal. */
function storableParams(request: object): Record<string, unknown> {
  const { signal: _signal, ...rest } = request as Record<string, unknown>;
  return rest;
}

export class CloudClient {
  readonly config: CloudClientConfig;
  readonly cache: LRUCache<ValidationResult>;
  readonly offlineQueue: OfflineQueue;
  readonly events = new SdkEventEmitter();
  transport?: Transport;
  session?: IntegrationSession;
  private refreshInFlight?: Promise<string | undefined>;
  private inHostRefresh = false;
  private closeGeneration = 0;
  private sessionCreateGeneration = 0;
  refreshHandle?: string;
  expiresAtMs?: number;
  private heartbeatTimer?: ReturnType<typeof setTimeout>;
  private heartbeatGen = 0;
  private heartbeatFailures = 0;
  rateLimiter?: RateLimiter;
  private entityMemo = new Map<string, Entity>();
  debounceEngine?: DebounceEngine;
  private pendingDebounceResolvers = new Map<string, DebounceWaiter[]>();
  private lastValidateResult?: ValidationResult;
  private lastCanonVersion?: string | null;
  private wsValidationCancellers = new Set<() => void>();
  wasOffline = false;
  isDraining = false;
  // Failures of an attempt that went through the 401 protocol: the outer retry must not send the
  // same request again with the old token (and so start a second refresh).
  private refreshFailureMarks = new WeakSet<object>();
  private transportHandlers = new Map<Transport, TransportHandlers>();
  private pendingFallback?: { transport: Transport; error: Error };

  constructor(config: CloudClientConfig) {
    this.config = { ...config };
    this.cache = new LRUCache<ValidationResult>({
      capacity: config.cacheCapacity ?? 128,
      ttlMs: config.cacheTtlMs === undefined ? 300_000 : config.cacheTtlMs,
      maxValueSize: config.maxCacheValueSize === undefined ? 524_288 : config.maxCacheValueSize,
    });
    this.offlineQueue = new OfflineQueue({
      maxSize: config.offlineQueueMaxSize ?? 100,
      maxRetries: 3,
      ttlMs: config.offlineQueueTtlMs ?? 300_000,
      storage: config.offlineStorage,
      events: this.events,
    });
    this.refreshHandle = config.refreshHandle;
  }

  // ---------------------------------------------------------------- pipeline

  buildUrl(path: string): string {
    return this.config.baseUrl.replace(/\/$/, "").replace(/\/api$/, "") + path;
  }

  updateToken(token: string): void {
    this.config.token = token;
  }

  invokeOnError(error: unknown): void {
    const cb = this.config.onError;
    if (cb) shield(() => cb(error));
  }

  /** The answer's JSON, `unknown` until a decoder reads it; null for an empty answer. */
  async httpRequest(
    path: string,
    init: RequestInitLite = {},
    isRetry = false,
    closing = false,
    createGeneration?: number,
    allowRetry = true,
  ): Promise<unknown> {
    throwIfAborted(init.signal);
    const closeGen = this.closeGeneration;
    const method = (init.method ?? "GET").toUpperCase();
    const creationCurrent = () => createGeneration === undefined || createGeneration === this.sessionCreateGeneration;
    if (!path.endsWith("/heartbeat")) {
      const cb = this.config.onBeforeRequest;
      if (cb) shield(() => cb({ path, method }));
    }
    await this.expiryGuard(path, method);
    const url = this.buildUrl(path);
    const fixedHeaders: Record<string, string> = { ...(init.headers ?? {}), "Content-Type": "application/json" };
    if (this.session) {
      fixedHeaders["X-Session-ID"] = this.session.session_id;
      fixedHeaders["X-Integration-Platform"] = this.config.platform;
    }

    const attempt = async (): Promise<unknown> => {
      // The token is read per attempt so that a repetition after someone else's refresh carries the new one.
      const sentToken = this.config.token;
      let response: Response;
      try {
        response = await serviceFetch(url, {
          method,
          headers: { ...fixedHeaders, Authorization: `Bearer ${sentToken}` },
          body: init.body,
          signal: init.signal ?? undefined,
        });
      } catch (error) {
        if (isCancellation(error, init.signal)) throw init.signal?.aborted ? abortErrorFor(init.signal) : error;
        if (error instanceof SdkError) throw error;
        const message = error instanceof Error && error.message ? error.message : "Network request failed";
        throw new NetworkError(message, { cause: error });
      }
      if (response.status === 401) {
        try {
          return await this.handle401(response, sentToken, path, init, isRetry, closing, createGeneration, allowRetry, closeGen, creationCurrent);
        } catch (error) {
          if (typeof error === "object" && error !== null) this.refreshFailureMarks.add(error);
          throw error;
        }
      }
      if (response.status < 200 || response.status > 299) {
        let bodyText: string;
        try {
          bodyText = await readAnswerText(response);
        } catch {
          // an unreadable or oversized error body counts as none; the status still tells
          bodyText = "";
        }
        throw errorForResponse({ status: response.status, headers: response.headers, bodyText, method, path, platform: this.config.platform });
      }
      if (this.transport instanceof PollingTransport) this.transport.markSuccess();
      let text: string;
      try {
        text = await readAnswerText(response);
      } catch (error) {
        if (error instanceof SdkError) throw error;
        if (isCancellation(error, init.signal)) throw abortErrorFor(init.signal);
        throw new NetworkError(error instanceof Error && error.message ? error.message : "Network request failed", { cause: error });
      }
      // An empty answer (a 204 to a DELETE) is no failure.
      return text === "" ? null : parseAnswerJson(text, `${method} ${path}`);
    };

    return withRetry(attempt, {
      maxAttempts: allowRetry ? 3 : 1,
      initialDelayMs: 500,
      shouldRetry: (e) => e instanceof SdkError && e.name === "ServerError" && !this.refreshFailureMarks.has(e),
      events: this.events,
      operationName: `${method} ${path}`,
    });
  }

  private async expiryGuard(path: string, method: string): Promise<void> {
    if (this.expiresAtMs === undefined || method === "DELETE") return;
    if (path.endsWith("/heartbeat") || path.endsWith("/sessions") || path.endsWith(":refresh")) return;
    const remaining = this.expiresAtMs - Date.now();
    if (remaining <= 0) {
      this.stopAutoHeartbeat();
      throw new SessionError("Session has expired. Create a new session to continue.", { code: "SESSION_EXPIRED" });
    }
    if (remaining <= 60_000) {
      this.events.emit("session:expiring", {
        sessionId: this.session?.session_id ?? null,
        expiresAt: new Date(this.expiresAtMs).toISOString(),
        remainingMs: remaining,
      });
      try {
        await this.heartbeat();
      } catch {
        this.stopAutoHeartbeat();
      }
    }
  }

  private async handle401(
    response: Response,
    sentToken: string,
    path: string,
    init: RequestInitLite,
    isRetry: boolean,
    closing: boolean,
    createGeneration: number | undefined,
    allowRetry: boolean,
    closeGen: number,
    creationCurrent: () => boolean,
  ): Promise<unknown> {
    if (closing || this.closeGeneration !== closeGen) throw clientClosedError("Client closed before the request completed");
    if (!creationCurrent()) throw sessionSupersededError();
    let bodyText: string;
    try {
      bodyText = await readAnswerText(response);
    } catch {
      bodyText = "";
    }
    const resend = () => this.httpRequest(path, init, true, closing, createGeneration, allowRetry);
    // A token replaced while this request was under way (someone else's refresh) already cured it.
    if (!isRetry && this.config.token !== sentToken) return resend();
    if (!isRetry && (this.refreshHandle || this.config.getRefreshedToken)) {
      let token: string | undefined;
      try {
        token = await this.sharedRefresh();
      } catch (error) {
        if (isTransientError(error) || isClientClosedError(error) || isSessionSupersededError(error)) throw error;
        token = undefined;
      }
      if (token) {
        if (!creationCurrent()) throw sessionSupersededError();
        return resend();
      }
      if (this.closeGeneration !== closeGen) throw clientClosedError("Client closed during token refresh");
      if (!creationCurrent()) throw sessionSupersededError();
    }
    const info: AuthFailureInfo = { reason: authFailureReason(bodyText) };
    const requestId = response.headers.get("X-Request-ID");
    if (requestId !== null) info.requestId = requestId;
    this.config.onAuthExpired?.(info);
    throw new AuthError("HTTP 401: Authentication expired or revoked", info);
  }

  sharedRefresh(): Promise<string | undefined> {
    if (!this.refreshInFlight) {
      const running = this.doRefreshAccessToken();
      this.refreshInFlight = running;
      const forget = () => {
        if (this.refreshInFlight === running) this.refreshInFlight = undefined;
      };
      running.then(forget, forget);
    }
    return this.refreshInFlight;
  }

  private async doRefreshAccessToken(): Promise<string | undefined> {
    const closeGen = this.closeGeneration;
    if (this.refreshHandle) {
      try {
        const answer = decodeSessionRefresh(
          await this.httpRequest(
            `${SESSIONS}:refresh`,
            { method: "POST", body: JSON.stringify({ refresh_handle: this.refreshHandle }) },
            true,
          ),
        );
        if (this.closeGeneration !== closeGen) throw clientClosedError("Client closed during token refresh");
        if (answer.refreshHandle !== null) this.refreshHandle = answer.refreshHandle;
        // An answer without a token must not replace the one in hand.
        const accessToken = answer.accessToken;
        if (accessToken === null) return undefined;
        this.updateToken(accessToken);
        if (this.session && answer.expiresAt !== null) {
          this.session.expires_at = answer.expiresAt;
          this.expiresAtMs = parseTime(answer.expiresAt);
        }
        const rotated = this.config.onRefreshHandleRotated;
        if (rotated) {
          const handle = this.refreshHandle!;
          const sessionId = this.session?.session_id ?? null;
          shield(() => rotated(handle, sessionId, { accessToken, accessTokenExpiresAt: answer.accessTokenExpiresAt }));
        }
        return accessToken;
      } catch (error) {
        if (isTransientError(error) || isClientClosedError(error)) throw error;
      }
    }
    const host = this.config.getRefreshedToken;
    if (host) {
      this.inHostRefresh = true;
      let token: string | null | undefined;
      try {
        token = await host();
      } finally {
        this.inHostRefresh = false;
      }
      if (this.closeGeneration !== closeGen) throw clientClosedError("Client closed during token refresh");
      if (token) {
        this.updateToken(token);
        return token;
      }
    }
    return undefined;
  }

  async refreshAccessToken(): Promise<string | undefined> {
    if (this.inHostRefresh) return undefined;
    try {
      return await this.sharedRefresh();
    } catch (error) {
      if (isClientClosedError(error)) return undefined;
      throw error;
    }
  }

  makeTokenRefresher(): TokenRefresher | undefined {
    if (!this.refreshHandle && !this.config.getRefreshedToken) return undefined;
    return async () => {
      let token: string | undefined;
      try {
        token = await this.sharedRefresh();
      } catch (error) {
        if (isClientClosedError(error)) throw error;
        this.invokeOnError(error);
        if (error instanceof AuthError) throw error;
        throw new AuthError(`Token refresh failed: ${error instanceof Error ? error.message : String(error)}`, undefined, error);
      }
      if (!token) {
        const error = new AuthError("Token refresh failed: no token was returned");
        this.invokeOnError(error);
        throw error;
      }
      this.updateToken(token);
      return token;
    };
  }

  // ---------------------------------------------------------------- sessions

  private sessionPath(suffix = ""): string {
    return `${SESSIONS}/${segment(this.requireSession().session_id)}${suffix}`;
  }

  private requireSession(): IntegrationSession {
    if (!this.session) throw new SessionError("No active session. Call createSession() first.", { code: "NO_SESSION" });
    return this.session;
  }

  async createSession(options: CreateSessionOptions): Promise<IntegrationSession> {
    const generation = ++this.sessionCreateGeneration;
    const closeGen = this.closeGeneration;
    const current = () => generation === this.sessionCreateGeneration && closeGen === this.closeGeneration;
    const staleError = () =>
      this.closeGeneration !== closeGen ? clientClosedError("Client closed during session creation") : sessionSupersededError();
    this.abandonSession();
    const body = {
      project_id: options.projectId,
      platform: options.platform,
      client_version: options.clientVersion,
      capabilities: options.capabilities ?? [],
      device_info: options.deviceInfo ?? null,
    };
    let answer: IntegrationSession;
    try {
      answer = decodeSession(await this.httpRequest(SESSIONS, { method: "POST", body: JSON.stringify(body) }, false, false, generation));
    } catch (error) {
      if (isSessionSupersededError(error) || isClientClosedError(error)) throw error;
      if (!current()) throw staleError();
      throw error;
    }
    if (!current()) {
      void this.endServerSession(answer.session_id);
      throw staleError();
    }
    this.session = answer;
    this.entityMemo.clear();
    this.expiresAtMs = parseTime(answer.expires_at);
    this.refreshHandle = answer.refresh_handle ?? undefined;
    if (answer.access_token) this.updateToken(answer.access_token);
    this.rateLimiter = undefined;
    const rpm = answer.config?.rate_limit_rpm;
    if (typeof rpm === "number" && rpm > 0) this.rateLimiter = new RateLimiter(rpm, this.events);
    this.dropDebouncer("Session replaced while validation was debounced");
    const debounceMs = answer.config?.debounce_ms;
    if (this.config.enableDebounce !== false && typeof debounceMs === "number" && debounceMs > 0) {
      const max = this.config.debounceMaxPartitions;
      if (max !== undefined && !(typeof max === "number" && Number.isFinite(max) && Number.isInteger(max) && max >= 1)) {
        throw new ValidationError("debounceMaxPartitions must be a finite integer greater than or equal to 1", {
          code: "INVALID_DEBOUNCE_MAX_PARTITIONS",
        });
      }
      this.debounceEngine = new DebounceEngine({ baseDebounceMs: debounceMs, criticalKeywords: this.config.criticalKeywords }, max);
    }
    try {
      await this.connectTransport(answer, generation, closeGen);
      if (!current()) throw staleError();
    } catch (error) {
      if (isSessionSupersededError(error) || isClientClosedError(error)) {
        if (this.session === answer) this.abandonSession();
        void this.endServerSession(answer.session_id);
      }
      throw error;
    }
    this.startAutoHeartbeat();
    return answer;
  }

  private async endServerSession(sessionId: string): Promise<void> {
    try {
      await this.httpRequest(`${SESSIONS}/${segment(sessionId)}`, { method: "DELETE" }, false, true);
    } catch {
      // a session left behind lapses by its own expiry
    }
  }

  private abandonSession(): void {
    this.stopAutoHeartbeat();
    this.disconnectTransport();
    if (this.session) {
      this.session = undefined;
      this.expiresAtMs = undefined;
      this.refreshHandle = undefined;
      this.rateLimiter = undefined;
      this.entityMemo.clear();
      this.dropDebouncer("Session replaced while validation was debounced");
    }
  }

  private dropDebouncer(message: string): void {
    this.debounceEngine?.cancel();
    this.debounceEngine = undefined;
    const lists = [...this.pendingDebounceResolvers.values()];
    this.pendingDebounceResolvers.clear();
    for (const list of lists) for (const w of list) this.settleWaiter(w, undefined, new SessionError(message));
  }

  async heartbeat(): Promise<Heartbeat> {
    const answer = decodeHeartbeat(await this.httpRequest(this.sessionPath("/heartbeat"), { method: "POST" }));
    this.expiresAtMs = parseTime(answer.expiresAt);
    if (this.session && answer.expiresAt !== null) this.session.expires_at = answer.expiresAt;
    this.events.emit("session:heartbeat", { sessionId: answer.sessionId, status: answer.status, expiresAt: answer.expiresAt });
    this.reportCanonVersion(answer.canonVersion, "heartbeat");
    return answer;
  }

  private startAutoHeartbeat(): void {
    const interval = this.session?.config?.heartbeat_interval_ms;
    if (!this.config.autoHeartbeat || typeof interval !== "number" || !(interval > 0)) {
      this.stopAutoHeartbeat();
      return;
    }
    this.stopAutoHeartbeat();
    this.heartbeatFailures = 0;
    const gen = ++this.heartbeatGen;
    const arm = (delay: number) => {
      this.heartbeatTimer = setTimeout(fire, delay);
    };
    const fire = async () => {
      try {
        await this.heartbeat();
        if (gen !== this.heartbeatGen) return;
        this.heartbeatFailures = 0;
        arm(interval);
      } catch (error) {
        if (gen !== this.heartbeatGen) return;
        const sessionId = this.session?.session_id ?? null;
        if (error instanceof AuthError) {
          this.stopAutoHeartbeat();
          this.events.emit("session:disconnected", { sessionId, consecutiveFailures: 0, reason: error });
          return;
        }
        this.heartbeatFailures++;
        if (this.heartbeatFailures >= 3) {
          this.stopAutoHeartbeat();
          this.events.emit("session:disconnected", { sessionId, consecutiveFailures: this.heartbeatFailures });
          return;
        }
        arm(Math.min(interval * 2 ** this.heartbeatFailures, interval * 8));
      }
    };
    arm(interval);
  }

  private stopAutoHeartbeat(): void {
    this.heartbeatGen++;
    clearTimeout(this.heartbeatTimer);
    this.heartbeatTimer = undefined;
  }

  async close(): Promise<void> {
    this.closeGeneration++;
    this.stopAutoHeartbeat();
    for (const cancel of [...this.wsValidationCancellers]) cancel();
    this.wsValidationCancellers.clear();
    this.dropDebouncer("Client closed while validation was debounced");
    this.disconnectTransport();
    if (this.session) {
      const sessionId = this.session.session_id;
      try {
        await this.httpRequest(`${SESSIONS}/${segment(sessionId)}`, { method: "DELETE" }, false, true);
      } catch {
        // ending a session never fails
      }
      this.session = undefined;
      this.expiresAtMs = undefined;
    }
    this.refreshHandle = undefined;
    this.rateLimiter = undefined;
    this.cache.clear();
    this.entityMemo.clear();
    this.events.removeAllListeners();
  }

  hasFeature(name: string): boolean {
    const features = this.session?.config?.features;
    return Array.isArray(features) && features.includes(name);
  }

  getCanonVersion(): string | null | undefined {
    return this.lastCanonVersion;
  }

  private reportCanonVersion(version: string | null | undefined, source: CanonVersionSource): void {
    if (version === undefined || version === null) return;
    this.lastCanonVersion = version;
    this.events.emit("canon:version", { canonVersion: version, source });
  }

  // ---------------------------------------------------------------- transports

  selectTransport(): Transport {
    if (this.config.disableWebSocket) {
      return supportsSSE() ? new SSETransport(this.config.sseHeartbeatTimeoutMs ?? 45_000) : new PollingTransport();
    }
    return new WebSocketTransport();
  }

  selectFallbackTransport(failed: Transport): Transport | undefined {
    if (failed instanceof WebSocketTransport) return new SSETransport(this.config.sseHeartbeatTimeoutMs ?? 45_000);
    if (failed instanceof SSETransport) return new PollingTransport();
    return undefined;
  }

  private disconnectTransport(): void {
    const t = this.transport;
    if (!t) return;
    this.pendingFallback = undefined;
    try {
      t.disconnect();
    } catch {
      // a transport that fails to close is dropped anyway
    }
    this.transportHandlers.delete(t);
    if (this.transport === t) this.transport = undefined;
  }

  private attachHandlers(t: Transport): void {
    const handlers: TransportHandlers = {
      close: (payload) => {
        this.config.onConnectionChange?.(false);
        const code = payload?.code;
        if (this.transport) {
          const transport: TransportName = getTransportName(this.transport);
          const reason = closeReasonForCode(code);
          this.events.emit("transport:disconnect", code === undefined ? { transport, reason } : { transport, reason, code });
        }
        if (code === 4000) this.config.onAuthExpired?.();
        // A dead stream is replaced only once its close has been reported.
        const fallback = this.pendingFallback;
        if (fallback && fallback.transport === t) {
          this.pendingFallback = undefined;
          void this.fallBackToPolling(t, fallback.error);
        }
      },
      open: () => {
        this.config.onConnectionChange?.(true);
        this.events.emit("transport:reconnect", { transport: getTransportName(t), attempt: t.lastReconnectAttempts(), delayMs: 0 });
        void this.drainOfflineQueueIfNeeded();
      },
      error: (error) => {
        if (!(error instanceof NetworkError)) return;
        if (error.code === "TRANSPORT_DEAD" && this.transport) {
          this.events.emit("transport:dead", {
            lastTransport: getTransportName(this.transport),
            lastState: this.transport.connectionState(),
            reason: error.message,
          });
          this.invokeOnError(error);
          if (t instanceof SSETransport) {
            this.pendingFallback = { transport: t, error };
            // A stream that reports its death without closing still gets replaced.
            queueMicrotask(() => {
              if (this.pendingFallback?.transport === t) {
                this.pendingFallback = undefined;
                void this.fallBackToPolling(t, error);
              }
            });
          }
        } else if (error.code === "AUTH_REJECTED") {
          this.config.onAuthExpired?.();
        }
      },
    };
    t.on("close", handlers.close);
    t.on("open", handlers.open);
    t.on("error", handlers.error);
    this.transportHandlers.set(t, handlers);
  }

  private detachHandlers(t: Transport): void {
    const handlers = this.transportHandlers.get(t);
    if (!handlers) return;
    t.off("close", handlers.close);
    t.off("open", handlers.open);
    t.off("error", handlers.error);
    this.transportHandlers.delete(t);
  }

  private async fallBackToPolling(dead: Transport, error: Error): Promise<void> {
    if (this.transport !== dead) return;
    this.events.emit("transport:fallback", { from: "sse", to: "polling", reason: error.message });
    this.detachHandlers(dead);
    try {
      dead.disconnect();
    } catch {
      // dropped anyway
    }
    const polling = new PollingTransport();
    this.transport = polling;
    await polling.connect();
    if (this.transport !== polling) return;
    this.attachHandlers(polling);
    this.config.onConnectionChange?.(true);
    this.events.emit("transport:connect", { transport: "polling", url: "" });
    void this.drainOfflineQueueIfNeeded();
  }

  private async connectTransport(session: IntegrationSession, createGen: number, closeGen: number): Promise<void> {
    this.disconnectTransport();
    const stale = () => createGen !== this.sessionCreateGeneration || closeGen !== this.closeGeneration;
    const drop = (t: Transport) => {
      if (this.transport !== t) return;
      try {
        t.disconnect();
      } catch {
        // dropped anyway
      }
      this.transport = undefined;
    };
    const refresher = this.makeTokenRefresher();
    const wsUrl = rewriteStreamUrl(session.websocket_url, this.config.baseUrl);
    const sseUrl = rewriteStreamUrl(session.sse_url, this.config.baseUrl);
    const urlOf = (t: Transport) => (t instanceof WebSocketTransport ? wsUrl : t instanceof SSETransport ? sseUrl : "");
    const open = (t: Transport) => {
      if (t instanceof WebSocketTransport) return t.connect(wsUrl, this.config.token, refresher);
      if (t instanceof SSETransport) return t.connect(sseUrl, this.config.token, refresher, session.session_id);
      return t.connect();
    };
    const settle = (t: Transport) => {
      this.attachHandlers(t);
      this.events.emit("transport:connect", { transport: getTransportName(t), url: urlOf(t) });
      void this.drainOfflineQueueIfNeeded();
    };
    const reasonOf = (e: unknown) => (e instanceof Error && e.message ? e.message : "Connection failed");

    let t = this.selectTransport();
    this.transport = t;
    try {
      await open(t);
    } catch (error) {
      if (stale()) return drop(t);
      const fallback = this.selectFallbackTransport(t);
      if (!fallback) return;
      this.events.emit("transport:fallback", { from: getTransportName(t), to: getTransportName(fallback), reason: reasonOf(error) });
      try {
        t.disconnect();
      } catch {
        // dropped anyway
      }
      t = fallback;
      this.transport = t;
      try {
        await open(t);
      } catch (error2) {
        if (stale()) return drop(t);
        this.events.emit("transport:fallback", { from: getTransportName(t), to: "polling", reason: reasonOf(error2) });
        try {
          t.disconnect();
        } catch {
          // dropped anyway
        }
        t = new PollingTransport();
        this.transport = t;
        await open(t);
        if (stale()) return drop(t);
        return settle(t);
      }
      if (stale()) return drop(t);
      return settle(t);
    }
    if (stale()) return drop(t);
    settle(t);
  }

  // ---------------------------------------------------------------- data operations

  /** Requests `path` and reads its answer with `decode`: the road of every answer the page reads. */
  private async read<T>(path: string, decode: (answer: unknown) => T, init?: RequestInitLite): Promise<T> {
    return decode(await this.httpRequest(path, init));
  }

  async listValidations(): Promise<ValidationHistory> {
    return this.read(this.sessionPath("/validations"), decodeValidationHistory);
  }

  async getValidation(id: string): Promise<SavedValidation> {
    return this.read(this.sessionPath(`/validations/${segment(id)}`), decodeSavedValidation);
  }

  async getRun(runId: string): Promise<Record<string, unknown>> {
    return this.read(this.sessionPath(`/runs/${segment(runId)}`), decodeObjectAnswer("run"));
  }

  async getEntities(options: { contextText?: string; entityTypes?: string[]; limit?: number; offset?: number } = {}): Promise<EntityListAnswer> {
    const path = this.sessionPath("/entities");
    const q = queryString([
      ["context_text", options.contextText ? options.contextText : undefined],
      ...(options.entityTypes ?? []).map((t): [string, unknown] => ["entity_types", t]),
      ["limit", options.limit],
      ["offset", options.offset],
    ]);
    return this.read(q ? `${path}?${q}` : path, decodeEntityList);
  }

  async getEntity(id: string): Promise<Entity> {
    const path = this.sessionPath(`/entities/${segment(id)}`);
    const memo = this.entityMemo.get(id);
    if (memo) return memo;
    const entity = await this.read(path, decodeEntity);
    this.entityMemo.set(id, entity);
    return entity;
  }

  async updateEntity(id: string, changes: Record<string, unknown>): Promise<Entity> {
    await this.httpRequest(this.sessionPath(`/entities/${segment(id)}`), { method: "PATCH", body: JSON.stringify(changes) });
    this.entityMemo.delete(id);
    return this.getEntity(id);
  }

  async getProjectSourceCoverage(projectId: string): Promise<Record<string, unknown>> {
    this.requireSession();
    return this.read(`/api/v1/documents/projects/${segment(projectId)}/source-coverage`, decodeObjectAnswer("source coverage"));
  }

  async listProjectDocumentReadiness(projectId: string): Promise<DocumentReadiness[]> {
    this.requireSession();
    return this.read(`/api/v1/documents/projects/${segment(projectId)}/documents?limit=200`, decodeDocumentReadiness);
  }

  async search(options: { query: string; types?: string[]; limit?: number; offset?: number; crossProject?: boolean }): Promise<SearchAnswer> {
    const q = queryString([
      ["q", options.query ?? ""],
      ...(options.types ?? []).map((t): [string, unknown] => ["types", t]),
      ["limit", options.limit],
      ["offset", options.offset],
      ["cross_project", options.crossProject === true ? "true" : undefined],
    ]);
    return this.read(`${this.sessionPath("/search")}?${q}`, decodeSearchAnswer);
  }

  async getTimeline(options: { orderBy?: string; documentId?: string; limit?: number; offset?: number } = {}): Promise<TimelineAnswer> {
    const path = this.sessionPath("/timeline");
    const q = queryString([
      ["order_by", options.orderBy ? options.orderBy : undefined],
      ["document_id", options.documentId ? options.documentId : undefined],
      ["limit", options.limit],
      ["offset", options.offset],
    ]);
    return this.read(q ? `${path}?${q}` : path, decodeTimelineAnswer);
  }

  /** Records the writer's classification of a finding; the service's answer carries nothing the page reads. */
  async classifyFinding(options: {
    ruleId: string;
    classification: string;
    conflictingText?: string | null;
    povCharacterId?: string | null;
    factEntityId?: string | null;
    conflictType?: string | null;
    storyPositionOrdinal?: number | null;
    beliefStatus?: string | null;
  }): Promise<void> {
    const path = this.sessionPath("/findings/classify");
    const body: Record<string, unknown> = {
      rule_id: options.ruleId,
      classification: options.classification,
      conflicting_text: options.conflictingText ?? null,
    };
    const optional: Array<[string, unknown]> = [
      ["pov_character_id", options.povCharacterId],
      ["fact_entity_id", options.factEntityId],
      ["conflict_type", options.conflictType],
      ["story_position_ordinal", options.storyPositionOrdinal],
      ["belief_status", options.beliefStatus],
    ];
    for (const [k, v] of optional) if (v !== undefined && v !== null) body[k] = v;
    await this.httpRequest(path, { method: "POST", body: JSON.stringify(body) });
  }

  async uploadDiagnostics(options: { bundle: unknown; consent: boolean }): Promise<Record<string, unknown>> {
    return this.read(this.sessionPath("/diagnostics"), decodeObjectAnswer("diagnostics upload"), {
      method: "POST",
      body: JSON.stringify({ bundle: options.bundle, consent: options.consent }),
    });
  }

  async listProjects(): Promise<Project[]> {
    return this.read("/api/v1/projects", decodeProjectList);
  }

  async createProject(options: { name: string }): Promise<CreatedProject> {
    return this.read("/api/v1/projects", decodeCreatedProject, { method: "POST", body: JSON.stringify({ name: options.name }) });
  }

  async getDocument(options: { documentId: string }): Promise<Record<string, unknown>> {
    return this.read(this.sessionPath(`/documents/${segment(options.documentId)}`), decodeObjectAnswer("document"));
  }

  async getDocumentUpdates(options: { documentId: string; sinceVersion: number }): Promise<Record<string, unknown>> {
    const path = this.sessionPath(`/documents/${segment(options.documentId)}/updates`);
    return this.read(`${path}?${queryString([["since_version", options.sinceVersion]])}`, decodeObjectAnswer("document updates"));
  }

  /** Deletes a document; the service's answer (if any) carries nothing the page reads. */
  async deleteDocument(options: { documentId: string }): Promise<void> {
    await this.httpRequest(this.sessionPath(`/documents/${segment(options.documentId)}`), { method: "DELETE" });
    this.cache.clear();
  }

  /** Reports the source's units; the service's answer carries nothing the page reads. */
  async reportSourceUnits(units: unknown[]): Promise<void> {
    await this.httpRequest(this.sessionPath("/source-units"), { method: "PUT", body: JSON.stringify({ units }) });
  }

  async syncDocument(request: SyncRequest): Promise<SyncAnswer> {
    const session = this.requireSession();
    assertContentWithinLimit(request.content, session.config?.max_content_length);
    return this.executeSync(request, false);
  }

  private async executeSync(request: SyncRequest, fromDrain: boolean): Promise<SyncAnswer> {
    const body = {
      document_id: request.documentId ?? null,
      document_name: request.documentName,
      content: request.content,
      base_version: request.baseVersion ?? null,
      sync_type: request.syncType ?? "full",
      platform_metadata: request.platformMetadata ?? {},
      idempotency_key: request.idempotencyKey ?? null,
      lineage: request.lineage ?? false,
      base_etag: request.baseEtag ?? null,
      force: request.force ?? false,
      force_etag: request.forceEtag ?? null,
    };
    const text = JSON.stringify(body);
    let answer: SyncAnswer;
    try {
      answer = await withRetry(
        () => {
          if (!fromDrain) this.rateLimiter?.acquire();
          return this.read(this.sessionPath("/sync"), decodeSyncAnswer, { method: "PUT", body: text });
        },
        {
          maxAttempts: 5,
          initialDelayMs: 500,
          maxDelayMs: 60_000,
          shouldRetry: (e) => e instanceof SdkError && e.name === "RateLimitError" && (e as { quota?: unknown }).quota === undefined,
          events: this.events,
          operationName: "PUT sync",
        },
      );
    } catch (error) {
      if (error instanceof NetworkError) {
        this.wasOffline = true;
        if (!this.isDraining && request.idempotencyKey && request.replayOffline !== false) {
          this.offlineQueue.enqueue("sync", storableParams(request));
        }
        this.invokeOnError(error);
      }
      throw error;
    }
    this.cache.clear();
    this.reportCanonVersion(answer.canon_version, "sync");
    return answer;
  }

  // ---------------------------------------------------------------- offline queue

  async initOfflineQueue(): Promise<void> {
    return this.offlineQueue.init();
  }

  async clearQueue(): Promise<void> {
    return this.offlineQueue.clear();
  }

  async drainOfflineQueueIfNeeded(): Promise<DrainResult | undefined> {
    if (this.isDraining || !this.wasOffline || this.offlineQueue.isEmpty) return undefined;
    this.events.emit("queue:drain:start", { queueSize: this.offlineQueue.size });
    const started = Date.now();
    this.isDraining = true;
    this.wasOffline = false;
    const session = this.session;
    try {
      const result = await this.offlineQueue.drain(async (item: OfflineQueueItem) => {
        if (!session || !this.session) throw clientClosedError("Client closed during offline-queue drain");
        if (this.session !== session) throw clientClosedError("Session replaced during offline-queue drain");
        // The queue's own records: stored from a SyncRequest or a ValidateRequest of this client.
        const params = item.params;
        assertContentWithinLimit(params.content, session.config?.max_content_length);
        if (item.type === "sync") return this.executeSync(params as unknown as SyncRequest, true);
        return this.executeValidate(params as unknown as ValidateRequest, true);
      });
      this.events.emit("queue:drain:complete", { ...result, durationMs: Date.now() - started });
      return result;
    } finally {
      this.isDraining = false;
    }
  }

  // ---------------------------------------------------------------- validation

  async validate(request: ValidateRequest): Promise<ValidationResult> {
    const session = this.requireSession();
    throwIfAborted(request.signal);
    assertContentWithinLimit(request.content, session.config?.max_content_length);
    const key = computeCacheKey(request);
    if (!request.viaSyncHttp) {
      const cached = this.cache.get(key);
      if (cached !== undefined) {
        const requestId = request.requestId ?? null;
        this.events.emit("validation:start", {
          requestId,
          contentLength: request.content.length,
          incremental: request.incremental ?? false,
        });
        this.events.emit("validation:complete", { requestId, durationMs: 0, result: cached, cached: true });
        return cached;
      }
    }
    if (this.debounceEngine && !request.viaSyncHttp) return this.debouncedValidate(request);
    return this.executeValidate(request, false);
  }

  private async executeValidate(request: ValidateRequest, bypassRateLimit: boolean): Promise<ValidationResult> {
    const signal = request.signal;
    throwIfAborted(signal);
    const requestId = request.requestId ?? null;
    const incremental = request.incremental ?? false;
    if (!bypassRateLimit) this.rateLimiter?.acquire();
    let idempotencyKey = validationIdempotencyKey({
      content: request.content,
      canonVersion: this.lastCanonVersion,
      mode: incremental ? "incremental" : "full",
    });
    if (idempotencyKey && request.povCharacterId) idempotencyKey += `:pov:${request.povCharacterId}`;
    const body: Record<string, unknown> = {
      content: request.content,
      paragraph_map: request.paragraphMap ?? null,
      request_id: requestId,
      incremental,
    };
    if (request.povCharacterId) body.pov_character_id = request.povCharacterId;
    if (idempotencyKey) body.idempotency_key = idempotencyKey;
    if (request.initiatedBy !== undefined) body.initiated_by = request.initiatedBy;
    this.events.emit("validation:start", { requestId, contentLength: request.content.length, incremental });
    const started = Date.now();
    const cacheKey = computeCacheKey(request);
    let result: ValidationResult | undefined;
    if (!request.viaSyncHttp && this.transport instanceof WebSocketTransport && this.transport.isConnected()) {
      try {
        result = await this.validateViaWebSocket(body, signal);
      } catch (error) {
        if (isCancellation(error, signal)) throw error;
        if (!(error instanceof NetworkError || error instanceof ValidationTimeoutError)) {
          this.events.emit("validation:error", { requestId, error });
          throw error;
        }
      }
    }
    if (result === undefined) {
      try {
        result = request.viaSyncHttp ? await this.validateSyncHttp(body, signal) : await this.validateHttp(body, signal);
      } catch (error) {
        if (isCancellation(error, signal)) throw error;
        this.events.emit("validation:error", { requestId, error });
        if (error instanceof NetworkError) {
          this.wasOffline = true;
          if (!this.isDraining && !request.viaSyncHttp) this.offlineQueue.enqueue("validate", storableParams(request));
          this.invokeOnError(error);
        }
        throw error;
      }
    }
    this.cache.set(cacheKey, result);
    this.events.emit("validation:complete", { requestId, durationMs: Date.now() - started, result, cached: false });
    this.reportCanonVersion(result.canon_version, "validate");
    return result;
  }

  private async validateHttp(body: Record<string, unknown>, signal?: AbortSignal | null): Promise<ValidationResult> {
    throwIfAborted(signal);
    const answer = await this.read(this.sessionPath("/validate:enqueue"), decodeEnqueueAnswer, {
      method: "POST",
      body: JSON.stringify(body),
      signal,
    });
    if (answer.kind === "result") return answer.result;
    return this.pollJobUntilComplete(answer.jobId, signal);
  }

  private async pollJobUntilComplete(jobId: string, signal?: AbortSignal | null): Promise<ValidationResult> {
    const total = this.config.validationTimeoutMs ?? 60_000;
    const path = this.sessionPath(`/validate/jobs/${segment(jobId)}`);
    try {
      return await pollUntil<ValidationResult>(
        async () => {
          throwIfAborted(signal);
          const job = await this.read(path, decodeJobStatus, { signal });
          if (job.state === "completed") return job.result;
          if (job.state === "failed") throw new ValidationError(job.error ? job.error : "Validation job failed");
          return undefined;
        },
        { totalTimeoutMs: total, signal },
      );
    } catch (error) {
      if (error instanceof PollTimeoutError) throw new ValidationTimeoutError("Validation job timed out", { retryable: true, cause: error });
      throw error;
    }
  }

  private async validateSyncHttp(body: Record<string, unknown>, signal?: AbortSignal | null): Promise<ValidationResult> {
    const total = this.config.validationTimeoutMs ?? 60_000;
    const own = new AbortController();
    let deadlinePassed = false;
    const timer = setTimeout(() => {
      deadlinePassed = true;
      own.abort();
    }, total);
    const onCallerAbort = () => own.abort(signal?.reason);
    if (signal?.aborted) own.abort(signal.reason);
    else signal?.addEventListener("abort", onCallerAbort, { once: true });
    try {
      const answer = await this.httpRequest(
        this.sessionPath("/validate"),
        { method: "POST", body: JSON.stringify(body), signal: own.signal },
        false,
        false,
        undefined,
        false,
      );
      return decodeValidationResult(answer);
    } catch (error) {
      if (deadlinePassed && !signal?.aborted) throw new ValidationTimeoutError("Validation timed out", { retryable: false, cause: error });
      throw error;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onCallerAbort);
    }
  }

  private validateViaWebSocket(body: Record<string, unknown>, signal?: AbortSignal | null): Promise<ValidationResult> {
    throwIfAborted(signal);
    const transport = this.transport as Transport;
    return new Promise<ValidationResult>((resolve, reject) => {
      let done = false;
      const finish = (error?: unknown, result?: ValidationResult) => {
        if (done) return;
        done = true;
        transport.off("message", onMessage);
        clearTimeout(timer);
        this.wsValidationCancellers.delete(cancel);
        signal?.removeEventListener("abort", onAbort);
        if (error !== undefined) reject(error);
        else resolve(result!);
      };
      const ours = body.request_id;
      const onMessage = (msg: TransportMessage) => {
        if (msg.type === "validation_result") {
          if (msg.request_id !== undefined && typeof ours === "string" && msg.request_id !== ours) return;
          // The result is the payload, or the message itself when it carries none.
          let result: ValidationResult;
          try {
            result = decodeValidationResult(msg.payload ?? msg);
          } catch (error) {
            return finish(error);
          }
          finish(undefined, result);
        } else if (msg.type === "validation_error" || msg.type === "error") {
          if (msg.request_id === undefined) return;
          if (ours !== undefined && ours !== null && ours !== msg.request_id) return;
          finish(new ValidationError(streamFailureText(msg) ?? "Validation failed"));
        }
      };
      const cancel = () => finish(clientClosedError("Client closed during WebSocket validation"));
      const onAbort = () => finish(abortErrorFor(signal));
      const timer = setTimeout(() => finish(new ValidationTimeoutError("WebSocket validation timed out", { retryable: true })), 30_000);
      transport.on("message", onMessage);
      this.wsValidationCancellers.add(cancel);
      signal?.addEventListener("abort", onAbort, { once: true });
      try {
        transport.send({ type: "validate", payload: body });
      } catch (cause) {
        finish(new NetworkError("Failed to send validation via WebSocket", { cause }));
      }
    });
  }

  // ---------------------------------------------------------------- debouncing

  computeDebounceKey(request: ValidateRequest): string {
    return `:${request.incremental ? "true" : "false"}`;
  }

  private settleWaiter(w: DebounceWaiter, result?: ValidationResult, error?: unknown): void {
    if (w.settled) return;
    w.settled = true;
    if (w.onAbort) w.signal?.removeEventListener("abort", w.onAbort);
    if (error !== undefined) w.reject(error);
    else w.resolve(result!);
  }

  private debouncedValidate(request: ValidateRequest): Promise<ValidationResult> {
    const signal = request.signal;
    if (signal?.aborted) return Promise.reject(abortErrorFor(signal));
    const key = this.computeDebounceKey(request);
    const engine = this.debounceEngine!;
    return new Promise<ValidationResult>((resolve, reject) => {
      const waiter: DebounceWaiter = { resolve, reject, signal, settled: false };
      const list = this.pendingDebounceResolvers.get(key) ?? [];
      list.push(waiter);
      this.pendingDebounceResolvers.set(key, list);
      if (signal) {
        waiter.onAbort = () => {
          const pending = this.pendingDebounceResolvers.get(key);
          if (pending) {
            const i = pending.indexOf(waiter);
            if (i >= 0) pending.splice(i, 1);
            if (pending.length === 0) this.pendingDebounceResolvers.delete(key);
          }
          const group = waiter.running;
          if (group) {
            group.delete(waiter);
            if (group.size === 0) group.controller?.abort();
          }
          this.settleWaiter(waiter, undefined, abortErrorFor(signal));
        };
        signal.addEventListener("abort", waiter.onAbort, { once: true });
      }
      const outcome = engine.schedule(request.content, () => this.fireDebounced(key, request), key);
      if (outcome === "skipped") {
        const waiters = this.takeWaiters(key);
        for (const w of waiters) {
          if (w.signal?.aborted) this.settleWaiter(w, undefined, abortErrorFor(w.signal));
          else if (this.lastValidateResult !== undefined) this.settleWaiter(w, this.lastValidateResult);
          else this.settleWaiter(w, undefined, new ValidationError("Validation skipped — no previous result available"));
        }
      }
    });
  }

  private takeWaiters(key: string): DebounceWaiter[] {
    const list = this.pendingDebounceResolvers.get(key) ?? [];
    this.pendingDebounceResolvers.delete(key);
    return list;
  }

  private fireDebounced(key: string, request: ValidateRequest): void {
    const live: DebounceWaiter[] = [];
    for (const w of this.takeWaiters(key)) {
      if (w.signal?.aborted) this.settleWaiter(w, undefined, abortErrorFor(w.signal));
      else live.push(w);
    }
    if (live.length === 0) return;
    const controller = new AbortController();
    const group = new Set(live) as Set<DebounceWaiter> & { controller?: AbortController };
    group.controller = controller;
    for (const w of live) w.running = group;
    this.executeValidate({ ...request, signal: controller.signal }, false).then(
      (result) => {
        this.lastValidateResult = result;
        for (const w of live) this.settleWaiter(w, result);
      },
      (error) => {
        for (const w of live) this.settleWaiter(w, undefined, error);
      },
    );
  }

  // ---------------------------------------------------------------- unit validation

  async validateUnit(request: ValidateUnitRequest): Promise<UnitValidationAnswer> {
    const session = this.requireSession();
    throwIfAborted(request.signal);
    const parts = splitUnitContent(request.sourceUnit, request.content, session.config?.max_content_length);
    if (parts.length === 1) {
      const answer = await this.postUnitValidate(request);
      this.reportCanonVersion(answer.result.canon_version, "validate");
      return answer;
    }
    const results: ValidationResult[] = [];
    for (let i = 0; i < parts.length; i++) {
      throwIfAborted(request.signal);
      const part = parts[i];
      const answer = await this.postUnitValidate({
        sourceUnit: `${request.sourceUnit} (part ${i + 1}/${parts.length})`,
        content: part.content,
        paragraphMap: sliceParagraphMap(request.paragraphMap, part.startOffset, part.length),
        requestId: request.requestId ? `${request.requestId}:part-${i + 1}` : undefined,
        signal: request.signal,
      });
      results.push(answer.result);
    }
    const merged = mergeUnitResults(parts, results);
    this.reportCanonVersion(merged.canon_version, "validate");
    return { source_unit: request.sourceUnit, result: merged };
  }

  private postUnitValidate(request: ValidateUnitRequest): Promise<UnitValidationAnswer> {
    const body: Record<string, unknown> = { content: request.content, source_unit: request.sourceUnit };
    if (request.paragraphMap) body.paragraph_map = request.paragraphMap;
    if (request.requestId) body.request_id = request.requestId;
    const key = validationIdempotencyKey({
      unitId: request.sourceUnit,
      content: request.content,
      canonVersion: this.lastCanonVersion,
      mode: "unit",
    });
    if (key) body.idempotency_key = key;
    return this.read(this.sessionPath("/validate:unit"), decodeUnitValidation, { method: "POST", body: JSON.stringify(body), signal: request.signal });
  }
}
