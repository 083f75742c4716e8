// The "search" tab: entities, rules and documents of the focused source's
// project that match a name or phrase, grouped by kind.
import { useQuery } from "@tanstack/react-query";
import { ExternalLink, FileText, Package, Scale, Search } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { native } from "../bridge/native";
import { useResolvedExternalId } from "./OpenInWritingApp";
import { useSourceServices } from "../services/sources/sessionManager";
import { isVerifiedExcerpt } from "../state/findings";
import { formatCount } from "../state/format";
import { platformNames } from "../state/selection";
import { companionStore, OPENS_AT_DOCUMENT, platformForPath, selectFocusedPath, useCompanion } from "../state/store";
import { Badge, SearchField, Skeleton, StateMessage } from "../ui";
import {
  groupSearchResultsByType,
  searchGroupHeading,
  searchResultTitle,
  searchViewState,
  type SearchResult,
  type SearchViewState,
} from "./search";
import { entityTypeInfo } from "./storyBible";
import { EntityTypeIcon, SEARCH_COMMIT_MS } from "./StoryBibleView";

const SEARCH_LIMIT = 100;

export function useCanonSearch() {
  const services = useSourceServices();
  const path = useCompanion(selectFocusedPath);
  const [inputText, setInputText] = useState("");
  const [debounced, setDebounced] = useState("");
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelPending = () => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  };
  useEffect(() => cancelPending, []);

  const setInput = (value: string) => {
    setInputText(value);
    cancelPending();
    // A cleared field is idle at once, not after the pause.
    if (value.trim() === "") {
      setDebounced("");
      return;
    }
    pending.current = setTimeout(() => {
      pending.current = null;
      setDebounced(value);
    }, SEARCH_COMMIT_MS);
  };

  const answer = useQuery({
    queryKey: ["canon-search", path, debounced],
    queryFn: () => services!.client.search({ query: debounced, limit: SEARCH_LIMIT }),
    enabled: services?.isSessionReady === true && debounced !== "",
  });
  const results = useMemo<SearchResult[]>(() => answer.data?.results ?? [], [answer.data]);
  const groups = useMemo(() => groupSearchResultsByType(results), [results]);
  const total = answer.data?.total ?? 0;
  const hasSearched = debounced !== "";
  const searching = answer.isLoading && hasSearched;
  const connected = services !== null;
  return {
    inputText,
    setInput,
    results,
    total,
    groups,
    searching,
    error: answer.error,
    refetch: () => void answer.refetch(),
    hasSearched,
    connected,
    success: answer.isSuccess,
    fetched: answer.isFetched,
    viewState: searchViewState({
      hasSearched,
      connected,
      error: answer.error,
      searching,
      fetched: answer.isFetched,
      success: answer.isSuccess,
      total,
    }),
  };
}

function liveText(state: SearchViewState, total: number): string {
  switch (state) {
    case "loading":
      return "Searching...";
    case "error":
      return "Search failed.";
    case "disconnected":
      return "Not connected. Could not search.";
    case "empty":
      return "No results.";
    case "results":
      return `${formatCount(total)} ${total === 1 ? "result" : "results"}.`;
    default:
      return "";
  }
}

