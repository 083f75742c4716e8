// The account operations the views offer, with the sign-in flow state they show.
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { signInFlowStore, type SignInFlowState } from "./flow";
import { signOut } from "./session";
import { cancelOAuthFlow, connectManualToken, startOAuthFlow } from "./signIn";

export const accountActions = { startOAuthFlow, cancelOAuthFlow, signOut, connectManualToken } as const;

export type AccountActions = typeof accountActions & SignInFlowState;

export function useAccountActions(): AccountActions {
  const flow = useStore(
    signInFlowStore,
    useShallow((s) => ({ isLoading: s.isLoading, awaitingBrowser: s.awaitingBrowser, error: s.error, signInLink: s.signInLink })),
  );
  return { ...accountActions, ...flow };
}
