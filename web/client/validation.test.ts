// @vitest-environment node
import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import {
  assertContentWithinLimit,
  computeCacheKey,
  countCodePoints,
  mergeRulesUnexamined,
  mergeUnitResults,
  sliceParagraphMap,
  splitUnitContent,
  validationIdempotencyKey,
  type ValidationResult,
} from "./validation";
import { useFakeClock } from "../tests/support/fakeClock";
import { json } from "../tests/support/fetchStub";
import { clientWithSession, recordEvents, S, sessionAnswer } from "../tests/support/clientHarness";

useFakeClock();

const result = (over: Partial<ValidationResult> = {}): ValidationResult => ({
  is_valid: true, errors: [], warnings: [], info: [], rules_checked: 12, rules_unexamined: 0, total_issues: 0,
  request_id: null, cached: false, validation_ms: 4, canon_version: "cv-1", ...over,
});

describe("whole-text validation", () => {
  it("a job still queued after 60 s times out after 17 status requests on the poll schedule", async () => {
    const times: number[] = [];
    const start = Date.now();
    const { client } = await clientWithSession((req) => {
      if (req.path.endsWith(":enqueue")) return json(202, { job_id: "j1" });
      times.push(Date.now() - start);
      return json(200, { status: "running" });
    });
    const outcome = client.validate({ content: "text" }).catch((e) => e);
    await vi.runAllTimersAsync();
    expect(await outcome).toMatchObject({ name: "ValidationTimeoutError", message: "Validation job timed out", retryable: true });
    expect(times).toEqual([0, 200, 600, 1400, 3000, 6200, 11200, 16200, 21200, 26200, 31200, 36200, 41200, 46200, 51200, 56200, 60000]);
  });

  it("returns a result given at enqueue, names the keys of a malformed answer, and reports a failed job", async () => {
    let answer: unknown = result();
    const { client } = await clientWithSession((req) =>
      req.path.endsWith(":enqueue") ? json(200, answer) : json(200, { status: "failed", error: "model overloaded" }));
    await expect(client.validate({ content: "a" })).resolves.toMatchObject({ is_valid: true });
    answer = { status: "queued" };
    await expect(client.validate({ content: "b" })).rejects.toMatchObject({
      code: "MALFORMED_RESPONSE", message: "Server returned a response without job_id or is_valid (top-level keys: status)",
    });
    answer = {};
    await expect(client.validate({ content: "c" })).rejects.toThrow("(top-level keys: (none))");
    answer = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`k${i}`, i]));
    await expect(client.validate({ content: "d" })).rejects.toThrow("k8, k9 (+2 more))");
    answer = { job_id: "j" };
    await expect(client.validate({ content: "e" })).rejects.toMatchObject({ code: "VALIDATION_ERROR", message: "model overloaded" });
  });

  it("answers an identical request from the cache, whatever its request id", async () => {
    const { client, stub } = await clientWithSession(() => json(200, result()));
    const seen = recordEvents(client, ["validation:start", "validation:complete"]);
    await client.validate({ content: "same", requestId: "a" });
    await client.validate({ content: "same", requestId: "b", initiatedBy: "user" });
    expect(stub.calls).toHaveLength(1);
    expect(seen.slice(2).map((s) => s.payload)).toEqual([
      { requestId: "b", contentLength: 4, incremental: false },
      { requestId: "b", durationMs: 0, result: result(), cached: true },
    ]);
    expect(computeCacheKey({ content: "same" })).not.toBe(computeCacheKey({ content: "same", incremental: true }));
    expect(computeCacheKey({ content: "ab", povCharacterId: "" })).not.toBe(computeCacheKey({ content: "a", povCharacterId: "b" }));
  });

  it("a network failure emits an error, queues once and calls onError; a cancellation does neither", async () => {
    const onError = vi.fn();
    const { client } = await clientWithSession(() => {
      throw new TypeError("offline");
    }, { config: { onError } });
    const seen = recordEvents(client, ["validation:error", "queue:enqueue"]);
    await expect(client.validate({ content: "x", requestId: "r" })).rejects.toMatchObject({ name: "NetworkError" });
    expect(seen.map((s) => s.event)).toEqual(["validation:error", "queue:enqueue"]);
    expect([client.wasOffline, onError.mock.calls.length, client.offlineQueue.size]).toEqual([true, 1, 1]);
    const c = new AbortController();
    const pending = client.validate({ content: "y", signal: c.signal }).catch((e) => e.name);
    c.abort();
    expect(await pending).toBe("AbortError");
    expect([seen.length, client.offlineQueue.size]).toEqual([2, 1]);
  });

  it("a synchronous validation past its deadline is a non-retryable timeout and is never queued", async () => {
    const { client, stub } = await clientWithSession((req) =>
      new Promise<Response>((_resolve, reject) => req.signal?.addEventListener("abort", () => reject(req.signal!.reason))),
      { config: { validationTimeoutMs: 5000 } });
    const outcome = client.validate({ content: "x", viaSyncHttp: true }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await outcome).toMatchObject({ name: "ValidationTimeoutError", message: "Validation timed out", retryable: false });
    expect(stub.calls.map((c) => c.path)).toEqual([`${S}/validate`]);
    expect(client.offlineQueue.size).toBe(0);
  });

  it("refuses content over the session's limit and content that is not text", async () => {
    const { client } = await clientWithSession(() => json(200, result()), { session: sessionAnswer({}, { max_content_length: 3 }) });
    await expect(client.validate({ content: "😀😀😀" })).resolves.toBeTruthy();
    await expect(client.validate({ content: "abcd" })).rejects.toMatchObject({
      code: "CONTENT_TOO_LARGE", message: "Content length 4 exceeds maximum allowed length 3",
    });
    expect(() => assertContentWithinLimit(null, 3)).toThrow("Content must be a string, got null");
    expect(() => assertContentWithinLimit(5, 3)).toThrow("Content must be a string, got number");
    expect(() => assertContentWithinLimit("x".repeat(99), undefined)).not.toThrow();
  });
});

