// Browser sign-in and the access key against the fake service over real HTTP and the fake host bridge.
import { createHash } from "node:crypto";
import { createServer } from "node:net";
import { afterEach, describe, expect, it, vi } from "vitest";
import { companionStore } from "../../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import type { FakeHostControl } from "../../tests/fake-bridge/host";
import {
  BROWSER_OPEN_FAILED,
  BROWSER_SILENT,
  currentPendingSignIn,
  LINK_OFFER_DELAY_MS,
  PENDING_KEY,
  SERVICE_UNREACHABLE,
  resumePendingSignIn,
  SIGN_IN_FAILED,
  signInFlowStore,
  type PendingSignIn,
} from "./flow";
import {
  buildAuthorizeUrl,
  cancelOAuthFlow,
  completeSignIn,
  connectManualToken,
  KEY_NOT_VERIFIED,
  KEY_WITHOUT_ACCOUNT,
  makePkce,
  randomToken,
  startOAuthFlow,
  validateSignInCallback,
} from "./signIn";

const fake = useFakeService();
// Another origin, where a hostile redirect would send the code and the verifier.
const elsewhere = useFakeService();
useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
});

const page = (options: Parameters<typeof freshPage>[0] = {}) => freshPage(options, fake.url);
const flow = () => signInFlowStore.getState();
const BASE64URL = /^[A-Za-z0-9_-]+$/;

/** An address on this machine where nothing listens: the port of a server that was closed again. */
async function closedAddress(): Promise<string> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

/** Opens the authorize URL the page handed to the shell, as the browser would, and returns the callback. */
async function browserCallback(host: FakeHostControl): Promise<string> {
  const opened = host.calls.find((c) => c.cmd === "plugin:shell|open");
  const answer = await fetch(String(opened?.args.path), { redirect: "manual" });
  return String(answer.headers.get("location"));
}

describe("PKCE and the authorisation address", () => {
  it("makes a 43-character state, an 86-character verifier and its 43-character S256 challenge", () => {
    const pkce = makePkce();
    expect(pkce.verifier).toMatch(BASE64URL);
    expect(pkce.verifier).toHaveLength(86);
    expect(pkce.challenge).toHaveLength(43);
    expect(pkce.challenge).toBe(createHash("sha256").update(pkce.verifier).digest("base64url"));
    expect(pkce.method).toBe("S256");
    const token = randomToken();
    expect(token).toMatch(BASE64URL);
    expect(token).toHaveLength(43);
    expect(randomToken()).not.toBe(token);
  });

  it("sets the query parameters in order, form-encoded, on the address without its trailing slash", () => {
    companionStore.setState({ webAppAddress: "https://app.example.test/" });
    const url = buildAuthorizeUrl({ challenge: "c-1", state: "s 1", nonce: "n/1" });
    expect(url).toBe(
      "https://app.example.test/v1/auth/authorize?response_type=code&code_challenge=c-1&code_challenge_method=S256&state=s+1&nonce=n%2F1&redirect_uri=quillory%3A%2F%2Fauth%2Fcallback",
    );
  });
});

describe("validateSignInCallback", () => {
  const now = Date.parse("2026-05-01T00:00:00Z");
  const pending: PendingSignIn = { state: "st", nonce: "n", verifier: "v", expiresAt: now + 1000 };
  it.each([
    ["not a URL", "not a url", now, { ok: false, reason: "malformed", terminal: false }],
    ["another scheme", "https://auth/callback?state=st&code=c", now, { ok: false, reason: "scheme", terminal: false }],
    ["another path", "quillory://auth/other?state=st&code=c", now, { ok: false, reason: "path", terminal: false }],
    ["another host", "quillory://login/callback?state=st&code=c", now, { ok: false, reason: "path", terminal: false }],
    ["another state", "quillory://auth/callback?state=xx&code=c", now, { ok: false, reason: "state", terminal: false }],
    ["no state", "quillory://auth/callback?code=c", now, { ok: false, reason: "state", terminal: false }],
    ["after the expiry", "quillory://auth/callback?state=st&code=c", now + 1001, { ok: false, reason: "expiry", terminal: true }],
    ["no code", "quillory://auth/callback?state=st", now, { ok: false, reason: "code", terminal: true }],
    ["an empty code", "quillory://auth/callback?state=st&code=", now, { ok: false, reason: "code", terminal: true }],
    ["a good callback", "quillory://auth/callback?state=st&code=abc", now, { ok: true, code: "abc" }],
  ])("%s", (_, url, at, expected) => {
    expect(validateSignInCallback(url, pending, at)).toEqual(expected);
  });
});

