// @vitest-environment node
import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { LRUCache, RateLimiter } from "./cache";
import { CloudClient } from "./client";
import { AuthError, PollTimeoutError, ServerError } from "./errors";
import { SdkEventEmitter } from "./events";
import type { ClientEvents } from "./clientEvents";
import { jitteredDelay, pollUntil, randomUuid, sha256Hex, withRetry } from "./util";
import { useFakeClock } from "../tests/support/fakeClock";
import { json, stubFetch, flush } from "../tests/support/fetchStub";
import { clientWithSession, recordEvents, S, sessionAnswer } from "../tests/support/clientHarness";

useFakeClock();

const refreshAnswer = { access_token: "new", refresh_handle: "rh2", expires_at: "2026-03-01T14:00:00Z", access_token_expires_at: "x" };

describe("401 and the shared refresh", () => {
  it("N concurrent 401s cause one refresh and one re-send each, with the new token", async () => {
    let releaseRefresh!: () => void;
    const gate = new Promise<void>((r) => (releaseRefresh = r));
    const onAuthExpired = vi.fn();
    const rotated = vi.fn();
    const { client, stub } = await clientWithSession(async (req) => {
      if (req.path.endsWith("sessions:refresh")) {
        await gate;
        return json(200, refreshAnswer);
      }
      return req.headers.Authorization === "Bearer new" ? json(200, { id: req.path }) : json(401, { detail: "Token expired" });
    }, { config: { onAuthExpired, onRefreshHandleRotated: rotated } });
    const N = 5;
    const pending = Array.from({ length: N }, (_, i) => client.getEntity(`e${i}`));
    await flush(50);
    releaseRefresh();
    const answers = await Promise.all(pending);
    expect(answers.map((a) => a.id)).toEqual(Array.from({ length: N }, (_, i) => `${S}/entities/e${i}`));
    expect(stub.calls.filter((c) => c.path.endsWith(":refresh"))).toHaveLength(1);
    for (let i = 0; i < N; i++) {
      const sent = stub.calls.filter((c) => c.path === `${S}/entities/e${i}`).map((c) => c.headers.Authorization);
      expect(sent).toEqual(["Bearer old", "Bearer new"]);
    }
    expect(onAuthExpired).not.toHaveBeenCalled();
    expect(rotated).toHaveBeenCalledWith("rh2", "s1", { accessToken: "new", accessTokenExpiresAt: "x" });
    expect(client.refreshHandle).toBe("rh2");
  });

  it("a re-sent request that meets 401 again is not refreshed a second time", async () => {
    const onAuthExpired = vi.fn();
    const { client, stub } = await clientWithSession((req) =>
      req.path.endsWith(":refresh") ? json(200, refreshAnswer) : json(401, "token is malformed", { "X-Request-ID": "rq-9" }),
      { config: { onAuthExpired } });
    const err = await client.listValidations().catch((e) => e);
    expect(err).toBeInstanceOf(AuthError);
    expect(err.message).toBe("HTTP 401: Authentication expired or revoked");
    expect(err.info).toEqual({ reason: "invalid_token", requestId: "rq-9" });
    expect(onAuthExpired).toHaveBeenCalledTimes(1);
    expect(stub.calls.map((c) => c.path.split("/").pop())).toEqual(["validations", "sessions:refresh", "validations"]);
  });

  it("a refresh refused with 401 and no host callback tells onAuthExpired twice", async () => {
    const onAuthExpired = vi.fn();
    const { client } = await clientWithSession(() => json(401, ""), { config: { onAuthExpired } });
    await expect(client.listValidations()).rejects.toBeInstanceOf(AuthError);
    expect(onAuthExpired).toHaveBeenCalledTimes(2);
    expect(onAuthExpired).toHaveBeenLastCalledWith({ reason: "expired" });
  });

  it("falls back to the host callback when the handle refresh is refused", async () => {
    const { client, stub } = await clientWithSession((req) => {
      if (req.path.endsWith(":refresh")) return json(401, "");
      return req.headers.Authorization === "Bearer host" ? json(200, {}) : json(401, "");
    }, { config: { getRefreshedToken: async () => "host" } });
    await client.listValidations();
    expect(client.config.token).toBe("host");
    expect(stub.calls.at(-1)!.headers.Authorization).toBe("Bearer host");
  });

  it("a request that meets 401 after someone else's refresh is sent again without a second refresh", async () => {
    let releaseFirst!: (r: Response) => void;
    const { client, stub } = await clientWithSession((req) => {
      if (req.path.endsWith(":refresh")) return json(200, refreshAnswer);
      if (req.path.endsWith("/late") && req.headers.Authorization === "Bearer old") return new Promise<Response>((r) => (releaseFirst = r));
      return req.headers.Authorization === "Bearer new" ? json(200, {}) : json(401, "");
    });
    const late = client.httpRequest(`${S}/late`);
    await flush(20);
    await client.listValidations();
    releaseFirst(json(401, ""));
    await late;
    expect(stub.calls.filter((c) => c.path.endsWith(":refresh"))).toHaveLength(1);
    expect(stub.calls.filter((c) => c.path.endsWith("/late")).map((c) => c.headers.Authorization)).toEqual(["Bearer old", "Bearer new"]);
  });

  it("without any refresh a 401 goes straight to AuthError", async () => {
    const onAuthExpired = vi.fn();
    const { client, stub } = await clientWithSession(() => json(401, ""), {
      config: { onAuthExpired },
      session: sessionAnswer({ refresh_handle: undefined }),
    });
    await expect(client.listValidations()).rejects.toBeInstanceOf(AuthError);
    expect(stub.calls).toHaveLength(1);
    expect(onAuthExpired).toHaveBeenCalledTimes(1);
  });

  it("a refresh that meets 503 three times fails the request at once, without repeating it", async () => {
    const { client, stub } = await clientWithSession((req) => (req.path.endsWith(":refresh") ? json(503, "down") : json(401, "")));
    const outcome = client.listValidations().catch((e) => e);
    await vi.runAllTimersAsync();
    const err = await outcome;
    expect(err).toBeInstanceOf(ServerError);
    expect(stub.calls.filter((c) => c.path.endsWith("/validations"))).toHaveLength(1);
    expect(stub.calls.filter((c) => c.path.endsWith(":refresh"))).toHaveLength(3);
  });

  it("an attempt that went through the refresh is not repeated with the old token", async () => {
    const { client, stub } = await clientWithSession((req) => {
      if (req.path.endsWith(":refresh")) return json(200, refreshAnswer);
      return req.headers.Authorization === "Bearer new" ? json(503, "busy") : json(401, "");
    });
    const outcome = client.listValidations().catch((e) => e);
    await vi.runAllTimersAsync();
    expect(await outcome).toBeInstanceOf(ServerError);
    const sent = stub.calls.filter((c) => c.path.endsWith("/validations")).map((c) => c.headers.Authorization);
    expect(sent).toEqual(["Bearer old", "Bearer new", "Bearer new", "Bearer new"]);
    expect(stub.calls.filter((c) => c.path.endsWith(":refresh"))).toHaveLength(1);
  });

  it("a 401 after close is CLIENT_CLOSED", async () => {
    let release!: (r: Response) => void;
    const { client } = await clientWithSession((req) =>
      req.method === "DELETE" ? json(200, {}) : new Promise<Response>((r) => (release = r)));
    const outcome = client.listValidations().catch((e) => e);
    await flush(20);
    await client.close();
    release(json(401, ""));
    const err = await outcome;
    expect([err.code, err.message]).toEqual(["CLIENT_CLOSED", "Client closed before the request completed"]);
  });
});