describe("idempotency keys", () => {
  const sha = (t: string) => createHash("sha256").update(t, "utf8").digest("hex");

  it("is absent before a canon version is known and follows the length-prefixed recipe after", async () => {
    expect(validationIdempotencyKey({ content: "x", canonVersion: "", mode: "full" })).toBeUndefined();
    const key = validationIdempotencyKey({ content: "Mara 😀", canonVersion: "cv-12", mode: "full" });
    expect(key).toBe(sha(`0:|64:${sha("Mara 😀")}|5:cv-12|4:full`));
    expect(validationIdempotencyKey({ unitId: "Chapter 😀", content: "a", canonVersion: "v", mode: "unit" })).toBe(
      sha(`9:Chapter 😀|64:${sha("a")}|1:v|4:unit`),
    );
  });

  it("whole-text bodies carry a key only once a canon version was reported", async () => {
    const { client, stub } = await clientWithSession(() => json(200, result({ canon_version: "cv-7" })));
    await client.validate({ content: "one", povCharacterId: "mara" });
    await client.validate({ content: "two", povCharacterId: "mara", initiatedBy: "auto" });
    expect(stub.calls[0].body).toEqual({ content: "one", paragraph_map: null, request_id: null, incremental: false, pov_character_id: "mara" });
    expect(stub.calls[1].body).toMatchObject({ initiated_by: "auto", idempotency_key: `${validationIdempotencyKey({ content: "two", canonVersion: "cv-7", mode: "full" })}:pov:mara` });
  });
});

