// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { CloudClient } from "./client";
import { closeReasonForCode, PollingTransport, rewriteStreamUrl, SSETransport, type TransportMessage } from "./transports";
import { useFakeClock } from "../tests/support/fakeClock";
import { flush, json, sseStream, stubFetch } from "../tests/support/fetchStub";
import { BASE, sessionAnswer } from "../tests/support/clientHarness";

useFakeClock();

async function openTransport(timeoutMs?: number) {
  const stream = sseStream();
  const stub = stubFetch(() => stream.response());
  const t = new SSETransport(timeoutMs);
  const messages: TransportMessage[] = [];
  const errors: string[] = [];
  t.on("message", (m) => messages.push(m));
  t.on("error", (e) => errors.push(e.message));
  await t.connect("http://api.test/events", "tok", undefined, "s1");
  return { t, stream, stub, messages, errors };
}

describe("event stream parsing", () => {
  const event = 'data: {"type":"pong","note":"é"}';
  const endings: Array<[string, string]> = [["LF", "\n"], ["CR", "\r"], ["CRLF", "\r\n"]];

  it.each(endings)("dispatches one event for %s line ends at every chunk boundary", async (_name, eol) => {
    const text = `: heartbeat${eol}event: ignored${eol}${event}${eol}${eol}`;
    const bytes = new TextEncoder().encode(text);
    for (let cut = 1; cut < bytes.length; cut++) {
      const { t, stream, messages } = await openTransport();
      stream.pushBytes(bytes.slice(0, cut));
      await flush();
      stream.pushBytes(bytes.slice(cut));
      await flush();
      expect(messages, `cut at ${cut}`).toEqual([{ type: "pong", note: "é" }]);
      t.disconnect();
    }
  });

  it.each([
    ["a lone LF, then a blank line", ['data: {"type":"pong"}\r', "\n", '\ndata: {"type":"sync_ack"}\n\n']],
    ["a lone LF, then a blank line on its own", ['data: {"type":"pong"}\r', "\n", "\n", 'data: {"type":"sync_ack"}\n\n']],
    ["an empty chunk, a lone LF, then a blank line", ['data: {"type":"pong"}\r', "", "\n", '\ndata: {"type":"sync_ack"}\n\n']],
  ])("a chunk ending in CR followed by %s keeps both events", async (_name, chunks) => {
    const { t, stream, messages } = await openTransport();
    for (const chunk of chunks) {
      stream.push(chunk);
      await flush();
    }
    expect(messages).toEqual([{ type: "pong" }, { type: "sync_ack" }]);
    t.disconnect();
  });

  const MiB = 1024 * 1024;
  it.each<[string, string[], string]>([
    ["a line without its end", [`data: ${"x".repeat(MiB - 6)}`, "y"], "Event stream line longer than 1 MiB"],
    ["an event of many data lines", Array.from({ length: 17 }, () => `data: ${"x".repeat(64 * 1024)}\n`), "Event stream event larger than 1 MiB"],
  ])("%s over 1 MiB ends the stream with a client error, and it is opened again", async (_label, chunks, message) => {
    const { t, stream, stub, errors, messages } = await openTransport();
    for (const chunk of chunks) stream.push(chunk);
    await flush(40);
    expect(errors[0]).toBe(message);
    expect(stub.calls).toHaveLength(2);
    expect(messages).toEqual([]);
    t.disconnect();
  });

  it("takes a line of exactly 1 MiB", async () => {
    const { t, stream, errors, messages } = await openTransport();
    const event = `{"type":"pong","pad":"${"x".repeat(MiB - 29)}"}`;
    stream.push(`data:${event}\n\n`);
    await flush();
    expect(errors).toEqual([]);
    expect(messages).toHaveLength(1);
    t.disconnect();
  });

  it("joins data lines with LF, accepts data with or without a space, and drops what is not a transport message", async () => {
    const { t, stream, messages, stub } = await openTransport();
    stream.push('data:{"type":"sync_ack",\ndata: "n":1}\n\n');
    stream.push('data: {"type":"unknown"}\n\ndata: not json\n\n\n\nid: 4\nretry: 10\n');
    stream.push('data: {"type":"job_status"}\r\n\r\n');
    await flush();
    expect(messages).toEqual([{ type: "sync_ack", n: 1 }, { type: "job_status" }]);
    expect(stub.calls[0].headers).toEqual({ Accept: "text/event-stream", Authorization: "Bearer tok", "X-Session-ID": "s1" });
    t.disconnect();
  });
});

describe("event stream liveness", () => {
  it("chunks every 30 s keep the stream open; 45 s of silence reconnects", async () => {
    const { t, stream, stub } = await openTransport();
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(30_000);
      stream.push(":");
    }
    expect(stub.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(stub.calls).toHaveLength(2);
    t.disconnect();
  });

  it("a disconnect while the first opening is pending fails the connect", async () => {
    stubFetch(() => new Promise<Response>(() => undefined));
    const t = new SSETransport();
    const pending = t.connect("http://api.test/events", "tok").catch((e) => e);
    t.disconnect();
    expect(await pending).toMatchObject({ code: "CLIENT_CLOSED", message: "SSE connection closed before it opened" });
  });

  it("a first 401 takes one refreshed token; a second 401 fails the connect", async () => {
    const stub = stubFetch(() => json(401, ""));
    const refresher = vi.fn(async () => "fresh");
    const t = new SSETransport();
    const err = await t.connect("http://api.test/events", "tok", refresher).catch((e) => e);
    expect(err).toMatchObject({ code: "NETWORK_ERROR", message: "SSE connection failed", cause: { code: "SSE_UNAUTHORIZED" } });
    expect(refresher).toHaveBeenCalledTimes(1);
    expect(stub.calls.map((c) => c.headers.Authorization)).toEqual(["Bearer tok", "Bearer fresh"]);
  });

  it("a throwing listener is logged and the others still run", async () => {
    const { t, stream, messages } = await openTransport();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    t.on("message", () => {
      throw new Error("bad listener");
    });
    t.on("message", (m) => messages.push(m));
    stream.push('data: {"type":"pong"}\n\n');
    await flush();
    expect(messages).toEqual([{ type: "pong" }, { type: "pong" }]);
    expect(errors).toHaveBeenCalledWith("Error in SSETransport listener for event: message: Error: bad listener");
    t.disconnect();
  });

  it("polling counts as connected for 45 s after a success", () => {
    const p = new PollingTransport();
    expect(p.isConnected()).toBe(false);
    p.markSuccess();
    vi.advanceTimersByTime(44_999);
    expect(p.connectionState()).toBe("connected");
    vi.advanceTimersByTime(1);
    expect(p.isConnected()).toBe(false);
  });
});

