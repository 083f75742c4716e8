// Keeps the signed-in account's name and e-mail fresh whenever the access token changes.
import { useEffect } from "react";
import { companionStore, useCompanion } from "../../state/store";
import { field, getMe, readJson } from "./endpoints";

const present = (value: unknown): value is string => typeof value === "string";

/** The profile of a "/v1/auth/me" answer: e-mail, then name or else display name. */
export function profileFromAnswer(body: unknown): { email: string; name: string } {
  const email = field(body, "email");
  const name = field(body, "name");
  const displayName = field(body, "display_name");
  return { email: present(email) ? email : "", name: present(name) ? name : present(displayName) ? displayName : "" };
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

/** `loadAccountProfile`: run by the app shell for its whole life. */
export function loadAccountProfile(): void {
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
