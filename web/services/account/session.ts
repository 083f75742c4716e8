// Session restore at start, token refresh with back-off, the forced end of a
// session and the writer's sign-out.
import {
  AccountTransition,
  currentOwnerEpoch,
  isCurrentAuthGeneration,
  recordDiagnosticEvent,
  restoreOwnerEpoch,
  retryWhileTransitionBusy,
  runAccountTransitionExclusive,
  withNativeTimeout,
} from "../conventions";
import { logFrontendEvent } from "../../bridge/frontendLog";
import { native, REFRESH_TOKEN_KEY } from "../../bridge/native";
import { accessTokenExpiry, decodeTokenGrant, type TokenGrant } from "../../client/decode/account";
import { forgetFallbackDocumentIdsOf } from "../../state/scope";
import { selectSource } from "../../state/selectors";
import { companionStore } from "../../state/store";
import { isNonEmptyText, postJson, readJson } from "./endpoints";
import { setFlow, setPendingSignIn } from "./flow";
import { accountSessionStore, type RefreshOutcome } from "../accountSession";

export const SUPERSEDED = "Account transition was superseded";
export const SIGN_OUT_FAILED = "Sign-out failed";
export const SIGN_OUT_PARTIAL = "Signed out, but the stored sign-in could not be fully cleared. Sign in again to overwrite it.";
export const OFFLINE_SCOPE_KEY = "offline-cache";

// ---------------------------------------------------------------- access-token freshness

const FRESHNESS_MARGIN_MS = 120_000;

export function isAccessTokenFresh(token: string | null | undefined, now: number = Date.now()): boolean {
  if (!token) return false;
  const expiry = accessTokenExpiry(token);
  return expiry !== null && expiry - FRESHNESS_MARGIN_MS > now;
}

// ---------------------------------------------------------------- refresh

export type { RefreshOutcome };

const FIRST_DELAY_MS = 30_000;
const MAX_DELAY_MS = 300_000;

/** A passing fault of the token endpoint, never a verdict on the refresh token. */
function isPassingFault(status: number): boolean {
  return status === 408 || status === 429 || status >= 500;
}

/** One refresh attempt; used only by `refreshSession`. */
export async function exchangeRefreshToken(expectedAccountId?: string | null): Promise<RefreshOutcome> {
  const epoch = currentOwnerEpoch();
  let refreshToken: string | null;
  try {
    refreshToken = await withNativeTimeout(native.getCredential(REFRESH_TOKEN_KEY));
  } catch {
    return { status: "unavailable" };
  }
  if (!isNonEmptyText(refreshToken)) return { status: "absent" };

  let answer;
  try {
    answer = await postJson("/v1/auth/token", { grant_type: "refresh_token", refresh_token: refreshToken });
  } catch {
    return { status: "unavailable" };
  }
  logFrontendEvent("oauth.token_refresh", answer.status);
  if (answer.status >= 400 && answer.status <= 499 && !isPassingFault(answer.status)) {
    logFrontendEvent("oauth.refresh_rejected");
    return { status: "rejected" };
  }
  if (!answer.ok) return { status: "unavailable" };

  let grant: TokenGrant;
  try {
    grant = decodeTokenGrant(await readJson(answer));
  } catch {
    return { status: "unavailable" };
  }
  const account = grant.account;
  if (account === null) return { status: "unavailable" };
  if (expectedAccountId && account.userId !== expectedAccountId) {
    logFrontendEvent("oauth.refresh_rejected");
    return { status: "identity_mismatch" };
  }
  const rotated = grant.refreshToken;
  if (rotated !== null) {
    try {
      await withNativeTimeout(native.storeCredential({ key: REFRESH_TOKEN_KEY, value: rotated, transitionEpoch: epoch }));
    } catch {
      // a transition meanwhile refuses the stale write; the next refresh finds the token of that account
    }
  }
  return { status: "refreshed", ...account };
}

