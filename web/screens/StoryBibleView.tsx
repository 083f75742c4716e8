// The "entities" tab: the story bible of the focused source's project, searched
// and filtered by kind, one card per entry that opens to show its details.
import { useQuery } from "@tanstack/react-query";
import {
  BookOpen,
  Building2,
  Calendar,
  ChevronDown,
  FileText,
  Lightbulb,
  Link2,
  LoaderCircle,
  MapPin,
  Package,
  User,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useSourceServices } from "../services/sources/sessionManager";
import { relationLabel, relationshipList } from "../state/findings";
import { formatCount } from "../state/format";
import { companionStore, selectFocusedPath, useCompanion } from "../state/store";
import {
  Badge,
  Button,
  listViewState,
  mergeClassNames,
  SearchField,
  ShowMoreButton,
  Skeleton,
  StoryBibleUnreachable,
  useShowMorePager,
  type ListViewState,
} from "../ui";
import { ExpandableText } from "./ExpandableText";
import {
  attributeSource,
  attributeValueText,
  entityTypeInfo,
  entityTypeOrder,
  groupEntitiesByType,
  mentioningDocuments,
  relationDisplayLabel,
  shownAttributes,
  summaryAttributeText,
  type Entity,
  type EntityGroup,
  type EntityIconName,
} from "./storyBible";

export const SEARCH_COMMIT_MS = 300;
const ENTITY_LIMIT = 50;
const ENTITY_FRESH_MS = 60_000;
const ATTRIBUTES_SHOWN = 4;
const DESCRIPTION_LIMIT = 200;
export const DETAIL_FEATURE = "entity_front_matter";

const ICONS: Record<EntityIconName, LucideIcon> = {
  person: User,
  "map-pin": MapPin,
  calendar: Calendar,
  package: Package,
  building: Building2,
  "light-bulb": Lightbulb,
};

export function EntityTypeIcon({ type, className }: { type: unknown; className?: string }) {
  const info = entityTypeInfo(type);
  if (!info) return null;
  const Icon = ICONS[info.icon];
  return <Icon aria-hidden="true" data-entity-type={info.key} className={mergeClassNames("size-4 shrink-0", info.tone, className)} />;
}

// ---------------------------------------------------------------- data

export function useStoryBibleEntities() {
  const services = useSourceServices();
  const path = useCompanion(selectFocusedPath);
  const query = useCompanion((s) => s.entitySearchQuery);
  const draft = useCompanion((s) => s.entitySearchDraft);
  const filter = useCompanion((s) => s.entityTypeFilter);
  const answer = useQuery({
    queryKey: ["entities", path, query, filter],
    queryFn: () =>
      services!.client.getEntities({
        contextText: query === "" ? undefined : query,
        entityTypes: filter === null ? undefined : [filter],
        limit: ENTITY_LIMIT,
      }),
    enabled: services?.isSessionReady === true,
    staleTime: ENTITY_FRESH_MS,
  });
  const entities = useMemo<Entity[]>(() => answer.data?.entities ?? [], [answer.data]);
  return {
    connected: services !== null,
    data: answer.data ? entities : undefined,
    searching: draft !== query || answer.isFetching,
    viewState: listViewState({
      connected: services !== null,
      error: answer.error,
      loading: answer.isLoading,
      success: answer.isSuccess,
      fetched: answer.isFetched,
      count: entities.length,
    }),
    refetch: () => void answer.refetch(),
  };
}

// ---------------------------------------------------------------- the view

