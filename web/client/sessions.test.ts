// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { CloudClient } from "./client";
import type { ClientEvents } from "./clientEvents";
import { useFakeClock } from "../tests/support/fakeClock";
import { json, stubFetch, flush } from "../tests/support/fetchStub";
import { BASE, clientWithSession, recordEvents, S, sessionAnswer } from "../tests/support/clientHarness";

useFakeClock();

const create = (client: CloudClient) => client.createSession({ projectId: "p1", platform: "scrivener", clientVersion: "0.1.24" });

describe("session creation", () => {
  it("a newer createSession supersedes the first and the orphaned server session is deleted", async () => {
    const answers: Array<(r: Response) => void> = [];
    const stub = stubFetch((req) => {
      if (req.method === "POST" && req.path === "/api/v1/integrations/sessions") {
        return new Promise<Response>((resolve) => answers.push(resolve));
      }
      if (req.path.includes("/events")) return json(404, {});
      return json(200, {});
    });
    const client = new CloudClient({ baseUrl: BASE, token: "t", platform: "scrivener", disableWebSocket: true });
    const first = create(client).catch((e) => e);
    const second = create(client);
    await flush(20);
    answers[0](json(201, sessionAnswer({ session_id: "old-1" })));
    answers[1](json(201, sessionAnswer({ session_id: "new" })));
    const err = await first;
    await second;
    await flush(20);
    expect([err.code, err.message]).toEqual(["SESSION_SUPERSEDED", "Session creation superseded by a newer createSession call"]);
    expect(client.session?.session_id).toBe("new");
    const deletes = stub.calls.filter((c) => c.method === "DELETE").map((c) => c.path);
    expect(deletes).toEqual(["/api/v1/integrations/sessions/old-1"]);
  });

  it("close while creating fails the creation and deletes the new server session", async () => {
    let answer!: (r: Response) => void;
    const stub = stubFetch((req) =>
      req.method === "POST" ? new Promise<Response>((r) => (answer = r)) : json(200, {}));
    const client = new CloudClient({ baseUrl: BASE, token: "t", platform: "scrivener", disableWebSocket: true });
    const outcome = create(client).catch((e) => e);
    await flush(20);
    await client.close();
    answer(json(201, sessionAnswer()));
    const err = await outcome;
    await flush(20);
    expect([err.code, err.message]).toEqual(["CLIENT_CLOSED", "Client closed during session creation"]);
    expect(stub.calls.filter((c) => c.method === "DELETE").map((c) => c.path)).toEqual([S]);
    expect(client.session).toBeUndefined();
  });

  it("installs limiter and debouncer only when the session asks, and answers features", async () => {
    const { client } = await clientWithSession(() => json(200, {}), { session: sessionAnswer({}, { rate_limit_rpm: 0, debounce_ms: 0 }) });
    expect([client.rateLimiter, client.debounceEngine, client.hasFeature("entity_front_matter"), client.hasFeature("x")]).toEqual([
      undefined, undefined, true, false,
    ]);
    const other = await clientWithSession(() => json(200, {}), { session: sessionAnswer({}, { rate_limit_rpm: 30, debounce_ms: 800 }) });
    expect(other.client.rateLimiter?.limitRpm).toBe(30);
    expect(other.client.debounceEngine?.config.baseDebounceMs).toBe(800);
    expect(new CloudClient({ baseUrl: BASE, token: "t", platform: "scrivener" }).hasFeature("entity_front_matter")).toBe(false);
  });

  it("a 404 on creation is PlatformUnavailableError, and session-bound calls need a session", async () => {
    stubFetch(() => json(404, {}));
    const client = new CloudClient({ baseUrl: BASE, token: "t", platform: "final_draft", disableWebSocket: true });
    await expect(create(client)).rejects.toMatchObject({ name: "PlatformUnavailableError", platform: "final_draft" });
    await expect(client.listValidations()).rejects.toMatchObject({ code: "NO_SESSION", message: "No active session. Call createSession() first." });
  });

  it("an invalid debounce partition limit fails creation but leaves the session installed", async () => {
    stubFetch((req) => (req.method === "POST" ? json(201, sessionAnswer({}, { debounce_ms: 500 })) : json(404, {})));
    const client = new CloudClient({ baseUrl: BASE, token: "t", platform: "scrivener", disableWebSocket: true, debounceMaxPartitions: 1.5 });
    await expect(create(client)).rejects.toMatchObject({ code: "INVALID_DEBOUNCE_MAX_PARTITIONS" });
    expect([client.session?.session_id, client.transport]).toEqual(["s1", undefined]);
  });
});