describe("server-error retries", () => {
  it("503 three times: two retry events with jittered delays, then exhausted and ServerError", async () => {
    const { client, stub } = await clientWithSession(() => json(503, "<p>maintenance</p>"));
    const seen = recordEvents(client, ["retry:attempt", "retry:exhausted"]);
    const outcome = client.listValidations().catch((e) => e);
    await vi.runAllTimersAsync();
    const err = await outcome;
    expect(err).toBeInstanceOf(ServerError);
    expect(err.message).toBe("HTTP 503: maintenance");
    expect(stub.calls).toHaveLength(3);
    expect(seen.map((s) => s.event)).toEqual(["retry:attempt", "retry:attempt", "retry:exhausted"]);
    const [a1, a2] = seen.slice(0, 2).map((s) => s.payload as ClientEvents["retry:attempt"]);
    const ex = seen[2].payload;
    expect(a1).toMatchObject({ operation: `GET ${S}/validations`, attempt: 1, maxAttempts: 3 });
    expect(a1.delayMs).toBeGreaterThanOrEqual(375);
    expect(a1.delayMs).toBeLessThanOrEqual(625);
    expect(a2).toMatchObject({ attempt: 2 });
    expect(a2.delayMs).toBeGreaterThanOrEqual(750);
    expect(a2.delayMs).toBeLessThanOrEqual(1250);
    expect(ex).toMatchObject({ operation: `GET ${S}/validations`, attempts: 3, lastError: err });
  });

  it("jitter stays within its bounds at the extremes of the random source", () => {
    vi.spyOn(Math, "random").mockReturnValueOnce(0).mockReturnValueOnce(0.999999);
    expect(jitteredDelay(500, 0.25)).toBe(375);
    expect(jitteredDelay(500, 0.25)).toBeCloseTo(625, 2);
    expect(jitteredDelay(-5, 3)).toBe(0);
  });

  it("an own-key rejection on 502 is not repeated", async () => {
    const { client, stub } = await clientWithSession(() => json(502, { detail: { error_code: "byok_key_rejected" } }));
    await expect(client.listValidations()).rejects.toMatchObject({ name: "ByokKeyRejectedError" });
    expect(stub.calls).toHaveLength(1);
  });

  it("withRetry refuses fewer than one attempt and honours Retry-After up to the cap", async () => {
    await expect(withRetry(async () => 1, { maxAttempts: 0 })).rejects.toThrow("maxAttempts must be >= 1, got 0");
    const events = new SdkEventEmitter();
    const delays: number[] = [];
    events.on("retry:attempt", (p) => delays.push(p.delayMs));
    let n = 0;
    const run = withRetry(
      async () => {
        if (++n < 3) throw Object.assign(new Error("later"), { retryAfterMs: n === 1 ? 3000 : 999_999 });
        return "ok";
      },
      { events, maxDelayMs: 60_000 },
    );
    await vi.runAllTimersAsync();
    expect(await run).toBe("ok");
    expect(delays).toEqual([3000, 60_000]);
  });
});

