// `SessionBootstrap` for the root view: one restore attempt at mount and per retry.
import { createContext, useCallback, useContext, useEffect, useState } from "react";
import { useCompanion } from "../../state/store";
import { bootstrapRecord, isRestoredAtStart, runSessionRestore, type BootstrapState } from "./session";

export interface SessionBootstrapRecord extends BootstrapState {
  /** The session shown is the one restored at start, not one signed in within this window. */
  restoredAtStart: boolean;
  retry(): void;
}

/**
 * The start found the sign-in kept but the service failing its renewal: the writer is
 * still signed in (the refresh token stays) and is signed in again once it answers, so
 * no screen offers a new sign-in meanwhile.
 */
export const SignInKeptContext = createContext(false);

export function useSignInKept(): boolean {
  return useContext(SignInKeptContext);
}

export const SIGN_IN_KEPT_TEXT =
  "You're still signed in. Quillory can't be reached right now; Companion reconnects you as soon as it answers, and your saves are kept until then.";

const LOADING: BootstrapState = { status: "loading", scopeKey: null };

/** `SessionBootstrap`: the root view's restore, yielding the bootstrap record. */
export function useSessionBootstrap(): SessionBootstrapRecord {
  const [attempt, setAttempt] = useState(0);
  const [reached, setReached] = useState<BootstrapState>(LOADING);
  const token = useCompanion((s) => s.token);
  const accountId = useCompanion((s) => s.accountId);

  useEffect(() => {
    let alive = true;
    void runSessionRestore(() => alive).then((outcome) => {
      if (alive && outcome) setReached(outcome);
    });
    return () => {
      alive = false;
    };
  }, [attempt]);

  const retry = useCallback(() => {
    setReached(LOADING);
    setAttempt((n) => n + 1);
  }, []);

  const record = bootstrapRecord(reached, token, accountId);
  return { ...record, restoredAtStart: isRestoredAtStart(reached, record), retry };
}

export { useSessionBootstrap as SessionBootstrap };
