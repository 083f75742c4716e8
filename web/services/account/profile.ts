// Keeps the signed-in account's name and e-mail fresh whenever the access token changes.
import { useEffect } from "react";
import { decodeAccountProfile } from "../../client/decode/account";
import { companionStore, useCompanion } from "../../state/store";
import { getMe, readJson } from "./endpoints";

/** The shown profile of a "/v1/auth/me" answer: e-mail, then name or else display name, "" for none. */
export function profileFromAnswer(body: unknown): { email: string; name: string } {
  const { email, name } = decodeAccountProfile(body);
  return { email: email ?? "", name: name ?? "" };
}

/** One profile load for a token; `stillWanted` says whether the token and the shell are unchanged. */
export async function loadProfileFor(token: string, stillWanted: () => boolean): Promise<void> {
  try {
    const answer = await getMe(token, false);
    if (!answer.ok) return;
    const body = await readJson(answer, false);
    if (body === null || !stillWanted()) return;
    companionStore.getState().setUserProfile(profileFromAnswer(body));
  } catch {
    // a failed load keeps the profile as it was
  }
}

/** Loads the signed-in writer's profile whenever the token changes: run by the app shell for its whole life. */
export function useLoadAccountProfile(): void {
  const token = useCompanion((s) => s.token);
  useEffect(() => {
    if (!token) {
      companionStore.getState().setUserProfile(null);
      return;
    }
    let mounted = true;
    void loadProfileFor(token, () => mounted && companionStore.getState().token === token);
    return () => {
      mounted = false;
    };
  }, [token]);
}
