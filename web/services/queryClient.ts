// The main window's query cache: one retry, results fresh for 30 seconds, no
// reload when the window regains focus.
import { QueryClient } from "@tanstack/react-query";

export const QUERY_FRESH_MS = 30_000;

export function createCompanionQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, staleTime: QUERY_FRESH_MS, refetchOnWindowFocus: false },
    },
  });
}