describe("client transport lifecycle", () => {
  const names = ["transport:connect", "transport:disconnect", "transport:reconnect", "transport:dead", "transport:fallback"];

  async function clientWithStream(eventsAnswer: () => Response | Promise<Response>) {
    const stub = stubFetch((req) => {
      if (req.method === "POST") return json(201, sessionAnswer());
      if (req.path.includes("/events")) return eventsAnswer();
      return json(200, {});
    });
    const connection: boolean[] = [];
    const client = new CloudClient({
      baseUrl: BASE, token: "t", platform: "scrivener", disableWebSocket: true,
      onConnectionChange: (up) => connection.push(up),
    });
    const seen: Array<[string, unknown, number]> = [];
    for (const n of names) client.events.on(n, (p) => seen.push([n, p, Date.now()]));
    await client.createSession({ projectId: "p1", platform: "scrivener", clientVersion: "1" });
    return { client, stub, seen, connection };
  }

  it("opens the stream on the configured host with the server's path and query", async () => {
    const stream = sseStream();
    const { stub, seen, client } = await clientWithStream(() => stream.response());
    const url = "http://api.test/api/v1/integrations/sessions/s1/events?x=1";
    expect(stub.calls.find((c) => c.path.includes("/events"))!.url).toBe(url);
    expect(seen.map(([n, p]) => [n, p])).toEqual([["transport:connect", { transport: "sse", url }]]);
    await client.close();
  });

  it("reconnects after waits of 0, 1, 2 and 3 s, then reports dead, closes and falls back to polling", async () => {
    const stream = sseStream();
    const opens: number[] = [];
    const { seen, connection, client } = await clientWithStream(() => {
      opens.push(Date.now());
      return opens.length === 1 ? stream.response() : json(503, "");
    });
    const start = Date.now();
    stream.end();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(opens.slice(1).map((t) => t - start)).toEqual([0, 1000, 3000, 6000]);
    const tail = seen.slice(1).map(([n, p, at]) => [n, p, at - start]);
    expect(tail).toEqual([
      ["transport:dead", { lastTransport: "sse", lastState: "disconnected", reason: "SSE reconnect failed after 5 attempts" }, 10_000],
      ["transport:disconnect", { transport: "sse", reason: "connection_closed" }, 10_000],
      ["transport:fallback", { from: "sse", to: "polling", reason: "SSE reconnect failed after 5 attempts" }, 10_000],
      ["transport:connect", { transport: "polling", url: "" }, 10_000],
    ]);
    expect(connection).toEqual([false, true]);
    expect(client.transport).toBeInstanceOf(PollingTransport);
  });

  it("a handshake with the wrong content type falls back to polling at once", async () => {
    const { seen, client } = await clientWithStream(() => new Response("hello", { status: 200, headers: { "Content-Type": "text/plain" } }));
    expect(seen.map(([n, p]) => [n, p])).toEqual([
      ["transport:fallback", { from: "sse", to: "polling", reason: "SSE connection failed" }],
      ["transport:connect", { transport: "polling", url: "" }],
    ]);
    expect(client.transport).toBeInstanceOf(PollingTransport);
  });

  it("a reopened stream reports the reconnection and drains the offline queue", async () => {
    const streams = [sseStream(), sseStream()];
    let n = 0;
    const { seen, connection, client, stub } = await clientWithStream(() => streams[n++].response());
    client.wasOffline = true;
    client.offlineQueue.enqueue("validate", { content: "queued" });
    streams[0].end();
    await vi.advanceTimersByTimeAsync(10);
    expect(seen.map(([name]) => name)).toEqual(["transport:connect", "transport:reconnect"]);
    expect(seen[1][1]).toEqual({ transport: "sse", attempt: 0, delayMs: 0 });
    expect(connection).toEqual([true]);
    expect(stub.calls.some((c) => c.path.endsWith("/validate:enqueue"))).toBe(true);
    await client.close();
  });
});

describe("stream address and close reasons", () => {
  it.each([
    ["https://other.host:9/api/v1/s/events?a=1#frag", "https://app.test/api", "https://app.test/api/v1/s/events?a=1"],
    ["wss://other.host/ws?t=1", "https://app.test/api/", "wss://app.test/ws?t=1"],
    ["ws://other.host/ws", "http://127.0.0.1:8080/api", "ws://127.0.0.1:8080/ws"],
    ["/relative/events", "https://app.test/api", "/relative/events"],
  ])("%s on %s", (server, base, out) => expect(rewriteStreamUrl(server, base)).toBe(out));

  it.each([[1008, "policy_violation"], [4000, "auth_failure"], [4001, "concurrent_session"], [1006, "connection_closed"], [undefined, "connection_closed"]])(
    "code %s", (code, reason) => expect(closeReasonForCode(code)).toBe(reason));
});