export function StoryBibleView() {
  const entities = useStoryBibleEntities();
  if (!entities.connected) {
    return (
      <div className="flex flex-col items-center gap-3 py-12 text-center text-sm text-muted-foreground">
        <BookOpen aria-hidden="true" className="size-8" />
        <p>Connect a project to browse characters, places, and more.</p>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-3">
      <div className="sticky top-0 z-10 flex flex-col gap-3 bg-background pb-2 pt-1">
        <EntitySearchBox />
        <EntityTypeChips />
      </div>
      <EntityList data={entities.data} viewState={entities.viewState} onRetry={entities.refetch} searching={entities.searching} />
    </div>
  );
}

export function EntitySearchBox() {
  const draft = useCompanion((s) => s.entitySearchDraft);
  const query = useCompanion((s) => s.entitySearchQuery);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Leaving with a commit pending: the box goes back to what was searched.
  useEffect(
    () => () => {
      if (pending.current === null) return;
      clearTimeout(pending.current);
      pending.current = null;
      const s = companionStore.getState();
      s.setEntitySearchDraft(s.entitySearchQuery);
    },
    [],
  );

  const change = (text: string) => {
    companionStore.getState().setEntitySearchDraft(text);
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = setTimeout(() => {
      pending.current = null;
      companionStore.getState().setEntitySearchQuery(text);
    }, SEARCH_COMMIT_MS);
  };

  return (
    <SearchField
      aria-label="Search Story Bible"
      placeholder="Search Story Bible..."
      value={draft}
      onChange={(event) => change(event.target.value)}
      endAdornment={draft !== query ? <LoaderCircle aria-hidden="true" data-testid="entity-search-pending" className="size-4 animate-spin" /> : null}
    />
  );
}

const CHIPS: { value: string | null; label: string }[] = [
  { value: null, label: "All" },
  ...entityTypeOrder.map((key) => ({ value: key, label: entityTypeInfo(key)!.plural })),
];

export function EntityTypeChips() {
  const filter = useCompanion((s) => s.entityTypeFilter);
  return (
    <div role="group" aria-label="Filter by type" className="flex flex-wrap gap-2">
      {CHIPS.map(({ value, label }) => {
        const pressed = value === filter;
        return (
          <Badge key={label} asChild variant={pressed ? "secondary" : "outline"}>
            <button
              type="button"
              aria-pressed={pressed}
              className="relative cursor-pointer overflow-visible rounded-full outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 max-lg:after:absolute max-lg:after:-inset-x-1 max-lg:after:-inset-y-3"
              onClick={() => companionStore.getState().setEntityTypeFilter(value)}
            >
              {label}
            </button>
          </Badge>
        );
      })}
    </div>
  );
}

// ---------------------------------------------------------------- the list

export interface EntityListProps {
  data: Entity[] | undefined;
  viewState: ListViewState;
  onRetry: () => void;
  searching: boolean;
}

export function EntityList({ data, viewState, onRetry, searching }: EntityListProps) {
  const groups = useMemo(() => groupEntitiesByType(data ?? []), [data]);
  if (viewState === "error") return <StoryBibleUnreachable onRetry={onRetry} />;
  if (viewState === "loading") {
    return (
      <div className="flex flex-col gap-3">
        {[0, 1, 2, 3].map((i) => (
          <Skeleton key={i} className="h-20 w-full" />
        ))}
      </div>
    );
  }
  if (viewState === "empty" || !data) {
    return (
      <div className="flex flex-col items-center gap-3 py-12 text-sm text-muted-foreground">
        <BookOpen aria-hidden="true" className="size-8" />
        <p>Nothing found.</p>
      </div>
    );
  }
  return (
    <div aria-busy={searching} className={mergeClassNames("flex flex-col gap-5 transition-opacity", searching && "opacity-50")}>
      {searching && (
        <p role="status" className="text-sm text-muted-foreground">
          Searching…
        </p>
      )}
      {groups.map((group) => (
        <EntityGroupSection key={group.key ?? "other"} group={group} />
      ))}
    </div>
  );
}

function EntityGroupSection({ group }: { group: EntityGroup }) {
  const headingId = useId();
  const pager = useShowMorePager(group.entities);
  return (
    <section aria-labelledby={headingId} className="flex flex-col gap-2">
      <h3 id={headingId} className={group.label ? "text-xs font-semibold uppercase tracking-wide text-muted-foreground" : "sr-only"}>
        {group.label ?? "Other"}
      </h3>
      {pager.visible.map((entity) => (
        <EntityCard key={entity.id} entity={entity} />
      ))}
      <ShowMoreButton hidden={pager.hidden} total={pager.total} onShowMore={pager.showMore} noun="cards" formatCount={formatCount} />
    </section>
  );
}

// ---------------------------------------------------------------- one card

export function EntityCard({ entity }: { entity: Entity }) {
  const services = useSourceServices();
  const [open, setOpen] = useState(false);
  const [detail, setDetail] = useState<Entity | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const running = useRef(false);
  const regionId = useId();
  const info = entityTypeInfo(entity.type);
  const detailApplies = detail === null && services?.client.hasFeature(DETAIL_FEATURE) === true;

  const fetchDetail = async () => {
    if (!services || running.current) return;
    running.current = true;
    setLoading(true);
    setFailed(false);
    try {
      setDetail(await services.client.getEntity(entity.id));
    } catch {
      setFailed(true);
    } finally {
      running.current = false;
      setLoading(false);
    }
  };

  const toggle = () => {
    const opening = !open;
    setOpen(opening);
    if (opening && detailApplies && !failed) void fetchDetail();
  };

  return (
    <article className="rounded-lg border bg-card">
      <button
        type="button"
        aria-expanded={open}
        aria-controls={regionId}
        onClick={toggle}
        className="flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 max-lg:min-h-11"
      >
        <EntityTypeIcon type={entity.type} />
        <span className="min-w-0 flex-1 font-medium [overflow-wrap:anywhere]">{entity.name}</span>
        {info && <Badge variant="outline">{info.label}</Badge>}
        {typeof entity.mention_count === "number" && <span className="text-xs tabular-nums text-muted-foreground">{`${entity.mention_count}×`}</span>}
        <ChevronDown aria-hidden="true" className={mergeClassNames("size-4 shrink-0 text-muted-foreground transition-transform", open && "rotate-180")} />
      </button>
      <div id={regionId} className="flex flex-col gap-2 px-3 pb-3 text-sm empty:hidden">
        {!open ? (
          <ClosedSummary entity={entity} />
        ) : detailApplies && loading ? (
          <div className="flex flex-col gap-2">
            <Skeleton className="h-4 w-3/4" />
            <Skeleton className="h-4 w-1/2" />
          </div>
        ) : failed ? (
          <div role="alert" className="flex flex-col items-start gap-2 rounded-md border border-destructive/30 bg-destructive/10 p-2.5">
            <p>Couldn't load details. Nothing was read, so this isn't a claim about your manuscript.</p>
            <Button variant="outline" size="sm" onClick={() => void fetchDetail()}>
              Retry
            </Button>
          </div>
        ) : (
          <EntityDetail entity={detail ?? entity} />
        )}
      </div>
    </article>
  );
}

function ClosedSummary({ entity }: { entity: Entity }) {
  const lines = Object.entries(entity.summary_attributes ?? {})
    .map(([name, entries]) => [name, summaryAttributeText(entries)] as const)
    .filter((line): line is readonly [string, string] => line[1] !== null);
  return (
    <>
      {entity.description && <p className="line-clamp-2 text-muted-foreground">{entity.description}</p>}
      {lines.map(([name, text]) => (
        <p key={name} className="line-clamp-2">
          <span className="font-medium">{name}:</span> {text}
        </p>
      ))}
    </>
  );
}

function EntityDetail({ entity }: { entity: Entity }) {
  const [allAttributes, setAllAttributes] = useState(false);
  const aliases = entity.aliases ?? [];
  const attributes = shownAttributes(entity.attributes);
  const visible = allAttributes ? attributes : attributes.slice(0, ATTRIBUTES_SHOWN);
  const relationships = relationshipList(entity.relationships);
  const documents = mentioningDocuments(entity.attestations);

  return (
    <>
      {aliases.length > 0 && <p className="text-muted-foreground">{`aka ${aliases.join(", ")}`}</p>}
      {entity.description && <ExpandableText text={entity.description} limit={DESCRIPTION_LIMIT} expandLabel="Show the full description" />}
      {attributes.length > 0 && (
        <ul className="flex flex-col gap-1">
          {visible.map(([name, value]) => {
            const source = attributeSource(entity.attestations, name);
            return (
              <li key={name} className="[overflow-wrap:anywhere]">
                <span className="font-medium">{name}:</span> {attributeValueText(value)}
                {source && (
                  <>
                    {" from "}
                    <em>{source}</em>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {attributes.length > ATTRIBUTES_SHOWN && (
        <Button variant="link" size="xs" className="self-start px-0" onClick={() => setAllAttributes((all) => !all)}>
          {allAttributes ? "Show fewer" : `+${formatCount(attributes.length - ATTRIBUTES_SHOWN)} more`}
        </Button>
      )}
      {relationships.length > 0 && (
        <div className="flex items-start gap-2">
          <Link2 aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
          <span className="sr-only">Relationships:</span>
          <ul className="flex flex-col gap-0.5">
            {relationships.map((rel, i) => (
              <li key={i}>
                <span className="font-medium">{relationDisplayLabel(rel)}</span> {relationLabel(rel).targetName}
              </li>
            ))}
          </ul>
        </div>
      )}
      {documents.length > 0 && (
        <div className="flex flex-wrap items-center gap-2">
          <FileText aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
          <span className="text-muted-foreground">Mentioned in</span>
          {documents.map((name) => (
            <Badge key={name} variant="secondary">
              {name}
            </Badge>
          ))}
        </div>
      )}
    </>
  );
}