/** A refresh shared by concurrent callers, answered "unavailable" at once during the back-off. */
export function refreshSession(expectedAccountId?: string | null): Promise<RefreshOutcome> {
  const { refreshInFlight, backoffUntil } = accountSessionStore.getState();
  if (refreshInFlight) return refreshInFlight;
  if (Date.now() < backoffUntil) return Promise.resolve({ status: "unavailable" });
  const flight = exchangeRefreshToken(expectedAccountId)
    .catch((): RefreshOutcome => ({ status: "unavailable" }))
    .then((outcome) => {
      if (outcome.status === "unavailable") {
        const last = accountSessionStore.getState().backoffDelayMs;
        const backoffDelayMs = last === 0 ? FIRST_DELAY_MS : Math.min(last * 2, MAX_DELAY_MS);
        accountSessionStore.setState({ backoffDelayMs, backoffUntil: Date.now() + backoffDelayMs, refreshInFlight: null });
        recordDiagnosticEvent("auth", "session_restore_failed");
      } else {
        accountSessionStore.setState({ backoffDelayMs: 0, backoffUntil: 0, refreshInFlight: null });
      }
      return outcome;
    });
  accountSessionStore.setState({ refreshInFlight: flight });
  return flight;
}

/** When the next refresh may go out (0 = at once); for the views and tests. */
export function refreshBackoff(): { delayMs: number; until: number } {
  const { backoffDelayMs, backoffUntil } = accountSessionStore.getState();
  return { delayMs: backoffDelayMs, until: backoffUntil };
}

// ---------------------------------------------------------------- ending a session

/** `clear_account_scope` keeping the last scope; every failure swallowed. */
export async function clearAccountScopeQuietly(epoch: number): Promise<void> {
  try {
    await withNativeTimeout(native.clearAccountScope({ clearLastScope: false, transitionEpoch: epoch }));
  } catch {
    // quiet by design
  }
}

/**
 * Ends the session without contacting the service; `onGeneration` hears each auth
 * generation the procedure produces (after the transition and after clearing).
 */
async function endSession(onGeneration: (generation: number) => void): Promise<boolean> {
  return runAccountTransitionExclusive(async () => {
    const generation = await retryWhileTransitionBusy(() => AccountTransition());
    onGeneration(generation);
    if (!isCurrentAuthGeneration(generation)) throw new Error(SUPERSEDED);
    const epoch = currentOwnerEpoch();
    await retryWhileTransitionBusy(() => withNativeTimeout(native.invalidateAccountSession(epoch)));
    let credentialCleared = true;
    try {
      await withNativeTimeout(native.deleteCredential({ key: REFRESH_TOKEN_KEY, transitionEpoch: epoch }));
    } catch {
      credentialCleared = false;
    }
    if (!isCurrentAuthGeneration(generation)) throw new Error(SUPERSEDED);
    companionStore.getState().clearAuth();
    onGeneration(companionStore.getState().authGeneration);
    return credentialCleared;
  });
}

/** Ends a session that can no longer be trusted; resolves with whether the stored credential was cleared. */
export function endAccountSession(): Promise<boolean> {
  return endSession(() => undefined);
}

/** The writer's sign-out: revoke, purge, delete the credential, clear the store. */
export async function signOut(): Promise<void> {
  setPendingSignIn(null);
  await runAccountTransitionExclusive(async () => {
    const accountId = companionStore.getState().accountId;
    // Read before the transition empties the runtime.
    const held = companionStore.getState();
    const sourceIds = held.watchedPaths.flatMap((path) => selectSource(held, path).sourceId ?? []);
    let generation: number;
    try {
      generation = await AccountTransition();
    } catch (error) {
      setFlow({ isLoading: false, error: error instanceof Error ? error.message : SIGN_OUT_FAILED });
      return;
    }
    if (!isCurrentAuthGeneration(generation)) return;
    const epoch = currentOwnerEpoch();

    let refreshToken: string | null;
    try {
      refreshToken = await withNativeTimeout(native.getCredential(REFRESH_TOKEN_KEY));
    } catch {
      refreshToken = null;
    }
    if (!isCurrentAuthGeneration(generation)) return;
    if (isNonEmptyText(refreshToken)) {
      try {
        await postJson("/v1/auth/revoke", { token: refreshToken });
      } catch {
        // the sign-out goes on without the revocation
      }
      if (!isCurrentAuthGeneration(generation)) return;
    }

    try {
      await withNativeTimeout(native.purgeAccountData({ accountId, transitionEpoch: epoch }));
    } catch {
      // a failed purge does not stop the sign-out
    }
    if (!isCurrentAuthGeneration(generation)) return;

    let deleteFailed = false;
    try {
      await withNativeTimeout(native.deleteCredential({ key: REFRESH_TOKEN_KEY, transitionEpoch: epoch }));
    } catch {
      deleteFailed = true;
    }
    if (!isCurrentAuthGeneration(generation)) return;
    // The page's own saved traces of the account go as the purge's do: a manuscript added
    // again later starts with its first check, not with "already ran".
    companionStore.getState().forgetAccountMarks(accountId, sourceIds);
    forgetFallbackDocumentIdsOf(accountId);
    companionStore.getState().clearAuth();
    setFlow({ isLoading: false, error: deleteFailed ? SIGN_OUT_PARTIAL : null });
  });
}

