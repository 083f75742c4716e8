// Browser sign-in (authorisation code with PKCE S256, back through the deep link)
// and the pasted access key.
import { useEffect, useEffectEvent } from "react";
import {
  AccountTransition,
  currentOwnerEpoch,
  isCurrentAuthGeneration,
  runAccountTransitionExclusive,
  withNativeTimeout,
} from "../conventions";
import { logFrontendEvent } from "../../bridge/frontendLog";
import { native, onNativeEvent, plugins, REFRESH_TOKEN_KEY } from "../../bridge/native";
import { sha256Hex } from "../../client/util";
import { companionStore } from "../../state/store";
import { decodeAccountProfile, decodeTokenGrant } from "../../client/decode/account";
import { failureText } from "../../state/errors";
import { authorizePageAddress, getMe, postJson, readJson, REDIRECT_URI } from "./endpoints";
import {
  BROWSER_OPEN_FAILED,
  currentPendingSignIn,
  PENDING_LIFETIME_MS,
  resumePendingSignIn,
  setFlow,
  setPendingSignIn,
  SIGN_IN_FAILED,
  signInFlowStore,
  type PendingSignIn,
} from "./flow";
import { clearAccountScopeQuietly } from "./session";

export const KEY_NOT_VERIFIED = "That access key could not be verified.";
export const KEY_WITHOUT_ACCOUNT = "That access key did not identify an account.";

// ---------------------------------------------------------------- random values and PKCE

function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomBytes(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  crypto.getRandomValues(bytes);
  return bytes;
}

/** 32 random bytes as unpadded base64url (43 characters). */
export function randomToken(): string {
  return base64Url(randomBytes(32));
}

export interface Pkce {
  verifier: string;
  challenge: string;
  method: "S256";
}

/** The S256 challenge of a verifier: base64url of the SHA-256 of its characters. */
export function pkceChallenge(verifier: string): string {
  const hex = sha256Hex(verifier);
  const digest = new Uint8Array(32);
  for (let i = 0; i < 32; i += 1) digest[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return base64Url(digest);
}

/** A verifier of 64 random bytes (86 characters) and its challenge (43). */
export function makePkce(): Pkce {
  const verifier = base64Url(randomBytes(64));
  return { verifier, challenge: pkceChallenge(verifier), method: "S256" };
}

export function buildAuthorizeUrl(a: { challenge: string; state: string; nonce: string }): string {
  const query = new URLSearchParams();
  query.set("response_type", "code");
  query.set("code_challenge", a.challenge);
  query.set("code_challenge_method", "S256");
  query.set("state", a.state);
  query.set("nonce", a.nonce);
  query.set("redirect_uri", REDIRECT_URI);
  return `${authorizePageAddress()}?${query.toString()}`;
}

// ---------------------------------------------------------------- the browser way

export async function startOAuthFlow(): Promise<void> {
  setFlow({ isLoading: true, error: null });
  try {
    const pkce = makePkce();
    setPendingSignIn({ state: randomToken(), nonce: randomToken(), verifier: pkce.verifier, expiresAt: Date.now() + PENDING_LIFETIME_MS });
    const pending = currentPendingSignIn() as PendingSignIn;
    const url = buildAuthorizeUrl({ challenge: pkce.challenge, state: pending.state, nonce: pending.nonce });
    logFrontendEvent("oauth.authorize_opened");
    await plugins.openUrl(url);
  } catch {
    setPendingSignIn(null);
    setFlow({ isLoading: false, error: BROWSER_OPEN_FAILED });
  }
}

export function cancelOAuthFlow(): void {
  setPendingSignIn(null);
  setFlow({ isLoading: false, error: null });
}

export type CallbackFailureReason = "malformed" | "scheme" | "path" | "state" | "expiry" | "code";

export type CallbackCheck = { ok: true; code: string } | { ok: false; reason: CallbackFailureReason; terminal: boolean };

export function validateSignInCallback(text: string, pending: PendingSignIn, now: number = Date.now()): CallbackCheck {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { ok: false, reason: "malformed", terminal: false };
  }
  if (url.protocol !== "quillory:") return { ok: false, reason: "scheme", terminal: false };
  if (url.host !== "auth" || url.pathname !== "/callback") return { ok: false, reason: "path", terminal: false };
  if (url.searchParams.get("state") !== pending.state) return { ok: false, reason: "state", terminal: false };
  if (now > pending.expiresAt) return { ok: false, reason: "expiry", terminal: true };
  const code = url.searchParams.get("code");
  if (!code) return { ok: false, reason: "code", terminal: true };
  return { ok: true, code };
}

