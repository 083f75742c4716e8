// The source sync against the fake service over real HTTP and the fake native bridge.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChangedUnit, ScrivenerDocument, SyncOutcome } from "../../bridge/native";
import { CloudClient } from "../../client/client";
import { IdentityChoiceRequiredError, SyncInFlightError } from "../../state/errors";
import { fnv1aHex } from "../../state/ids";
import { companionStore, selectSource, selectSyncInFlight } from "../../state/store";
import type { FakeAnswer, FakeHostControl } from "../../tests/fake-bridge/host";
import { freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { SourceAdapter } from "./adapter";
import { manuscriptDocumentPrefix } from "./bookDocuments";
import { createSyncDocument, fallbackIdempotencyKey, ingestionFromProcessingStatuses, RetryableSyncError, type SyncContext } from "./sync";

const fake = useFakeService();
useFreshPageCleanup();

const clients: CloudClient[] = [];
afterEach(async () => {
  for (const c of clients.splice(0)) await c.close();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const PATH = "/w/Book.scriv";
const PUSH = "PUT /api/v1/integrations/sessions/:sid/sync";
const DELETE = "DELETE /api/v1/integrations/sessions/:sid/documents/:docId";

const units = (count: number, text = (i: number) => `Scene ${i} text.`): ScrivenerDocument[] =>
  Array.from({ length: count }, (_, i) => ({ uuid: `u${i}`, title: `Scene ${i}`, content: text(i) }));

interface Setup {
  documents?: ScrivenerDocument[];
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  excludedUnitIds?: string[];
  context?: Partial<SyncContext>;
}

async function setup(options: Setup = {}) {
  const host = freshPage({ manuscripts: { [PATH]: { kind: "scrivener", project: { title: "Book", documents: options.documents ?? units(3) } } }, answers: options.answers }, fake.url);
  const token = fake.issueTokens().accessToken;
  companionStore.setState({ token, accountId: "user-1", activeProjectId: "proj-1", watchedPaths: [PATH] });
  const client = new CloudClient({ baseUrl: fake.apiBase, token, platform: "scrivener", disableWebSocket: true });
  clients.push(client);
  await client.createSession({ projectId: "proj-1", platform: "scrivener", clientVersion: "0.1.24" });
  fake.clearLog();
  const sync = createSyncDocument({
    path: PATH,
    client,
    isReady: true,
    adapter: new SourceAdapter("scrivener", PATH, { excludedUnitIds: options.excludedUnitIds ?? [] }),
    projectId: "proj-1",
    ownerEpoch: 0,
    generation: companionStore.getState().authGeneration,
    apiUrl: fake.apiBase,
    ...options.context,
  });
  return { host, client, sync };
}

const pushes = () => fake.log().filter((e) => e.route === PUSH);
const completions = (host: FakeHostControl) => host.calls.filter((c) => c.cmd === "mark_sync_complete").map((c) => c.args);
const mappings = (host: FakeHostControl) => host.calls.filter((c) => c.cmd === "record_unit_mapping").map((c) => c.args);
const syncState = () => selectSource(companionStore.getState(), PATH).sync;

function changed(id: string, overrides: Partial<ChangedUnit> = {}): ChangedUnit {
  return {
    external_id: id,
    title: `Title ${id}`,
    order_index: 0,
    content_hash: "0000000000000000",
    quillory_document_id: null,
    quillory_version: null,
    operation: "create",
    idempotency_key: `key-${id}`,
    parser_version: "3",
    paragraph_map: [],
    code_page_warning: null,
    ...overrides,
  };
}

function outcome(changedUnits: ChangedUnit[], more: Partial<SyncOutcome> = {}): FakeAnswer {
  const value: SyncOutcome = {
    source_id: "scrivener:fp-1",
    accepted_unit_hashes: {},
    status: { syncing: changedUnits.length > 0, last_synced_at: null, error: null },
    changed_units: changedUnits,
    unreadable_units: [],
    set_aside_units: [],
    ...more,
  };
  return { value };
}

/** Counts the pushes on the wire; `startedAfter` is how many had finished when each one began. */
function watchPushes() {
  const realFetch = globalThis.fetch;
  const seen = { inFlight: 0, peak: 0, finished: 0, startedAfter: [] as number[] };
  vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
    const isPush = init?.method === "PUT" && String(input).endsWith("/sync");
    if (!isPush) return realFetch(input, init);
    seen.startedAfter.push(seen.finished);
    seen.peak = Math.max(seen.peak, ++seen.inFlight);
    try {
      return await realFetch(input, init);
    } finally {
      seen.inFlight -= 1;
      seen.finished += 1;
    }
  });
  return seen;
}

async function until(check: () => boolean, ms = 3000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 5));
  }
}