// ---------------------------------------------------------------- restore at start

export type BootstrapStatus = "loading" | "authenticated" | "offline" | "error" | "signed_out";

export interface BootstrapState {
  status: BootstrapStatus;
  scopeKey: string | null;
}

const state = (status: BootstrapStatus, scopeKey: string | null = null): BootstrapState => ({ status, scopeKey });

/**
 * One restore attempt. Resolves with the state it reached, or null when it stopped
 * because the view went away or another account step took over. Liveness follows
 * the generation of the attempt's own transition, so it never hangs at "loading".
 */
export async function runSessionRestore(viewAlive: () => boolean = () => true): Promise<BootstrapState | null> {
  const store = companionStore;
  let generation = store.getState().authGeneration;
  const live = () => viewAlive() && isCurrentAuthGeneration(generation);

  try {
    await withNativeTimeout(restoreOwnerEpoch());
  } catch {
    return live() ? state("error") : null;
  }
  if (!live()) return null;

  const held = store.getState();
  if (held.token && held.accountId && isAccessTokenFresh(held.token)) return state("authenticated", held.accountId);

  const outcome = await refreshSession();
  if (!live()) return null;

  // Runs the step inside an exclusive transition, checking liveness against the transition's generation.
  const afterTransition = (step: () => Promise<BootstrapState | null>) =>
    runAccountTransitionExclusive(async () => {
      try {
        generation = await AccountTransition();
      } catch {
        return live() ? state("error") : null;
      }
      return live() ? step() : null;
    });

  if (outcome.status === "refreshed") {
    return afterTransition(async () => {
      try {
        await withNativeTimeout(
          native.setAccountScope({
            accountId: outcome.userId,
            legacyAccountId: outcome.email,
            adoptLegacy: true,
            transitionEpoch: currentOwnerEpoch(),
          }),
        );
      } catch {
        if (!live()) return null;
        logFrontendEvent("oauth.account_scope_failed");
        return state("error");
      }
      if (!live()) return null;
      const actions = store.getState();
      actions.setAccountId(outcome.userId);
      actions.setUserProfile({ email: outcome.email ?? "", name: outcome.name ?? "" });
      actions.setToken(outcome.accessToken);
      logFrontendEvent("oauth.session_restored");
      return state("authenticated", outcome.userId);
    });
  }

  if (outcome.status === "unavailable") {
    return afterTransition(async () => {
      let restored: boolean;
      try {
        restored = (await withNativeTimeout(native.restoreLastAccountScope(currentOwnerEpoch()))) === true;
      } catch {
        restored = false;
      }
      if (!live()) return null;
      return restored ? state("offline", OFFLINE_SCOPE_KEY) : state("error");
    });
  }

  try {
    await endSession((produced) => {
      generation = produced;
    });
  } catch {
    return live() ? state("error") : null;
  }
  return live() ? state("signed_out") : null;
}

/** The record the shell sees: a held token and account win over whatever the attempt reached. */
export function bootstrapRecord(attempt: BootstrapState, token: string | null, accountId: string | null): BootstrapState {
  if (token && accountId) return state("authenticated", accountId);
  if (attempt.status === "authenticated") return state("signed_out");
  return attempt;
}

/**
 * Whether the session shown is the one the attempt restored at start (from the stored
 * sign-in or offline), not one signed in within this window since.
 */
export function isRestoredAtStart(attempt: BootstrapState, shown: BootstrapState): boolean {
  return (attempt.status === "authenticated" || attempt.status === "offline") && shown.scopeKey === attempt.scopeKey;
}