/** Handles one callback URL of the browser sign-in. */
export async function completeSignIn(text: string | null | undefined): Promise<void> {
  const pending = currentPendingSignIn();
  if (!pending || !text) return;
  const check = validateSignInCallback(text, pending);
  logFrontendEvent("oauth.callback_received");
  if (!check.ok) {
    logFrontendEvent("oauth.callback_rejected");
    if (check.terminal) {
      setPendingSignIn(null);
      setFlow({ isLoading: false, error: SIGN_IN_FAILED });
    }
    return;
  }

  setPendingSignIn(null);
  setFlow({ isLoading: true, error: null });
  let reporting = companionStore.getState().authGeneration;
  try {
    await exchangeAndEnter(pending, check.code, (generation) => {
      reporting = generation;
    });
  } catch {
    if (isCurrentAuthGeneration(reporting)) setFlow({ isLoading: false, error: SIGN_IN_FAILED });
  } finally {
    const flow = signInFlowStore.getState();
    if (flow.isLoading && !currentPendingSignIn()) {
      setFlow({ isLoading: false, error: companionStore.getState().token ? null : SIGN_IN_FAILED });
    }
  }
}

async function exchangeAndEnter(pending: PendingSignIn, code: string, report: (generation: number) => void): Promise<void> {
  const started = companionStore.getState().authGeneration;
  const answer = await postJson("/v1/auth/token", {
    grant_type: "authorization_code",
    code,
    code_verifier: pending.verifier,
    redirect_uri: REDIRECT_URI,
  });
  if (!isCurrentAuthGeneration(started)) return;
  logFrontendEvent("oauth.token_exchange", answer.status);
  if (!answer.ok) throw new Error("token exchange refused");
  const body = await readJson(answer);
  if (!isCurrentAuthGeneration(started)) return;
  const grant = decodeTokenGrant(body);

  const refreshToken = grant.refreshToken;
  if (grant.nonce !== pending.nonce) {
    if (refreshToken !== null) {
      try {
        await postJson("/v1/auth/revoke", { token: refreshToken }, false);
      } catch {
        // revocation is best effort; the sign-in fails either way
      }
    }
    throw new Error("nonce mismatch");
  }
  if (grant.account === null) throw new Error("no account in the answer");
  const { accessToken, userId, email, name } = grant.account;

  await runAccountTransitionExclusive(async () => {
    const generation = await transitionReportingTo(report);
    if (!isCurrentAuthGeneration(generation)) return;
    const epoch = currentOwnerEpoch();
    let scopeCall: Promise<unknown> | null = null;
    try {
      scopeCall = native.setAccountScope({
        accountId: userId,
        legacyAccountId: email,
        adoptLegacy: false,
        transitionEpoch: epoch,
      });
      await withNativeTimeout(scopeCall);
      if (!isCurrentAuthGeneration(generation)) return;
      if (refreshToken !== null) {
        await withNativeTimeout(native.storeCredential({ key: REFRESH_TOKEN_KEY, value: refreshToken, transitionEpoch: epoch }));
        if (!isCurrentAuthGeneration(generation)) return;
      } else {
        await withNativeTimeout(native.deleteCredential({ key: REFRESH_TOKEN_KEY, transitionEpoch: epoch }));
      }
      const actions = companionStore.getState();
      actions.setAccountId(userId);
      actions.setToken(accessToken);
      actions.setUserProfile({ email: email ?? "", name: name ?? "" });
      setFlow({ isLoading: false, error: null });
    } catch (error) {
      report(companionStore.getState().authGeneration);
      await undoScope(epoch, scopeCall);
      throw error;
    }
  });
}

