// How screens reach the focused source's cloud session. The value is null
// unless the focused source has a session that is open and ready; the provider
// that keeps one session per watched source publishes it here.
import { createContext, useContext } from "react";
import type { CloudClient } from "../client";

/** The cloud operations the story-bible, search and timeline screens call. */
export type CanonClient = Pick<CloudClient, "getEntities" | "getEntity" | "hasFeature" | "search" | "getTimeline">;

export interface SourceServices {
  client: CanonClient;
  isSessionReady: boolean;
  sessionError: string | null;
}

export const SourceServicesContext = createContext<SourceServices | null>(null);

export function useSourceServices(): SourceServices | null {
  return useContext(SourceServicesContext);
}
