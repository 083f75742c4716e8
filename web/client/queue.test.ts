// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { DebounceEngine, debounceLengthFactor, hasCriticalChange, isTrivialEdit, resolveMaxPartitions } from "./debounce";
import { OfflineQueue, type OfflineQueueItem, type OfflineStorage } from "./offlineQueue";
import { SdkEventEmitter } from "./events";
import { useFakeClock } from "../tests/support/fakeClock";
import { json, flush } from "../tests/support/fetchStub";
import { clientWithSession, recordEvents, S, sessionAnswer } from "../tests/support/clientHarness";

useFakeClock();

function memoryStorage(initial: OfflineQueueItem[] = []) {
  const writes: OfflineQueueItem[][] = [];
  const storage: OfflineStorage & { writes: typeof writes; load: ReturnType<typeof vi.fn> } = {
    writes,
    load: vi.fn(async () => initial),
    save: async (items) => {
      writes.push(items);
    },
    clear: async () => {
      writes.push([]);
    },
  };
  return storage;
}

describe("offline queue", () => {
  it("drops the oldest beyond its bound and restores only the newest stored items, once", async () => {
    const stored = Array.from({ length: 5 }, (_, i) => ({ id: `s${i}`, timestamp: Date.now(), type: "validate" as const, params: {}, retries: 0 }));
    const storage = memoryStorage(stored);
    const events = new SdkEventEmitter();
    const sizes: number[] = [];
    events.on("queue:enqueue", (p) => sizes.push(p.queueSize));
    const q = new OfflineQueue({ maxSize: 3, storage, events });
    q.enqueue("sync", { n: 0 });
    await q.init();
    await q.init();
    expect(storage.load).toHaveBeenCalledTimes(1);
    expect(q.items().map((i) => i.id)).toEqual(["s3", "s4", expect.any(String)]);
    for (let i = 1; i <= 4; i++) q.enqueue("sync", { n: i });
    expect(q.size).toBe(3);
    expect(q.items().map((i) => i.params.n)).toEqual([2, 3, 4]);
    expect(sizes).toEqual([1, 3, 3, 3, 3]);
    await q.persist();
    expect(storage.writes.at(-1)!.map((i) => i.params.n)).toEqual([2, 3, 4]);
    await new OfflineQueue().init();
  });

  it("expires old items, retries failures three times and keeps write order", async () => {
    const storage = memoryStorage();
    const q = new OfflineQueue({ storage });
    q.enqueue("validate", { name: "old" });
    vi.advanceTimersByTime(301_000);
    q.enqueue("validate", { name: "fails" });
    q.enqueue("validate", { name: "ok" });
    const sent: string[] = [];
    const handler = async (item: OfflineQueueItem) => {
      sent.push(item.params.name as string);
      if (item.params.name === "fails") throw new Error("no");
    };
    expect(await q.drain(handler)).toEqual({ processed: 1, failed: 1, expired: 1 });
    expect(await q.drain(handler)).toEqual({ processed: 0, failed: 1, expired: 0 });
    expect(q.peek()?.retries).toBe(2);
    expect(await q.drain(handler)).toEqual({ processed: 0, failed: 1, expired: 0 });
    expect(q.isEmpty).toBe(true);
    expect(sent).toEqual(["fails", "ok", "fails", "fails"]);
    expect(storage.writes.at(-1)).toEqual([]);
  });
});

describe("client drain", () => {
  it("replays restored items only after a network failure and a reopened transport", async () => {
    const result = { is_valid: true, errors: [], warnings: [], info: [], total_issues: 0 };
    let online = false;
    const { client, stub } = await clientWithSession(() => {
      if (!online) throw new TypeError("offline");
      return json(200, result);
    });
    await expect(client.drainOfflineQueueIfNeeded()).resolves.toBeUndefined();
    await expect(client.validate({ content: "chapter one", requestId: "r1" })).rejects.toMatchObject({ name: "NetworkError" });
    expect(client.offlineQueue.items().map((i) => i.params)).toEqual([{ content: "chapter one", requestId: "r1" }]);
    online = true;
    stub.calls.length = 0;
    const seen = recordEvents(client, ["queue:drain:complete", "validation:complete"]);
    await client.drainOfflineQueueIfNeeded();
    expect(stub.calls.map((c) => c.path)).toEqual([`${S}/validate:enqueue`]);
    expect(seen.map((s) => s.event)).toEqual(["validation:complete", "queue:drain:complete"]);
    expect(seen[1].payload).toMatchObject({ processed: 1, failed: 0, expired: 0 });
    expect(client.offlineQueue.isEmpty).toBe(true);
  });

  it.each<[string, boolean | undefined, number]>([
    ["a push with a key is kept for replay", undefined, 1],
    ["a push its caller sends again is not", false, 0],
  ])("%s", async (_name, replayOffline, kept) => {
    const { client } = await clientWithSession(() => {
      throw new TypeError("offline");
    });
    await expect(
      client.syncDocument({ documentId: "d1", documentName: "One", content: "x", idempotencyKey: "k1", replayOffline }),
    ).rejects.toMatchObject({ name: "NetworkError" });
    expect(client.offlineQueue.size).toBe(kept);
  });

  it("fails items when the session was replaced during the drain", async () => {
    const { client } = await clientWithSession(() => json(200, {}));
    client.offlineQueue.enqueue("validate", { content: "x" });
    client.wasOffline = true;
    const replaced = { ...sessionAnswer(), session_id: "s2" };
    const drain = client.drainOfflineQueueIfNeeded();
    client.session = replaced;
    expect(await drain).toEqual({ processed: 0, failed: 1, expired: 0 });
  });
});

