// Failed syncs sent again by themselves, with fake timers: when the session
// answers again, on the heartbeat timer's back-off, never for a paused source.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CloudClient } from "../../client/client";
import { companionStore, initialCompanionData, selectLastChangeDetectedAt } from "../../state/store";
import { useFakeClock } from "../../tests/support/fakeClock";
import type { SourceSessionContext } from "../sources/sessionManager";
import { RESEND_FIRST_MS, RESEND_UNREACHABLE_MAX_MS, ResendEngine } from "./resend";

useFakeClock();

const PATH = "/w/Book.scriv";

/** A ready session whose heartbeat and sync answer as the service would: `up` says whether it is there. */
function session(service: { up: boolean }) {
  const heartbeat = vi.fn(async () => {
    if (!service.up) throw new TypeError("Failed to fetch");
    return {};
  });
  const syncDocument = vi.fn(async () => {
    if (!service.up) throw new TypeError("Failed to fetch");
    companionStore.getState().setSyncStateFor(PATH, { status: "idle", unreachable: false });
    return { content: "", ingestion: "ready" as const, documentIds: [] };
  });
  const context = { client: { heartbeat } as unknown as CloudClient, syncDocument } as unknown as SourceSessionContext;
  return { context, heartbeat, syncDocument };
}

let engine: ResendEngine | null = null;
const store = () => companionStore.getState();

beforeEach(() => {
  companionStore.setState(initialCompanionData());
  companionStore.setState({ watchedPaths: [PATH], sources: { [PATH]: { connection: "disconnected" } } });
});
afterEach(() => {
  engine?.stop();
  engine = null;
});

describe("ResendEngine", () => {
  it("sends a sync that failed for want of the service as soon as its connection returns", async () => {
    const service = { up: false };
    const s = session(service);
    engine = new ResendEngine(() => s.context);
    store().setSyncStateFor(PATH, { status: "error", unreachable: true });
    service.up = true;
    store().setConnectionFor(PATH, "connected");
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncDocument).toHaveBeenCalledOnce();
    expect(selectLastChangeDetectedAt(store(), PATH)).not.toBeNull();
  });

  it("a renewed session sends it at once", async () => {
    const service = { up: false };
    const old = session(service);
    let current = old;
    engine = new ResendEngine(() => current.context);
    store().setSyncStateFor(PATH, { status: "error", unreachable: false });
    service.up = true;
    current = session(service);
    engine.setContextFor(() => current.context);
    await vi.advanceTimersByTimeAsync(0);
    expect([old.syncDocument.mock.calls.length, current.syncDocument.mock.calls.length]).toEqual([0, 1]);
  });

  it("otherwise asks for a heartbeat on a doubling timer, and sends once one is answered", async () => {
    const service = { up: false };
    const s = session(service);
    engine = new ResendEngine(() => s.context);
    store().setSyncStateFor(PATH, { status: "error", unreachable: true });
    const beats: number[] = [];
    s.heartbeat.mockImplementation(async () => {
      beats.push(Date.now());
      if (!service.up) throw new TypeError("Failed to fetch");
      return {};
    });
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(RESEND_FIRST_MS * 7 + RESEND_UNREACHABLE_MAX_MS);
    expect(beats.map((t) => t - start)).toEqual([2_000, 6_000, 14_000, 24_000]);
    expect(s.syncDocument).not.toHaveBeenCalled();
    service.up = true;
    await vi.advanceTimersByTimeAsync(RESEND_UNREACHABLE_MAX_MS);
    expect(s.syncDocument).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(RESEND_UNREACHABLE_MAX_MS * 3);
    expect(s.heartbeat).toHaveBeenCalledTimes(5);
  });

  it("leaves a paused source alone", async () => {
    const s = session({ up: true });
    engine = new ResendEngine(() => s.context);
    store().updateSourceSettings(PATH, { paused: true });
    store().setSyncStateFor(PATH, { status: "error" });
    store().setConnectionFor(PATH, "connected");
    await vi.advanceTimersByTimeAsync(RESEND_UNREACHABLE_MAX_MS * 3);
    expect([s.heartbeat.mock.calls.length, s.syncDocument.mock.calls.length]).toEqual([0, 0]);
  });
});
