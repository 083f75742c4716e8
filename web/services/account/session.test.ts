// Session restore, refresh and sign-out against the fake service over real HTTP and the fake host bridge.
import { afterEach, describe, expect, it, vi } from "vitest";
import { STORE_KEY } from "../../state/persisted";
import { ensureFallbackDocumentId, fallbackDocumentIdFor } from "../../state/scope";
import { companionStore } from "../../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { signInFlowStore } from "./flow";
import {
  bootstrapRecord,
  endAccountSession,
  isRestoredAtStart,
  isAccessTokenFresh,
  refreshBackoff,
  refreshSession,
  runSessionRestore,
  SIGN_OUT_PARTIAL,
  signOut,
} from "./session";

const fake = useFakeService();
useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
});

const page = (options: Parameters<typeof freshPage>[0] = {}) => freshPage(options, fake.url);
const tokenRequests = () => fake.log().filter((e) => e.route === "POST /api/v1/auth/token").length;

function jwt(payload: unknown): string {
  const part = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
  return `${part({ alg: "none" })}.${part(payload)}.sig`;
}

describe("isAccessTokenFresh", () => {
  const now = Date.parse("2026-05-01T00:00:00Z");
  it.each([
    ["expiry well ahead", jwt({ exp: now / 1000 + 3600 }), true],
    ["expiry 121 s ahead", jwt({ exp: now / 1000 + 121 }), true],
    ["expiry 119 s ahead", jwt({ exp: now / 1000 + 119 }), false],
    ["a payload padded as base64", `x.${Buffer.from(JSON.stringify({ exp: now / 1000 + 3600 })).toString("base64")}.y`, true],
    ["no second part", "opaque-access-key", false],
    ["exp not a number", jwt({ exp: "soon" }), false],
    ["payload not JSON", "a.bm90IGpzb24.c", false],
  ])("%s", (_, token, fresh) => {
    expect(isAccessTokenFresh(token, now)).toBe(fresh);
  });
});

describe("SessionBootstrap", () => {
  it("restores with a stored refresh token: one refresh, one transition, the scope with legacy adoption", async () => {
    const { refreshToken } = fake.issueTokens();
    const host = page({ credential: refreshToken, epoch: 3 });
    expect(await runSessionRestore()).toEqual({ status: "authenticated", scopeKey: "user-1" });
    expect(host.commands()).toEqual([
      "get_account_transition_epoch",
      "get_credential",
      "store_credential",
      "begin_account_transition",
      "set_account_scope",
    ]);
    expect(host.calls.find((c) => c.cmd === "store_credential")?.args).toMatchObject({ transitionEpoch: 3 });
    expect(host.calls.find((c) => c.cmd === "set_account_scope")?.args).toEqual({
      transitionEpoch: 4,
      accountId: "user-1",
      legacyAccountId: "writer@example.com",
      adoptLegacy: true,
    });
    expect(host.state.credential).not.toBe(refreshToken);
    const s = companionStore.getState();
    expect([s.accountId, s.userProfile, isAccessTokenFresh(s.token)]).toEqual(["user-1", { email: "writer@example.com", name: "Test Writer" }, true]);
    expect(tokenRequests()).toBe(1);
  });

  it.each([
    ["a 503 with a last scope on record ends offline", { status: 503 }, "scope-1", { status: "offline", scopeKey: "offline-cache" }],
    ["a dropped connection without a last scope ends in error", { drop: true }, null, { status: "error", scopeKey: null }],
    ["a 429 is a passing fault, not a refusal", { status: 429 }, "scope-1", { status: "offline", scopeKey: "offline-cache" }],
    ["a 408 is a passing fault, not a refusal", { status: 408 }, "scope-1", { status: "offline", scopeKey: "offline-cache" }],
  ])("service unreachable: %s", async (_, fault, lastScope, expected) => {
    fake.script("POST /api/v1/auth/token", fault);
    const host = page({ credential: "rt-kept", lastScope });
    expect(await runSessionRestore()).toEqual(expected);
    expect(host.commands()).toEqual([
      "get_account_transition_epoch",
      "get_credential",
      "record_diagnostic_event",
      "begin_account_transition",
      "restore_last_account_scope",
    ]);
    expect(host.state.credential).toBe("rt-kept");
  });

  it.each([
    ["no stored refresh token", null, undefined],
    ["a refresh token the service refuses (401)", "rt-unknown", { status: 401 }],
  ])("ends the session and reaches signed out with %s", async (_, credential, fault) => {
    if (fault) fake.script("POST /api/v1/auth/token", fault);
    const host = page({ credential, lastScope: "scope-1" });
    companionStore.getState().addWatchedPath("/old.scriv");
    expect(await runSessionRestore()).toEqual({ status: "signed_out", scopeKey: null });
    expect(host.commands()).toEqual([
      "get_account_transition_epoch",
      "get_credential",
      "begin_account_transition",
      "stop_watching",
      "invalidate_account_session",
      "delete_credential",
    ]);
    expect(host.state.credential).toBeNull();
    expect(companionStore.getState().watchedPaths).toEqual([]);
  });

  it("keeps a held fresh token without any request, and stops quietly when the view goes away", async () => {
    const host = page();
    companionStore.getState().setToken(fake.issueAccessToken());
    companionStore.getState().setAccountId("user-1");
    expect(await runSessionRestore()).toEqual({ status: "authenticated", scopeKey: "user-1" });
    expect(tokenRequests()).toBe(0);

    companionStore.getState().setToken(null);
    let alive = true;
    const attempt = runSessionRestore(() => alive);
    alive = false;
    expect(await attempt).toBeNull();
    expect(host.commands()).not.toContain("begin_account_transition");
  });

  it("fails to error when the owner epoch cannot be restored", async () => {
    page({ answers: { get_account_transition_epoch: { error: "account transition busy; try again" } } });
    expect(await runSessionRestore()).toEqual({ status: "error", scopeKey: null });
  });
});

