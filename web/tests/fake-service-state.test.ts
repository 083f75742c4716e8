// @vitest-environment node
// The stand-in as the offline trial needs it: what it keeps across a restart in its
// state file, the document each finding lies in, search over the story bible it
// serves, a deleted book, and the program's quiet start and stop.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { documentSpans } from "./fake-service/book.mjs";
import { start, type FakeService } from "./fake-service/server.mjs";

let dir = "";
let stateFile = "";
const running: FakeService[] = [];

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "stand-in-state-"));
  stateFile = join(dir, "stand-in-state.json");
});
afterEach(async () => {
  for (const s of running.splice(0)) await s.close();
  rmSync(dir, { recursive: true, force: true });
});

async function standIn(options: Parameters<typeof start>[0] = {}): Promise<FakeService> {
  const s = await start({ port: 0, ...options });
  running.push(s);
  return s;
}

async function stop(s: FakeService): Promise<void> {
  running.splice(running.indexOf(s), 1);
  await s.close();
}

/** Requests as the companion sends them, with its access token once it has one. */
function client(s: FakeService, token = "") {
  const call = async (method: string, path: string, body?: unknown) => {
    const answer = await fetch(`${s.apiBase}${path}`, {
      method,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await answer.text();
    return { status: answer.status, body: text ? JSON.parse(text) : undefined };
  };
  return {
    call,
    async session(projectId: string) {
      const answer = await call("POST", "/v1/integrations/sessions", { project_id: projectId, platform: "scrivener", client_version: "0.1.24" });
      return answer.body.session_id as string;
    },
  };
}

/** The browser sign-in: a code for a PKCE challenge, exchanged for tokens. */
async function signIn(s: FakeService): Promise<{ access: string; refresh: string }> {
  const verifier = randomBytes(32).toString("base64url");
  const query = new URLSearchParams({
    response_type: "code",
    code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    code_challenge_method: "S256",
    state: "st",
    nonce: "n",
    redirect_uri: "quillory://auth/callback",
  });
  const redirect = await fetch(`${s.url}/v1/auth/authorize?${query}`, { redirect: "manual" });
  const code = new URL(redirect.headers.get("location")!).searchParams.get("code");
  const tokens = await client(s).call("POST", "/v1/auth/token", { grant_type: "authorization_code", code, code_verifier: verifier, redirect_uri: "quillory://auth/callback" });
  return { access: tokens.body.access_token, refresh: tokens.body.refresh_token };
}

const refresh = (s: FakeService, token: string) => client(s).call("POST", "/v1/auth/token", { grant_type: "refresh_token", refresh_token: token });

describe("the state file", () => {
  it("keeps the sign-in, the books, their documents and story bible across a restart", async () => {
    const first = await standIn({ stateFile, user: { id: "demo-writer", name: "Demo Writer" } });
    const { access, refresh: token } = await signIn(first);
    const c = client(first, access);
    const book = (await c.call("POST", "/v1/projects", { name: "Second Book" })).body;
    const sid = await c.session(book.id);
    await c.call("PATCH", `/v1/integrations/sessions/${sid}/entities/ent-1`, { aliases: ["Mar"] });
    // The upload last: the state written after it is the one read back.
    const upload = { document_name: "Chapter 1", content: "Mara left.", idempotency_key: "k-1" };
    const synced = (await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, upload)).body;
    await stop(first);
    // Written whole by rename: nothing half-written beside it.
    expect(readdirSync(dir)).toEqual(["stand-in-state.json"]);

    const second = await standIn({ stateFile, user: { id: "demo-writer", name: "Demo Writer" } });
    const renewed = await refresh(second, token);
    expect(renewed).toMatchObject({ status: 200, body: { user: { id: "demo-writer", name: "Demo Writer" } } });
    const again = client(second, renewed.body.access_token);
    expect((await again.call("GET", "/v1/projects")).body.projects).toEqual([{ id: "proj-1", name: "The Long Road" }, book]);
    const sid2 = await again.session(book.id);
    expect((await again.call("GET", `/v1/integrations/sessions/${sid2}/documents/${synced.document_id}`)).body).toMatchObject({ name: "Chapter 1", content: "Mara left.", version: 1 });
    // A sync the companion repeats after the restart is answered as before, not applied twice.
    expect((await again.call("PUT", `/v1/integrations/sessions/${sid2}/sync`, upload)).body).toEqual(synced);
    expect((await again.call("GET", `/v1/integrations/sessions/${sid2}/entities/ent-1`)).body).toMatchObject({ name: "Mara", aliases: ["Mar"] });
    // The refresh token turns over, and the old one stays spent after another restart.
    await stop(second);
    const third = await standIn({ stateFile });
    expect((await refresh(third, token)).status).toBe(401);
    expect((await refresh(third, renewed.body.refresh_token)).status).toBe(200);
  });

  it("keeps each book's checks, newest first, across a restart, and drops them with the book", async () => {
    const first = await standIn({ stateFile });
    const c = client(first, first.issueTokens().accessToken);
    const book = (await c.call("POST", "/v1/projects", { name: "Draft" })).body;
    const sid = await c.session(book.id);
    const whole = (await c.call("POST", `/v1/integrations/sessions/${sid}/validate`, { content: "Mara met Marra." })).body;
    await c.call("POST", `/v1/integrations/sessions/${sid}/validate:unit`, { content: "the the", source_unit: "Chapter 2" });
    await stop(first);

    const second = await standIn({ stateFile });
    const again = client(second, second.issueTokens().accessToken);
    const sid2 = await again.session(book.id);
    const listed = (await again.call("GET", `/v1/integrations/sessions/${sid2}/validations`)).body.validations;
    expect(listed.map((v: { source_unit: string | null }) => v.source_unit)).toEqual(["Chapter 2", null]);
    expect((await again.call("GET", `/v1/integrations/sessions/${sid2}/validations/${listed[1].id}`)).body).toMatchObject({ source_unit: null, result: whole });
    expect((await again.call("GET", `/v1/integrations/sessions/${await again.session("proj-1")}/validations`)).body.validations).toEqual([]);
    expect(second.deleteProject(book.id)).toBe(true);
    expect(JSON.parse(readFileSync(stateFile, "utf8")).checks[book.id]).toBeUndefined();
  });

  it("forgets what was revoked and never gives a deleted book's id again", async () => {
    const first = await standIn({ stateFile });
    const { access, refresh: token } = await signIn(first);
    const c = client(first, access);
    const book = (await c.call("POST", "/v1/projects", { name: "Draft" })).body;
    expect(first.deleteProject(book.id)).toBe(true);
    await c.call("POST", "/v1/auth/revoke", { token });
    await stop(first);

    const second = await standIn({ stateFile });
    expect((await refresh(second, token)).status).toBe(401);
    const newer = (await client(second, second.issueTokens().accessToken).call("POST", "/v1/projects", { name: "Next" })).body;
    expect(newer.id).not.toBe(book.id);
  });

  it("applies a write repeated into another book there, and answers a repeat in the same book as before", async () => {
    const s = await standIn({ stateFile });
    const c = client(s, s.issueTokens().accessToken);
    const upload = { document_name: "Chapter 1", content: "Mara left.", idempotency_key: "k-1" };
    const first = (await c.call("PUT", `/v1/integrations/sessions/${await c.session("proj-1")}/sync`, upload)).body;
    const book = (await c.call("POST", "/v1/projects", { name: "Second Draft" })).body;
    const sid = await c.session(book.id);
    const moved = (await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, upload)).body;
    expect(moved.document_id).not.toBe(first.document_id);
    expect((await c.call("GET", `/v1/integrations/sessions/${sid}/documents/${moved.document_id}`)).body).toMatchObject({ content: "Mara left." });
    expect((await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, upload)).body).toEqual(moved);
    await stop(s);
  });

  it.each([
    ["text that is not JSON", "{\"format\": 1, \"accounts\": [", /not valid JSON/],
    ["another format", JSON.stringify({ format: 7 }), /format 7 is not 1/],
    ["books that are not a list", JSON.stringify({ format: 1, accounts: [], refresh_tokens: {}, projects: {}, bibles: {}, documents: [], idempotent: {}, canon: 1, project_number: 0 }), /"projects" is missing or malformed/],
  ])("refuses to start on %s and leaves the file as it was", async (_name, text, reason) => {
    writeFileSync(stateFile, text);
    const started = start({ port: 0, stateFile });
    await expect(started).rejects.toThrow(reason);
    await expect(started).rejects.toThrow(`The stand-in's state file ${stateFile} cannot be read`);
    expect(readFileSync(stateFile, "utf8")).toBe(text);
  });

  it("is not written without the option", async () => {
    const s = await standIn();
    await signIn(s);
    expect(readdirSync(dir)).toEqual([]);
  });
});

