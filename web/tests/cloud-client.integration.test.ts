// @vitest-environment node
// The cloud client against the fake service over real HTTP on 127.0.0.1.
import { createHash, randomBytes } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { AnswerShapeError, CloudClient, MALFORMED_ANSWER_TEXT, PollingTransport, SSETransport, type ClientEvents, type CloudClientConfig, type TransportMessage } from "../client";
import { errorCodeFor, failureText } from "../state/errors";
import { companionStore, initialCompanionData } from "../state/store";
import { DiagnosticsUploadClient } from "../services/diagnostics/upload";
import { fetchProjects, postProject } from "../services/sources/projects";
import { start, type FakeService } from "./fake-service/server.mjs";

let fake: FakeService;
// Another origin, where a hostile redirect would send the client.
let elsewhere: FakeService;
const clients: CloudClient[] = [];

beforeAll(async () => {
  fake = await start({ port: 0, sseHeartbeatMs: 100, sessionConfig: { max_content_length: 10_000 } });
  elsewhere = await start({ port: 0 });
});
afterAll(async () => {
  await fake.close();
  await elsewhere.close();
});
afterEach(async () => {
  for (const c of clients.splice(0)) await c.close();
  fake.clearFaults();
  fake.clearLog();
  elsewhere.clearLog();
  companionStore.setState({ webAppAddress: initialCompanionData().webAppAddress });
  fake.setStreamSilent(false);
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until(check: () => boolean, ms = 3000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("condition not reached in time");
    await sleep(10);
  }
}

function newClient(config: Partial<CloudClientConfig> = {}) {
  const client = new CloudClient({
    baseUrl: fake.apiBase,
    token: fake.issueTokens().accessToken,
    platform: "scrivener",
    disableWebSocket: true,
    ...config,
  });
  clients.push(client);
  return client;
}

const create = (client: CloudClient) => client.createSession({ projectId: "proj-1", platform: "scrivener", clientVersion: "0.1.24" });

describe("cloud client against the fake service", () => {
  it("creates a session on the event stream, syncs, validates and closes", async () => {
    const client = newClient();
    const connects: ClientEvents["transport:connect"][] = [];
    client.events.on("transport:connect", (p) => connects.push(p));
    const session = await create(client);
    expect(client.transport).toBeInstanceOf(SSETransport);
    expect(connects).toEqual([{ transport: "sse", url: `${fake.url}/api/v1/integrations/sessions/${session.session_id}/events` }]);

    const synced = await client.syncDocument({ documentName: "Chapter 1", content: "Mara left.", idempotencyKey: "k-1" });
    expect(synced).toMatchObject({ version: 1, processing_status: "completed" });
    const text = "Mara arrived before she left. [[conflict]]";
    const result = await client.validate({ content: text, requestId: "r-1", initiatedBy: "user" });
    expect(result).toMatchObject({ is_valid: false, request_id: "r-1", total_issues: 1 });
    expect(result.errors[0]).toMatchObject({ start_position: text.indexOf("[[") });
    const unit = await client.validateUnit({ sourceUnit: "Chapter 1", content: `${"a ".repeat(6000)}[[conflict]]`, requestId: "u" });
    expect(unit.result.errors[0].start_position).toBe(12_000);
    expect(await client.listProjectDocumentReadiness("proj-1")).toEqual([{ id: synced.document_id, canon_pending: false }]);
    await client.close();

    const log = fake.log();
    const stream = log.find((e) => e.route?.endsWith("/events"))!;
    expect(stream.headers).toMatchObject({ accept: "text/event-stream", "x-session-id": session.session_id });
    const validate = log.find((e) => e.route?.endsWith("validate:enqueue"))!;
    expect(validate.body.idempotency_key).toMatch(/^[0-9a-f]{64}$/);
    expect(validate.headers).toMatchObject({ "x-integration-platform": "scrivener", "content-type": "application/json" });
    expect(log.filter((e) => e.route?.endsWith("validate:unit")).map((e) => e.body.source_unit)).toEqual([
      "Chapter 1 (part 1/2)", "Chapter 1 (part 2/2)",
    ]);
    expect(log.at(-1)).toMatchObject({ method: "DELETE", path: `/api/v1/integrations/sessions/${session.session_id}`, status: 200 });
  });

  it("N concurrent requests meeting expired tokens share one refresh and are each sent once more", async () => {
    const client = newClient();
    await create(client);
    const oldToken = client.config.token;
    fake.expireAccessTokens();
    fake.clearLog();
    const N = 6;
    const answers = await Promise.all(Array.from({ length: N }, (_, i) => client.getRun(`run-${i}`)));
    expect(answers.map((a) => (a as { run_id: string }).run_id)).toEqual(Array.from({ length: N }, (_, i) => `run-${i}`));
    const log = fake.log();
    expect(log.filter((e) => e.route === "POST /api/v1/integrations/sessions:refresh")).toHaveLength(1);
    for (let i = 0; i < N; i++) {
      const sent = log.filter((e) => e.path.endsWith(`/runs/run-${i}`));
      expect(sent.map((e) => e.status)).toEqual([401, 200]);
      expect(sent[0].headers.authorization).toBe(`Bearer ${oldToken}`);
      expect(sent[1].headers.authorization).toBe(`Bearer ${client.config.token}`);
    }
    expect(client.config.token).not.toBe(oldToken);
  });

  it("a newer session creation supersedes the first, whose server session is deleted", async () => {
    const client = newClient();
    const before = new Set(fake.sessions().map((s) => s.id));
    const fresh = () => fake.sessions().filter((s) => !before.has(s.id));
    fake.script("POST /api/v1/integrations/sessions", { delayMs: 150 });
    const asked = () => fake.log().filter((e) => e.route === "POST /api/v1/integrations/sessions").length;
    const first = create(client).catch((e) => e);
    // The second is asked for once the service holds the first.
    await until(() => asked() === 1);
    const second = await create(client);
    const err = await first;
    expect(err.code).toBe("SESSION_SUPERSEDED");
    await until(() => fresh().some((s) => s.deleted));
    expect(fresh()).toHaveLength(2);
    const [orphan] = fresh().filter((s) => s.deleted);
    expect(orphan.id).not.toBe(second.session_id);
    expect(client.session?.session_id).toBe(second.session_id);
  });

  it("scripted faults: a 503 is repeated, a 426 and a dropped connection map to their kinds", async () => {
    const client = newClient();
    await create(client);
    const retries: ClientEvents["retry:attempt"][] = [];
    client.events.on("retry:attempt", (p) => retries.push(p));
    fake.script("GET /api/v1/integrations/sessions/:sid/validations", { status: 503, body: "<h1>down</h1>", headers: { "Retry-After": "1" } });
    // The answer after the retry: the book's kept checks, whatever the earlier cases left there.
    expect((await client.listValidations()).validations).toEqual(expect.any(Array));
    expect(retries).toHaveLength(1);
    expect(retries[0].delayMs).toBeGreaterThanOrEqual(375);
    expect(retries[0].delayMs).toBeLessThanOrEqual(625);
    fake.script("GET /api/v1/integrations/sessions/:sid/timeline", { status: 426, body: { detail: { error: "update_required", minimum_version: "0.3.0" } } });
    await expect(client.getTimeline()).rejects.toMatchObject({ name: "ClientUpdateRequiredError", minimumVersion: "0.3.0" });
    fake.script("GET /api/v1/integrations/sessions/:sid/search", { status: 429, body: { detail: { error: "fair_use_daily_limit", daily_cap: 25 } } });
    await expect(client.search({ query: "x" })).rejects.toMatchObject({ quota: { kind: "daily_cap", dailyCap: 25 }, retryable: false });
    fake.script("PUT /api/v1/integrations/sessions/:sid/sync", { drop: true });
    await expect(client.syncDocument({ documentName: "D", content: "c", idempotencyKey: "k-drop" })).rejects.toMatchObject({ name: "NetworkError" });
    expect(client.offlineQueue.size).toBe(1);
    const drained = await client.drainOfflineQueueIfNeeded();
    expect(drained).toEqual({ processed: 1, failed: 0, expired: 0 });
    expect(fake.documents().filter((d) => d.name === "D")).toHaveLength(1);
  });

  it.each<[string, string, unknown, (client: CloudClient) => Promise<unknown>, string]>([
    ["a session without its id", "POST /api/v1/integrations/sessions", { expires_at: "2026-03-01T12:00:00Z" }, create, "Malformed session answer: session_id is missing"],
    ["a sync answer that is no JSON", "PUT /api/v1/integrations/sessions/:sid/sync", "<html>ok</html>", (c) => c.syncDocument({ documentName: "D", content: "c" }), "the body is not JSON"],
    ["a check whose issue is no object", "POST /api/v1/integrations/sessions/:sid/validate:enqueue", { is_valid: false, errors: ["x"] }, (c) => c.validate({ content: "c" }), "errors[0] is not an object"],
  ])("%s fails as an answer the page could not read, in plain words", async (_label, route, body, call, detail) => {
    const client = newClient();
    if (!route.endsWith("/sessions")) await create(client);
    fake.script(route, { status: 200, body });
    const error = await call(client).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(AnswerShapeError);
    expect((error as Error).message).toContain(detail);
    expect(error).toMatchObject({ name: "ValidationError", code: "MALFORMED_RESPONSE", retryable: false });
    expect([failureText(error), errorCodeFor(error)]).toEqual([MALFORMED_ANSWER_TEXT, null]);
    // Never retried: the answer was read once.
    expect(fake.log().filter((e) => e.route === route)).toHaveLength(1);
  });

  it("a live event stream that goes silent is reopened, and stays up once it speaks again", async () => {
    const client = newClient({ sseHeartbeatTimeoutMs: 300 });
    const seen: string[] = [];
    for (const n of ["transport:reconnect", "transport:dead", "transport:fallback"]) client.events.on(n, () => seen.push(n));
    await create(client);
    const streamOpens = () => fake.log().filter((e) => e.route?.endsWith("/events")).length;
    expect(streamOpens()).toBe(1);
    fake.setStreamSilent(true);
    await until(() => streamOpens() >= 2);
    fake.setStreamSilent(false);
    await sleep(700);
    const opensAfterRecovery = streamOpens();
    await sleep(500);
    expect(streamOpens()).toBe(opensAfterRecovery);
    expect(seen.filter((n) => n !== "transport:reconnect")).toEqual([]);
    expect(seen.length).toBeGreaterThanOrEqual(1);
    const transport = client.transport as SSETransport;
    expect(transport).toBeInstanceOf(SSETransport);
    expect(transport.connectionState()).toBe("connected");
    const messages: TransportMessage[] = [];
    transport.on("message", (m) => messages.push(m));
    fake.pushEvent({ type: "entity_update", payload: { id: "ent-1" } });
    await until(() => messages.length === 1);
    expect(messages[0]).toEqual({ type: "entity_update", payload: { id: "ent-1" } });
  });

  it("a refused stream falls back to polling, which is up while requests succeed", async () => {
    const client = newClient();
    const changes: Array<[string, unknown]> = [];
    client.events.on("transport:fallback", (p) => changes.push(["fallback", p]));
    client.events.on("transport:connect", (p) => changes.push(["connect", p]));
    fake.script("GET /api/v1/integrations/sessions/:sid/events", { status: 500 });
    await create(client);
    expect(changes).toEqual([
      ["fallback", { from: "sse", to: "polling", reason: "SSE connection failed" }],
      ["connect", { transport: "polling", url: "" }],
    ]);
    const polling = client.transport as PollingTransport;
    expect(polling.isConnected()).toBe(false);
    await client.listValidations();
    expect(polling.isConnected()).toBe(true);
  });
});

describe("what the service answers is not trusted", () => {
  const SID = "GET /api/v1/integrations/sessions/:sid";
  const redirects: Array<[string, number, string, (c: CloudClient) => Promise<unknown>]> = [
    ["a read", 302, `${SID}/entities/:id`, (c) => c.getEntity("ent-1")],
    ["a sync with the manuscript", 307, "PUT /api/v1/integrations/sessions/:sid/sync", (c) => c.syncDocument({ documentName: "Ch 1", content: "Mara left." })],
    ["a session refresh with its handle", 308, "POST /api/v1/integrations/sessions:refresh", (c) => c.refreshAccessToken()],
  ];

  it.each(redirects)("%s answered with a %i to another origin is refused there", async (_label, status, route, call) => {
    const client = newClient();
    await create(client);
    fake.script(route, { status, headers: { Location: `${elsewhere.url}/api/v1/anywhere` } });
    await expect(call(client)).rejects.toMatchObject({ name: "NetworkError" });
    expect(elsewhere.log()).toEqual([]);
  });

  it.each<[string, string, (token: string) => Promise<unknown>]>([
    ["the projects list", "GET /api/v1/projects", (token) => fetchProjects(token)],
    ["a new project", "POST /api/v1/projects", (token) => postProject(token, "Book")],
    ["the support upload", "POST /api/v1/integrations/diagnostics", (token) =>
      new DiagnosticsUploadClient(fake.apiBase, token).uploadAccountDiagnostics({ bundle: {}, consent: true })],
  ])("%s redirected to another origin is not followed", async (_label, route, call) => {
    companionStore.setState({ webAppAddress: fake.url });
    fake.script(route, { status: 307, headers: { Location: `${elsewhere.url}/api/v1/anywhere` } });
    await expect(call(fake.issueAccessToken())).rejects.toThrow();
    expect(elsewhere.log()).toEqual([]);
  });

  const MiB = 1024 * 1024;
  it.each<[string, number, boolean, boolean]>([
    ["an answer of 8 MiB is read", 8 * MiB, false, true],
    ["an answer one byte over 8 MiB, without a length, is refused", 8 * MiB + 1, false, false],
    ["an answer declaring more than 8 MiB is refused before its body is read", 8 * MiB + 1, true, false],
  ])("%s", async (_label, size, declared, read) => {
    const client = newClient();
    await create(client);
    fake.script(`${SID}/entities/:id`, { padTo: size, headers: declared ? { "Content-Length": String(size) } : {} });
    const answer = client.getEntity("ent-1");
    if (read) return expect(await answer).toMatchObject({ id: "ent-1" });
    await expect(answer).rejects.toMatchObject({ name: "ResponseTooLargeError", code: "RESPONSE_TOO_LARGE", message: "Service answer larger than 8 MiB" });
  });

  it("an error answer over 8 MiB still fails by its status", async () => {
    const client = newClient();
    await create(client);
    fake.script(`${SID}/entities/:id`, { status: 404, body: "<html>", padTo: 8 * MiB + 1 });
    await expect(client.getEntity("ent-1")).rejects.toMatchObject({ name: "ValidationError", message: "HTTP 404: Request failed" });
  });

  it("an event stream redirected to another origin is not followed; the client polls", async () => {
    const client = newClient();
    fake.script(`${SID}/events`, { status: 302, headers: { Location: `${elsewhere.url}/api/v1/anywhere` } });
    await create(client);
    expect(client.transport).toBeInstanceOf(PollingTransport);
    expect(elsewhere.log()).toEqual([]);
  });
});

describe("fake service", () => {
  it("signs in with PKCE, answers the profile, and exposes the headers a page needs", async () => {
    const verifier = randomBytes(64).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const authorize = new URL(`${fake.url}/v1/auth/authorize`);
    authorize.search = new URLSearchParams({
      response_type: "code", code_challenge: challenge, code_challenge_method: "S256", state: "st", nonce: "nn",
      redirect_uri: "quillory://auth/callback",
    }).toString();
    const redirect = await fetch(authorize, { redirect: "manual" });
    const callback = new URL(redirect.headers.get("location")!);
    expect(callback.searchParams.get("state")).toBe("st");
    const tokenResponse = await fetch(`${fake.apiBase}/v1/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: "null" },
      body: JSON.stringify({ grant_type: "authorization_code", code: callback.searchParams.get("code"), code_verifier: verifier, redirect_uri: "quillory://auth/callback" }),
    });
    expect(tokenResponse.headers.get("access-control-expose-headers")).toBe("X-Request-ID, Retry-After");
    const tokens = await tokenResponse.json();
    expect(tokens).toMatchObject({ nonce: "nn", user: { id: "user-1" } });
    const claims = JSON.parse(Buffer.from(tokens.access_token.split(".")[1], "base64url").toString());
    expect(claims.exp).toBeGreaterThan(Date.now() / 1000);
    const me = await fetch(`${fake.apiBase}/v1/auth/me`, { headers: { Authorization: `Bearer ${tokens.access_token}` } });
    expect(await me.json()).toMatchObject({ email: "writer@example.com" });
    const refreshed = await fetch(`${fake.apiBase}/v1/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ grant_type: "refresh_token", refresh_token: tokens.refresh_token }),
    });
    expect(refreshed.status).toBe(200);
    const reused = await fetch(`${fake.apiBase}/v1/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ grant_type: "refresh_token", refresh_token: tokens.refresh_token }),
    });
    expect(reused.status).toBe(401);
  });
});