describe("syncDocument: changed units", () => {
  it("nine new units go up four at a time, each mapped before and after its push, then one accepted report", async () => {
    const { host, sync } = await setup({ documents: units(9) });
    fake.script(PUSH, { delayMs: 30, times: 9 });
    const wire = watchPushes();
    const pushed = vi.fn();
    const result = await sync({ onUnitsPushed: pushed });

    expect(wire.startedAfter).toEqual([0, 0, 0, 0, 4, 4, 4, 4, 8]);
    expect(wire.peak).toBe(4);
    expect(completions(host)).toEqual([{ projectPath: PATH, accepted: true, error: null, failedUnitIds: null, transitionEpoch: 0 }]);
    const versions = mappings(host).map((m) => m.version);
    expect(versions.filter((v) => v === "pending")).toHaveLength(9);
    expect(versions.filter((v) => v === "1")).toHaveLength(9);
    // Each unit's document id is minted and recorded before its push, and the service keeps it.
    const pending = new Map(mappings(host).filter((m) => m.version === "pending").map((m) => [m.externalId, m.documentId]));
    expect(pushes().map((p) => p.body.document_id).sort()).toEqual([...pending.values()].sort());
    expect(pushed.mock.calls[0][0].map((u: { id: string }) => u.id)).toEqual(["u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"]);
    // The book's listing after the pushes shows them processed.
    expect(result).toMatchObject({ content: units(9).map((u) => u.content).join("\n\n"), ingestion: "ready" });
    expect(result.documentIds).toHaveLength(9);
    expect(syncState()).toMatchObject({ status: "idle", ingestion: "ready", pendingDocumentIds: [] });
    expect(selectSyncInFlight(companionStore.getState(), PATH)).toBe(false);
  });

  const LISTING = "GET /api/v1/documents/projects/:pid/documents";
  it.each<[string, object | null, "ready" | "queued"]>([
    ["shows the pushed document processed: ready, with nothing to wait for", null, "ready"],
    ["shows it still being read: queued on it", { status: 200, body: { documents: [{ id: "doc-0", name: "Title u0", canon_pending: true }] } }, "queued"],
    ["leaves it out: queued on it", { status: 200, body: { documents: [] } }, "queued"],
    ["cannot be read: queued on it", { status: 400, body: { detail: "no" } }, "queued"],
  ])("the book's listing after a push that %s", async (_name, listing, ingestion) => {
    const { sync } = await setup({
      documents: units(1),
      answers: { sync_to_quillory: outcome([changed("u0", { quillory_document_id: "doc-0", operation: "update", content_hash: fnv1aHex("Scene 0 text.") })]) },
    });
    if (listing) fake.script(LISTING, listing);
    const result = await sync();
    expect(result).toMatchObject({ ingestion, documentIds: ["doc-0"] });
    expect(syncState()).toMatchObject({ status: "idle", ingestion, pendingDocumentIds: ingestion === "ready" ? [] : ["doc-0"] });
  });

  it("a declined first mapping fails that unit without a push; the rest of its batch still goes", async () => {
    const { host, sync } = await setup({
      answers: {
        sync_to_quillory: outcome([changed("u0"), changed("u1", { quillory_document_id: "doc-1" }), changed("u2", { quillory_document_id: "doc-2" })]),
        record_unit_mapping: { value: false },
      },
    });
    await expect(sync()).rejects.toThrow("unit mapping was not persisted");
    expect(pushes().map((p) => p.body.document_id)).toEqual(["doc-1", "doc-2"]);
    expect(completions(host)).toEqual([
      { projectPath: PATH, accepted: false, error: "unit mapping was not persisted", failedUnitIds: ["u0"], transitionEpoch: 0 },
    ]);
    expect(syncState()?.status).toBe("error");
    expect(host.commands()).toContain("record_diagnostic_event");
  });

  it("sends a stored version as the base version only when it is a number", async () => {
    const stored = [["pending", null], ["7", 7], ["seven", null], ["", null]] as const;
    const { sync } = await setup({
      documents: units(4),
      answers: {
        sync_to_quillory: outcome(stored.map(([version], i) => changed(`u${i}`, { operation: "update", quillory_document_id: `doc-${i}`, quillory_version: version }))),
      },
    });
    await sync();
    const sent = new Map(pushes().map((p) => [p.body.document_id, p.body.base_version]));
    expect(stored.map((_, i) => sent.get(`doc-${i}`))).toEqual(stored.map(([, base]) => base));
  });

  it("an account change while pushes are in flight fails the sync and records nothing more", async () => {
    const { host, sync } = await setup({ documents: units(6) });
    fake.script(PUSH, { delayMs: 60, times: 6 });
    const running = sync();
    const settled = running.catch((e: unknown) => e);
    await until(() => pushes().length > 0);
    companionStore.getState().bumpAuthGeneration();
    expect(((await settled) as Error).message).toBe("Account changed during sync");
    expect(completions(host)).toEqual([]);
    expect(mappings(host).filter((m) => m.version !== "pending")).toEqual([]);
    expect(pushes()).toHaveLength(4);
    expect(syncState()?.status).toBe("syncing");
    expect(host.commands()).not.toContain("record_diagnostic_event");
  });

  it("skips excluded units and deletes without a document, fails on a unit missing from the parse, keeps the others' mappings", async () => {
    const { host, sync } = await setup({
      excludedUnitIds: ["u2"],
      answers: {
        sync_to_quillory: outcome([
          changed("u0"),
          changed("ghost"),
          changed("u2"),
          changed("gone-1", { operation: "delete" }),
          changed("gone-2", { operation: "delete", quillory_document_id: "doc-gone" }),
        ]),
      },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await expect(sync()).rejects.toThrow(
      "Sync incomplete: 1 unit(s) had no content on re-parse (manuscript parse desync). Not committing to avoid overwriting Quillory canon with empty content; will retry.",
    );
    expect(pushes().map((p) => p.body.document_name)).toEqual(["Title u0"]);
    expect(fake.log().filter((e) => e.route === DELETE).map((e) => e.path)).toEqual([expect.stringMatching(/\/documents\/doc-gone$/)]);
    expect(mappings(host).map((m) => [m.externalId, m.version])).toEqual([["u0", "pending"], ["u0", "1"]]);
    expect(completions(host)).toEqual([expect.objectContaining({ accepted: false, failedUnitIds: null })]);
    expect(warn.mock.calls.map((c) => String(c[0]))).toContainEqual(expect.stringContaining("Skipping sync of unit ghost (\"Title ghost\")"));
  });

  it("asks the native side for its plan before the store hears of the sync, then its caller, then marks the source syncing", async () => {
    const { host, sync } = await setup({ answers: { sync_to_quillory: outcome([changed("u0")]) } });
    const asked = () => (host.calls.some((c) => c.cmd === "sync_to_quillory") ? "after the plan was asked for" : "before the plan");
    const seen: string[] = [];
    const stop = companionStore.subscribe((now, before) => {
      if (selectSource(now, PATH).sync?.status === "syncing" && selectSource(before, PATH).sync?.status !== "syncing") seen.push(`syncing ${asked()}`);
    });
    const syncing = sync({ onPlanAsked: () => seen.push(`caller ${asked()}`) });
    stop();
    await syncing;
    expect(seen).toEqual(["caller after the plan was asked for", "syncing after the plan was asked for"]);
  });

  it("sends the coverage report beside the pushes, and ends once it is answered", async () => {
    const { host, client, sync } = await setup({
      answers: { sync_to_quillory: outcome([changed("u0")], { set_aside_units: [{ external_id: "r1", title: "Notes", reason: "research" }] }) },
    });
    let answer = () => {};
    vi.spyOn(client, "reportSourceUnits").mockImplementation(() => new Promise<void>((resolve) => (answer = resolve)));
    let ended = false;
    const syncing = sync().finally(() => {
      ended = true;
    });
    // The push and the commit come while the report waits for its answer; the sync waits for it.
    await until(() => pushes().length === 1 && completions(host).length === 1);
    expect(ended).toBe(false);
    answer();
    await syncing;
    expect(ended).toBe(true);
  });

  it("records the source id, writes the settings back, reports coverage and keeps code-page caveats in place", async () => {
    const { host, client, sync } = await setup({
      answers: {
        sync_to_quillory: outcome(
          [changed("u0", { code_page_warning: 1251 }), changed("u1"), changed("u2", { code_page_warning: 1253 })],
          {
            set_aside_units: [{ external_id: "r1", title: "Notes", reason: "research" }],
            unreadable_units: [{ external_id: "u9", code: "source_unreadable" }],
          },
        ),
      },
    });
    const s = companionStore.getState();
    s.updateSourceSettings(PATH, { frequency: "idle", excludedUnitIds: [] });
    s.setCodePageCaveats(PATH, [
      { externalId: "u1", title: "Old", codePage: 1250 },
      { externalId: "u2", title: "Old two", codePage: 1250 },
    ]);
    const report = vi.spyOn(client, "reportSourceUnits");
    await sync();

    const after = companionStore.getState();
    expect(selectSource(after, PATH).sourceId).toBe("scrivener:fp-1");
    expect(host.calls.find((c) => c.cmd === "update_source_settings")?.args).toEqual({
      globallyPaused: null,
      path: PATH,
      projectId: null,
      settings: { frequency: "idle", paused: false, includeNonCompile: false, includeResearch: false, title: null, excludedUnitIds: [] },
      transitionEpoch: 0,
    });
    expect(report).toHaveBeenCalledWith([
      { unit_key: "r1", unit_label: "Notes", state: "skipped", reason: null, source_signal: "research" },
      { unit_key: "u9", unit_label: null, state: "unreadable", reason: null, source_signal: "source_unreadable" },
    ]);
    expect(selectSource(after, PATH).codePageCaveats).toEqual([
      { externalId: "u2", title: "Title u2", codePage: 1253 },
      { externalId: "u0", title: "Title u0", codePage: 1251 },
    ]);
    expect(selectSource(after, PATH).sync).toMatchObject({ setAside: [{ external_id: "r1" }], unreadable: [{ external_id: "u9" }] });
    // The parsed file states its title, and the source had none.
    expect(selectTitle()).toBe("Book");
  });

  // The native side answers each plan with new objects: a list of the same units keeps the
  // source's list, so the screens reading it are not drawn again while the sync runs.
  it.each<[string, SyncOutcome["set_aside_units"], SyncOutcome["unreadable_units"], boolean]>([
    ["the same units", [{ external_id: "r1", title: "Notes", reason: "research" }], [{ external_id: "u9", code: "source_unreadable" }], true],
    ["a unit renamed", [{ external_id: "r1", title: "Research notes", reason: "research" }], [{ external_id: "u9", code: "source_unreadable" }], false],
    ["a unit more", [{ external_id: "r1", title: "Notes", reason: "research" }, { external_id: "r2", title: "Maps", reason: "research" }], [], false],
    ["a member more", [{ external_id: "r1", title: "Notes", reason: "research", outside_draft: "" }], [{ external_id: "u9", code: "source_unreadable" }], false],
  ])("the next plan with %s keeps the set-aside and unreadable lists only when they are equal", async (_name, setAside, unreadable, kept) => {
    const first = () =>
      outcome([changed("u0")], { set_aside_units: [{ external_id: "r1", title: "Notes", reason: "research" }], unreadable_units: [{ external_id: "u9", code: "source_unreadable" }] });
    const { sync } = await setup({ answers: { sync_to_quillory: [first(), outcome([changed("u0")], { set_aside_units: setAside, unreadable_units: unreadable })] } });
    await sync();
    const before = syncState();
    await sync();
    const after = syncState();
    expect(after?.setAside).toEqual(setAside);
    expect(after?.setAside === before?.setAside && after?.unreadable === before?.unreadable).toBe(kept);
  });
});

const selectTitle = () => selectSource(companionStore.getState(), PATH).settings?.title;

describe("syncDocument: the book keeps one document per unit", () => {
  // This manuscript's documents in the book, as "name: content", and every other document of the stand-in.
  const book = () => {
    const prefix = manuscriptDocumentPrefix("proj-1", selectSource(companionStore.getState(), PATH).sourceId ?? "");
    const all = fake.documents();
    return {
      ours: all.filter((d) => d.project_id === "proj-1" && d.id.startsWith(prefix)).map((d) => `${d.name}: ${d.content}`).sort(),
      others: all.filter((d) => !(d.project_id === "proj-1" && d.id.startsWith(prefix))).map((d) => `${d.id} v${d.version}`).sort(),
    };
  };

  // Each case writes texts of its own: the stand-in answers a repeated upload from its idempotency record.
  it.each([
    ["added again with the same text", (i: number) => `Kept ${i}.`, (i: number) => `Kept ${i}.`],
    ["added again after the writer worked on elsewhere", (i: number) => `Draft ${i}.`, (i: number) => `Draft ${i} rewritten.`],
  ])("a manuscript %s writes over its own documents; a unit removed meanwhile loses its document", async (_name, first, then) => {
    await (await setup({ documents: units(3, first) })).sync();
    const before = book();
    expect(before.ours).toEqual([0, 1, 2].map((i) => `Scene ${i}: ${first(i)}`));
    const after = [0, 1].map((i) => `Scene ${i}: ${then(i)}`);
    // A fresh page and native store: nothing local remembers the documents, as after a removal or a sign-out.
    const { host, sync } = await setup({ documents: units(2, then) });
    await sync();
    expect(book()).toEqual({ ours: after, others: before.others });
    expect(completions(host)).toEqual([expect.objectContaining({ accepted: true })]);
  });

  // A sync after the first upload, u0 edited, u1 as each case has it: only a unit that is gone loses its document.
  const u1Cases: Array<[string, Partial<SyncOutcome>, string[], boolean]> = [
    ["unreadable", { unreadable_units: [{ external_id: "u1", code: "source_unreadable" }] }, [], true],
    ["set aside", { set_aside_units: [{ external_id: "u1", title: "Scene 1", reason: "research" }] }, [], true],
    ["excluded by the writer", {}, ["u1"], true],
    ["gone from the manuscript", {}, [], false],
  ];
  it.each(u1Cases)("a unit %s keeps its document only while it is in the manuscript", async (name, more, excludedUnitIds, kept) => {
    const first = (i: number) => `Before ${name} ${i}.`;
    await (await setup({ documents: units(2, first) })).sync();
    const sourceId = selectSource(companionStore.getState(), PATH).sourceId ?? "";
    const documentOf = (i: number) => fake.documents().find((d) => d.project_id === "proj-1" && d.content === first(i));
    const [u0, u1] = [documentOf(0), documentOf(1)];
    expect(u0 && u1).toBeTruthy();

    const documents = [{ uuid: "u0", title: "Scene 0", content: `After ${name}.` }, ...(excludedUnitIds.length > 0 ? [{ uuid: "u1", title: "Scene 1", content: first(1) }] : [])];
    const edit = changed("u0", { title: "Scene 0", operation: "update", quillory_document_id: u0?.id, quillory_version: String(u0?.version), idempotency_key: `edit-${name}` });
    const { sync } = await setup({ documents, excludedUnitIds, answers: { sync_to_quillory: outcome([edit], { source_id: sourceId, ...more }) } });
    await sync();
    expect(book().ours).toEqual(kept ? [`Scene 0: After ${name}.`, `Scene 1: ${first(1)}`] : [`Scene 0: After ${name}.`]);
  });

  it("a unit longer than the session takes goes up as parts, and a shortened one drops the parts it no longer needs", async () => {
    fake.setSessionConfig({ max_content_length: 10 });
    try {
      const long = "aaaa bbbb cccc dddd eeee";
      const { host, sync } = await setup({ documents: [{ uuid: "u0", title: "Long", content: long }] });
      const verified = vi.fn();
      await sync({ onSourceUnits: verified });
      expect(book().ours).toEqual(["Long (part 1/3): aaaa bbbb ", "Long (part 2/3): cccc dddd ", "Long (part 3/3): eeee"]);
      expect(pushes().map((p) => p.body.idempotency_key)).toEqual([expect.any(String), expect.stringMatching(/:part-2$/), expect.stringMatching(/:part-3$/)]);
      expect(verified).toHaveBeenCalledTimes(1);
      // The unit's mapping is its first part's document.
      const first = pushes()[0].body.document_id;
      expect(mappings(host).map((m) => m.documentId)).toEqual([first, first]);

      host.state.manuscripts[PATH] = { kind: "scrivener", project: { title: "Book", documents: [{ uuid: "u0", title: "Long", content: "aaaa" }] } };
      await sync();
      expect(book().ours).toEqual(["Long: aaaa"]);
      expect(fake.documents().find((d) => d.id === first)?.content).toBe("aaaa");
    } finally {
      fake.setSessionConfig({ max_content_length: 200_000 });
    }
  });
});

describe("syncDocument: when the native sync does not give units", () => {
  it.each([
    ["a busy account transition", "account transition busy; try again"],
    ["a stale account transition", "stale account transition"],
    ["a scope over its limits", "source scope exceeds limits"],
    ["a project id over its limits", "Invalid parameter name: project id exceeds limits"],
    ["no local store", "local metadata store is unavailable"],
  ])("%s fails, to be tried again, and pushes nothing", async (_, text) => {
    const { host, sync } = await setup({ answers: { sync_to_quillory: { error: text } } });
    const failure = await sync().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RetryableSyncError);
    expect(failure).toMatchObject({ message: text, retryable: true });
    expect(pushes()).toEqual([]);
    expect(host.commands()).not.toContain("parse_scrivener_project");
    expect(completions(host)).toEqual([expect.objectContaining({ accepted: false, error: text })]);
  });

  it("a source that gives no units goes up whole as \"Companion Document\", with the same key for the same text", async () => {
    const { host, sync } = await setup({ answers: { sync_to_quillory: { error: "No .scrivx file found in /w", times: 2 } } });
    const pushed = vi.fn();
    const first = await sync({ onUnitsPushed: pushed });
    await sync();
    const [a, b] = pushes().map((p) => p.body);
    const content = units(3).map((u) => u.content).join("\n\n");
    expect(a).toMatchObject({ document_name: "Companion Document", content, base_version: null, idempotency_key: fallbackIdempotencyKey(PATH, content) });
    expect([b.idempotency_key, b.document_id]).toEqual([a.idempotency_key, a.document_id]);
    expect(a.idempotency_key).toMatch(/^companion:fallback:sha256:[0-9a-f]{64}:sha256:[0-9a-f]{64}$/);
    expect(pushed).toHaveBeenCalledWith(null);
    expect(first).toEqual({ content, ingestion: "queued", documentIds: [a.document_id] });
    expect(completions(host).map((c) => c.accepted)).toEqual([true, true]);
  });

  it("asks the writer first when the manuscript looks like a copy, and reports nothing", async () => {
    const { host, sync } = await setup({ answers: { sync_to_quillory: { error: "identity_choice_required" } } });
    await expect(sync()).rejects.toBeInstanceOf(IdentityChoiceRequiredError);
    expect(syncState()).toMatchObject({ status: "idle", identityChoicePending: true });
    expect(completions(host)).toEqual([]);
    expect(pushes()).toEqual([]);
  });
});

describe("syncDocument: refusals and the closing check", () => {
  it.each([
    ["no client", { client: null }, "Not connected"],
    ["a session that is not ready", { isReady: false }, "Not connected"],
  ])("%s: refused before anything is recorded", async (_, context, message) => {
    const { host, sync } = await setup({ context });
    await expect(sync()).rejects.toThrow(message);
    expect([host.calls, syncState()]).toEqual([[], undefined]);
  });

  it("refuses a second sync of the same source while one runs", async () => {
    const { sync } = await setup();
    const first = sync();
    await expect(sync()).rejects.toBeInstanceOf(SyncInFlightError);
    await first;
  });

  it("an unchanged source keeps its queued ingestion and pending ids, and reports nothing", async () => {
    const { host, sync } = await setup({
      answers: { sync_to_quillory: outcome([], { status: { syncing: false, last_synced_at: 1_772_000_000, error: null } }) },
    });
    companionStore.getState().setSyncStateFor(PATH, { ingestion: "queued", pendingDocumentIds: ["d1", "d2"], lastSyncedAt: "2026-03-01T00:00:00.000Z" });
    const pushed = vi.fn();
    expect(await sync({ onUnitsPushed: pushed })).toEqual({ content: units(3).map((u) => u.content).join("\n\n"), ingestion: "queued", documentIds: ["d1", "d2"] });
    expect(pushed).toHaveBeenCalledWith([]);
    expect(completions(host)).toEqual([]);
    expect(syncState()).toMatchObject({ status: "idle", lastSyncedAt: "2026-03-01T00:00:00.000Z" });
  });

  it.each([
    ["holds its units", { u1: "0000000000000001" }, true],
    ["holds none of them", {}, false],
  ])("an unchanged source whose book %s says so, for a footer opened after the sync that sent them", async (_, accepted, held) => {
    const { sync } = await setup({
      answers: { sync_to_quillory: outcome([], { accepted_unit_hashes: accepted, status: { syncing: false, last_synced_at: 1_772_000_000, error: null } }) },
    });
    await sync();
    expect(syncState()).toMatchObject({ status: "idle", lastSyncedAt: null, acceptedBefore: held });
  });

  it.each([
    ["a sync that pushes", [changed("u0")], undefined],
    ["a sync that finds nothing changed", [], { syncing: false, last_synced_at: 1_772_000_000, error: null }],
  ])("a file saved again during %s fails the check before the report, which is made once, refused", async (_, changedUnits, status) => {
    const accepted = { u1: fnv1aHex("Scene 1 text."), u2: "0000000000000000" };
    const more = status ? { accepted_unit_hashes: accepted, status } : { accepted_unit_hashes: accepted };
    const { host, sync } = await setup({ answers: { sync_to_quillory: outcome(changedUnits, more) } });
    const seen = vi.fn();
    await expect(sync({ onSourceUnits: seen })).rejects.toThrow("The saved file changed during sync. Check the saved file again.");
    expect(completions(host).map((c) => c.accepted)).toEqual([false]);
    expect(seen).not.toHaveBeenCalled();
  });

  it("a unit held back for its retry is not taken for a save during the sync", async () => {
    const accepted = { u1: fnv1aHex("Scene 1 text."), u2: "0000000000000000" };
    const { host, sync } = await setup({
      answers: { sync_to_quillory: outcome([changed("u0")], { accepted_unit_hashes: accepted, held_back_units: ["u2"] }) },
    });
    const seen = vi.fn();
    await sync({ onSourceUnits: seen });
    expect(completions(host).map((c) => c.accepted)).toEqual([true]);
    expect(seen).toHaveBeenCalledOnce();
  });

  it.each<[string, () => Response, string, boolean]>([
    [
      "pushes that never reach the service",
      () => {
        throw new TypeError("Failed to fetch");
      },
      "NetworkError",
      true,
    ],
    ["pushes refused for their sign-in", () => new Response(JSON.stringify({ detail: "Invalid token" }), { status: 401 }), "AuthError", false],
  ])("%s are kept by the store to be sent again, held back by no retry time, never replayed behind its back", async (_, answer, name, unreachable) => {
    const { host, client, sync } = await setup({ answers: { sync_to_quillory: outcome([changed("u0"), changed("u1")]) } });
    const realFetch = globalThis.fetch;
    vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
      if (init?.method === "PUT" && String(input).endsWith("/sync")) return answer();
      return realFetch(input, init);
    });
    await expect(sync()).rejects.toMatchObject({ name });
    expect(completions(host)).toEqual([expect.objectContaining({ accepted: false, error: "service_unreachable", failedUnitIds: ["u0", "u1"] })]);
    expect(syncState()).toMatchObject({ status: "error", unreachable });
    expect(client.offlineQueue.size).toBe(0);
  });

  it("hands the parse's units on after a verified sync", async () => {
    const { sync } = await setup({ documents: units(2) });
    const seen = vi.fn();
    await sync({ onSourceUnits: seen });
    expect(seen.mock.calls[0][0].map((u: { id: string }) => u.id)).toEqual(["u0", "u1"]);
  });
});

describe("ingestionFromProcessingStatuses", () => {
  it.each([
    [[], "ready"],
    [["unchanged", "unchanged"], "ready"],
    [["unchanged", "processed"], "queued"],
    [["completed"], "queued"],
    [["queued", "queue_failed"], "pending_publish"],
  ])("%j gives %s", (statuses, ingestion) => {
    expect(ingestionFromProcessingStatuses(statuses)).toBe(ingestion);
  });
});
