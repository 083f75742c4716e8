// The offline-queue store over the fake native bridge: what leaves the page and what comes back.
import { describe, expect, it } from "vitest";
import type { OfflineQueueItem } from "../../client/offlineQueue";
import { fnv1aHex } from "../../state/ids";
import { freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { OfflineQueueStore, redactQueuedOperation, restorableOperations } from "./offlineQueueStore";

useFreshPageCleanup();

const item = (params: Record<string, unknown>, type: OfflineQueueItem["type"] = "validate"): OfflineQueueItem => ({
  id: "q-1",
  timestamp: 1_718_000_000_123,
  type,
  retries: 2,
  params,
});

describe("redactQueuedOperation", () => {
  it.each([
    [
      "five letters, a request id, incremental and a force flag",
      { force: true, content: "Maple", requestId: "r-1", incremental: true },
      { requestId: "r-1", incremental: true, contentHash: fnv1aHex("Maple"), contentChars: 5, contentOmitted: true },
    ],
    [
      "one emoji counts one character",
      { content: "😀" },
      { contentHash: fnv1aHex("😀"), contentChars: 1, contentOmitted: true },
    ],
    [
      "allow-listed members keep the params' order; undefined ones, document ids and keys go",
      { povCharacterId: "ent-2", documentId: "d", idempotencyKey: "k", requestId: undefined, incremental: false, content: "ab" },
      { povCharacterId: "ent-2", incremental: false, contentHash: fnv1aHex("ab"), contentChars: 2, contentOmitted: true },
    ],
    [
      "a paragraph map keeps its offsets without the texts",
      { content: "", paragraphMap: { paragraphs: [{ id: "p1", start_offset: 0, end_offset: 4, text: "Once" }], version: 2 } },
      {
        paragraphMap: { paragraphs: [{ id: "p1", start_offset: 0, end_offset: 4 }] },
        contentHash: "cbf29ce484222325",
        contentChars: 0,
        contentOmitted: true,
      },
    ],
    [
      "a paragraph map without a list becomes an empty one",
      { content: "x", paragraphMap: {} },
      { paragraphMap: { paragraphs: [] }, contentHash: fnv1aHex("x"), contentChars: 1, contentOmitted: true },
    ],
  ])("%s", (_, params, stored) => {
    const redacted = redactQueuedOperation(item(params));
    expect(Object.keys(redacted)).toEqual(["id", "timestamp", "type", "retries", "params"]);
    expect(redacted.params).toStrictEqual(stored);
    expect(Object.keys(redacted.params)).toEqual(Object.keys(stored));
  });
});

describe("restorableOperations", () => {
  const validate = { id: "v", timestamp: 5, type: "validate", retries: 0, params: { content: "kept", requestId: "r" } };
  it.each([
    ["an empty object", "{}", []],
    ["text that is not JSON", "not json", []],
    ["nothing stored", null, []],
    ["an empty text", "", []],
    ["a sync operation with its content", JSON.stringify([{ ...validate, type: "sync" }]), []],
    ["a validation in the stored form", JSON.stringify([redactQueuedOperation(item({ content: "x" }))]), []],
    ["a validation that still carries its text", JSON.stringify([validate, { ...validate, id: 7 }, { ...validate, retries: "1" }]), [validate]],
  ])("%s", (_, text, expected) => {
    expect(restorableOperations(text)).toEqual(expected);
  });
});

describe("OfflineQueueStore", () => {
  it("saves the stored form under its key and epoch; what it saved does not come back", async () => {
    const host = freshPage();
    const store = new OfflineQueueStore("/w/Book.scriv", 4);
    await store.save([item({ content: "secret words", requestId: "r-9" })]);
    const saved = host.calls.find((c) => c.cmd === "save_offline_queue")!;
    expect(saved.args).toMatchObject({ key: "/w/Book.scriv", transitionEpoch: 4 });
    expect(saved.args.queueJson).not.toContain("secret words");
    expect(JSON.parse(String(saved.args.queueJson))[0].params).toMatchObject({ requestId: "r-9", contentChars: 12 });
    expect(await store.load()).toEqual([]);
    await store.clear();
    expect(host.calls.slice(1).map((c) => [c.cmd, c.args])).toEqual([
      ["load_offline_queue", { key: "/w/Book.scriv", transitionEpoch: 4 }],
      ["clear_offline_queue", { key: "/w/Book.scriv", transitionEpoch: 4 }],
    ]);
  });

  it("rejects with the native text when a command fails", async () => {
    freshPage({ answers: { load_offline_queue: { error: "stale account transition" } } });
    await expect(new OfflineQueueStore().load()).rejects.toBe("stale account transition");
  });
});
