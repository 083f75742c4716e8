// The "timeline" tab: the story's events on a vertical rail, in story order when
// the service knows it, marked where the latest check found a conflict.
import { useQuery } from "@tanstack/react-query";
import { ChevronDown, Clock, FileText, ListOrdered, Search, TriangleAlert } from "lucide-react";
import { useId, useMemo, useState } from "react";
import type { SourceKind } from "../bridge/native";
import { useSourceServices } from "../services/sources/sessionManager";
import { findingsFromResult, unitNoun } from "../state/findings";
import { formatCount } from "../state/format";
import { companionStore, platformForPath, selectFocusedPath, selectValidationState, useCompanion } from "../state/store";
import {
  Badge,
  Button,
  Label,
  listViewState,
  mergeClassNames,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  ShowMoreButton,
  Skeleton,
  StoryBibleUnreachable,
  useShowMorePager,
} from "../ui";
import { OpenInWritingAppButton } from "./OpenInWritingApp";
import {
  ALL,
  defaultTimelineFilters,
  filterTimelineEvents,
  timelineEventsFromApi,
  timelineEventsFromEntities,
  timelineFilterOptions,
  type TimelineEvent,
  type TimelineFilters,
  type TimelineOrdering,
} from "./timeline";

const TIMELINE_LIMIT = 100;
const TIMELINE_FRESH_MS = 60_000;

export function useTimelineEvents() {
  const services = useSourceServices();
  const path = useCompanion(selectFocusedPath);
  const results = useCompanion((s) => (path === null ? null : selectValidationState(s, path).results));
  const ready = services?.isSessionReady === true;

  const timeline = useQuery({
    queryKey: ["timeline", path],
    queryFn: () => services!.client.getTimeline({ limit: TIMELINE_LIMIT }),
    enabled: ready,
    staleTime: TIMELINE_FRESH_MS,
  });
  // The story bible's event entries stand in while the timeline cannot be read.
  const fallback = timeline.isError;
  const entities = useQuery({
    queryKey: ["timeline-events-fallback", path],
    queryFn: () => services!.client.getEntities({ entityTypes: ["event"], limit: TIMELINE_LIMIT }),
    enabled: ready && fallback,
    staleTime: TIMELINE_FRESH_MS,
  });

  const findings = useMemo(() => findingsFromResult(results), [results]);
  const { events, ordering } = useMemo(
    () => (fallback ? timelineEventsFromEntities(entities.data?.entities, findings) : timelineEventsFromApi(timeline.data, findings)),
    [fallback, entities.data, timeline.data, findings],
  );
  const active = fallback ? entities : timeline;
  const total = active.data?.total ?? null;
  return {
    events,
    ordering,
    total,
    fallback,
    viewState: listViewState({
      connected: services !== null,
      error: active.error,
      loading: active.isLoading,
      success: active.isSuccess,
      fetched: active.isFetched,
      count: events.length,
    }),
    refetch: () => {
      void timeline.refetch();
      if (fallback) void entities.refetch();
    },
  };
}

function CentredNote({ text }: { text: string }) {
  return (
    <div className="flex flex-col items-center gap-3 py-12 text-center text-sm text-muted-foreground">
      <Clock aria-hidden="true" className="size-8" />
      <p>{text}</p>
    </div>
  );
}