describe("request shape and session expiry", () => {
  it("sends the fixed headers and joins base and path whatever the trailing slash", async () => {
    for (const baseUrl of ["http://api.test/api/", "http://api.test/api", "http://api.test/"]) {
      const stub = stubFetch(() => json(200, { projects: [] }));
      await new CloudClient({ baseUrl, token: "t", platform: "final_draft" }).listProjects();
      expect(stub.calls[0].url).toBe("http://api.test/api/v1/projects");
      expect(stub.calls[0].headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer t" });
    }
    const { client, stub } = await clientWithSession(() => json(200, {}));
    await client.listValidations();
    expect(stub.calls[0].headers).toMatchObject({ "X-Session-ID": "s1", "X-Integration-Platform": "scrivener" });
  });

  it("a request within 60 s of expiry first sends a heartbeat; DELETE skips the guard; past expiry fails", async () => {
    const session = sessionAnswer({ expires_at: new Date(Date.now() + 30_000).toISOString() });
    const { client, stub } = await clientWithSession((req) =>
      req.path.endsWith("/heartbeat")
        ? json(200, { session_id: "s1", status: "active", expires_at: new Date(Date.now() + 20_000).toISOString(), canon_version: "cv-3" })
        : json(200, {}), { session });
    const seen = recordEvents(client, ["session:expiring", "session:heartbeat", "canon:version"]);
    await client.listValidations();
    expect(stub.calls.map((c) => c.path)).toEqual([`${S}/heartbeat`, `${S}/validations`]);
    expect(seen.map((s) => s.event)).toEqual(["session:expiring", "session:heartbeat", "canon:version"]);
    expect(seen[0].payload).toMatchObject({ sessionId: "s1", remainingMs: 30_000 });
    expect(client.getCanonVersion()).toBe("cv-3");
    vi.advanceTimersByTime(21_000);
    await expect(client.listValidations()).rejects.toMatchObject({ code: "SESSION_EXPIRED" });
    await client.deleteDocument({ documentId: "d1" });
    expect(stub.calls.at(-1)!.method).toBe("DELETE");
  });

  it("turns transport failures into NetworkError and passes cancellations unchanged", async () => {
    const { client } = await clientWithSession(() => {
      throw new TypeError("fetch failed");
    });
    await expect(client.listValidations()).rejects.toMatchObject({ name: "NetworkError", code: "NETWORK_ERROR", message: "fetch failed" });
    const controller = new AbortController();
    controller.abort();
    await expect(client.httpRequest("/api/v1/projects", { signal: controller.signal })).rejects.toMatchObject({ name: "AbortError" });
  });
});

describe("ids in request paths", () => {
  const id = "a/b?c#d";
  const inPath = "a%2Fb%3Fc%23d";
  const calls: Array<[string, (c: CloudClient, id: string) => Promise<unknown>, string]> = [
    ["getValidation", (c, x) => c.getValidation(x), `${S}/validations/${inPath}`],
    ["getRun", (c, x) => c.getRun(x), `${S}/runs/${inPath}`],
    ["getEntity", (c, x) => c.getEntity(x), `${S}/entities/${inPath}`],
    ["updateEntity", (c, x) => c.updateEntity(x, { name: "Mara" }), `${S}/entities/${inPath}`],
    ["getProjectSourceCoverage", (c, x) => c.getProjectSourceCoverage(x), `/api/v1/documents/projects/${inPath}/source-coverage`],
    ["listProjectDocumentReadiness", (c, x) => c.listProjectDocumentReadiness(x), `/api/v1/documents/projects/${inPath}/documents?limit=200`],
    ["getDocument", (c, x) => c.getDocument({ documentId: x }), `${S}/documents/${inPath}`],
    ["getDocumentUpdates", (c, x) => c.getDocumentUpdates({ documentId: x, sinceVersion: 2 }), `${S}/documents/${inPath}/updates?since_version=2`],
    ["deleteDocument", (c, x) => c.deleteDocument({ documentId: x }), `${S}/documents/${inPath}`],
  ];

  it.each(calls)("%s escapes its id", async (_name, call, path) => {
    // An entry's id is all an entity answer needs; the other calls read no field of this one.
    const { client, stub } = await clientWithSession(() => json(200, { id: "x" }));
    await call(client, id);
    expect(stub.calls[0].url).toBe(`http://api.test${path}`);
  });

  it.each(["", ".", ".."])("refuses the id %j, which would name another route", async (bad) => {
    const { client, stub } = await clientWithSession(() => json(200, {}));
    await expect(client.getEntity(bad)).rejects.toMatchObject({ name: "ValidationError", code: "INVALID_PATH_ID" });
    expect(stub.calls).toEqual([]);
  });

  it("escapes the service's session and job ids", async () => {
    const { client, stub } = await clientWithSession(
      (req) => (req.path.endsWith("/validate:enqueue") ? json(202, { job_id: "j/1?" }) : json(200, { status: "completed", result: { is_valid: true } })),
      { session: sessionAnswer({ session_id: "s/1#x" }) },
    );
    await client.validate({ content: "text" });
    await client.close();
    const session = "/api/v1/integrations/sessions/s%2F1%23x";
    expect(stub.calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      `POST http://api.test${session}/validate:enqueue`,
      `GET http://api.test${session}/validate/jobs/j%2F1%3F`,
      `DELETE http://api.test${session}`,
    ]);
  });
});

