// Operations that failed for want of a network, kept and replayed one at a time when a transport comes back.
import type { ClientEvents, DrainResult, OfflineOperationType } from "./clientEvents";
import type { EventSink } from "./events";
import { randomUuid } from "./util";

export type { DrainResult, OfflineOperationType } from "./clientEvents";

export interface OfflineQueueItem {
  id: string;
  timestamp: number;
  type: OfflineOperationType;
  params: Record<string, unknown>;
  retries: number;
}

export interface OfflineStorage {
  load(): Promise<OfflineQueueItem[]> | OfflineQueueItem[];
  save(items: OfflineQueueItem[]): Promise<void> | void;
  clear(): Promise<void> | void;
}

export interface OfflineQueueOptions {
  maxSize?: number;
  maxRetries?: number;
  ttlMs?: number;
  storage?: OfflineStorage;
  events?: EventSink<ClientEvents>;
}

export class OfflineQueue {
  readonly maxSize: number;
  readonly maxRetries: number;
  readonly ttlMs: number;
  private queue: OfflineQueueItem[] = [];
  private readonly storage?: OfflineStorage;
  private readonly events?: EventSink<ClientEvents>;
  private initialized = false;
  private persistChain: Promise<void> = Promise.resolve();

  constructor(options: OfflineQueueOptions = {}) {
    this.maxSize = options.maxSize ?? 100;
    this.maxRetries = options.maxRetries ?? 3;
    this.ttlMs = options.ttlMs ?? 300_000;
    this.storage = options.storage;
    this.events = options.events;
  }

  async init(): Promise<void> {
    if (this.initialized || !this.storage) return;
    this.initialized = true;
    try {
      const stored = await this.storage.load();
      if (Array.isArray(stored)) {
        // Restored items are older than anything queued in this run; the bound holds over both.
        const merged = [...stored.slice(Math.max(0, stored.length - this.maxSize)), ...this.queue];
        this.queue = merged.slice(Math.max(0, merged.length - this.maxSize));
      }
    } catch {
      // a queue that cannot be restored starts empty
    }
  }

  enqueue(type: OfflineOperationType, params: Record<string, unknown>): OfflineQueueItem {
    while (this.queue.length >= this.maxSize) this.queue.shift();
    const item: OfflineQueueItem = { id: randomUuid(), timestamp: Date.now(), type, params, retries: 0 };
    this.queue.push(item);
    this.events?.emit("queue:enqueue", { operationId: item.id, operationType: type, queueSize: this.queue.length });
    void this.persist();
    return item;
  }

  dequeue(): OfflineQueueItem | undefined {
    const item = this.queue.shift();
    if (item) void this.persist();
    return item;
  }

  peek(): OfflineQueueItem | undefined {
    return this.queue[0];
  }

  async drain(handler: (item: OfflineQueueItem) => Promise<unknown>): Promise<DrainResult> {
    const result: DrainResult = { processed: 0, failed: 0, expired: 0 };
    const now = Date.now();
    const items = this.queue.slice(0, this.queue.length);
    const remove = new Set<OfflineQueueItem>();
    for (const item of items) {
      if (now - item.timestamp > this.ttlMs) {
        result.expired++;
        remove.add(item);
        continue;
      }
      try {
        await handler(item);
        result.processed++;
        remove.add(item);
      } catch {
        item.retries++;
        result.failed++;
        if (item.retries >= this.maxRetries) remove.add(item);
      }
    }
    this.queue = this.queue.filter((i) => !remove.has(i));
    await this.persist();
    return result;
  }

  async clear(): Promise<void> {
    this.queue = [];
    if (!this.storage) return;
    const storage = this.storage;
    const done = this.persistChain.then(async () => {
      try {
        await storage.clear();
      } catch {
        // the stored copy is overwritten by the next save anyway
      }
    });
    this.persistChain = done;
    await done;
  }

  get size(): number {
    return this.queue.length;
  }

  get isEmpty(): boolean {
    return this.queue.length === 0;
  }

  /** Items in order, oldest first (a copy). */
  items(): OfflineQueueItem[] {
    return this.queue.map((i) => ({ ...i }));
  }

  persist(): Promise<void> {
    if (!this.storage) return Promise.resolve();
    const storage = this.storage;
    const copy = this.queue.map((i) => ({ ...i }));
    const next = this.persistChain.then(async () => {
      try {
        await storage.save(copy);
      } catch {
        // a failed write is replaced by the next one
      }
    });
    this.persistChain = next;
    return next;
  }
}