describe("operations", () => {
  it("uses the exact paths and form-encoded queries", async () => {
    const { client, stub } = await clientWithSession((req) =>
      json(200, req.path.includes("/documents?") ? { documents: [{ id: "d1", canon_pending: true }, { id: "d2" }] } : { id: "x", name: "n" }));
    await client.getEntities();
    await client.getEntities({ contextText: "Mara & Jo", entityTypes: ["character", "place"], limit: 50, offset: 0 });
    await client.search({ query: "red door", types: ["entity"], limit: 100, crossProject: true });
    await client.search({ query: "" });
    await client.getTimeline();
    await client.getTimeline({ orderBy: "story", documentId: "", limit: 100 });
    await client.getRun("run/1 a");
    await client.getDocumentUpdates({ documentId: "d1", sinceVersion: 3 });
    const readiness = await client.listProjectDocumentReadiness("p1");
    await client.classifyFinding({ ruleId: "r1", classification: "intentional", povCharacterId: null, storyPositionOrdinal: 0 });
    await client.reportSourceUnits([{ unit_key: "u1" }]);
    expect(await client.createProject({ name: "Book" })).toEqual({ id: "x", name: "n" });
    expect(stub.calls.map((c) => `${c.method} ${c.path}`)).toEqual([
      `GET ${S}/entities`,
      `GET ${S}/entities?context_text=Mara+%26+Jo&entity_types=character&entity_types=place&limit=50&offset=0`,
      `GET ${S}/search?q=red+door&types=entity&limit=100&cross_project=true`,
      `GET ${S}/search?q=`,
      `GET ${S}/timeline`,
      `GET ${S}/timeline?order_by=story&limit=100`,
      `GET ${S}/runs/run%2F1%20a`,
      `GET ${S}/documents/d1/updates?since_version=3`,
      "GET /api/v1/documents/projects/p1/documents?limit=200",
      `POST ${S}/findings/classify`,
      `PUT ${S}/source-units`,
      "POST /api/v1/projects",
    ]);
    expect(readiness).toEqual([{ id: "d1", canon_pending: true }, { id: "d2", canon_pending: null }]);
    expect(stub.calls[9].body).toEqual({ rule_id: "r1", classification: "intentional", conflicting_text: null, story_position_ordinal: 0 });
    expect(stub.calls[10].body).toEqual({ units: [{ unit_key: "u1" }] });
  });

  it("memoises entities until they are updated", async () => {
    const { client, stub } = await clientWithSession((req) => json(200, { id: "e1", via: req.method }));
    await client.getEntity("e1");
    await client.getEntity("e1");
    await client.updateEntity("e1", { name: "Mara" });
    await client.getEntity("e1");
    expect(stub.calls.map((c) => c.method)).toEqual(["GET", "PATCH", "GET"]);
  });
});