describe("the bootstrap record", () => {
  it.each([
    ["a held token and account win", { status: "offline", scopeKey: "offline-cache" }, "t", "user-2", { status: "authenticated", scopeKey: "user-2" }],
    ["an authenticated attempt signed out since", { status: "authenticated", scopeKey: "user-1" }, null, null, { status: "signed_out", scopeKey: null }],
    ["otherwise the attempt's state", { status: "error", scopeKey: null }, "t", null, { status: "error", scopeKey: null }],
  ] as const)("%s", (_, attempt, token, accountId, expected) => {
    expect(bootstrapRecord(attempt, token, accountId)).toEqual(expected);
  });

  // Only a session restored at start may say "Resuming your last project".
  it.each([
    ["restored from the stored sign-in", { status: "authenticated", scopeKey: "user-1" }, "t", "user-1", true],
    ["restored offline", { status: "offline", scopeKey: "offline-cache" }, null, null, true],
    ["signed in within the window after starting signed out", { status: "signed_out", scopeKey: null }, "t", "user-1", false],
    ["signed in as another writer after a restored session", { status: "authenticated", scopeKey: "user-1" }, "t", "user-2", false],
    ["signed in after an offline start", { status: "offline", scopeKey: "offline-cache" }, "t", "user-1", false],
  ] as const)("a session %s is restored at start: %s", (_, attempt, token, accountId, restored) => {
    expect(isRestoredAtStart(attempt, bootstrapRecord(attempt, token, accountId))).toBe(restored);
  });
});

describe("refreshSession", () => {
  it("backs off 30, 60 and 120 s after failures, answers from the back-off without a request, and resets on success", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const t0 = Date.parse("2026-05-01T00:00:00Z");
    vi.setSystemTime(t0);
    const { refreshToken } = fake.issueTokens();
    const host = page({ credential: refreshToken });
    fake.script("POST /api/v1/auth/token", { status: 503, times: 3 });

    const delays: number[] = [];
    for (let i = 0; i < 3; i += 1) {
      expect((await refreshSession()).status).toBe("unavailable");
      const { delayMs, until } = refreshBackoff();
      expect(until).toBe(Date.now() + delayMs);
      delays.push(delayMs);
      expect((await refreshSession()).status).toBe("unavailable");
      vi.setSystemTime(until);
    }
    expect(delays).toEqual([30_000, 60_000, 120_000]);
    expect(tokenRequests()).toBe(3);
    expect(host.calls.filter((c) => c.cmd === "record_diagnostic_event")).toHaveLength(3);

    expect((await refreshSession()).status).toBe("refreshed");
    expect(refreshBackoff()).toEqual({ delayMs: 0, until: 0 });
  });

  it("shares one request between concurrent callers", async () => {
    const { refreshToken } = fake.issueTokens();
    page({ credential: refreshToken });
    const [a, b] = await Promise.all([refreshSession(), refreshSession("someone-else")]);
    expect(a).toBe(b);
    expect(a.status).toBe("refreshed");
    expect(tokenRequests()).toBe(1);
  });

  it("stores nothing when the refreshed account is not the expected one", async () => {
    const { refreshToken } = fake.issueTokens();
    const host = page({ credential: refreshToken });
    expect((await refreshSession("user-2")).status).toBe("identity_mismatch");
    expect(host.commands()).toEqual(["get_credential"]);
  });
});

