// The state a list screen shows for the query behind it.

export type ListViewState = "disconnected" | "error" | "loading" | "empty" | "results";

export interface ListQueryFlags {
  /** A cloud session for the focused source exists. */
  connected: boolean;
  error: unknown;
  loading: boolean;
  success: boolean;
  fetched: boolean;
  count: number;
}

export function listViewState(q: ListQueryFlags): ListViewState {
  if (!q.connected) return "disconnected";
  if (q.error) return "error";
  if (q.loading) return "loading";
  if (q.fetched && q.success) return q.count === 0 ? "empty" : "results";
  return "loading";
}
