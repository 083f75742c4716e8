// A stand-in for the Quillory service, for tests only: listens on 127.0.0.1, speaks the API the
// companion relies on, and lets a test script faults per route and read every request it received.
import { createServer } from "node:http";
import { createHash, createHmac, randomBytes, randomUUID } from "node:crypto";
import { attestationFor, documentSpans, filterEntities, searchBook } from "./book.mjs";
import { readState, writeState } from "./stateFile.mjs";
import { textFindings } from "./textChecks.mjs";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

const DEFAULT_SESSION_CONFIG = {
  rate_limit_rpm: 0,
  debounce_ms: 0,
  max_content_length: 200_000,
  heartbeat_interval_ms: 30_000,
  features: ["entity_front_matter"],
};

const DEFAULT_USER = { id: "user-1", email: "writer@example.com", name: "Test Writer", display_name: "Writer" };

const DEFAULT_PROJECTS = [{ id: "proj-1", name: "The Long Road" }];

/** The story bible every book starts with. */
const defaultBible = () => [{ id: "ent-1", name: "Mara", type: "character" }];

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

function compile(pattern) {
  const [method, path] = pattern.split(" ");
  const names = [];
  const re = path
    .split("/")
    .map((seg) => {
      if (seg.startsWith(":")) {
        names.push(seg.slice(1));
        return "([^/]+)";
      }
      return seg.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    })
    .join("/");
  return { method, regex: new RegExp(`^${re}$`), names };
}

/**
 * Starts the fake service.
 * options: port (0 for any), sessionConfig (merged over the defaults), accessTokenTtlSec (3600),
 * sessionTtlSec (3600), sseHeartbeatMs (15000), jobPolls (status answers "running" before "completed", 0),
 * sessionAccessToken (session answers carry an access token, false), user,
 * onRequest (called with { method, path, route, body, time } as each request arrives, time in ms since the epoch),
 * signInPage (the authorisation page asks the writer before returning to the companion, false),
 * textChecks (checks also answer the findings of the plain text rules in textChecks.mjs, false),
 * stateFile (keep accounts, refresh tokens, books, story bibles and documents in this JSON file
 * across restarts; read at start, rewritten after each change; none: all in memory).
 * Rejects with a StateFileError when the state file exists but cannot be read.
 */