describe("debounce engine", () => {
  it("waits the base delay first, then shortens for critical edits and scales ordinary ones", () => {
    const fired: Array<[string, number]> = [];
    const engine = new DebounceEngine({ baseDebounceMs: 2000 });
    const start = Date.now();
    const cb = (c: string) => fired.push([c, Date.now() - start]);
    const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");
    expect(engine.schedule(words(600), cb)).toBe("queued");
    vi.advanceTimersByTime(2000);
    expect(fired).toEqual([[words(600), 2000]]);
    expect(engine.schedule(`${words(600)} extra text that is new`, cb)).toBe("queued");
    vi.advanceTimersByTime(999);
    expect(fired).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(fired).toHaveLength(2);
    expect(engine.schedule(`${words(600)} extra text that is new and Mara arrives`, cb)).toBe("queued");
    vi.advanceTimersByTime(100);
    expect(fired).toHaveLength(3);
    expect(engine.schedule(`${words(600)} extra text that is new and Mara arrives.`, cb)).toBe("skipped");
  });

  it.each<[string, string, boolean]>([
    ["The door was red.", "The door was red!", true],
    ["The door  was red.", "The door was red.", true],
    ["The door was red.", "The door was blue.", false],
    ["a b c", "a b c d e f", false],
  ])("trivial edit %j vs %j", (a, b, expected) => expect(isTrivialEdit(a, b)).toBe(expected));

  it.each<[string, string, boolean]>([
    ["Then I went home", "then I went home", true],
    ["I went home", "i went home", false],
    ["she went home", "she went home never", true],
    ["Mara's sword", "Mara sword", false],
    ["iPhone here", "here", true],
    ["x".repeat(60), "", true],
  ])("critical change %j vs %j", (a, b, expected) => expect(hasCriticalChange(a, b)).toBe(expected));

  it("length factors and partition limits", () => {
    const words = (n: number) => "w ".repeat(n);
    expect([50, 300, 600, 1200].map((n) => debounceLengthFactor(words(n)))).toEqual([0.8, 1.0, 1.2, 1.5]);
    expect(resolveMaxPartitions()).toBe(100);
    expect(() => resolveMaxPartitions(0)).toThrow("DebouncEngine maxPartitions must be a finite integer greater than or equal to 1");
    const engine = new DebounceEngine({ baseDebounceMs: 500 }, 2);
    const fired: string[] = [];
    engine.schedule("a", (c) => fired.push(c), "k1");
    engine.schedule("b", (c) => fired.push(c), "k2");
    engine.schedule("c", (c) => fired.push(c), "k3");
    vi.advanceTimersByTime(500);
    expect(fired).toEqual(["b", "c"]);
  });
});

describe("debounced validation", () => {
  const result = { is_valid: true, errors: [], warnings: [], info: [], total_issues: 0 };
  const debounced = () => clientWithSession(() => json(200, result), { session: sessionAnswer({}, { debounce_ms: 800 }) });

  it("three validations in the window send one request with the last content; all get its result", async () => {
    const { client, stub } = await debounced();
    const texts = ["Mara walked.", "Mara walked home.", "Mara walked home slowly today."];
    const pending = texts.map((content) => client.validate({ content }));
    await vi.advanceTimersByTimeAsync(800);
    const results = await Promise.all(pending);
    expect(results).toEqual([result, result, result]);
    expect(stub.calls.map((c) => (c.body as { content?: string } | undefined)?.content)).toEqual([texts[2]]);
  });

  it("a cancelled caller does not stop the others; when all cancel nothing is sent", async () => {
    const { client, stub } = await debounced();
    const c1 = new AbortController();
    const a = client.validate({ content: "First text here.", signal: c1.signal }).catch((e) => e.name);
    const b = client.validate({ content: "First text here, longer now." });
    c1.abort();
    await vi.advanceTimersByTimeAsync(800);
    expect([await a, await b]).toEqual(["AbortError", result]);
    expect(stub.calls).toHaveLength(1);
    const c2 = new AbortController();
    const c = client.validate({ content: "Entirely different words appear.", signal: c2.signal }).catch((e) => e.name);
    c2.abort();
    await vi.advanceTimersByTimeAsync(2000);
    expect(await c).toBe("AbortError");
    expect(stub.calls).toHaveLength(1);
  });

  it("a trivial edit answers with the previous result, or fails when there is none", async () => {
    const { client, stub } = await debounced();
    const engine = client.debounceEngine!;
    engine.schedule("The cat sat.", () => undefined, ":false");
    vi.advanceTimersByTime(800);
    await expect(client.validate({ content: "The cat sat!" })).rejects.toMatchObject({
      message: "Validation skipped — no previous result available",
    });
    const first = client.validate({ content: "The dog ran far away." });
    await vi.advanceTimersByTimeAsync(1000);
    await first;
    await expect(client.validate({ content: "The dog ran far away!" })).resolves.toEqual(result);
    expect(stub.calls).toHaveLength(1);
  });

  it("waiters fail when the session is replaced", async () => {
    const { client } = await debounced();
    const waiting = client.validate({ content: "Something." }).catch((e) => e.message);
    const replacing = client.createSession({ projectId: "p1", platform: "scrivener", clientVersion: "1" });
    await flush();
    expect(await waiting).toBe("Session replaced while validation was debounced");
    await replacing;
  });
});