export function SearchView() {
  const search = useCanonSearch();
  const regionId = useId();
  const state = search.viewState;

  return (
    <div className="flex flex-col gap-3">
      <SearchField
        aria-label="Search Story Bible"
        placeholder="Search your Story Bible..."
        aria-controls={state === "results" ? regionId : undefined}
        value={search.inputText}
        onChange={(event) => search.setInput(event.target.value)}
      />
      <div role="status" aria-live="polite" aria-atomic="true" className="sr-only">
        {liveText(state, search.total)}
      </div>
      {state === "loading" && (
        <div className="flex flex-col gap-3">
          {[0, 1, 2, 3].map((i) => (
            <Skeleton key={i} className="h-16 w-full" />
          ))}
        </div>
      )}
      {state === "error" && (
        <StateMessage
          align="start"
          live={false}
          title="We couldn't reach your Story Bible."
          description="Something slipped past. Try again in a moment."
          retryLabel="Retry"
          onRetry={search.refetch}
        />
      )}
      {state === "idle" && (
        <div className="flex flex-col items-center gap-3 py-12 text-center text-sm text-muted-foreground">
          <Search aria-hidden="true" className="size-8" />
          <p>Find any character, place, or rule in your Story Bible.</p>
        </div>
      )}
      {state === "disconnected" && <p className="py-6 text-sm text-muted-foreground">Not connected — could not search. Connect a project to search your Story Bible.</p>}
      {state === "empty" && <p className="py-6 text-sm text-muted-foreground">Nothing in this Story Bible matches. Try a different name or spelling.</p>}
      {state === "results" && (
        <>
          <p className="text-xs text-muted-foreground">{`${search.total} ${search.total === 1 ? "result" : "results"}`}</p>
          <div id={regionId} role="region" aria-label="Search results" className="flex flex-col gap-5">
            {search.groups.map((group) => (
              <SearchGroupSection key={group.type} type={group.type} results={group.results} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}

function SearchGroupSection({ type, results }: { type: string; results: SearchResult[] }) {
  const headingId = useId();
  return (
    <section aria-labelledby={headingId} className="flex flex-col gap-2">
      <h3 id={headingId} className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        {searchGroupHeading(type)}
      </h3>
      {results.map((result) => (
        <SearchResultCard key={`${result.type}:${result.id}`} result={result} />
      ))}
    </section>
  );
}

function ResultIcon({ result }: { result: SearchResult }) {
  if (result.type === "entity") return <EntityTypeIcon type={result.metadata?.entityType} />;
  const Icon = result.type === "rule" ? Scale : result.type === "document" ? FileText : Package;
  return <Icon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />;
}

type Opening = "idle" | "opening" | "failed";

export function SearchResultCard({ result }: { result: SearchResult }) {
  const path = useCompanion(selectFocusedPath);
  const [opening, setOpening] = useState<Opening>("idle");
  const openingRef = useRef(false);
  const isEntity = result.type === "entity";
  const badge = isEntity ? (entityTypeInfo(result.metadata?.entityType)?.label ?? null) : result.type;
  const platform = path === null ? null : platformForPath(path);
  const documentId = result.document_id ?? null;
  const verified = isVerifiedExcerpt(result);
  const resolves = verified && !!documentId && path !== null;
  const externalId = useResolvedExternalId(resolves ? { projectPath: path!, documentId: documentId! } : null);
  const canOpen = typeof externalId === "string";
  const clickable = canOpen || isEntity;

  const press = async () => {
    if (openingRef.current) return;
    if (canOpen) {
      openingRef.current = true;
      setOpening("opening");
      try {
        await native.openInNativeApp(path!, OPENS_AT_DOCUMENT[platform ?? "scrivener"] ? externalId : "");
        setOpening("idle");
      } catch {
        setOpening("failed");
      } finally {
        openingRef.current = false;
      }
      return;
    }
    if (isEntity) companionStore.getState().openEntityFromSearch(result.name);
  };

  const content = (
    <>
      <span className="flex items-center gap-2">
        <ResultIcon result={result} />
        <span className="min-w-0 flex-1 truncate font-medium">{searchResultTitle(result)}</span>
        {badge && (
          <Badge variant="outline" className="ml-auto">
            {badge}
          </Badge>
        )}
        {canOpen && <ExternalLink aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />}
      </span>
      {result.excerpt &&
        (verified ? (
          <span className="line-clamp-2 text-sm text-muted-foreground">{result.excerpt}</span>
        ) : (
          <span className="text-sm italic text-muted-foreground">Excerpt not verified against the manuscript</span>
        ))}
    </>
  );
  const prefix = canOpen ? `${OPENS_AT_DOCUMENT[platform ?? "scrivener"] ? "Open document" : "Open script"}:` : "Find in Story Bible:";

  return (
    <div className="flex flex-col gap-1 rounded-lg border bg-card">
      {clickable ? (
        <button
          type="button"
          onClick={() => void press()}
          className="flex w-full flex-col gap-1 rounded-lg px-3 py-2 text-left outline-none hover:bg-accent/50 focus-visible:ring-[3px] focus-visible:ring-ring/50 max-lg:min-h-11"
        >
          <span className="sr-only">{prefix}</span> {content}
        </button>
      ) : (
        <div className="flex flex-col gap-1 px-3 py-2">{content}</div>
      )}
      {opening === "failed" && (
        <p role="status" className="px-3 pb-2 text-xs text-destructive">
          {`Couldn't open ${platformNames[platform ?? "scrivener"]}. Open the project and select the scene manually.`}
        </p>
      )}
    </div>
  );
}