describe("browser sign-in", () => {
  it("opens the browser, exchanges the code and makes the account current", async () => {
    const host = page({ epoch: 2 });
    await startOAuthFlow();
    expect(flow()).toEqual({ isLoading: true, awaitingBrowser: true, error: null, signInLink: null });
    expect(JSON.parse(localStorage.getItem(PENDING_KEY) ?? "null")).toEqual(currentPendingSignIn());

    const callback = await browserCallback(host);
    await completeSignIn(callback);

    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: null, signInLink: null });
    expect(localStorage.getItem(PENDING_KEY)).toBeNull();
    const s = companionStore.getState();
    expect([s.accountId, s.userProfile]).toEqual(["user-1", { email: "writer@example.com", name: "Test Writer" }]);
    expect(host.commands()).toEqual(["plugin:shell|open", "begin_account_transition", "set_account_scope", "store_credential"]);
    expect(host.calls.find((c) => c.cmd === "set_account_scope")?.args).toEqual({
      transitionEpoch: 3,
      accountId: "user-1",
      legacyAccountId: "writer@example.com",
      adoptLegacy: false,
    });
    const exchange = fake.log().find((e) => e.route === "POST /api/v1/auth/token");
    expect(exchange?.body).toMatchObject({ grant_type: "authorization_code", redirect_uri: "quillory://auth/callback" });
    expect(host.state.credential).toMatch(/^rt_/);
    // A second delivery of the same URL finds no pending sign-in.
    await completeSignIn(callback);
    expect(fake.log().filter((e) => e.route === "POST /api/v1/auth/token")).toHaveLength(1);
  });

  it("revokes the refresh token of an answer with another nonce and calls no native command", async () => {
    const host = page();
    await startOAuthFlow();
    const callback = await browserCallback(host);
    fake.script("POST /api/v1/auth/token", {
      status: 200,
      body: { access_token: "at", refresh_token: "rt-mismatched", nonce: "not-ours", user: { id: "user-1" } },
    });
    await completeSignIn(callback);
    expect(flow()).toMatchObject({ isLoading: false, error: SIGN_IN_FAILED });
    expect(fake.log().filter((e) => e.route === "POST /api/v1/auth/revoke").map((e) => e.body)).toEqual([{ token: "rt-mismatched" }]);
    expect(host.commands()).toEqual(["plugin:shell|open"]);
    expect(companionStore.getState().token).toBeNull();
  });

  it.each([302, 307])("a %i of the code exchange to another origin is not followed: neither code nor verifier goes there", async (status) => {
    const host = page();
    await startOAuthFlow();
    const callback = await browserCallback(host);
    fake.script("POST /api/v1/auth/token", { status, headers: { Location: `${elsewhere.url}/api/v1/auth/token` } });
    await completeSignIn(callback);
    expect(flow()).toMatchObject({ isLoading: false, error: SIGN_IN_FAILED });
    expect(elsewhere.log()).toEqual([]);
    expect(host.commands()).toEqual(["plugin:shell|open"]);
  });

  it("refuses a token answer over 8 MiB", async () => {
    const host = page();
    await startOAuthFlow();
    const callback = await browserCallback(host);
    fake.script("POST /api/v1/auth/token", { padTo: 8 * 1024 * 1024 + 1 });
    await completeSignIn(callback);
    expect(flow()).toMatchObject({ isLoading: false, error: SIGN_IN_FAILED });
    expect(host.commands()).toEqual(["plugin:shell|open"]);
  });

  it("keeps waiting after a callback of another sign-in, and ends with the message after one without a code", async () => {
    const host = page();
    await startOAuthFlow();
    const callback = new URL(await browserCallback(host));
    await completeSignIn("quillory://auth/callback?state=someone-else&code=x");
    expect(flow()).toEqual({ isLoading: true, awaitingBrowser: true, error: null, signInLink: null });
    await completeSignIn(`quillory://auth/callback?state=${callback.searchParams.get("state")}`);
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: SIGN_IN_FAILED, signInLink: null });
    expect(fake.log().some((e) => e.route === "POST /api/v1/auth/token")).toBe(false);
  });

  it("ignores a callback that arrives after cancelling, without a message", async () => {
    const host = page();
    await startOAuthFlow();
    const callback = await browserCallback(host);
    cancelOAuthFlow();
    await completeSignIn(callback);
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: null, signInLink: null });
    expect(companionStore.getState().token).toBeNull();
  });

  it("deletes any stored refresh token when the answer carries none", async () => {
    const host = page({ credential: "rt-old" });
    await startOAuthFlow();
    const callback = await browserCallback(host);
    const nonce = currentPendingSignIn()?.nonce;
    fake.script("POST /api/v1/auth/token", { status: 200, body: { access_token: "at", nonce, user: { id: "user-9", email: null } } });
    await completeSignIn(callback);
    expect(host.commands().slice(-2)).toEqual(["set_account_scope", "delete_credential"]);
    expect(host.state.credential).toBeNull();
    expect(companionStore.getState()).toMatchObject({ token: "at", accountId: "user-9", userProfile: { email: "", name: "" } });
  });

  it("clears the account scope again, keeping the last one, when a step after the transition fails", async () => {
    const host = page({ answers: { store_credential: { error: "local database unavailable" } } });
    await startOAuthFlow();
    await completeSignIn(await browserCallback(host));
    expect(flow()).toMatchObject({ isLoading: false, error: SIGN_IN_FAILED });
    expect(companionStore.getState().token).toBeNull();
    await vi.waitFor(() => expect(host.calls.filter((c) => c.cmd === "clear_account_scope")).toHaveLength(2));
    expect(host.calls.find((c) => c.cmd === "clear_account_scope")?.args).toEqual({ transitionEpoch: 1, clearLastScope: false });
  });

  it("reports a failed transition and clears nothing", async () => {
    const host = page({ answers: { stop_watching: { error: "watcher belongs to a different account transition" } } });
    companionStore.getState().addWatchedPath("/a.fdx");
    await startOAuthFlow();
    await completeSignIn(await browserCallback(host));
    expect(flow()).toMatchObject({ isLoading: false, error: SIGN_IN_FAILED });
    expect(host.commands()).not.toContain("clear_account_scope");
    expect(companionStore.getState().watchedPaths).toEqual(["/a.fdx"]);
  });

  it("offers the sign-in link to copy 5 s after opening the browser, until the sign-in ends", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const host = page();
    await startOAuthFlow();
    const opened = String(host.calls.find((c) => c.cmd === "plugin:shell|open")?.args.path);
    await vi.advanceTimersByTimeAsync(LINK_OFFER_DELAY_MS - 1);
    expect(flow().signInLink).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(flow()).toEqual({ isLoading: true, awaitingBrowser: true, error: null, signInLink: opened });
    cancelOAuthFlow();
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: null, signInLink: null });
  });

  it("offers the link at once, still waiting, when the opener reports that no browser started", async () => {
    const host = page({ answers: { "plugin:shell|open": { error: "Failed to execute child process “firefox” (No such file or directory)" } } });
    await startOAuthFlow();
    const opened = String(host.calls.find((c) => c.cmd === "plugin:shell|open")?.args.path);
    expect(flow()).toEqual({ isLoading: true, awaitingBrowser: true, error: BROWSER_OPEN_FAILED, signInLink: opened });
    expect(localStorage.getItem(PENDING_KEY)).not.toBeNull();
    // The link, opened in another browser, finishes the sign-in.
    await completeSignIn(await browserCallback(host));
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: null, signInLink: null });
    expect(companionStore.getState().accountId).toBe("user-1");
  });

  it("says in plain words that Quillory cannot be reached, and opens no browser, when the service does not answer", async () => {
    const host = freshPage({}, await closedAddress());
    await startOAuthFlow();
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: SERVICE_UNREACHABLE, signInLink: null });
    expect(host.commands()).toEqual([]);
    expect(localStorage.getItem(PENDING_KEY)).toBeNull();
  });

  it("gives up when the browser stays silent for 5 minutes", async () => {
    vi.useFakeTimers();
    page();
    await startOAuthFlow();
    await vi.advanceTimersByTimeAsync(299_999);
    expect(flow().isLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(flow()).toEqual({ isLoading: false, awaitingBrowser: false, error: BROWSER_SILENT, signInLink: null });
  });

  it.each([
    ["stored 4 minutes before a reload is resumed with a minute left", 4, true],
    ["stored 6 minutes before is discarded", 6, false],
  ])("a pending sign-in %s", (_, minutesAgo, resumed) => {
    vi.useFakeTimers();
    page();
    const record: PendingSignIn = { state: "s", nonce: "n", verifier: "v", expiresAt: Date.now() - minutesAgo * 60_000 + 300_000 };
    localStorage.setItem(PENDING_KEY, JSON.stringify(record));
    resumePendingSignIn();
    expect(currentPendingSignIn()).toEqual(resumed ? record : null);
    expect(flow().isLoading).toBe(resumed);
    expect(localStorage.getItem(PENDING_KEY) !== null).toBe(resumed);
  });
});