export async function start(options = {}) {
  const secret = randomBytes(32);
  const opts = {
    accessTokenTtlSec: 3600,
    sessionTtlSec: 3600,
    sseHeartbeatMs: 15_000,
    jobPolls: 0,
    sessionAccessToken: false,
    ...options,
  };
  let sessionConfig = { ...DEFAULT_SESSION_CONFIG, ...(options.sessionConfig ?? {}) };
  const user = { ...DEFAULT_USER, ...(options.user ?? {}) };
  const saved = opts.stateFile ? readState(opts.stateFile) : null;

  // What a service keeps across its restarts (in the state file, when there is one).
  const accounts = new Map((saved?.accounts ?? []).map((a) => [a.id, a])); // user id -> account
  accounts.set(user.id, user);
  const refreshTokens = new Map(Object.entries(saved?.refresh_tokens ?? {})); // refresh token -> user id
  const projects = saved?.projects ?? DEFAULT_PROJECTS.map((p) => ({ ...p }));
  const bibles = new Map(Object.entries(saved?.bibles ?? {})); // project id -> story bible entries
  const documents = new Map((saved?.documents ?? []).map((d) => [d.id, d])); // document id -> { id, name, content, version, project_id, idempotency_key }
  const idempotent = new Map(Object.entries(saved?.idempotent ?? {})); // book id, newline, idempotency key -> answer
  const checks = new Map(Object.entries(saved?.checks ?? {})); // book id -> its checks, newest first: { id, source_unit, rules_checked, result }
  let canon = saved?.canon ?? 1;
  // The highest book number given so far: a deleted book's id is never given again.
  let projectNumber = saved?.project_number ?? Math.max(0, ...projects.map((p) => Number(/^proj-(\d+)$/.exec(p.id)?.[1] ?? 0)));

  const accessTokens = new Map(); // token -> { exp, revoked }
  const authCodes = new Map(); // code -> { challenge, nonce, redirectUri }
  const sessions = new Map(); // id -> session record
  const refreshHandles = new Map(); // handle -> session id
  const jobs = new Map(); // job id -> { polls, result }
  const streams = new Set(); // open event-stream responses
  const faults = new Map(); // route -> list of pending faults
  const requestLog = [];
  const releaseManifests = new Map(); // channel -> manifest answered by the release server
  let streamSilent = false;
  let url = "";

  /** Called after every change to what a service keeps; writes the state file when there is one. */
  function kept() {
    if (!opts.stateFile) return;
    writeState(opts.stateFile, {
      accounts: [...accounts.values()],
      refresh_tokens: Object.fromEntries(refreshTokens),
      projects,
      bibles: Object.fromEntries(bibles),
      documents: [...documents.values()],
      idempotent: Object.fromEntries(idempotent),
      checks: Object.fromEntries(checks),
      canon,
      project_number: projectNumber,
    });
  }

  const projectExists = (id) => projects.some((p) => p.id === id);

  // The checks a book keeps: the newest few, each with its whole result, as a service lists them.
  const KEPT_CHECKS = 20;
  function keepCheck(projectId, sourceUnit, result) {
    if (projectId === null) return result;
    const list = [{ id: `val_${randomUUID()}`, source_unit: sourceUnit, rules_checked: result.rules_checked, result }, ...(checks.get(projectId) ?? [])];
    checks.set(projectId, list.slice(0, KEPT_CHECKS));
    kept();
    return result;
  }
  const bibleOf = (projectId) => bibles.get(projectId) ?? defaultBible();
  const documentsOf = (projectId) => [...documents.values()].filter((d) => d.project_id === projectId);

  function deleteProject(id) {
    const at = projects.findIndex((p) => p.id === id);
    if (at < 0) return false;
    projects.splice(at, 1);
    bibles.delete(id);
    checks.delete(id);
    for (const d of documentsOf(id)) documents.delete(d.id);
    for (const res of [...streams]) if (sessions.get(res.sessionId)?.project_id === id) res.end();
    kept();
    return true;
  }

  function issueAccessToken(ttlSec = opts.accessTokenTtlSec, sub = user.id) {
    const now = Math.floor(Date.now() / 1000);
    const header = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const payload = b64url(JSON.stringify({ sub, iat: now, exp: now + ttlSec, jti: randomUUID() }));
    const signature = createHmac("sha256", secret).update(`${header}.${payload}`).digest("base64url");
    const token = `${header}.${payload}.${signature}`;
    accessTokens.set(token, { exp: (now + ttlSec) * 1000, revoked: false });
    return token;
  }

  function issueTokens(account = user) {
    const refresh = `rt_${b64url(randomBytes(24))}`;
    refreshTokens.set(refresh, account.id);
    kept();
    return { accessToken: issueAccessToken(opts.accessTokenTtlSec, account.id), refreshToken: refresh };
  }

  /** null when the request carries a live access token, else the 401 body text. */
  function authProblem(req) {
    const header = req.headers.authorization ?? "";
    if (!header.startsWith("Bearer ")) return "Missing authorization header";
    const entry = accessTokens.get(header.slice(7));
    if (!entry || entry.revoked) return "Invalid token";
    if (entry.exp <= Date.now()) return "Token expired";
    return null;
  }

  const canonVersion = () => `cv-${canon}`;
  const publicUser = (account) => ({ id: account.id, email: account.email, name: account.name });

  /** Nothing newer than the page's own version. */
  const defaultManifest = (channel) => ({
    channel,
    version: "0.1.24",
    pub_date: "2026-01-15T09:00:00Z",
    notes: "",
    rollout: 100,
    platforms: { "linux-x86_64": { url: `${url}/companion/${channel}/quillory-companion-0.1.24.tar.gz`, signature: "untrusted comment: signature" } },
  });

  function sessionAnswer(s) {
    const answer = {
      session_id: s.id,
      project_id: s.project_id,
      platform: s.platform,
      status: "active",
      expires_at: new Date(s.expiresAt).toISOString(),
      refresh_handle: s.refreshHandle,
      sse_url: `${url}/api/v1/integrations/sessions/${s.id}/events`,
      websocket_url: `${url.replace(/^http/, "ws")}/api/v1/integrations/sessions/${s.id}/ws`,
      config: { ...sessionConfig },
    };
    if (opts.sessionAccessToken) answer.access_token = issueAccessToken();
    return answer;
  }

  /**
   * A check's answer. Each finding names the book's document it lies in (its
   * source_attestation), found by where the book's documents lie in the text.
   */
  function validationResult(content, requestId, projectId = null) {
    const errors = [];
    const marker = "[[conflict]]";
    let at = content.indexOf(marker);
    while (at >= 0) {
      const start = Array.from(content.slice(0, at)).length;
      errors.push({
        rule_id: "timeline-order",
        severity: "error",
        message: "This passage contradicts an earlier event.",
        start_position: start,
        end_position: start + marker.length,
      });
      at = content.indexOf(marker, at + marker.length);
    }
    const found = opts.textChecks ? textFindings(content) : [];
    errors.push(...found.filter((f) => f.severity === "error"));
    const warnings = found.filter((f) => f.severity === "warning");
    errors.sort((a, b) => a.start_position - b.start_position);
    const spans = projectId === null ? [] : documentSpans(content, documentsOf(projectId));
    for (const issue of [...errors, ...warnings]) {
      const attestation = attestationFor(spans, issue);
      if (attestation) issue.source_attestation = attestation;
    }
    return {
      is_valid: errors.length === 0 && warnings.length === 0,
      errors,
      warnings,
      info: [],
      rules_checked: 12,
      rules_unexamined: 0,
      total_issues: errors.length + warnings.length,
      request_id: requestId ?? null,
      cached: false,
      validation_ms: 5,
      canon_version: canonVersion(),
      checked_at: new Date().toISOString(),
    };
  }

  /**
   * The refusal of a text longer than the session announces it takes (in code
   * points, as the service counts), or null; the companion is to split first.
   */
  function tooLarge(content) {
    const limit = sessionConfig.max_content_length;
    if (typeof content !== "string" || typeof limit !== "number") return null;
    const length = Array.from(content).length;
    if (length <= limit) return null;
    const message = `Content length ${length} exceeds maximum allowed length ${limit}`;
    return { status: 413, body: { detail: { error: "CONTENT_TOO_LARGE", message, content_length: length, max_content_length: limit } } };
  }

  /** Hands out a code for the request's challenge and sends the browser back to the companion. */
  function approve(q) {
    const redirectUri = q.get("redirect_uri") ?? "";
    if (!redirectUri.startsWith("quillory://")) return { status: 400, body: { detail: "invalid redirect_uri" } };
    const code = `code_${b64url(randomBytes(16))}`;
    authCodes.set(code, { challenge: q.get("code_challenge"), nonce: q.get("nonce"), redirectUri });
    const target = `${redirectUri}?code=${encodeURIComponent(code)}&state=${encodeURIComponent(q.get("state") ?? "")}`;
    return { status: 302, headers: { Location: target }, body: "" };
  }

  /** The web app's sign-in page: one button that signs the demo writer in. */
  function signInPage(q) {
    const keep = ["response_type", "code_challenge", "code_challenge_method", "state", "nonce", "redirect_uri"];
    const hidden = keep.map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(q.get(k) ?? "")}">`).join("\n      ");
    const html = `<!doctype html>
<html lang="en">
  <head><meta charset="utf-8"><title>Sign in to Quillory</title></head>
  <body>
    <h1>Sign in to Quillory</h1>
    <p>This is the local stand-in service. Continue as its demo writer, ${escapeHtml(user.name)} (${escapeHtml(user.email)}).</p>
    <form method="post" action="/v1/auth/authorize">
      ${hidden}
      <button type="submit">Continue as ${escapeHtml(user.name)}</button>
    </form>
  </body>
</html>
`;
    return { status: 200, headers: { "Content-Type": "text/html; charset=utf-8" }, body: html };
  }

  /** The part of a list that the query's offset and limit ask for. */
  function page(list, query) {
    const offset = Number(query.get("offset") ?? 0) || 0;
    const limit = query.has("limit") ? Number(query.get("limit")) : list.length;
    return list.slice(offset, offset + limit).map((item) => ({ ...item }));
  }

  function writeEvent(res, data) {
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }

  // ---- routes: each handler gets (ctx) and returns { status, body, headers } or handles res itself.
  const session = (ctx) => {
    const s = sessions.get(ctx.params.sid);
    if (!s || s.deleted) return { status: 404, body: { detail: "Session not found" } };
    if (!projectExists(s.project_id)) return { status: 404, body: { detail: "Unknown project" } };
    return s;
  };
  /** The book of a session-bound request, or null; for answers that read a book but never refuse. */
  const projectOfSession = (ctx) => {
    const s = sessions.get(ctx.params.sid);
    return s && !s.deleted && projectExists(s.project_id) ? s.project_id : null;
  };
  const routes = [
    ["GET /v1/auth/authorize", (ctx) => (opts.signInPage ? signInPage(ctx.query) : approve(ctx.query)), { public: true }],
    // The sign-in page's answer: the same parameters, form-encoded.
    ["POST /v1/auth/authorize", (ctx) => approve(new URLSearchParams(typeof ctx.body === "string" ? ctx.body : "")), { public: true }],
    ["POST /api/v1/auth/token", (ctx) => {
      const b = ctx.body ?? {};
      if (b.grant_type === "authorization_code") {
        const entry = authCodes.get(b.code);
        authCodes.delete(b.code);
        const challenge = b64url(createHash("sha256").update(String(b.code_verifier ?? "")).digest());
        if (!entry || entry.challenge !== challenge || b.redirect_uri !== entry.redirectUri) {
          return { status: 400, body: { detail: "invalid_grant" } };
        }
        const t = issueTokens();
        return { body: { access_token: t.accessToken, refresh_token: t.refreshToken, token_type: "bearer", expires_in: opts.accessTokenTtlSec, nonce: entry.nonce, user: publicUser(user) } };
      }
      if (b.grant_type === "refresh_token") {
        const owner = accounts.get(refreshTokens.get(b.refresh_token));
        if (!owner) return { status: 401, body: { detail: "invalid_grant" } };
        refreshTokens.delete(b.refresh_token);
        const t = issueTokens(owner);
        return { body: { access_token: t.accessToken, refresh_token: t.refreshToken, token_type: "bearer", expires_in: opts.accessTokenTtlSec, user: publicUser(owner) } };
      }
      return { status: 400, body: { detail: "unsupported_grant_type" } };
    }, { public: true }],
    ["POST /api/v1/auth/revoke", (ctx) => {
      if (refreshTokens.delete(ctx.body?.token)) kept();
      return { body: { revoked: true } };
    }, { public: true }],
    ["GET /api/v1/auth/me", () => ({ body: { ...user } })],
    ["GET /api/v1/projects", () => ({ body: { projects: projects.map((p) => ({ ...p })) } })],
    ["POST /api/v1/projects", (ctx) => {
      const name = typeof ctx.body?.name === "string" ? ctx.body.name.trim() : "";
      if (!name) return { status: 422, body: { detail: "name is required" } };
      const project = { id: `proj-${++projectNumber}`, name };
      projects.push(project);
      kept();
      return { status: 201, body: { ...project } };
    }],
    ["POST /api/v1/integrations/diagnostics", () => ({ body: { reference_id: `QC-${randomBytes(3).toString("hex").toUpperCase()}` } })],
    ["POST /api/v1/integrations/sessions", (ctx) => {
      const b = ctx.body ?? {};
      if (!projectExists(b.project_id)) return { status: 404, body: { detail: "Unknown project" } };
      const id = `sess_${randomUUID()}`;
      const s = { id, project_id: b.project_id, platform: b.platform, client_version: b.client_version, expiresAt: Date.now() + opts.sessionTtlSec * 1000, refreshHandle: `rh_${b64url(randomBytes(18))}`, deleted: false };
      sessions.set(id, s);
      refreshHandles.set(s.refreshHandle, id);
      return { status: 201, body: sessionAnswer(s) };
    }],
    ["POST /api/v1/integrations/sessions:refresh", (ctx) => {
      const sid = refreshHandles.get(ctx.body?.refresh_handle);
      const s = sid && sessions.get(sid);
      if (!s || s.deleted) return { status: 401, body: { detail: "Invalid refresh handle" } };
      refreshHandles.delete(s.refreshHandle);
      s.refreshHandle = `rh_${b64url(randomBytes(18))}`;
      refreshHandles.set(s.refreshHandle, s.id);
      s.expiresAt = Date.now() + opts.sessionTtlSec * 1000;
      const token = issueAccessToken();
      return { body: { access_token: token, refresh_handle: s.refreshHandle, expires_at: new Date(s.expiresAt).toISOString(), access_token_expires_at: new Date(accessTokens.get(token).exp).toISOString() } };
    }, { public: true }],
    ["DELETE /api/v1/integrations/sessions/:sid", (ctx) => {
      const s = session(ctx);
      if (!s.id) return s;
      s.deleted = true;
      for (const res of streams) if (res.sessionId === s.id) res.end();
      return { body: { session_id: s.id, status: "closed" } };
    }],
    ["POST /api/v1/integrations/sessions/:sid/heartbeat", (ctx) => {
      const s = session(ctx);
      if (!s.id) return s;
      s.expiresAt = Date.now() + opts.sessionTtlSec * 1000;
      return { body: { session_id: s.id, status: "active", expires_at: new Date(s.expiresAt).toISOString(), canon_version: canonVersion() } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/events", (ctx) => {
      const s = session(ctx);
      if (!s.id) return s;
      const res = ctx.res;
      res.writeHead(200, { ...ctx.corsHeaders, "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
      res.sessionId = s.id;
      streams.add(res);
      if (!streamSilent) writeEvent(res, { type: "connected", session_id: s.id });
      const beat = setInterval(() => {
        if (!streamSilent) res.write(": heartbeat\n\n");
      }, opts.sseHeartbeatMs);
      res.on("close", () => {
        clearInterval(beat);
        streams.delete(res);
      });
      return { handled: true, status: 200 };
    }],
    ["GET /api/v1/integrations/sessions/:sid/validations", (ctx) => ({
      body: { validations: (checks.get(projectOfSession(ctx)) ?? []).map(({ id, source_unit, rules_checked }) => ({ id, source_unit, rules_checked })) },
    })],
    ["GET /api/v1/integrations/sessions/:sid/validations/:id", (ctx) => {
      const check = (checks.get(projectOfSession(ctx)) ?? []).find((c) => c.id === ctx.params.id);
      return check ? { body: { id: check.id, source_unit: check.source_unit, result: check.result } } : { status: 404, body: { detail: "Validation not found" } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/runs/:runId", (ctx) => ({ body: { run_id: decodeURIComponent(ctx.params.runId), status: "completed" } })],
    ["GET /api/v1/integrations/sessions/:sid/entities", (ctx) => {
      const found = filterEntities(bibleOf(projectOfSession(ctx)), { contextText: ctx.query.get("context_text"), types: ctx.query.getAll("entity_types") });
      return { body: { entities: page(found, ctx.query), total: found.length } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/entities/:id", (ctx) => {
      const entity = bibleOf(projectOfSession(ctx)).find((e) => e.id === ctx.params.id);
      return entity ? { body: { ...entity } } : { status: 404, body: { detail: "Entity not found" } };
    }],
    ["PATCH /api/v1/integrations/sessions/:sid/entities/:id", (ctx) => {
      const projectId = projectOfSession(ctx);
      const bible = bibleOf(projectId);
      const at = bible.findIndex((e) => e.id === ctx.params.id);
      if (at < 0) return { status: 404, body: { detail: "Entity not found" } };
      const changed = { ...bible[at], ...(ctx.body ?? {}), id: ctx.params.id };
      if (projectId !== null) {
        bibles.set(projectId, bible.map((e, i) => (i === at ? changed : e)));
        kept();
      }
      return { body: changed };
    }],
    ["GET /api/v1/integrations/sessions/:sid/search", (ctx) => {
      const projectId = projectOfSession(ctx);
      const query = ctx.query.get("q") ?? "";
      const found = searchBook({ query, types: ctx.query.getAll("types"), entities: bibleOf(projectId), documents: projectId === null ? [] : documentsOf(projectId) });
      return { body: { query, results: page(found, ctx.query), total: found.length } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/timeline", () => ({ body: { events: [], total: 0 } })],
    ["POST /api/v1/integrations/sessions/:sid/findings/classify", (ctx) => ({ body: { rule_id: ctx.body?.rule_id, classification: ctx.body?.classification, recorded: true } })],
    ["POST /api/v1/integrations/sessions/:sid/diagnostics", () => ({ body: { reference_id: `QC-${randomBytes(3).toString("hex").toUpperCase()}` } })],
    ["GET /api/v1/integrations/sessions/:sid/documents/:docId", (ctx) => {
      const d = documents.get(ctx.params.docId);
      return d ? { body: { ...d } } : { status: 404, body: { detail: "Document not found" } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/documents/:docId/updates", (ctx) => ({ body: { document_id: ctx.params.docId, since_version: Number(ctx.query.get("since_version")), updates: [] } })],
    ["DELETE /api/v1/integrations/sessions/:sid/documents/:docId", (ctx) => {
      const existed = documents.delete(ctx.params.docId);
      if (existed) kept();
      return { body: { document_id: ctx.params.docId, deleted: existed } };
    }],
    ["PUT /api/v1/integrations/sessions/:sid/sync", (ctx) => {
      const s = session(ctx);
      if (!s.id) return s;
      const b = ctx.body ?? {};
      const refused = tooLarge(b.content);
      if (refused) return refused;
      // A key names one write to one book: the same unit sent to another book is another write.
      const onceKey = b.idempotency_key ? `${s.project_id}\n${b.idempotency_key}` : null;
      if (onceKey && idempotent.has(onceKey)) return { body: idempotent.get(onceKey) };
      const id = b.document_id ?? `doc_${randomUUID()}`;
      const existing = documents.get(id);
      if (existing && existing.project_id !== s.project_id) {
        return { status: 404, body: { detail: { error: "cross_project_document", message: "This document belongs to a different project." } } };
      }
      if (existing && b.base_version !== null && b.base_version !== undefined && b.base_version !== existing.version && !b.force) {
        return { status: 409, body: { detail: "Version conflict" } };
      }
      const version = (existing?.version ?? 0) + 1;
      // The key names the companion's unit: tests read from it which unit a document holds.
      documents.set(id, { id, name: b.document_name, content: b.content, version, project_id: s.project_id, idempotency_key: b.idempotency_key ?? null });
      canon++;
      const answer = { document_id: id, version, processing_status: "completed", canon_version: canonVersion() };
      if (onceKey) idempotent.set(onceKey, answer);
      kept();
      return { body: answer };
    }],
    ["PUT /api/v1/integrations/sessions/:sid/source-units", (ctx) => ({ body: { accepted: Array.isArray(ctx.body?.units) ? ctx.body.units.length : 0 } })],
    ["POST /api/v1/integrations/sessions/:sid/validate:enqueue", (ctx) => {
      const b = ctx.body ?? {};
      const refused = tooLarge(b.content);
      if (refused) return refused;
      const jobId = `job_${randomUUID()}`;
      jobs.set(jobId, { polls: 0, result: keepCheck(projectOfSession(ctx), null, validationResult(String(b.content ?? ""), b.request_id, projectOfSession(ctx))) });
      return { status: 202, body: { job_id: jobId, status: "queued" } };
    }],
    ["GET /api/v1/integrations/sessions/:sid/validate/jobs/:jobId", (ctx) => {
      const job = jobs.get(ctx.params.jobId);
      if (!job) return { status: 404, body: { detail: "Job not found" } };
      job.polls++;
      if (job.polls <= opts.jobPolls) return { body: { job_id: ctx.params.jobId, status: "running" } };
      return { body: { job_id: ctx.params.jobId, status: "completed", result: job.result } };
    }],
    ["POST /api/v1/integrations/sessions/:sid/validate", (ctx) =>
      tooLarge(ctx.body?.content) ?? { body: keepCheck(projectOfSession(ctx), null, validationResult(String(ctx.body?.content ?? ""), ctx.body?.request_id, projectOfSession(ctx))) }],
    ["POST /api/v1/integrations/sessions/:sid/validate:unit", (ctx) => {
      const unit = ctx.body?.source_unit;
      const refused = tooLarge(ctx.body?.content);
      if (refused) return refused;
      const result = keepCheck(projectOfSession(ctx), typeof unit === "string" ? unit : null, validationResult(String(ctx.body?.content ?? ""), ctx.body?.request_id, projectOfSession(ctx)));
      return { body: { source_unit: unit, result } };
    }],
    ["GET /api/v1/documents/projects/:pid/source-coverage", (ctx) => ({ body: { project_id: ctx.params.pid, units: [] } })],
    ["GET /api/v1/documents/projects/:pid/documents", (ctx) => ({
      body: { documents: [...documents.values()].filter((d) => d.project_id === ctx.params.pid).map((d) => ({ id: d.id, name: d.name, canon_pending: false })) },
    })],
    // The release server and the analytics service share this stand-in.
    ["GET /companion/:channel/latest.json", (ctx) => ({ body: releaseManifests.get(ctx.params.channel) ?? defaultManifest(ctx.params.channel) }), { public: true }],
    ["POST /capture/", () => ({ body: { status: 1 } }), { public: true }],
  ].map(([pattern, handler, flags]) => ({ pattern, handler, ...compile(pattern), public: flags?.public === true }));

  function match(method, path) {
    for (const r of routes) {
      if (r.method !== method) continue;
      const m = r.regex.exec(path);
      if (m) return { route: r, params: Object.fromEntries(r.names.map((n, i) => [n, m[i + 1]])) };
    }
    return undefined;
  }

  function takeFault(pattern) {
    const list = faults.get(pattern) ?? faults.get("*");
    if (!list || list.length === 0) return undefined;
    const fault = list[0];
    fault.remaining = (fault.remaining ?? fault.times ?? 1) - 1;
    if (fault.remaining <= 0) list.shift();
    return fault;
  }

  const server = createServer(async (req, res) => {
    const requestId = randomUUID();
    const origin = req.headers.origin;
    const corsHeaders = {
      "Access-Control-Allow-Origin": origin ?? "*",
      "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
      "Access-Control-Allow-Headers": "Authorization, Content-Type, X-Session-ID, X-Integration-Platform, X-Request-ID, Accept",
      "Access-Control-Expose-Headers": "X-Request-ID, Retry-After",
      "Access-Control-Max-Age": "600",
      Vary: "Origin",
      "X-Request-ID": requestId,
    };
    const parsed = new URL(req.url ?? "/", "http://127.0.0.1");
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = raw;
    try {
      body = raw === "" ? undefined : JSON.parse(raw);
    } catch {
      // logged as text
    }
    const method = req.method ?? "GET";
    const found = method === "OPTIONS" ? undefined : match(method, parsed.pathname);
    const entry = {
      time: Date.now(),
      method,
      path: parsed.pathname + parsed.search,
      route: found?.route.pattern ?? null,
      headers: { ...req.headers },
      body,
      status: 0,
      requestId,
    };
    if (method !== "OPTIONS") {
      requestLog.push(entry);
      opts.onRequest?.({ method, path: entry.path, route: entry.route, body, time: entry.time });
    }
    const send = (status, payload, headers = {}, padTo = 0) => {
      entry.status = status;
      if (res.destroyed) return;
      const text = payload === undefined || payload === "" ? "" : typeof payload === "string" ? payload : JSON.stringify(payload);
      res.writeHead(status, { ...corsHeaders, ...(text && typeof payload !== "string" ? { "Content-Type": "application/json" } : {}), ...headers });
      if (padTo <= 0) return void res.end(text);
      // A padded answer is written in pieces, as a large answer arrives.
      res.write(text);
      const piece = " ".repeat(64 * 1024);
      for (let left = padTo - Buffer.byteLength(text); left > 0; left -= piece.length) res.write(left >= piece.length ? piece : piece.slice(0, left));
      res.end();
    };
    if (method === "OPTIONS") return send(204, "");
    if (!found) return send(404, { detail: "Not found" });

    const fault = takeFault(found.route.pattern);
    if (fault?.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault?.drop) {
      entry.status = -1;
      req.socket.destroy();
      return;
    }
    if (fault?.status !== undefined) return send(fault.status, fault.body ?? "", fault.headers ?? {}, fault.padTo);

    if (!found.route.public) {
      const problem = authProblem(req);
      if (problem) return send(401, { detail: problem });
    }
    try {
      const out = found.route.handler({ req, res, params: found.params, query: parsed.searchParams, body, corsHeaders });
      if (out.handled) {
        entry.status = out.status;
        return;
      }
      send(out.status ?? 200, out.body, { ...(out.headers ?? {}), ...(fault?.headers ?? {}) }, fault?.padTo);
    } catch (error) {
      send(500, { detail: String(error?.message ?? error) });
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve());
  });
  url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    apiBase: `${url}/api`,
    /** Faults for the next calls of a route ("METHOD /pattern" as listed by routes(), or "*"). */
    script(route, list) {
      const items = (Array.isArray(list) ? list : [list]).map((f) => ({ ...f }));
      if (route !== "*" && !routes.some((r) => r.pattern === route)) throw new Error(`unknown route: ${route}`);
      faults.set(route, [...(faults.get(route) ?? []), ...items]);
    },
    clearFaults() {
      faults.clear();
    },
    routes: () => routes.map((r) => r.pattern),
    log: () => requestLog.map((e) => ({ ...e })),
    clearLog() {
      requestLog.length = 0;
    },
    issueTokens,
    issueAccessToken,
    /** Every access token issued so far is answered 401 "Token expired" from now on. */
    expireAccessTokens() {
      for (const entry of accessTokens.values()) entry.exp = 0;
    },
    setSessionConfig(changes) {
      sessionConfig = { ...sessionConfig, ...changes };
    },
    /** Silent streams stay open but send neither heartbeats nor events. */
    setStreamSilent(silent) {
      streamSilent = silent;
    },
    pushEvent(message) {
      for (const res of streams) writeEvent(res, message);
    },
    /** Ends every open event stream from the server side. */
    endStreams() {
      for (const res of [...streams]) res.end();
    },
    openStreams: () => streams.size,
    sessions: () => [...sessions.values()].map((s) => ({ id: s.id, deleted: s.deleted, project_id: s.project_id })),
    documents: () => [...documents.values()].map((d) => ({ ...d })),
    projects: () => projects.map((p) => ({ ...p })),
    /** Deletes a book as the service's web app would, with its story bible and documents; false when unknown. */
    deleteProject,
    /** What "/companion/<channel>/latest.json" answers; null returns to the default. */
    setReleaseManifest(channel, manifest) {
      if (manifest === null) releaseManifests.delete(channel);
      else releaseManifests.set(channel, manifest);
    },
    bumpCanon() {
      canon++;
      kept();
      return canonVersion();
    },
    async close() {
      for (const res of [...streams]) res.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
