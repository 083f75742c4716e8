// The result cache and the client-side rate limiter.
import { RateLimitError, ValidationError } from "./errors";
import type { ClientEvents } from "./clientEvents";
import type { EventSink } from "./events";

export function normalizePositiveFiniteOption(v: number | null | undefined): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined;
}

export interface LRUCacheOptions<V> {
  capacity: number;
  ttlMs?: number | null;
  maxValueSize?: number | null;
  onEvict?: (key: string, value: V) => void;
}

export class LRUCache<V> {
  readonly capacity: number;
  readonly ttlMs?: number;
  readonly maxValueSize?: number;
  private readonly onEvict?: (key: string, value: V) => void;
  private map = new Map<string, { value: V; createdAt: number }>();

  constructor(options: LRUCacheOptions<V>) {
    if (!(options.capacity >= 1)) {
      throw new ValidationError("LRUCache capacity must be at least 1", { code: "INVALID_CAPACITY" });
    }
    this.capacity = options.capacity;
    this.ttlMs = normalizePositiveFiniteOption(options.ttlMs);
    this.maxValueSize = normalizePositiveFiniteOption(options.maxValueSize);
    this.onEvict = options.onEvict;
  }

  private expired(createdAt: number): boolean {
    return this.ttlMs !== undefined && Date.now() - createdAt > this.ttlMs;
  }

  get(key: string): V | undefined {
    const entry = this.map.get(key);
    if (!entry) return undefined;
    if (this.expired(entry.createdAt)) {
      this.map.delete(key);
      return undefined;
    }
    this.map.delete(key);
    this.map.set(key, entry);
    return entry.value;
  }

  set(key: string, value: V): void {
    if (this.maxValueSize !== undefined) {
      let text: string | undefined;
      try {
        text = JSON.stringify(value);
      } catch {
        return;
      }
      if (text === undefined || text.length > this.maxValueSize) return;
    }
    let evicted: [string, V] | undefined;
    if (this.map.has(key)) this.map.delete(key);
    else if (this.map.size >= this.capacity) {
      const oldest = this.map.keys().next().value as string;
      evicted = [oldest, this.map.get(oldest)!.value];
      this.map.delete(oldest);
    }
    this.map.set(key, { value, createdAt: Date.now() });
    if (evicted && this.onEvict) {
      try {
        this.onEvict(evicted[0], evicted[1]);
      } catch {
        // an eviction callback cannot undo the store
      }
    }
  }

  has(key: string): boolean {
    const entry = this.map.get(key);
    if (!entry) return false;
    if (this.expired(entry.createdAt)) {
      this.map.delete(key);
      return false;
    }
    return true;
  }

  delete(key: string): boolean {
    return this.map.delete(key);
  }

  clear(): void {
    this.map.clear();
  }

  get size(): number {
    return this.map.size;
  }
}

const WINDOW_MS = 60_000;

export class RateLimiter {
  readonly limitRpm: number;
  readonly windowMs = WINDOW_MS;
  readonly warningThreshold = 0.8;
  private timestamps: number[] = [];

  constructor(limitRpm: number, private readonly events?: EventSink<ClientEvents>) {
    if (!(typeof limitRpm === "number" && Number.isFinite(limitRpm) && limitRpm > 0)) {
      throw new ValidationError(`Rate limit must be a positive number, got ${limitRpm}`, { code: "INVALID_RATE_LIMIT" });
    }
    this.limitRpm = limitRpm;
  }

  prune(now: number): void {
    while (this.timestamps.length > 0 && this.timestamps[0] <= now - this.windowMs) this.timestamps.shift();
  }

  check(): void {
    const now = Date.now();
    this.prune(now);
    const count = this.timestamps.length;
    if (count >= this.limitRpm) {
      throw new RateLimitError(`Client rate limit exceeded: ${count}/${this.limitRpm} requests in the last 60 s`, {
        code: "CLIENT_RATE_LIMITED",
        retryAfterMs: Math.max(0, this.timestamps[0] + this.windowMs - now),
      });
    }
  }

  record(): void {
    const now = Date.now();
    this.prune(now);
    this.timestamps.push(now);
    const count = this.timestamps.length;
    const utilisation = count / this.limitRpm;
    if (utilisation >= this.warningThreshold) {
      this.events?.emit("rate:warning", {
        currentRpm: count,
        limitRpm: this.limitRpm,
        utilizationPct: Math.round(utilisation * 100),
      });
    }
  }

  acquire(): void {
    this.check();
    this.record();
  }
}