describe("access key", () => {
  it("verifies the key, makes its account current and stores no refresh token", async () => {
    const host = page({ credential: "rt-old" });
    const key = fake.issueAccessToken();
    fake.script("GET /api/v1/auth/me", { status: 200, body: { id: "user-7", email: "key@example.com", name: null, display_name: "Key Writer" } });
    await connectManualToken(key);
    expect(flow()).toMatchObject({ isLoading: false, error: null });
    expect(host.commands()).toEqual(["begin_account_transition", "invalidate_account_session", "set_account_scope", "delete_credential"]);
    expect(companionStore.getState()).toMatchObject({ token: key, accountId: "user-7", userProfile: { email: "key@example.com", name: "Key Writer" } });
    expect(fake.log().find((e) => e.route === "GET /api/v1/auth/me")?.headers.authorization).toBe(`Bearer ${key}`);
  });

  it.each([
    ["a key the service refuses", { status: 401, body: { detail: "Invalid token" } }, KEY_NOT_VERIFIED],
    ["an answer without an account id", { status: 200, body: { email: "x@example.com" } }, KEY_WITHOUT_ACCOUNT],
  ])("reports %s and changes nothing", async (_, fault, message) => {
    const host = page();
    fake.script("GET /api/v1/auth/me", fault);
    await connectManualToken("qk_test");
    expect(flow()).toMatchObject({ isLoading: false, error: message });
    expect(host.commands()).toEqual([]);
  });

  it("clears the scope again after a failed step past the transition; a native text gives the key message", async () => {
    const host = page({ answers: { set_account_scope: { error: "stale account transition" } } });
    await connectManualToken(fake.issueAccessToken());
    expect(flow()).toMatchObject({ isLoading: false, error: KEY_NOT_VERIFIED });
    expect(host.commands()).toContain("clear_account_scope");
    expect(companionStore.getState().token).toBeNull();
  });

  it("says that Quillory cannot be reached, never the transport's own words, when the key check gets no answer", async () => {
    const host = freshPage({}, await closedAddress());
    await connectManualToken("qk_test");
    expect(flow()).toMatchObject({ isLoading: false, error: SERVICE_UNREACHABLE });
    expect(host.commands()).toEqual([]);
  });

  it("shows the message of a transition that failed", async () => {
    page({ answers: { stop_watching: { value: false } } });
    companionStore.getState().addWatchedPath("/a.fdx");
    await connectManualToken(fake.issueAccessToken());
    expect(flow()).toMatchObject({ isLoading: false, error: "An existing file watcher could not be stopped" });
  });
});
