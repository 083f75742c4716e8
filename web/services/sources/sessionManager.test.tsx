// Source sessions against the fake service over real HTTP and the fake native bridge.
import { act, render, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { describe, expect, it, vi } from "vitest";
import { currentOwnerEpoch } from "../conventions";
import type { ScrivenerDocument } from "../../bridge/native";
import { companionStore, selectFocusedSummary, selectSource } from "../../state/store";
import type { FakeAnswer, FakeHostControl } from "../../tests/fake-bridge/host";
import { freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { useSourceSessionCleanup } from "../../tests/support/sourceHarness";
import { installSourceAnalytics } from "./analytics";
import { useFocusedSourceUnits } from "./adapter";
import { classifyTransportFallbackReason } from "./bookSession";
import { SourceServicesProvider, useSourceServices, type SourceServices } from "./sessionManager";

const fake = useFakeService();
useFreshPageCleanup();
useSourceSessionCleanup();

const BOOK = "/w/Book.scriv";
const OTHER = "/w/Other.scriv";
const SESSIONS = "POST /api/v1/integrations/sessions";
const PUSH = "PUT /api/v1/integrations/sessions/:sid/sync";

const scenes = (count: number): ScrivenerDocument[] =>
  Array.from({ length: count }, (_, i) => ({ uuid: `u${i}`, title: `Scene ${i}`, content: `Scene ${i} text.` }));

let services: SourceServices | null = null;
function Probe() {
  const current = useSourceServices();
  useEffect(() => {
    services = current;
  });
  return null;
}

function start(
  options: { paths?: string[]; focused?: string; documents?: ScrivenerDocument[]; answers?: Record<string, FakeAnswer>; projectId?: string } = {},
): FakeHostControl {
  const paths = options.paths ?? [BOOK];
  const manuscript = { kind: "scrivener" as const, project: { title: "Book", documents: options.documents ?? scenes(2) } };
  const host = freshPage({ manuscripts: Object.fromEntries(paths.map((p) => [p, manuscript])), answers: options.answers, credential: "rt-stored" }, fake.url);
  companionStore.setState({
    token: fake.issueTokens().accessToken,
    accountId: "user-1",
    activeProjectId: options.projectId ?? "proj-1",
    watchedPaths: paths,
    focusedPath: options.focused ?? paths[0],
  });
  services = null;
  render(
    <SourceServicesProvider>
      <Probe />
    </SourceServicesProvider>,
  );
  return host;
}

const ready = () => waitFor(() => expect(services?.isSessionReady).toBe(true));
const state = () => companionStore.getState();

describe("SourceSessionManager: opening a session", () => {
  it("loads the stored queue and the version first, and is ready only once the session exists", async () => {
    fake.script(SESSIONS, { delayMs: 150 });
    const host = start();
    await waitFor(() => expect(fake.log().some((e) => e.route === SESSIONS)).toBe(true));
    expect(services).toBeNull();
    expect(selectSource(state(), BOOK).connection).toBe("connecting");
    expect(host.commands()).toEqual(["load_offline_queue", "plugin:app|version"]);
    expect(host.calls[0].args).toEqual({ key: BOOK, transitionEpoch: currentOwnerEpoch() });

    await ready();
    expect(fake.log().find((e) => e.route === SESSIONS)?.body).toMatchObject({ project_id: "proj-1", platform: "scrivener", client_version: "0.1.24" });
    await waitFor(() => expect(selectSource(state(), BOOK).connection).toBe("connected"));
    expect(selectSource(state(), BOOK).transport).toBe("sse");
    expect(services?.contextFor(BOOK)?.client).toBe(services?.client);
  });

  it.each([
    [
      "a client the service declares too old",
      { status: 426, body: { detail: { error: "update_required", minimum_version: "0.3.0" } } },
      "update_required",
      "disconnected",
    ],
    ["the service failing", Array.from({ length: 10 }, () => ({ status: 500, body: { detail: "Internal error" } })), undefined, "disconnected"],
    ["any other failure", { status: 404, body: { detail: "Unknown project" } }, undefined, "error"],
  ])("%s: no ready session, and the connection shows why", async (_, fault, failure, connection) => {
    fake.script(SESSIONS, fault);
    start();
    // The client asks a failing service again a few times on its own before it gives up.
    await waitFor(() => expect(selectSource(state(), BOOK).connection).toBe(connection), { timeout: 20_000 });
    expect(selectSource(state(), BOOK).sessionFailure).toBe(failure);
    expect(services).toBeNull();
  });

  it("tells a project the service no longer has from a lost connection, and opens the session once another is chosen", async () => {
    start({ projectId: "proj-gone" });
    await waitFor(() => expect(selectSource(state(), BOOK).sessionFailure).toBe("project_missing"));
    expect(selectSource(state(), BOOK).connection).toBe("connected");
    expect(selectFocusedSummary(state()).connectionStatus).toBe("connected");
    expect(services).toBeNull();
    act(() => state().setActiveProjectId("proj-1"));
    await ready();
    expect(selectSource(state(), BOOK).sessionFailure).toBeUndefined();
    expect(selectSource(state(), BOOK).connection).toBe("connected");
  });

  it("leaves a failure it did not find, a project moved on disk, to the watcher", async () => {
    start();
    await ready();
    act(() => state().setSessionFailureFor(BOOK, "moved_project"));
    const before = fake.log().filter((e) => e.route === SESSIONS).length;
    act(() => state().setToken(fake.issueTokens().accessToken));
    await waitFor(() => expect(fake.log().filter((e) => e.route === SESSIONS).length).toBe(before + 1));
    await ready();
    expect(selectSource(state(), BOOK).sessionFailure).toBe("moved_project");
  });

  it("gives no services while the focused source is not ready, even when another source is", async () => {
    fake.script(SESSIONS, [{ delayMs: 0 }, { delayMs: 300 }]);
    start({ paths: [OTHER, BOOK], focused: BOOK });
    await waitFor(() => expect(selectSource(state(), OTHER).connection).toBe("connected"));
    expect(services).toBeNull();
    await ready();
    expect(services?.contextFor(OTHER)?.isSessionReady).toBe(true);
    expect(services?.contextFor("/w/Unknown.scriv")).toBeNull();
  });

  it("closes every session and opens it again with a renewed token", async () => {
    start();
    await ready();
    const first = services!.client;
    const renewed = fake.issueTokens().accessToken;
    act(() => state().setToken(renewed));
    await waitFor(() => expect(services?.client).not.toBe(first));
    await ready();
    expect(fake.sessions().slice(-2).map((s) => s.deleted)).toEqual([true, false]);
    expect(fake.log().filter((e) => e.route === SESSIONS).map((e) => e.headers.authorization)).toEqual([expect.anything(), `Bearer ${renewed}`]);
  });

  it("ends the session when the source leaves the watched list", async () => {
    start();
    await ready();
    act(() => state().removeWatchedPath(BOOK));
    await waitFor(() => expect(fake.sessions().at(-1)?.deleted).toBe(true));
    expect(services).toBeNull();
  });
});

describe("SourceSessionManager: client events", () => {
  it("records the first canon version; a later different one marks results stale once", async () => {
    const host = start();
    await ready();
    const emit = (canonVersion: string) => act(() => services!.client.events.emit("canon:version", { canonVersion, source: "heartbeat" }));
    emit("cv-1");
    emit("cv-1");
    expect(host.commands()).not.toContain("mark_canon_version_changed");
    expect(selectSource(state(), BOOK).validation?.stale).toBeUndefined();
    emit("cv-2");
    emit("cv-2");
    expect(host.calls.filter((c) => c.cmd === "mark_canon_version_changed").map((c) => c.args)).toEqual([
      { canonVersion: "cv-2", transitionEpoch: currentOwnerEpoch() },
    ]);
    expect(selectSource(state(), BOOK).validation?.stale).toBe(true);
  });

  it("follows transports into the store and reports fallbacks and queue drains", async () => {
    const captured = vi.fn();
    installSourceAnalytics(captured);
    start();
    await ready();
    const emit = (event: string, payload: unknown) => act(() => services!.client.events.emit(event, payload));
    emit("transport:disconnect", { transport: "sse" });
    expect([selectSource(state(), BOOK).connection, selectSource(state(), BOOK).transport]).toEqual(["disconnected", undefined]);
    emit("transport:reconnect", { transport: "websocket" });
    expect(selectSource(state(), BOOK).connection).toBe("disconnected");
    emit("transport:connect", { transport: "polling" });
    expect([selectSource(state(), BOOK).connection, selectSource(state(), BOOK).transport]).toEqual(["connected", "polling"]);
    emit("transport:fallback", { from: "sse", to: "polling", reason: "Stream TIMEOUT after 45 s" });
    emit("queue:drain:complete", { processed: 2, failed: 1, expired: 1, durationMs: 40 });
    expect(captured.mock.calls).toEqual([
      ["companion.transport_fallback", { from: "sse", to: "polling", reason: "timeout" }],
      ["companion.offline_queue_drained", { items: 4, duration_ms: 40 }],
    ]);
  });

  it.each([
    ["an expired refresh token ends the account session", { status: 401, body: { detail: "invalid_grant" } }, "signed out"],
    ["a renewed token replaces the old one", null, "renewed"],
  ])("an expired sign-in: %s", async (_, tokenFault, expected) => {
    const host = start();
    await ready();
    const old = state().token;
    if (tokenFault) fake.script("POST /api/v1/auth/token", tokenFault);
    else host.state.credential = fake.issueTokens().refreshToken;
    act(() => void services!.client.config.onAuthExpired?.());
    expect(selectSource(state(), BOOK).connection).toBe("error");
    await waitFor(() => expect(state().token).not.toBe(old));
    expect(state().token === null ? "signed out" : "renewed").toBe(expected);
    expect(host.commands().includes("invalidate_account_session")).toBe(expected === "signed out");
  });

  it.each([
    ["Stream TIMEOUT", "timeout"],
    ["connection refused", "closed"],
    ["stream closed by peer", "closed"],
    ["HTTP 401", "unauthorized"],
    ["Unauthorized", "unauthorized"],
    ["getaddrinfo ENOTFOUND", "connection_failed"],
    [undefined, "connection_failed"],
  ])("a fallback because of %j is classified %s", (reason, kind) => {
    expect(classifyTransportFallbackReason(reason)).toBe(kind);
  });
});

describe("the focused source's summary", () => {
  it("follows the focused source's record, and nothing is written into the store for unrelated changes", async () => {
    start();
    await ready();
    await waitFor(() => expect(selectFocusedSummary(state()).connectionStatus).toBe("connected"));
    act(() => state().setSyncStateFor(BOOK, { status: "syncing", lastSyncedAt: "2026-03-01T12:00:00.000Z" }));
    expect(selectFocusedSummary(state())).toMatchObject({ syncStatus: "syncing", lastSyncedAt: "2026-03-01T12:00:00.000Z" });
    const writes = vi.fn();
    const stop = companionStore.subscribe(writes);
    act(() => state().setEntitySearchDraft("Mara"));
    stop();
    expect(writes).toHaveBeenCalledTimes(1);
  });
});

describe("syncDocument through the session", () => {
  it.each([
    ["the next sync", () => act(() => expect(services!.syncDocument()).rejects.toThrow(/404/))],
    [
      "the heartbeats the client gave up on",
      () => act(() => services!.client.events.emit("session:disconnected", { sessionId: null, consecutiveFailures: 3 })),
    ],
  ])("a book deleted while its session is open is shown missing after %s, with the connection kept", async (_, notice) => {
    const made = await fetch(`${fake.url}/api/v1/projects`, {
      method: "POST",
      headers: { authorization: `Bearer ${fake.issueTokens().accessToken}`, "content-type": "application/json" },
      body: JSON.stringify({ name: "Draft to delete" }),
    });
    const { id } = (await made.json()) as { id: string };
    start({ projectId: id });
    await ready();
    fake.deleteProject(id);
    await notice();
    await waitFor(() => expect(selectSource(state(), BOOK).sessionFailure).toBe("project_missing"));
    expect(selectSource(state(), BOOK).connection).toBe("connected");
    expect(selectFocusedSummary(state()).syncStatus).not.toBe("error");
    // The probe learns of the closed session in an effect after the store's change.
    await waitFor(() => expect(services).toBeNull());
    // Another book: a new session, and the notice goes.
    act(() => state().setActiveProjectId("proj-1"));
    await ready();
    expect(selectSource(state(), BOOK).sessionFailure).toBeUndefined();
  });

  it("a refused sync of a book the list still has is the sync's own failure", async () => {
    start();
    await ready();
    fake.script(PUSH, { status: 404, body: { detail: "Document not found" } });
    await act(() => expect(services!.syncDocument()).rejects.toThrow(/404/));
    await waitFor(() => expect(fake.log().some((e) => e.route === "GET /api/v1/projects")).toBe(true));
    expect(selectSource(state(), BOOK).sessionFailure).toBeUndefined();
    expect(services?.isSessionReady).toBe(true);
  });

  it("a 30-unit manuscript pushes 30 documents; after one unit changes, the next sync pushes that one", async () => {
    const host = start({ documents: scenes(30) });
    await ready();
    await act(() => services!.syncDocument());
    expect(fake.documents()).toHaveLength(30);
    expect(fake.log().filter((e) => e.route === PUSH)).toHaveLength(30);

    fake.clearLog();
    const manuscript = host.state.manuscripts[BOOK];
    if (manuscript.kind !== "scrivener") throw new Error("a Scrivener manuscript was set up");
    manuscript.project.documents[7].content = "Scene 7, rewritten.";
    const pushed = vi.fn();
    await act(() => services!.syncDocument({ onUnitsPushed: pushed }));
    const second = fake.log().filter((e) => e.route === PUSH);
    expect(second).toHaveLength(1);
    expect(second[0].body).toMatchObject({ content: "Scene 7, rewritten.", base_version: 1 });
    expect(pushed).toHaveBeenCalledWith([{ id: "u7", title: "Scene 7", content: "Scene 7, rewritten." }]);
    expect(fake.documents().find((d) => d.content === "Scene 7, rewritten.")?.version).toBe(2);
    expect(host.calls.filter((c) => c.cmd === "mark_sync_complete").map((c) => c.args.accepted)).toEqual([true, true]);
  });
});

describe("one parse per save", () => {
  function UnitList() {
    useFocusedSourceUnits();
    return null;
  }
  const parses = (host: FakeHostControl) => host.commands().filter((c) => c === "parse_scrivener_project").length;

  // Each case its own book path, so its documents on the service are its own.
  it.each([
    ["the file as the unit list read it: the sync and the check take the list's parse", "/w/Read.scriv", false, 0],
    ["the file written again after the list read it: the sync reads it once more and pushes what it planned", "/w/Again.scriv", true, 1],
  ])("%s", async (_name, book, writtenAgain, syncParses) => {
    const host = start({ paths: [book], documents: scenes(3) });
    render(<UnitList />);
    await ready();
    await act(() => services!.syncDocument());
    const manuscript = host.state.manuscripts[book];
    if (manuscript.kind !== "scrivener") throw new Error("a Scrivener manuscript was set up");

    fake.clearLog();
    manuscript.project.documents[1].content = "Scene 1, saved.";
    const before = parses(host);
    act(() => state().setLastChangeDetectedAtFor(book, "2026-03-01T12:00:00.000Z"));
    await waitFor(() => expect(parses(host)).toBe(before + 1));
    await waitFor(() => expect(selectSource(state(), book).lastParse?.revision).toBe(1));
    if (writtenAgain) manuscript.project.documents[1].content = "Scene 1, saved twice.";
    const text = writtenAgain ? "Scene 1, saved twice." : "Scene 1, saved.";

    const checked = vi.fn();
    await act(() => services!.syncDocument({ onSourceUnits: (_units, contents) => checked(contents.get("u1")) }));
    expect(parses(host)).toBe(before + 1 + syncParses);
    expect(fake.log().filter((e) => e.route === PUSH).map((e) => (e.body as { content: string }).content)).toEqual([text]);
    expect(checked).toHaveBeenCalledWith(text);
    expect(selectSource(state(), book).lastParse?.parse.unitContents.get("u1")).toBe(text);
  });
});
