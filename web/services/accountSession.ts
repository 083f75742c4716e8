// The account's session mechanics of one window, in one store that nothing
// draws: the tail of the account transitions (each runs after the one before),
// the token refresh shared by concurrent callers with its back-off, and the
// pending browser sign-in with its two timers. A test starts from a fresh
// record after `setPendingSignIn(null)` has stopped the timers.
import { createStore } from "zustand/vanilla";

export interface PendingSignIn {
  state: string;
  nonce: string;
  verifier: string;
  expiresAt: number;
}

/** What a refresh ends in. */
export type RefreshOutcome =
  | { status: "refreshed"; accessToken: string; userId: string; email: string | null; name: string | null }
  | { status: "absent" | "rejected" | "unavailable" | "identity_mismatch" };

type Timer = ReturnType<typeof setTimeout>;

export interface AccountSession {
  /** Settles once every transition begun so far has. */
  transitionTail: Promise<void>;
  refreshInFlight: Promise<RefreshOutcome> | null;
  /** The refresh back-off: the last wait, and until when (ms since the epoch) a refresh is answered "unavailable". */
  backoffDelayMs: number;
  backoffUntil: number;
  pendingSignIn: PendingSignIn | null;
  /** Ends the pending sign-in at its expiry. */
  expiryTimer: Timer | null;
  /** Offers the pending sign-in's link to copy. */
  linkTimer: Timer | null;
}

export function initialAccountSession(): AccountSession {
  return {
    transitionTail: Promise.resolve(),
    refreshInFlight: null,
    backoffDelayMs: 0,
    backoffUntil: 0,
    pendingSignIn: null,
    expiryTimer: null,
    linkTimer: null,
  };
}

/** The window's account session. */
export const accountSessionStore = createStore<AccountSession>(initialAccountSession);