describe("endAccountSession", () => {
  it("retries a busy transition lock, then invalidates, deletes the credential and clears the store", async () => {
    const host = page({
      credential: "rt",
      answers: { begin_account_transition: { error: "account transition busy; try again", times: 2 } },
    });
    companionStore.getState().setToken("t");
    expect(await endAccountSession()).toBe(true);
    expect(host.commands()).toEqual([
      "begin_account_transition",
      "begin_account_transition",
      "begin_account_transition",
      "invalidate_account_session",
      "delete_credential",
    ]);
    expect(companionStore.getState().token).toBeNull();
  });
});

describe("signOut", () => {
  function signedIn() {
    const s = companionStore.getState();
    s.setToken(fake.issueAccessToken());
    s.setAccountId("user-1");
    s.setUserProfile({ email: "writer@example.com", name: "Test Writer" });
  }

  it("revokes the stored token, purges the account's data, deletes the credential and clears the store, in that order", async () => {
    const { refreshToken } = fake.issueTokens();
    const host = page({ credential: refreshToken });
    signedIn();
    await signOut();
    expect(host.commands()).toEqual(["begin_account_transition", "get_credential", "purge_account_data", "delete_credential"]);
    expect(host.calls.find((c) => c.cmd === "purge_account_data")?.args).toEqual({ transitionEpoch: 1, accountId: "user-1" });
    expect(fake.log().filter((e) => e.route === "POST /api/v1/auth/revoke").map((e) => e.body)).toEqual([{ token: refreshToken }]);
    expect(companionStore.getState()).toMatchObject({ token: null, accountId: null, userProfile: null });
    expect(signInFlowStore.getState()).toMatchObject({ isLoading: false, error: null });
  });

  it.each([
    ["a failed credential deletion signs out with the partial message", { delete_credential: { error: "could not clear the stored credential: platform_failure" } }, null, SIGN_OUT_PARTIAL],
    ["a failed purge and revocation do not stop it", { purge_account_data: { error: "local metadata store is unavailable" } }, { status: 500 }, null],
  ])("%s", async (_, answers, revokeFault, message) => {
    if (revokeFault) fake.script("POST /api/v1/auth/revoke", revokeFault);
    page({ credential: "rt", answers });
    signedIn();
    await signOut();
    expect(companionStore.getState().token).toBeNull();
    expect(signInFlowStore.getState().error).toBe(message);
  });

  it("forgets what the page saved for the account (first checks, dismissed offers, fallback ids), keeping another account's", async () => {
    page({ credential: "rt" });
    signedIn();
    const s = companionStore.getState();
    s.addWatchedPath("/a.scriv");
    s.setSourceIdsByPath({ "/a.scriv": "scrivener:one" });
    expect(s.claimFirstCheck("/a.scriv")).toBe(true);
    s.dismissValidationOffer("/a.scriv");
    ensureFallbackDocumentId("/a.scriv", "user-1", "proj-1");
    ensureFallbackDocumentId("/a.scriv", "user-2", "proj-1");
    companionStore.setState({
      firstCheckClaimedKeys: [...companionStore.getState().firstCheckClaimedKeys, "user-2|scrivener:two"],
      validationOfferDismissedSourceIds: [...companionStore.getState().validationOfferDismissedSourceIds, "scrivener:two"],
    });

    await signOut();
    const saved = JSON.parse(localStorage.getItem(STORE_KEY) ?? "null").state;
    expect(saved).toMatchObject({ firstCheckClaimedKeys: ["user-2|scrivener:two"], validationOfferDismissedSourceIds: ["scrivener:two"] });
    expect(fallbackDocumentIdFor("/a.scriv", "user-1", "proj-1")).toBeNull();
    expect(fallbackDocumentIdFor("/a.scriv", "user-2", "proj-1")).not.toBeNull();

    // Signed in again, the same manuscript added again gets its first check.
    signedIn();
    companionStore.getState().addWatchedPath("/a.scriv");
    companionStore.getState().setSourceIdsByPath({ "/a.scriv": "scrivener:one" });
    expect(companionStore.getState().claimFirstCheck("/a.scriv")).toBe(true);
  });

  it("sends no revocation for an access-key session, and reports a transition that failed", async () => {
    const host = page({ credential: null });
    signedIn();
    await signOut();
    expect(fake.log().some((e) => e.route === "POST /api/v1/auth/revoke")).toBe(false);
    expect(host.commands()).toContain("purge_account_data");

    page({ answers: { stop_watching: { error: "watcher belongs to a different account transition" } } });
    signedIn();
    companionStore.getState().addWatchedPath("/a.fdx");
    await signOut();
    expect(companionStore.getState().accountId).toBe("user-1");
    expect(signInFlowStore.getState().error).toBe("An existing file watcher could not be stopped");
  });
});