export function TimelineView() {
  const timeline = useTimelineEvents();
  const path = useCompanion(selectFocusedPath);
  const [filters, setFilters] = useState<TimelineFilters>(defaultTimelineFilters);
  const shown = useMemo(() => filterTimelineEvents(timeline.events, filters), [timeline.events, filters]);
  const pager = useShowMorePager(shown);
  const platform = platformForPath(path);

  switch (timeline.viewState) {
    case "disconnected":
      return <CentredNote text="Connect a project to visualize your story's timeline." />;
    case "error":
      return <StoryBibleUnreachable onRetry={timeline.refetch} />;
    case "loading":
      return (
        <div className="flex flex-col gap-4" data-testid="timeline-loading">
          {[0, 1, 2].map((i) => (
            <div key={i} className="flex gap-3">
              <Skeleton className="mt-1 size-3 rounded-full" />
              <div className="flex flex-1 flex-col gap-2">
                <Skeleton className="h-3 w-24" />
                <Skeleton className="h-14 w-full" />
              </div>
            </div>
          ))}
        </div>
      );
    case "empty":
      return <CentredNote text="No events found. Events are extracted from your Story Bible as your manuscript is processed." />;
  }

  return (
    <div className="flex flex-col gap-4">
      <TimelineHeader ordering={timeline.ordering} events={timeline.events} shown={shown} total={timeline.total} fallback={timeline.fallback} />
      <TimelineFilterBar filters={filters} events={timeline.events} platform={platform} onChange={setFilters} />
      {shown.length === 0 ? (
        <p className="py-6 text-sm text-muted-foreground">No events match the selected filters.</p>
      ) : (
        <>
          <ol className="flex flex-col">
            {pager.visible.map((event) => (
              <TimelineEventCard key={event.id} event={event} platform={platform} projectPath={path ?? ""} />
            ))}
          </ol>
          <ShowMoreButton hidden={pager.hidden} total={pager.total} onShowMore={pager.showMore} noun="events" formatCount={formatCount} />
        </>
      )}
    </div>
  );
}

export interface TimelineHeaderProps {
  ordering: TimelineOrdering;
  events: readonly TimelineEvent[];
  shown: readonly TimelineEvent[];
  total: number | null;
  fallback: boolean;
}

export function timelineCountsText({ events, shown, total, fallback }: Omit<TimelineHeaderProps, "ordering">): string {
  const stored = !fallback && total !== null && total > events.length ? `Showing ${formatCount(events.length)} of ${formatCount(total)} stored events. ` : "";
  const dated = shown.filter((e) => e.date !== null).length;
  return `${stored}${formatCount(dated)} of ${formatCount(shown.length)} shown ${dated === 1 ? "carries" : "carry"} a stated time reference.`;
}

export function TimelineHeader(props: TimelineHeaderProps) {
  const chronological = props.ordering === "chronological";
  const Icon = chronological ? Clock : ListOrdered;
  return (
    <header className="flex flex-col gap-1">
      <h3 className="flex items-center gap-1.5 text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        <Icon aria-hidden="true" className="size-3.5" />
        {chronological ? "Story chronology" : "Source order"}
      </h3>
      <p className="text-sm">
        {chronological
          ? "Ordered by the dates established in your Story Bible."
          : "Shown in the order Quillory returned these events — they carry no in-world dates, so Quillory won't imply when they happen."}
      </p>
      <p className="text-xs text-muted-foreground" data-testid="timeline-counts">
        {timelineCountsText(props)}
      </p>
    </header>
  );
}

export interface TimelineFilterBarProps {
  filters: TimelineFilters;
  events: readonly TimelineEvent[];
  platform: SourceKind;
  onChange: (filters: TimelineFilters) => void;
}

export function TimelineFilterBar({ filters, events, platform, onChange }: TimelineFilterBarProps) {
  const options = useMemo(() => timelineFilterOptions(events), [events]);
  const labels: Record<keyof TimelineFilters, string> = { character: "Character", location: "Location", unit: unitNoun(platform) };
  const present = (Object.keys(labels) as (keyof TimelineFilters)[]).filter((k) => options[k] !== null);
  if (present.length === 0) return null;
  return (
    <div className="grid grid-cols-[repeat(auto-fit,minmax(8.5rem,1fr))] gap-3">
      {present.map((key) => (
        <FilterSelect
          key={key}
          label={labels[key]}
          value={filters[key]}
          options={options[key]!}
          onChange={(value) => onChange({ ...filters, [key]: value })}
        />
      ))}
    </div>
  );
}

