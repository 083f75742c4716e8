// A durable place for a cloud client's offline queue in the native store. The
// manuscript text of a queued operation never leaves the page: only its hash, its
// length and the operation's bookkeeping are written.
import { native } from "../../bridge/native";
import type { OfflineQueueItem, OfflineStorage } from "../../client/offlineQueue";
import { fnv1aHex } from "../../state/ids";

/** The request parameters kept as they are; everything else but the paragraph offsets is dropped. */
export const queuedParamAllowList: readonly string[] = ["requestId", "incremental", "povCharacterId"];

export interface StoredQueuedOperation {
  id: string;
  timestamp: number;
  type: OfflineQueueItem["type"];
  retries: number;
  params: Record<string, unknown>;
}

function codePointCount(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

function paragraphOffsets(map: unknown): { paragraphs: Array<{ id: unknown; start_offset: unknown; end_offset: unknown }> } {
  const list = (map as { paragraphs?: unknown }).paragraphs;
  const paragraphs = Array.isArray(list) ? list : [];
  return {
    paragraphs: paragraphs.map((p) => {
      const entry = (p ?? {}) as Record<string, unknown>;
      return { id: entry.id, start_offset: entry.start_offset, end_offset: entry.end_offset };
    }),
  };
}

/** The stored form of a queued operation: its bookkeeping, the allow-listed parameters and the content's hash and length. */
export function redactQueuedOperation(item: OfflineQueueItem): StoredQueuedOperation {
  const given = item.params ?? {};
  const params: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(given)) {
    if (queuedParamAllowList.includes(name) && value !== undefined) params[name] = value;
  }
  if (given.paragraphMap != null) params.paragraphMap = paragraphOffsets(given.paragraphMap);
  const content = typeof given.content === "string" ? given.content : "";
  params.contentHash = fnv1aHex(content);
  params.contentChars = codePointCount(content);
  params.contentOmitted = true;
  return { id: item.id, timestamp: item.timestamp, type: item.type, retries: item.retries, params };
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** The operations of a stored text that can run again: validations that still carry their text. */
export function restorableOperations(text: string | null | undefined): OfflineQueueItem[] {
  if (!text) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const kept: OfflineQueueItem[] = [];
  for (const element of parsed) {
    if (!isRecord(element) || !isRecord(element.params)) continue;
    const { id, timestamp, type, retries, params } = element;
    if (params.contentOmitted === true || typeof params.content !== "string") continue;
    if (typeof id !== "string" || typeof timestamp !== "number" || typeof retries !== "number" || type !== "validate") continue;
    kept.push({ id, timestamp, type, retries, params });
  }
  return kept;
}

/** One source's queue storage, keyed by its path and the owner epoch of its session. */
export class OfflineQueueStore implements OfflineStorage {
  constructor(
    readonly key: string = "",
    readonly transitionEpoch: number = 0,
  ) {}

  async save(items: OfflineQueueItem[]): Promise<void> {
    const queueJson = JSON.stringify(items.map(redactQueuedOperation));
    await native.saveOfflineQueue({ key: this.key, queueJson, transitionEpoch: this.transitionEpoch });
  }

  async load(): Promise<OfflineQueueItem[]> {
    return restorableOperations(await native.loadOfflineQueue({ key: this.key, transitionEpoch: this.transitionEpoch }));
  }

  async clear(): Promise<void> {
    await native.clearOfflineQueue({ key: this.key, transitionEpoch: this.transitionEpoch });
  }
}
