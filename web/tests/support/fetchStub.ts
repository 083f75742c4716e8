// A scripted stand-in for fetch in unit tests of the cloud client.
import { vi } from "vitest";

export interface StubRequest {
  url: string;
  path: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  signal?: AbortSignal | null;
}

export type StubHandler = (req: StubRequest) => Response | Promise<Response>;

export function json(status: number, body?: unknown, headers: Record<string, string> = {}): Response {
  const text = body === undefined ? null : typeof body === "string" ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, { status, headers: { "Content-Type": "application/json", ...headers } });
}

export function stubFetch(handler: StubHandler) {
  const calls: StubRequest[] = [];
  const fn = vi.fn(async (input: string | URL, init: RequestInit = {}) => {
    const url = String(input);
    const parsed = new URL(url);
    const raw = init.body === undefined || init.body === null ? undefined : String(init.body);
    let body: unknown = raw;
    try {
      body = raw === undefined ? undefined : JSON.parse(raw);
    } catch {
      // kept as text
    }
    const req: StubRequest = {
      url,
      path: parsed.pathname + parsed.search,
      method: (init.method ?? "GET").toUpperCase(),
      headers: { ...(init.headers as Record<string, string>) },
      body,
      signal: init.signal,
    };
    calls.push(req);
    if (init.signal?.aborted) throw init.signal.reason;
    return handler(req);
  });
  vi.stubGlobal("fetch", fn);
  return { calls, fn };
}

/** A text/event-stream answer whose chunks the test pushes. */
export function sseStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  const enc = new TextEncoder();
  return {
    response: () => new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }),
    push: (text: string) => controller.enqueue(enc.encode(text)),
    pushBytes: (bytes: Uint8Array) => controller.enqueue(bytes),
    end: () => {
      try {
        controller.close();
      } catch {
        // already closed by an abort
      }
    },
  };
}

/** Lets pending promise chains run under fake timers. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
