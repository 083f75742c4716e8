// The state of a browser sign-in: the pending record (kept in the account session,
// mirrored in browser storage so a reload keeps it) and the small flow store the
// account views read.
import { createStore } from "zustand/vanilla";
import { accountSessionStore, type PendingSignIn } from "../accountSession";

export const PENDING_KEY = "quillory.oauth.pending";
export const PENDING_LIFETIME_MS = 300_000;

export const BROWSER_OPEN_FAILED = "We couldn't open your browser. Copy the sign-in link below into your browser to continue.";
export const BROWSER_SILENT = "We didn't hear back from your browser, so sign-in didn't finish. Please try again.";
export const SIGN_IN_FAILED = "We couldn't finish signing you in. Please try again.";
/** The sign-in's words for the `offline` case of the catalogue: no answer at all, never the transport's own text. */
export const SERVICE_UNREACHABLE = "Quillory can't be reached. Check your internet connection, then try again.";
/** How long the page waits for the browser before it offers the sign-in link to copy. */
export const LINK_OFFER_DELAY_MS = 5_000;

export type { PendingSignIn };

export interface SignInFlowState {
  isLoading: boolean;
  awaitingBrowser: boolean;
  error: string | null;
  /** The pending sign-in's address, offered to copy when the browser may not have opened; null until then. */
  signInLink: string | null;
}

export function initialSignInFlow(): SignInFlowState {
  return { isLoading: false, awaitingBrowser: false, error: null, signInLink: null };
}

export const signInFlowStore = createStore<SignInFlowState>(initialSignInFlow);

export function setFlow(changes: Partial<SignInFlowState>): void {
  signInFlowStore.setState(changes);
}

const session = () => accountSessionStore.getState();

export function currentPendingSignIn(): PendingSignIn | null {
  return session().pendingSignIn;
}

/** Stops the pending sign-in's timers. */
function stopTimers(): void {
  const { expiryTimer, linkTimer } = session();
  if (expiryTimer !== null) clearTimeout(expiryTimer);
  if (linkTimer !== null) clearTimeout(linkTimer);
  accountSessionStore.setState({ expiryTimer: null, linkTimer: null });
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
  stopTimers();
  accountSessionStore.setState({ pendingSignIn: record });
  setFlow({ awaitingBrowser: record !== null, signInLink: null });
  try {
    const store = storage();
    if (record) store?.setItem(PENDING_KEY, JSON.stringify(record));
    else store?.removeItem(PENDING_KEY);
  } catch {
    // storage is a convenience for reloads only
  }
  if (record) {
    const expiryTimer = setTimeout(() => {
      accountSessionStore.setState({ expiryTimer: null });
      setPendingSignIn(null);
      setFlow({ isLoading: false, error: BROWSER_SILENT });
    }, Math.max(0, record.expiresAt - Date.now()));
    accountSessionStore.setState({ expiryTimer });
  }
}

/**
 * Offers `link` to copy after `delayMs` (at once for 0), while `record` is still the
 * pending sign-in: a browser that never started, or died at once, leaves the writer a way on.
 */
export function offerSignInLink(record: PendingSignIn, link: string, delayMs: number): void {
  const { linkTimer } = session();
  if (linkTimer !== null) clearTimeout(linkTimer);
  accountSessionStore.setState({ linkTimer: null });
  const offer = () => {
    accountSessionStore.setState({ linkTimer: null });
    if (currentPendingSignIn() === record) setFlow({ signInLink: link });
  };
  if (delayMs <= 0) offer();
  else accountSessionStore.setState({ linkTimer: setTimeout(offer, delayMs) });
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
  if (currentPendingSignIn()) return;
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
