// One ready source session without the session manager, for the pages and
// tests that show the canon screens for a single client.
import type { CloudClient } from "../../client";
import type { SourceServices } from "../../services/sources/sessionManager";

/** The cloud operations the story-bible, search and timeline screens call. */
export type CanonClient = Pick<CloudClient, "getEntities" | "getEntity" | "hasFeature" | "search" | "getTimeline">;

export function singleSessionServices(client: CanonClient): SourceServices {
  const context = {
    client: client as CloudClient,
    isSessionReady: true,
    sessionError: null,
    syncDocument: () => Promise.reject(new Error("no sync in a single-session page")),
    lastSyncedAt: null,
  };
  return { ...context, contextFor: () => context };
}
