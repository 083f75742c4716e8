// Retry, poll and delay helpers, random identifiers and SHA-256 shared by the cloud client.
import { abortErrorFor, PollTimeoutError, throwIfAborted } from "./errors";
import type { ClientEvents } from "./clientEvents";
import type { EventSink } from "./events";

export interface RetryOptions {
  maxAttempts?: number;
  initialDelayMs?: number;
  backoffMultiplier?: number;
  maxDelayMs?: number;
  jitterFactor?: number;
  shouldRetry?: (error: unknown) => boolean;
  events?: EventSink<ClientEvents>;
  operationName?: string;
}

export function jitteredDelay(base: number, factor: number): number {
  const b = Math.max(0, base);
  const f = Math.min(1, Math.max(0, factor));
  return b * (1 - f) + Math.random() * (2 * f * b);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function withRetry<T>(operation: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const maxAttempts = options.maxAttempts ?? 3;
  if (maxAttempts < 1) throw new RangeError(`maxAttempts must be >= 1, got ${maxAttempts}`);
  const multiplier = options.backoffMultiplier ?? 2;
  const maxDelayMs = options.maxDelayMs ?? Number.POSITIVE_INFINITY;
  const jitter = options.jitterFactor ?? 0.25;
  const shouldRetry = options.shouldRetry ?? (() => true);
  const operationName = options.operationName ?? "unknown";
  let delay = options.initialDelayMs ?? 500;
  for (let attempt = 1; ; attempt++) {
    try {
      return await operation();
    } catch (error) {
      const last = attempt >= maxAttempts;
      if (!last && shouldRetry(error)) {
        let wait = jitteredDelay(Math.min(delay, maxDelayMs), jitter);
        const retryAfter = (error as { retryAfterMs?: unknown })?.retryAfterMs;
        if (typeof retryAfter === "number" && Number.isFinite(retryAfter) && retryAfter > 0) {
          wait = Math.max(wait, Math.min(retryAfter, maxDelayMs));
        }
        options.events?.emit("retry:attempt", { operation: operationName, attempt, maxAttempts, delayMs: wait, error });
        await sleep(wait);
        delay *= multiplier;
        continue;
      }
      if (last) options.events?.emit("retry:exhausted", { operation: operationName, attempts: maxAttempts, lastError: error });
      throw error;
    }
  }
}

export function abortableDelay(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortErrorFor(signal));
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortErrorFor(signal));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

export interface PollOptions {
  initialIntervalMs?: number;
  backoffMultiplier?: number;
  maxIntervalMs?: number;
  totalTimeoutMs?: number;
  estimatedMs?: number;
  signal?: AbortSignal | null;
}

export async function pollUntil<T>(
  probe: () => Promise<T | null | undefined | false>,
  options: PollOptions = {},
): Promise<T> {
  throwIfAborted(options.signal);
  const total = options.totalTimeoutMs ?? 60_000;
  const maxInterval = options.maxIntervalMs ?? 5000;
  const multiplier = options.backoffMultiplier ?? 2;
  const deadline = Date.now() + total;
  let interval = options.estimatedMs !== undefined && options.estimatedMs > 0 ? options.estimatedMs : (options.initialIntervalMs ?? 200);
  for (;;) {
    throwIfAborted(options.signal);
    const value = await probe();
    if (value !== null && value !== undefined && value !== false) return value as T;
    const now = Date.now();
    if (now >= deadline) throw new PollTimeoutError(total);
    await abortableDelay(Math.min(interval, maxInterval, deadline - now), options.signal);
    interval *= multiplier;
  }
}

function randomBytes(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.getRandomValues === "function") c.getRandomValues(bytes);
  else for (let i = 0; i < n; i++) bytes[i] = Math.floor(Math.random() * 256);
  return bytes;
}

export function randomUuid(): string {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// SHA-256 in plain script: idempotency keys are computed synchronously on the request path,
// and the webview's digest API is asynchronous only.
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
  0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
  0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
  0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
  0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export function sha256Hex(text: string): string {
  const data = new TextEncoder().encode(text);
  const w = new Int32Array(64);
  let h0 = 0x6a09e667 | 0;
  let h1 = 0xbb67ae85 | 0;
  let h2 = 0x3c6ef372 | 0;
  let h3 = 0xa54ff53a | 0;
  let h4 = 0x510e527f | 0;
  let h5 = 0x9b05688c | 0;
  let h6 = 0x1f83d9ab | 0;
  let h7 = 0x5be0cd19 | 0;
  // One 64-byte block at `off`, its words read big-endian straight from the bytes.
  const block = (bytes: Uint8Array, off: number) => {
    for (let i = 0; i < 16; i++, off += 4) w[i] = (bytes[off] << 24) | (bytes[off + 1] << 16) | (bytes[off + 2] << 8) | bytes[off + 3];
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15];
      const y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let a = h0;
    let b = h1;
    let c = h2;
    let d = h3;
    let e = h4;
    let f = h5;
    let g = h6;
    let h = h7;
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h0 = (h0 + a) | 0;
    h1 = (h1 + b) | 0;
    h2 = (h2 + c) | 0;
    h3 = (h3 + d) | 0;
    h4 = (h4 + e) | 0;
    h5 = (h5 + f) | 0;
    h6 = (h6 + g) | 0;
    h7 = (h7 + h) | 0;
  };
  // The whole blocks are read in place; only the last bytes are copied, with the padding and the length in bits.
  const whole = data.length - (data.length % 64);
  for (let off = 0; off < whole; off += 64) block(data, off);
  const tail = new Uint8Array(data.length - whole < 56 ? 64 : 128);
  tail.set(data.subarray(whole));
  tail[data.length - whole] = 0x80;
  const bits = data.length * 8;
  const high = Math.floor(bits / 0x100000000);
  const low = bits >>> 0;
  for (let i = 0; i < 4; i++) {
    tail[tail.length - 8 + i] = high >>> (24 - 8 * i);
    tail[tail.length - 4 + i] = low >>> (24 - 8 * i);
  }
  for (let off = 0; off < tail.length; off += 64) block(tail, off);
  return [h0, h1, h2, h3, h4, h5, h6, h7].map((x) => (x >>> 0).toString(16).padStart(8, "0")).join("");
}