/**
 * `AccountTransition`, telling the caller which generation decides about reporting.
 * A failed transition has already moved the generation (its rollback keeps the new
 * one), so its failure is reported against the store's generation, not dropped as
 * superseded.
 */
async function transitionReportingTo(report: (generation: number) => void): Promise<number> {
  try {
    const generation = await AccountTransition();
    report(generation);
    return generation;
  } catch (error) {
    report(companionStore.getState().authGeneration);
    throw error;
  }
}

/** Clears the account scope again after a failed step; a late scope success is undone too. */
async function undoScope(epoch: number, scopeCall: Promise<unknown> | null): Promise<void> {
  await clearAccountScopeQuietly(epoch);
  if (scopeCall) {
    scopeCall.then(
      () => void clearAccountScopeQuietly(epoch),
      () => undefined,
    );
  }
}

// ---------------------------------------------------------------- callbacks

/**
 * Listens for sign-in callbacks for the life of the main window; each time
 * `enabled` turns on it resumes a pending sign-in and reads the launch URL.
 */
export function useSignInCallbacks(enabled: boolean): void {
  // Reads `enabled` as it is when a link arrives, without listening anew.
  const onLink = useEffectEvent((urls: string[] | null) => {
    if (enabled && Array.isArray(urls)) void completeSignIn(urls[0]);
  });

  useEffect(() => {
    let stopped = false;
    let unlisten: (() => void) | null = null;
    onNativeEvent("deep-link://new-url", (urls) => onLink(urls)).then(
      (stop) => {
        if (stopped) stop();
        else unlisten = stop;
      },
      () => undefined,
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!enabled) return;
    resumePendingSignIn();
    plugins.deepLinkCurrent().then(
      (urls) => {
        if (Array.isArray(urls)) void completeSignIn(urls[0]);
      },
      () => undefined,
    );
  }, [enabled]);
}

// ---------------------------------------------------------------- the access key

export async function connectManualToken(key: string): Promise<void> {
  setFlow({ isLoading: true, error: null });
  let captured = companionStore.getState().authGeneration;
  try {
    await runAccountTransitionExclusive(async () => {
      captured = companionStore.getState().authGeneration;
      const answer = await getMe(key);
      if (!isCurrentAuthGeneration(captured)) return;
      if (!answer.ok) throw new Error(KEY_NOT_VERIFIED);
      const body = await readJson(answer);
      if (!isCurrentAuthGeneration(captured)) return;
      const { id, email, name } = decodeAccountProfile(body);
      if (id === null) throw new Error(KEY_WITHOUT_ACCOUNT);

      captured = await transitionReportingTo((generation) => {
        captured = generation;
      });
      if (!isCurrentAuthGeneration(captured)) return;
      const epoch = currentOwnerEpoch();
      await withNativeTimeout(native.invalidateAccountSession(epoch));
      if (!isCurrentAuthGeneration(captured)) return;

      let scopeCall: Promise<unknown> | null = null;
      try {
        scopeCall = native.setAccountScope({ accountId: id, legacyAccountId: email, adoptLegacy: false, transitionEpoch: epoch });
        await withNativeTimeout(scopeCall);
        if (!isCurrentAuthGeneration(captured)) return;
        try {
          await withNativeTimeout(native.deleteCredential({ key: REFRESH_TOKEN_KEY, transitionEpoch: epoch }));
        } catch {
          // no refresh token belongs to an access key; a stale one is harmless
        }
        if (!isCurrentAuthGeneration(captured)) return;
        const actions = companionStore.getState();
        actions.setAccountId(id);
        actions.setUserProfile({ email: email ?? "", name: name ?? "" });
        actions.setToken(key);
        setFlow({ isLoading: false, error: null });
      } catch (error) {
        captured = companionStore.getState().authGeneration;
        await undoScope(epoch, scopeCall);
        throw error;
      }
    });
  } catch (error) {
    if (!isCurrentAuthGeneration(captured)) return;
    // failureText puts an answer the page could not read in plain words.
    setFlow({ isLoading: false, error: error instanceof Error ? failureText(error) : KEY_NOT_VERIFIED });
  }
}