describe("unit splitting and merging", () => {
  it("counts code points: an emoji once, a lone surrogate once", () => {
    expect(countCodePoints("a😀b")).toBe(3);
    expect(countCodePoints("\ud800x")).toBe(2);
    const atLimit = "😀".repeat(10);
    expect(splitUnitContent("u", atLimit, 10)).toEqual([{ id: "u", startOffset: 0, length: 10, content: atLimit }]);
    const over = splitUnitContent("u", "😀".repeat(11), 10);
    expect(over.map((p) => [p.id, p.startOffset, p.length, p.content])).toEqual([
      ["u:part-1", 0, 10, "😀".repeat(10)],
      ["u:part-2", 10, 1, "😀"],
    ]);
  });

  it("cuts after the last blank line, line feed or space in the window, else hard", () => {
    const para = `${"x".repeat(998)}\n\n`;
    const text = para.repeat(25);
    const parts = splitUnitContent("u", text, 10_000);
    expect(parts.map((p) => [p.startOffset, p.length])).toEqual([[0, 10_000], [10_000, 10_000], [20_000, 5000]]);
    expect(parts.every((p) => p.content.endsWith("\n\n"))).toBe(true);
    const solid = splitUnitContent("u", "y".repeat(25_000), 10_000);
    expect(solid.map((p) => p.startOffset)).toEqual([0, 10_000, 20_000]);
    expect(splitUnitContent("u", "aa\nbb cc dd", 6).map((p) => p.content)).toEqual(["aa\n", "bb cc ", "dd"]);
    expect(splitUnitContent("u", " abcdef", 3).map((p) => p.content)).toEqual([" ab", "cdef".slice(0, 3), "f"]);
    expect(() => splitUnitContent("u", "abc", 0)).toThrow("Content limit must be a positive number, got 0");
  });

  it("sends the parts in order with their labels, request ids and maps, and merges the answers", async () => {
    const text = `${"a".repeat(9798)}\n\n${"b".repeat(5000)}`;
    const { client, stub } = await clientWithSession((req) => {
      const body = req.body as { source_unit: string };
      const second = body.source_unit.includes("part 2");
      return json(200, {
        source_unit: body.source_unit,
        result: result({
          errors: second ? [{ start_position: 12, end_position: 20, start_offset: 12 }] : [{ start_position: 1 }],
          canon_version: second ? "cv-2" : "cv-1", rules_unexamined: second ? null : 2, total_issues: 1,
        }),
      });
    });
    const map = { paragraphs: [{ start_offset: 0, end_offset: 9798 }, { start_offset: 9800, end_offset: 14_800 }, { start_offset: 9000, end_offset: 9900 }] };
    const answer = await client.validateUnit({ sourceUnit: "Chapter 1", content: text, requestId: "rq", paragraphMap: map });
    const bodies = stub.calls.map((c) => c.body as { source_unit: string; request_id: string; paragraph_map: unknown });
    expect(stub.calls.map((c, i) => [c.path, bodies[i].source_unit, bodies[i].request_id])).toEqual([
      [`${S}/validate:unit`, "Chapter 1 (part 1/2)", "rq:part-1"],
      [`${S}/validate:unit`, "Chapter 1 (part 2/2)", "rq:part-2"],
    ]);
    expect(bodies[1].paragraph_map).toEqual({ paragraphs: [{ start_offset: 0, end_offset: 5000 }] });
    expect(answer.source_unit).toBe("Chapter 1");
    expect(answer.result.errors).toEqual([{ start_position: 1 }, { start_position: 9812, end_position: 9820, start_offset: 9812 }]);
    expect(answer.result).toMatchObject({ canon_version: null, rules_unexamined: 2, total_issues: 2, rules_checked: 12 });
  });

  it("merges shared values, sums and attestations", () => {
    const parts = [{ id: "a", startOffset: 0, length: 5, content: "" }, { id: "b", startOffset: 5, length: 5, content: "" }];
    const merged = mergeUnitResults(parts, [
      result({ checked_at: "t", attestations: [1], cached: true, is_valid: false }),
      result({ checked_at: "t", warnings: [{}], cached: true }),
    ]);
    expect(merged).toMatchObject({ checked_at: "t", attestations: [1], cached: true, is_valid: false, canon_version: "cv-1", validation_ms: 8 });
    expect(merged.warnings).toEqual([{ start_position: null, end_position: null }]);
    expect("attestations" in mergeUnitResults(parts, [result(), result()])).toBe(false);
    expect([mergeRulesUnexamined([]), mergeRulesUnexamined([0, null]), mergeRulesUnexamined([2, null]), mergeRulesUnexamined([0, 0])]).toEqual([null, null, 2, 0]);
    expect(sliceParagraphMap(undefined, 0, 5)).toBeUndefined();
    expect(sliceParagraphMap({ paragraphs: [{ start_offset: 2, end_offset: 8 }] }, 0, 5)).toBeUndefined();
  });

  it("a session without a content limit makes unit validation fail", async () => {
    const { client } = await clientWithSession(() => json(200, {}), { session: sessionAnswer({}, { max_content_length: undefined }) });
    await expect(client.validateUnit({ sourceUnit: "u", content: "x" })).rejects.toMatchObject({ code: "INVALID_CONTENT_LIMIT" });
  });
});
