// The timeline's events: made from the service's timeline (decoded beside the
// client), or, when that cannot be read, from the story bible's event entries,
// ordered by the dates their attributes state. Also the recognition of stated
// time references.
import type { ApiTimelineEvent, TimelineAnswer } from "../client/decode/storyBible";
import { UNATTRIBUTED_UNIT_KEY, UNATTRIBUTED_UNIT_LABEL, type Finding } from "../state/findings";
import type { Entity } from "./storyBible";

export type { ApiTimelineEvent, TimelineAnswer } from "../client/decode/storyBible";

export type TimelineOrdering = "chronological" | "source";

export interface TimelineEvent {
  id: string;
  name: string;
  date: string | null;
  description: string | null;
  entityId: string;
  participants: string[];
  location: string | null;
  sourceUnit: string | null;
  excerptDocumentId: string | null;
  excerptVerified: boolean;
  finding: Finding | null;
  hasConflict: boolean;
  sortKey: number;
}

export interface TimelineEvents {
  events: TimelineEvent[];
  ordering: TimelineOrdering;
}

/** Attributes that may state when an event happens, tried in this order. */
export const timelineDateAttributeKeys = ["date", "timestamp", "time", "when", "year", "occurs_at"] as const;

// ---------------------------------------------------------------- dates

const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})(?:T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|([+-])(\d{2}):?(\d{2}))?)?$/;

/** ISO texts as the date parser reads them: an offset without its colon gets one. */
function parseIso(text: string): number | null {
  const match = ISO_DATE.exec(text);
  if (!match) return null;
  const normalised = match[5] !== undefined ? text.replace(/([+-]\d{2}):?(\d{2})$/, "$1:$2") : text;
  const time = Date.parse(normalised);
  return Number.isFinite(time) ? time : null;
}

const daysInMonth = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();

