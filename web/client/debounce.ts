// Merges bursts of whole-text validations, skips edits that change nothing of substance and
// shortens the wait for edits that touch names or story-critical words.
import { LRUCache } from "./cache";
import { ValidationError } from "./errors";

export const defaultCriticalKeywords: readonly string[] = [
  "before", "after", "during", "while", "then", "later", "earlier", "friend", "enemy", "parent", "child", "sibling",
  "married", "love", "hate", "can", "cannot", "must", "never", "always", "magic", "power", "spell",
];

export const DEFAULT_PARTITION = "__default__";

export function splitWords(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== "");
}

export const wordCount = (text: string): number => splitWords(text).length;

export const stripNonAlphanumeric = (text: string): string => text.replace(/[^A-Za-z0-9]/g, "");

export function wordMultisetDistance(a: string[], b: string[]): number {
  const counts = new Map<string, number>();
  for (const w of a) counts.set(stripNonAlphanumeric(w), (counts.get(stripNonAlphanumeric(w)) ?? 0) + 1);
  for (const w of b) counts.set(stripNonAlphanumeric(w), (counts.get(stripNonAlphanumeric(w)) ?? 0) - 1);
  let sum = 0;
  for (const c of counts.values()) sum += Math.abs(c);
  return sum;
}

export function isTrivialEdit(next: string, prev: string): boolean {
  if (next.trim() === prev.trim()) return true;
  return (
    Math.abs(next.length - prev.length) <= 5 &&
    wordMultisetDistance(splitWords(next), splitWords(prev)) < 3 &&
    stripNonAlphanumeric(next) === stripNonAlphanumeric(prev)
  );
}

const NAME_LIKE = /\b(?:[A-Z][A-Za-z']+|[a-z]+[A-Z][A-Za-z']*)\b/g;

function nameLikeWords(text: string): Set<string> {
  const out = new Set<string>();
  for (const m of text.matchAll(NAME_LIKE)) out.add(m[0].replace(/'s$/i, ""));
  return out;
}

export function hasCriticalChange(next: string, prev: string, keywords?: readonly string[] | null): boolean {
  const a = nameLikeWords(next);
  const b = nameLikeWords(prev);
  if (a.size !== b.size || [...a].some((w) => !b.has(w))) return true;
  const list = keywords ?? defaultCriticalKeywords;
  const present = (text: string) => {
    const lower = text.toLowerCase();
    return list.some((k) => lower.includes(k));
  };
  if (present(next) !== present(prev)) return true;
  return Math.abs(next.length - prev.length) > 50;
}

export function debounceLengthFactor(content: string): number {
  const n = wordCount(content);
  if (n > 1000) return 1.5;
  if (n > 500) return 1.2;
  if (n > 100) return 1.0;
  return 0.8;
}

export function resolveMaxPartitions(n?: number): number {
  if (n === undefined) return 100;
  if (typeof n !== "number" || !Number.isFinite(n) || !Number.isInteger(n) || n < 1) {
    throw new ValidationError("DebouncEngine maxPartitions must be a finite integer greater than or equal to 1", {
      code: "INVALID_MAX_PARTITIONS",
    });
  }
  return n;
}

export interface DebounceConfig {
  baseDebounceMs: number;
  criticalKeywords?: readonly string[] | null;
}

export class DebounceEngine {
  readonly config: DebounceConfig;
  readonly maxPartitions: number;
  private readonly previousContent: LRUCache<string>;
  private readonly pendingTimers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(config: DebounceConfig, maxPartitions?: number) {
    this.config = config;
    this.maxPartitions = resolveMaxPartitions(maxPartitions);
    this.previousContent = new LRUCache<string>({
      capacity: this.maxPartitions,
      ttlMs: null,
      maxValueSize: null,
      onEvict: (key) => this.clearPendingTimerForKey(key),
    });
  }

  schedule(content: string, callback: (content: string) => void, key: string = DEFAULT_PARTITION): "queued" | "skipped" {
    this.clearPendingTimerForKey(key);
    const prev = this.previousContent.get(key);
    const arm = (delay: number) => {
      const timer = setTimeout(() => {
        this.pendingTimers.delete(key);
        this.previousContent.set(key, content);
        callback(content);
      }, delay);
      this.setPendingTimer(key, timer);
    };
    if (prev === undefined) {
      arm(this.config.baseDebounceMs);
      return "queued";
    }
    if (isTrivialEdit(content, prev)) {
      this.previousContent.set(key, content);
      return "skipped";
    }
    const base = this.config.baseDebounceMs;
    const delay = hasCriticalChange(content, prev, this.config.criticalKeywords)
      ? Math.min(base, 100)
      : Math.max(50, Math.min(base * debounceLengthFactor(content), 1000));
    arm(delay);
    return "queued";
  }

  clearPendingTimerForKey(key: string): void {
    const timer = this.pendingTimers.get(key);
    if (timer !== undefined) {
      clearTimeout(timer);
      this.pendingTimers.delete(key);
    }
  }

  setPendingTimer(key: string, timer: ReturnType<typeof setTimeout>): void {
    if (!this.pendingTimers.has(key) && this.pendingTimers.size >= this.maxPartitions) {
      const first = this.pendingTimers.keys().next().value as string;
      this.clearPendingTimerForKey(first);
      this.previousContent.delete(first);
    }
    this.pendingTimers.set(key, timer);
  }

  cancel(key?: string): void {
    if (key !== undefined) {
      this.clearPendingTimerForKey(key);
      this.previousContent.delete(key);
      return;
    }
    for (const timer of this.pendingTimers.values()) clearTimeout(timer);
    this.pendingTimers.clear();
    this.previousContent.clear();
  }

  pendingCount(): number {
    return this.pendingTimers.size;
  }
}