describe("sync", () => {
  const request = { documentId: "d1", documentName: "Chapter", content: "text", baseVersion: 2, idempotencyKey: "k1" };

  it("builds the sync body with its defaults and reports the canon version", async () => {
    const { client, stub } = await clientWithSession(() => json(200, { document_id: "d1", version: 3, canon_version: "cv-9" }));
    const seen = recordEvents(client, ["canon:version"]);
    await client.syncDocument({ documentName: "Untitled", content: "x" });
    expect(stub.calls[0].body).toEqual({
      document_id: null, document_name: "Untitled", content: "x", base_version: null, sync_type: "full", platform_metadata: {},
      idempotency_key: null, lineage: false, base_etag: null, force: false, force_etag: null,
    });
    expect(seen[0].payload).toEqual({ canonVersion: "cv-9", source: "sync" });
  });

  it("waits out a 429 with Retry-After, gives up after five, and fails at once on a quota", async () => {
    let answer = () => json(429, "", { "Retry-After": "3" });
    const { client, stub } = await clientWithSession(() => answer());
    const seen = recordEvents(client, ["retry:attempt", "retry:exhausted"]);
    const outcome = client.syncDocument(request).catch((e) => e);
    await vi.advanceTimersByTimeAsync(2999);
    expect(stub.calls).toHaveLength(1);
    await vi.runAllTimersAsync();
    const err = await outcome;
    expect(err).toMatchObject({ name: "RateLimitError", retryAfterMs: 3000 });
    expect(stub.calls).toHaveLength(5);
    expect(seen.filter((s) => s.event === "retry:attempt").map((s) => (s.payload as ClientEvents["retry:attempt"]).delayMs)).toEqual([3000, 3000, 3000, expect.any(Number)]);
    expect(seen.at(-1)).toMatchObject({ event: "retry:exhausted", payload: { operation: "PUT sync", attempts: 5 } });

    stub.calls.length = 0;
    answer = () => json(429, { detail: { error: "cogs_budget_exceeded" } });
    await expect(client.syncDocument(request)).rejects.toMatchObject({ quota: { kind: "cogs" }, retryable: false });
    expect(stub.calls).toHaveLength(1);
  });

  it("a network failure with an idempotency key is queued once; a replay during a drain is not queued again", async () => {
    const onError = vi.fn();
    const { client } = await clientWithSession(() => {
      throw new TypeError("offline");
    }, { config: { onError } });
    await expect(client.syncDocument(request)).rejects.toMatchObject({ name: "NetworkError" });
    await expect(client.syncDocument({ ...request, idempotencyKey: null })).rejects.toMatchObject({ name: "NetworkError" });
    expect(client.offlineQueue.items().map((i) => [i.type, i.params])).toEqual([["sync", request]]);
    expect(client.wasOffline).toBe(true);
    expect(onError).toHaveBeenCalledTimes(2);
    const seen = recordEvents(client, ["queue:drain:start", "queue:drain:complete"]);
    const result = await client.drainOfflineQueueIfNeeded();
    expect(result).toEqual({ processed: 0, failed: 1, expired: 0 });
    expect(client.offlineQueue.size).toBe(1);
    expect(client.wasOffline).toBe(true);
    expect(seen.map((s) => s.event)).toEqual(["queue:drain:start", "queue:drain:complete"]);
  });

  it("a successful sync or delete empties the validation cache", async () => {
    const result = { is_valid: true, errors: [], warnings: [], info: [], total_issues: 0 };
    const synced = { document_id: "d1", version: 3 };
    const { client, stub } = await clientWithSession((req) => json(200, req.path.endsWith(":enqueue") ? result : req.path.endsWith("/sync") ? synced : {}));
    await client.validate({ content: "same" });
    await client.validate({ content: "same" });
    await client.syncDocument(request);
    await client.validate({ content: "same" });
    await client.deleteDocument({ documentId: "d1" });
    await client.validate({ content: "same" });
    expect(stub.calls.filter((c) => c.path.endsWith(":enqueue"))).toHaveLength(3);
  });
});

describe("automatic heartbeat", () => {
  it("backs off after failures and gives up after three in a row; an auth failure stops at once", async () => {
    const times: number[] = [];
    const start = Date.now();
    let answer: () => Response = () => {
      times.push(Date.now() - start);
      throw new TypeError("offline");
    };
    const { client } = await clientWithSession(() => answer(), {
      config: { autoHeartbeat: true },
      session: sessionAnswer({}, { heartbeat_interval_ms: 1000 }),
    });
    const seen = recordEvents(client, ["session:disconnected"]);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(times).toEqual([1000, 3000, 7000]);
    expect(seen.map((s) => s.payload)).toEqual([{ sessionId: "s1", consecutiveFailures: 3 }]);

    answer = () => json(401, "");
    const other = await clientWithSession(() => answer(), {
      config: { autoHeartbeat: true },
      session: sessionAnswer({ refresh_handle: undefined }, { heartbeat_interval_ms: 1000 }),
    });
    const seen2 = recordEvents(other.client, ["session:disconnected"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen2).toHaveLength(1);
    expect(seen2[0].payload).toMatchObject({ sessionId: "s1", consecutiveFailures: 0, reason: { name: "AuthError" } });
  });
});

describe("close", () => {
  it("fails debounced waiters, deletes the session and drops listeners, keeping the queue", async () => {
    const { client, stub } = await clientWithSession(() => json(200, {}), { session: sessionAnswer({}, { debounce_ms: 500 }) });
    client.offlineQueue.enqueue("validate", { content: "x" });
    const change = vi.fn();
    client.events.on("transport:disconnect", change);
    const waiting = client.validate({ content: "draft" }).catch((e) => e);
    await client.close();
    expect((await waiting).message).toBe("Client closed while validation was debounced");
    expect(stub.calls.map((c) => `${c.method} ${c.path}`)).toEqual([`DELETE ${S}`]);
    expect(change).toHaveBeenCalledWith({ transport: "polling", reason: "connection_closed" });
    expect([client.session, client.transport, client.events.listenerCount("transport:disconnect"), client.offlineQueue.size]).toEqual([
      undefined, undefined, 0, 1,
    ]);
  });
});
