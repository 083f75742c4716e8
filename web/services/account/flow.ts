// The state of a browser sign-in: the pending record (mirrored in browser storage so
// a reload keeps it) and the small flow store the account views read.
import { createStore } from "zustand/vanilla";

export const PENDING_KEY = "quillory.oauth.pending";
export const PENDING_LIFETIME_MS = 300_000;

export const BROWSER_OPEN_FAILED = "We couldn't open your browser. Please try again.";
export const BROWSER_SILENT = "We didn't hear back from your browser, so sign-in didn't finish. Please try again.";
export const SIGN_IN_FAILED = "We couldn't finish signing you in. Please try again.";

export interface PendingSignIn {
  state: string;
  nonce: string;
  verifier: string;
  expiresAt: number;
}

export interface SignInFlowState {
  isLoading: boolean;
  awaitingBrowser: boolean;
  error: string | null;
}

export const signInFlowStore = createStore<SignInFlowState>(() => ({ isLoading: false, awaitingBrowser: false, error: null }));

export function setFlow(changes: Partial<SignInFlowState>): void {
  signInFlowStore.setState(changes);
}

let pending: PendingSignIn | null = null;
let expiryTimer: ReturnType<typeof setTimeout> | null = null;

export function currentPendingSignIn(): PendingSignIn | null {
  return pending;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Installs or clears the pending sign-in, its stored copy and its expiry timer. */
export function setPendingSignIn(record: PendingSignIn | null): void {
  pending = record;
  setFlow({ awaitingBrowser: record !== null });
  if (expiryTimer !== null) clearTimeout(expiryTimer);
  expiryTimer = null;
  try {
    const store = storage();
    if (record) store?.setItem(PENDING_KEY, JSON.stringify(record));
    else store?.removeItem(PENDING_KEY);
  } catch {
    // storage is a convenience for reloads only
  }
  if (record) {
    expiryTimer = setTimeout(() => {
      expiryTimer = null;
      setPendingSignIn(null);
      setFlow({ isLoading: false, error: BROWSER_SILENT });
    }, Math.max(0, record.expiresAt - Date.now()));
  }
}

function parsePending(text: string | null): PendingSignIn | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<PendingSignIn> | null;
    if (
      value &&
      typeof value.state === "string" &&
      typeof value.nonce === "string" &&
      typeof value.verifier === "string" &&
      typeof value.expiresAt === "number" &&
      Number.isFinite(value.expiresAt)
    ) {
      return { state: value.state, nonce: value.nonce, verifier: value.verifier, expiresAt: value.expiresAt };
    }
  } catch {
    // an unreadable record counts as none
  }
  return null;
}

/** Takes an unexpired pending sign-in back from browser storage after a reload. */
export function resumePendingSignIn(): void {
  if (pending) return;
  let text: string | null;
  try {
    text = storage()?.getItem(PENDING_KEY) ?? null;
  } catch {
    text = null;
  }
  const record = parsePending(text);
  if (record && record.expiresAt > Date.now()) {
    setPendingSignIn(record);
    setFlow({ isLoading: true, error: null });
  } else {
    setPendingSignIn(null);
  }
}

/** Test hook: forget the in-memory sign-in and flow state. */
export function resetSignInFlowForTests(): void {
  if (expiryTimer !== null) clearTimeout(expiryTimer);
  expiryTimer = null;
  pending = null;
  signInFlowStore.setState({ isLoading: false, awaitingBrowser: false, error: null });
}