function FilterSelect({ label, value, options, onChange }: { label: string; value: string; options: { value: string; label: string }[]; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1.5">
      <Label htmlFor={id}>{label}</Label>
      <Select value={value} onValueChange={onChange}>
        <SelectTrigger id={id}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value={ALL}>All</SelectItem>
          {options.map((o) => (
            <SelectItem key={o.value} value={o.value}>
              {o.label}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </div>
  );
}

export interface TimelineEventCardProps {
  event: TimelineEvent;
  platform: SourceKind;
  projectPath: string;
}

export function TimelineEventCard({ event, platform, projectPath }: TimelineEventCardProps) {
  const [open, setOpen] = useState(false);
  const regionId = useId();
  const provenanceDocument = event.finding?.provenance?.document_id;
  const documentId =
    typeof provenanceDocument === "string" && provenanceDocument !== "" ? provenanceDocument : event.excerptVerified ? event.excerptDocumentId : null;
  const canOpen = !!documentId && projectPath !== "";
  const findable = event.entityId !== "" && event.name !== "";

  return (
    <li className="group/event flex gap-3">
      <div aria-hidden="true" className="flex flex-col items-center pt-1.5">
        <span className={mergeClassNames("size-2.5 shrink-0 rounded-full", event.hasConflict ? "bg-destructive" : "bg-primary")} />
        <span className="mt-1 w-0.5 flex-1 bg-border group-last/event:hidden" />
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-2 pb-4 group-last/event:pb-0">
        <button
          type="button"
          aria-expanded={open}
          aria-controls={regionId}
          onClick={() => setOpen((o) => !o)}
          className="flex w-full flex-col gap-1 rounded-md text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
        >
          {event.date && <span className="text-xs text-muted-foreground">{event.date}</span>}
          <span
            className={mergeClassNames(
              "flex w-full flex-col justify-center gap-1 rounded-md border bg-card px-3 py-2 hover:bg-accent/50 max-lg:min-h-11",
              event.hasConflict && "border-destructive/50",
            )}
          >
            <span className="flex items-center gap-2">
              <span className="min-w-0 flex-1 truncate font-medium">{event.name}</span>
              {event.hasConflict && (
                <Badge variant="destructive">
                  <TriangleAlert aria-hidden="true" />
                  Conflict
                </Badge>
              )}
              <ChevronDown aria-hidden="true" className={mergeClassNames("size-4 shrink-0 text-muted-foreground transition-transform", open && "rotate-180")} />
            </span>
            {event.sourceUnit && (
              <span className="flex items-center gap-1 text-xs text-muted-foreground">
                <FileText aria-hidden="true" className="size-3 shrink-0" />
                <span className="truncate">{event.sourceUnit}</span>
              </span>
            )}
            {!open && event.description && <span className="line-clamp-1 text-sm text-muted-foreground">{event.description}</span>}
          </span>
        </button>
        <div id={regionId} className="ml-1 flex flex-col gap-2 border-l-2 pl-3 text-sm empty:hidden">
          {open && (
            <>
              {event.description && <p className="[overflow-wrap:anywhere]">{event.description}</p>}
              {event.finding && (
                <p className="rounded-md border border-destructive/30 bg-destructive/10 px-2.5 py-2">{event.finding.message}</p>
              )}
              {(canOpen || findable) && (
                <div className="flex flex-wrap items-start gap-3">
                  {canOpen && <OpenInWritingAppButton platform={platform} projectPath={projectPath} documentId={documentId} />}
                  {findable && (
                    <Button variant="outline" size="xs" onClick={() => companionStore.getState().openEntityFromSearch(event.name)}>
                      <Search aria-hidden="true" />
                      Find in Story Bible
                    </Button>
                  )}
                </div>
              )}
            </>
          )}
        </div>
      </div>
    </li>
  );
}
