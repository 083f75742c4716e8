// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SdkError } from "./errors";
import { WebSocketTransport } from "./transports";

class FakeSocket {
  static instances: FakeSocket[] = [];
  static failOnCreate = false;
  readyState = 0;
  sent: unknown[] = [];
  closedWith?: { code?: number; reason?: string };
  onopen: (() => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.instances.push(this);
    if (FakeSocket.failOnCreate) queueMicrotask(() => this.serverClose(1006));
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close(code?: number, reason?: string) {
    this.closedWith = { code, reason };
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  serverClose(code: number) {
    this.readyState = 3;
    this.onclose?.({ code, reason: "" });
  }
  message(obj: unknown) {
    this.onmessage?.({ data: JSON.stringify(obj) });
  }
}

const last = () => FakeSocket.instances.at(-1)!;

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.instances = [];
  FakeSocket.failOnCreate = false;
  vi.stubGlobal("WebSocket", FakeSocket);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function connected() {
  const t = new WebSocketTransport();
  const events: Array<[string, unknown]> = [];
  for (const n of ["open", "close", "error", "message"]) t.on(n, (p) => events.push([n, p]));
  const pending = t.connect("wss://api.test/ws", "tok");
  last().open();
  await pending;
  return { t, events };
}

describe("WebSocket transport", () => {
  it("authenticates on open and stops for good on a concurrent-session close", async () => {
    const { t, events } = await connected();
    expect(last().sent[0]).toEqual({ type: "auth", payload: { token: "tok" } });
    last().serverClose(4001);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.instances).toHaveLength(1);
    expect(t.connectionState()).toBe("disconnected");
    expect(events.at(-1)).toEqual(["close", { code: 4001, reason: "" }]);
  });

  it("reconnects an abnormal close with growing delays and is dead after 10 attempts", async () => {
    const { events } = await connected();
    FakeSocket.failOnCreate = true;
    const created: number[] = [];
    const start = Date.now();
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    last().serverClose(1006);
    for (let i = 0; i < 400; i++) {
      const before = FakeSocket.instances.length;
      await vi.advanceTimersByTimeAsync(1000);
      if (FakeSocket.instances.length > before) created.push(Date.now() - start);
    }
    expect(created).toEqual([1000, 3000, 7000, 15000, 31000, 61000, 91000, 121000, 151000, 181000]);
    expect(FakeSocket.instances).toHaveLength(11);
    const dead = events.flatMap(([n, p]) => (n === "error" && p instanceof SdkError && p.code === "TRANSPORT_DEAD" ? [p] : []));
    expect(dead.map((p) => p.message)).toEqual(["WebSocket reconnect failed: 10/10 attempts exhausted"]);
  });

  it("rejects authentication without a refresher and closes a zombie connection", async () => {
    const a = await connected();
    last().message({ type: "auth_error" });
    expect(last().closedWith).toEqual({ code: 4000, reason: "Authentication rejected" });
    expect(a.events.find(([n]) => n === "error")![1]).toMatchObject({ code: "AUTH_REJECTED" });

    await connected();
    await vi.advanceTimersByTimeAsync(25_000);
    expect(last().sent.at(-1)).toEqual({ type: "ping" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(last().closedWith).toEqual({ code: 4004, reason: "Zombie connection detected" });
  });

  it("acknowledges results, asks for a replay after re-authentication and queues while closed", async () => {
    const { t, events } = await connected();
    last().message({ type: "auth_ok", correlation_id: "c1" });
    last().message({ type: "validation_result", message_id: "m1", payload: {} });
    expect(last().sent.at(-1)).toEqual({ type: "ack", payload: { message_id: "m1" } });
    last().message({ type: "auth_ok", correlation_id: "c2" });
    expect(last().sent.at(-1)).toEqual({ type: "replay", payload: { previous_correlation_id: "c1", last_message_id: "m1" } });
    last().message({ type: "nonsense" });
    expect(events.filter(([n]) => n === "message")).toHaveLength(3);
    t.disconnect();
    for (let i = 0; i < 105; i++) t.send({ n: i });
    expect(t.isConnected()).toBe(false);
  });
});