describe("findings name the document they lie in", () => {
  it.each([
    ["each document found once", "Alpha text.\n\nBeta words.", [["a", "Alpha text."], ["b", "Beta words."]], [["a", 0, 11], ["b", 13, 24]]],
    ["a short document whose text recurs inside a longer one", "Mara left home.\n\nMara", [["long", "Mara left home."], ["short", "Mara"]], [["long", 0, 15], ["short", 17, 21]]],
    ["a document not in the text", "Only this.", [["a", "Only this."], ["gone", "Elsewhere."]], [["a", 0, 10]]],
    ["offsets in code points", "🙂 one\n\ntwo", [["a", "🙂 one"], ["b", "two"]], [["a", 0, 5], ["b", 7, 10]]],
  ])("%s", (_name, text, docs, want) => {
    const spans = documentSpans(text, docs.map(([id, content]) => ({ id, name: id, content })));
    expect(spans.map((s) => [s.document.id, s.start, s.end])).toEqual(want);
  });

  it("in the service's answers to a whole-text and a unit check", async () => {
    const s = await standIn({ textChecks: true });
    const c = client(s, s.issueTokens().accessToken);
    const sid = await c.session("proj-1");
    const chapters = [
      ["Chapter 1", "Mara left. Then Mara came back."],
      ["Chapter 2", "Later Marra sat at the the gate."],
    ];
    for (const [name, content] of chapters) await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, { document_name: name, content });
    const text = `${chapters.map(([, content]) => content).join("\n\n")}\n\nA page that was never uploaded, the the end.`;

    const job = (await c.call("POST", `/v1/integrations/sessions/${sid}/validate:enqueue`, { content: text, request_id: "r-1" })).body;
    const { result } = (await c.call("GET", `/v1/integrations/sessions/${sid}/validate/jobs/${job.job_id}`)).body;
    const where = (issue: { conflicting_text: string; source_attestation?: { document_name: string } }) => [issue.conflicting_text, issue.source_attestation?.document_name ?? null];
    expect([...result.errors, ...result.warnings].map(where)).toEqual([["Marra", "Chapter 2"], ["the the", "Chapter 2"], ["the the", null]]);
    const documentIds = new Map(s.documents().map((d) => [d.name, d.id]));
    expect(result.errors[0].source_attestation.document_id).toBe(documentIds.get("Chapter 2"));

    const unit = (await c.call("POST", `/v1/integrations/sessions/${sid}/validate:unit`, { source_unit: "Chapter 2", content: chapters[1][1] })).body;
    expect(unit.result.warnings.map(where)).toEqual([["the the", "Chapter 2"]]);
  });
});