describe("rate limiter, cache, emitter, poller", () => {
  it("warns from 80 % and refuses the 11th request with the time until the window frees", () => {
    const events = new SdkEventEmitter();
    const warnings: number[] = [];
    events.on("rate:warning", (p) => warnings.push(p.utilizationPct));
    const limiter = new RateLimiter(10, events);
    for (let i = 0; i < 10; i++) {
      limiter.acquire();
      vi.advanceTimersByTime(1000);
    }
    expect(warnings).toEqual([80, 90, 100]);
    let err: unknown;
    try {
      limiter.acquire();
    } catch (e) {
      err = e;
    }
    expect(err).toMatchObject({
      code: "CLIENT_RATE_LIMITED", retryable: true, retryAfterMs: 50_000,
      message: "Client rate limit exceeded: 10/10 requests in the last 60 s",
    });
    expect(() => new RateLimiter(0)).toThrow("Rate limit must be a positive number, got 0");
  });

  it("evicts the least recent entry, expires by age from storing and keeps oversized values out", () => {
    const evicted: string[] = [];
    const cache = new LRUCache<string>({ capacity: 1, ttlMs: 1000, onEvict: (k) => evicted.push(k) });
    cache.set("a", "1");
    cache.set("b", "2");
    expect([cache.get("a"), evicted]).toEqual([undefined, ["a"]]);
    vi.advanceTimersByTime(600);
    expect(cache.get("b")).toBe("2");
    vi.advanceTimersByTime(600);
    expect(cache.get("b")).toBeUndefined();
    const small = new LRUCache<string>({ capacity: 2, maxValueSize: 5 });
    small.set("k", "ok");
    small.set("k", "much too long");
    expect(small.get("k")).toBe("ok");
    expect(() => new LRUCache({ capacity: 0 })).toThrow("LRUCache capacity must be at least 1");
  });

  it("a throwing or self-removing listener does not stop the others", () => {
    const events = new SdkEventEmitter();
    const seen: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const self = () => {
      seen.push("self");
      events.off("x", self);
    };
    events.on("x", () => {
      throw new Error("boom");
    });
    events.on("x", self);
    events.on("x", () => seen.push("last"));
    events.emit("x");
    events.emit("x");
    expect(seen).toEqual(["self", "last", "last"]);
    expect(errors).toHaveBeenCalledWith("Error in SDK event listener for event: x: Error: boom");
  });

  it("pollUntil probes on the doubling schedule and times out after the total", async () => {
    const times: number[] = [];
    const start = Date.now();
    const run = pollUntil(async () => {
      times.push(Date.now() - start);
      return false;
    }).catch((e) => e);
    await vi.runAllTimersAsync();
    const err = await run;
    expect(err).toBeInstanceOf(PollTimeoutError);
    expect(err.message).toBe("Polling timed out after 60000ms");
    expect(times.slice(0, 7)).toEqual([0, 200, 600, 1400, 3000, 6200, 11200]);
    expect(times.at(-1)).toBe(60_000);
  });

  it("random UUIDs are version 4 and SHA-256 matches known digests", () => {
    expect(randomUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sha256Hex("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Lengths either side of where the padding and the length need a second block.
    const lengths = [55, 56, 63, 64, 119, 120, 127, 128, 1000];
    for (const text of ["é😀".repeat(40), ...lengths.map((n) => "y".repeat(n))]) {
      expect(sha256Hex(text)).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
    }
  });
});