/** An ISO 8601 date or date-time naming a day that exists (no 30th of February). */
export function isCalendarIsoDate(text: string): boolean {
  const match = ISO_DATE.exec(text);
  if (!match || parseIso(text) === null) return false;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

const STATED_TIME_FORMS = [
  /^day [0-9]+(?:, (?:morning|afternoon|evening|night|dawn|dusk|noon|midnight))?$/i,
  /^[0-9]+ (?:minute|hour|day|week|month|year)s? (?:earlier|later)$/i,
  /^the (?:next|previous|following) (?:day|night|morning|afternoon|evening|dawn|dusk|noon|midnight)$/i,
];

/** "Day 3, Evening", "2 weeks later", "the next morning" or a real calendar date. */
export function isStatedTimeReference(text: unknown): boolean {
  if (typeof text !== "string") return false;
  const trimmed = text.trim();
  if (trimmed === "") return false;
  return STATED_TIME_FORMS.some((form) => form.test(trimmed)) || isCalendarIsoDate(trimmed);
}

// A year from 1000 to 2999 standing on its own, not inside a longer number.
const YEAR = /(?<![0-9])[12][0-9]{3}(?![0-9])/;

/**
 * Milliseconds for ordering: an ISO date as it parses, else 1 January (UTC) of
 * the first year the text names, else +Infinity. Other date phrasings are read
 * only for their year: the platform's loose parser dates "Day 3" in 2001.
 */
export function chronologySortKey(text: string): number {
  const parsed = parseIso(text.trim());
  if (parsed !== null) return parsed;
  const year = YEAR.exec(text);
  return year ? Date.UTC(Number(year[0]), 0, 1) : Number.POSITIVE_INFINITY;
}

// ---------------------------------------------------------------- events

/** A text with something in it; blank texts count as absent. */
const textOrNull = (v: string | null | undefined): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

export function timelineEventsFromApi(
  answer: { events: readonly ApiTimelineEvent[]; ordering_basis?: TimelineAnswer["ordering_basis"] } | null | undefined,
  findings: readonly Finding[],
): TimelineEvents {
  const events = (answer?.events ?? []).map((e): TimelineEvent => {
    const stated = e.timestamp_normalized;
    const normalised = typeof stated === "string" && isStatedTimeReference(stated) ? stated.trim() : null;
    const verified = e.excerpt_verified === true;
    const ruleIds = e.finding_rule_ids ?? null;
    const finding = ruleIds ? (findings.find((f) => ruleIds.includes(f.canonContext.ruleId)) ?? null) : null;
    return {
      id: e.id,
      name: e.name || "",
      date: textOrNull(e.timestamp_absolute) ?? textOrNull(e.timestamp_relative) ?? normalised,
      description: e.description ?? null,
      entityId: e.entity_id || "",
      participants: e.participants ?? [],
      location: textOrNull(e.location),
      sourceUnit: textOrNull(e.excerpt_document_name),
      excerptDocumentId: verified ? textOrNull(e.excerpt_document_id) : null,
      excerptVerified: verified,
      finding,
      hasConflict: finding !== null,
      sortKey: Number.POSITIVE_INFINITY,
    };
  });
  return { events, ordering: answer?.ordering_basis === "chronological" ? "chronological" : "source" };
}

const trimmedText = (v: unknown): string => (v === null || v === undefined ? "" : String(v).trim());

export function timelineEventsFromEntities(entities: readonly Entity[] | null | undefined, findings: readonly Finding[]): TimelineEvents {
  const events = (entities ?? []).map((entity): TimelineEvent => {
    const attributes = entity.attributes ?? {};
    const dateKey = timelineDateAttributeKeys.find((k) => trimmedText(attributes[k]) !== "");
    const date = dateKey ? trimmedText(attributes[dateKey]) : null;
    const first = entity.attestations?.[0];
    const participants = attributes.participants;
    const location = trimmedText(attributes.location);
    const finding = findings.find((f) => f.provenance?.entity_id === entity.id) ?? null;
    return {
      id: entity.id,
      name: entity.name ?? "",
      date,
      description: entity.description ?? null,
      entityId: entity.id,
      participants: Array.isArray(participants) ? participants.map(trimmedText).filter((p) => p !== "") : [],
      location: location === "" ? null : location,
      sourceUnit: first?.document_name || first?.document_id || null,
      excerptDocumentId: null,
      excerptVerified: false,
      finding,
      hasConflict: finding !== null,
      sortKey: date === null ? Number.POSITIVE_INFINITY : chronologySortKey(date),
    };
  });
  if (!events.some((e) => Number.isFinite(e.sortKey))) return { events, ordering: "source" };
  // Array sort is stable: equal keys, the undated ones included, keep their order.
  return { events: [...events].sort((a, b) => (a.sortKey === b.sortKey ? 0 : a.sortKey < b.sortKey ? -1 : 1)), ordering: "chronological" };
}

// ---------------------------------------------------------------- filters

export const ALL = "all";

export interface TimelineFilters {
  character: string;
  location: string;
  unit: string;
}

export const defaultTimelineFilters: TimelineFilters = { character: ALL, location: ALL, unit: ALL };

export function filterTimelineEvents(events: readonly TimelineEvent[], filters: TimelineFilters): TimelineEvent[] {
  return events.filter(
    (e) =>
      (filters.character === ALL || e.participants.includes(filters.character)) &&
      (filters.location === ALL || e.location === filters.location) &&
      (filters.unit === ALL || (e.sourceUnit ?? UNATTRIBUTED_UNIT_KEY) === filters.unit),
  );
}

export interface FilterOption {
  value: string;
  label: string;
}

const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The choices of each filter, from all events; a list with fewer than two entries is dropped (null). */
export function timelineFilterOptions(events: readonly TimelineEvent[]): Record<keyof TimelineFilters, FilterOption[] | null> {
  const names = (list: string[]) => list.map((n) => ({ value: n, label: n }));
  // Blank names cannot be told apart in a list, so they are not offered.
  const characters = [...new Set(events.flatMap((e) => e.participants).filter((n) => n.trim() !== ""))].sort(byCodeUnit);
  const locations = [...new Set(events.map((e) => e.location).filter((l): l is string => l !== null))].sort(byCodeUnit);
  const units = names([...new Set(events.map((e) => e.sourceUnit).filter((u): u is string => u !== null))]);
  if (events.some((e) => e.sourceUnit === null)) units.push({ value: UNATTRIBUTED_UNIT_KEY, label: UNATTRIBUTED_UNIT_LABEL });
  const keep = (list: FilterOption[]) => (list.length >= 2 ? list : null);
  return { character: keep(names(characters)), location: keep(names(locations)), unit: keep(units) };
}