describe("search and the story bible", () => {
  it("search finds what the story bible lists and the documents that name it", async () => {
    const s = await standIn();
    const c = client(s, s.issueTokens().accessToken);
    const sid = await c.session("proj-1");
    await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, { document_name: "Chapter 1", content: "Rain all day. Mara left before dawn and did not look back." });
    const listed = (await c.call("GET", `/v1/integrations/sessions/${sid}/entities?limit=50`)).body.entities.map((e: { name: string }) => e.name);
    expect(listed).toContain("Mara");

    const search = async (query: string) => (await c.call("GET", `/v1/integrations/sessions/${sid}/search?${query}`)).body;
    const found = await search("q=Mara&limit=100");
    expect(found.total).toBe(2);
    expect(found.results).toEqual([
      { id: "ent-1", type: "entity", name: "Mara", excerpt: null, metadata: { entityType: "character" } },
      expect.objectContaining({ type: "document", name: "Chapter 1", verified: true, excerpt: expect.stringContaining("Mara left before dawn") }),
    ]);
    expect((await search("q=mar&types=entity")).results.map((r: { type: string }) => r.type)).toEqual(["entity"]);
    expect(await search("q=Zed")).toMatchObject({ results: [], total: 0 });

    const bible = async (query: string) => (await c.call("GET", `/v1/integrations/sessions/${sid}/entities?${query}`)).body;
    expect(await bible("context_text=mara&entity_types=character")).toMatchObject({ total: 1 });
    expect(await bible("context_text=Zed")).toMatchObject({ entities: [], total: 0 });
  });
});

