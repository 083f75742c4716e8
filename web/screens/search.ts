// The grouping and titles of search results (decoded beside the client), and the
// state the search tab shows.
import type { SearchResult } from "../client/decode/storyBible";

export type { SearchAnswer, SearchResult } from "../client/decode/storyBible";

export type SearchViewState = "idle" | "disconnected" | "error" | "loading" | "empty" | "results";

export interface SearchFlags {
  hasSearched: boolean;
  connected: boolean;
  error: unknown;
  searching: boolean;
  fetched: boolean;
  success: boolean;
  total: number;
}

export function searchViewState(f: SearchFlags): SearchViewState {
  if (!f.hasSearched) return "idle";
  if (!f.connected) return "disconnected";
  if (f.error) return "error";
  if (f.searching) return "loading";
  if (f.fetched && f.success) return f.total === 0 ? "empty" : "results";
  return "idle";
}

export interface SearchGroup {
  type: string;
  results: SearchResult[];
}

/** One group per type, in order of first appearance, results in the server's order. */
export function groupSearchResultsByType(results: readonly SearchResult[]): SearchGroup[] {
  const groups = new Map<string, SearchResult[]>();
  for (const result of results) {
    const list = groups.get(result.type) ?? [];
    list.push(result);
    groups.set(result.type, list);
  }
  return [...groups].map(([type, list]) => ({ type, results: list }));
}

const GROUP_HEADINGS: Record<string, string> = { entity: "Story Bible", rule: "Rules", document: "Documents" };

export function searchGroupHeading(type: string): string {
  return Object.prototype.hasOwnProperty.call(GROUP_HEADINGS, type) ? GROUP_HEADINGS[type] : type;
}

/** "eye_colour" reads "Eye colour"; a key that humanises to nothing stays as it was. */
export function humaniseAttributeKey(key: string): string {
  const words = key.replaceAll("_", " ").trim();
  return words === "" ? key : words.charAt(0).toUpperCase() + words.slice(1);
}

// A subject, ": " and a lower-case snake_case key.
const ATTRIBUTE_RULE_NAME = /^(.+): ([a-z0-9]+(?:_[a-z0-9]+)*)$/;

export function searchResultTitle(result: Pick<SearchResult, "type" | "name" | "metadata">): string {
  if (result.type !== "rule" || result.metadata?.rule_type !== "attribute") return result.name;
  const match = ATTRIBUTE_RULE_NAME.exec(result.name);
  return match ? `${match[1]}: ${humaniseAttributeKey(match[2])}` : result.name;
}