describe("a book that no longer exists", () => {
  it("is gone with its documents, and answered 404 Unknown project", async () => {
    const s = await standIn();
    const c = client(s, s.issueTokens().accessToken);
    const book = (await c.call("POST", "/v1/projects", { name: "Gone Soon" })).body;
    const sid = await c.session(book.id);
    await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, { document_name: "Chapter 1", content: "Mara left." });
    expect(s.deleteProject(book.id)).toBe(true);
    expect(s.deleteProject(book.id)).toBe(false);

    expect(s.projects().map((p) => p.id)).toEqual(["proj-1"]);
    expect(s.documents()).toEqual([]);
    const unknown = { status: 404, body: { detail: "Unknown project" } };
    expect(await c.call("POST", "/v1/integrations/sessions", { project_id: book.id, platform: "scrivener", client_version: "0.1.24" })).toEqual(unknown);
    expect(await c.call("PUT", `/v1/integrations/sessions/${sid}/sync`, { document_name: "Chapter 1", content: "Mara left." })).toEqual(unknown);
    expect(await c.call("POST", `/v1/integrations/sessions/${sid}/heartbeat`)).toEqual(unknown);
  });
});

describe("the program (cli.mjs)", () => {
  const cli = new URL("./fake-service/cli.mjs", import.meta.url).pathname;

  function run(...args: string[]) {
    const child: ChildProcessWithoutNullStreams = spawn(process.execPath, [cli, "--port", "0", ...args]);
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const ended = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
    return {
      child,
      stderr: () => stderr,
      ended,
      next: async () => (await lines.next()).value as string,
    };
  }

  it("keeps its state file, deletes a book on command and stops quietly", async () => {
    const first = run("--state", stateFile, "--print-requests");
    const url = await first.next();
    await fetch(`${url}/api/v1/projects`, { method: "POST" });
    expect(JSON.parse(await first.next())).toMatchObject({ method: "POST", route: "POST /api/v1/projects" });
    first.child.stdin.write(`${JSON.stringify({ delete_project: "proj-1" })}\n`);
    expect(JSON.parse(await first.next())).toEqual({ deleted_project: "proj-1", deleted: true });
    first.child.kill("SIGTERM");
    expect([await first.ended, first.stderr()]).toEqual([0, ""]);
    expect(JSON.parse(readFileSync(stateFile, "utf8")).projects).toEqual([]);

    // --fresh starts over.
    const fresh = run("--state", stateFile, "--fresh");
    await fresh.next();
    expect(existsSync(stateFile)).toBe(false);
    fresh.child.kill("SIGTERM");
    expect(await fresh.ended).toBe(0);
  });

  it("stops without a trace when whoever reads its output has gone", async () => {
    const p = run("--print-requests");
    const url = await p.next();
    p.child.stdout.destroy();
    // Each request is printed: the first write after the reader left fails with EPIPE.
    await fetch(`${url}/v1/auth/me`).catch(() => undefined);
    await fetch(`${url}/v1/auth/me`).catch(() => undefined);
    expect([await p.ended, p.stderr()]).toEqual([0, ""]);
  });

  it("says plainly why it cannot start on a state file it cannot read", async () => {
    writeFileSync(stateFile, "not json");
    const p = run("--state", stateFile);
    expect(await p.ended).toBe(1);
    expect(p.stderr()).toMatch(new RegExp(`^The stand-in's state file ${stateFile} cannot be read: not valid JSON .*delete it \\(or start with --fresh\\) to begin again\\.\\n$`));
    expect(readFileSync(stateFile, "utf8")).toBe("not json");
  });
});
