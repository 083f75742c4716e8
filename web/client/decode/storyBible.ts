// The story bible's answers: its entries (entities), search results and the timeline.
// An entry or result needs its id; its name and kind read as "" when absent. An
// entry's attributes are free-form: a value that is neither text, a number, true or
// false, a list of those nor null is left out, as the page cannot show it. The
// timeline keeps the tolerance its screen has always had: times, place and the
// excerpt's document that are not text read as none, and participants that are not
// text are dropped.
import { Fields } from "./read";

export type AttributeScalar = string | number | boolean;
export type AttributeValue = AttributeScalar | AttributeScalar[] | null;

export interface Attestation {
  target_attribute?: string | null;
  document_name?: string | null;
  document_id?: string | null;
}

export interface EntityRelationship {
  relation_type?: string | null;
  target_name?: string | null;
  [key: string]: unknown;
}

export interface SummaryAttributeEntry {
  value?: unknown;
}

export interface Entity {
  id: string;
  name: string;
  type: string;
  mention_count?: number | null;
  description?: string | null;
  summary_attributes?: Record<string, SummaryAttributeEntry[]> | null;
  aliases?: string[] | null;
  attributes?: Record<string, AttributeValue> | null;
  relationships?: EntityRelationship[] | null;
  attestations?: Attestation[] | null;
}

export interface EntityListAnswer {
  entities: Entity[];
  /** How many entries the service holds; null when it does not say. */
  total: number | null;
}

export interface SearchResult {
  id: string;
  type: string;
  name: string;
  excerpt?: string | null;
  verified?: boolean | null;
  excerpt_verified?: boolean | null;
  document_id?: string | null;
  metadata?: { entityType?: string | null; rule_type?: string | null; [key: string]: unknown } | null;
}

export interface SearchAnswer {
  results: SearchResult[];
  total: number | null;
}

/** One event of the service's timeline; every field but the id may be left out by a caller. */
export interface ApiTimelineEvent {
  id: string;
  name?: string | null;
  description?: string | null;
  timestamp_absolute?: string | null;
  timestamp_relative?: string | null;
  timestamp_normalized?: string | null;
  entity_id?: string | null;
  participants?: string[];
  location?: string | null;
  excerpt_document_name?: string | null;
  excerpt_document_id?: string | null;
  excerpt_verified?: boolean;
  finding_rule_ids?: string[] | null;
}

export interface TimelineAnswer {
  events: ApiTimelineEvent[];
  ordering_basis: string | null;
  total: number | null;
}

const isScalar = (value: unknown): value is AttributeScalar =>
  typeof value === "string" || (typeof value === "number" && Number.isFinite(value)) || typeof value === "boolean";

const isAttributeValue = (value: unknown): value is AttributeValue =>
  value === null || isScalar(value) || (Array.isArray(value) && value.every(isScalar));

function readAttributes(f: Fields): Record<string, AttributeValue> {
  return Object.fromEntries(Object.entries(f.raw).filter((entry): entry is [string, AttributeValue] => isAttributeValue(entry[1])));
}

function readSummaryAttributes(f: Fields): Record<string, SummaryAttributeEntry[]> {
  return Object.fromEntries(Object.keys(f.raw).map((key) => [key, f.objectList(key, (entry) => ({ value: entry.raw.value }))]));
}

function readEntity(f: Fields): Entity {
  const summary = f.optionalObject("summary_attributes");
  const attributes = f.optionalObject("attributes");
  return {
    id: f.text("id"),
    name: f.optionalText("name") ?? "",
    type: f.optionalText("type") ?? "",
    mention_count: f.optionalNumber("mention_count"),
    description: f.optionalText("description"),
    summary_attributes: summary === null ? null : readSummaryAttributes(summary),
    aliases: f.optionalTextList("aliases"),
    attributes: attributes === null ? null : readAttributes(attributes),
    relationships: f.raw.relationships == null ? null : f.objectList("relationships", (rel) => {
      rel.expect({ relation_type: "text", target_name: "text" });
      return rel.raw as EntityRelationship;
    }),
    attestations: f.raw.attestations == null ? null : f.objectList("attestations", (a) => ({
      target_attribute: a.optionalText("target_attribute"),
      document_name: a.optionalText("document_name"),
      document_id: a.optionalText("document_id"),
    })),
  };
}

export function decodeEntity(value: unknown): Entity {
  return readEntity(Fields.of("story bible entry", value));
}

export function decodeEntityList(value: unknown): EntityListAnswer {
  const f = Fields.of("story bible", value);
  return { entities: f.objectList("entities", readEntity), total: f.optionalNumber("total") };
}

function readSearchResult(f: Fields): SearchResult {
  const metadata = f.optionalObject("metadata");
  metadata?.expect({ entityType: "text", rule_type: "text" });
  return {
    id: f.text("id"),
    type: f.optionalText("type") ?? "",
    name: f.optionalText("name") ?? "",
    excerpt: f.optionalText("excerpt"),
    verified: f.optionalBoolean("verified"),
    excerpt_verified: f.optionalBoolean("excerpt_verified"),
    document_id: f.optionalText("document_id"),
    metadata: metadata === null ? null : { ...metadata.raw },
  };
}

export function decodeSearchAnswer(value: unknown): SearchAnswer {
  const f = Fields.of("search", value);
  return { results: f.objectList("results", readSearchResult), total: f.optionalNumber("total") };
}

function readTimelineEvent(f: Fields): ApiTimelineEvent {
  const ruleIds = f.raw.finding_rule_ids;
  return {
    id: f.text("id"),
    name: f.optionalText("name"),
    description: f.optionalText("description"),
    timestamp_absolute: f.looseText("timestamp_absolute"),
    timestamp_relative: f.looseText("timestamp_relative"),
    timestamp_normalized: f.looseText("timestamp_normalized"),
    entity_id: f.optionalText("entity_id"),
    participants: f.looseTextList("participants"),
    location: f.looseText("location"),
    excerpt_document_name: f.looseText("excerpt_document_name"),
    excerpt_document_id: f.looseText("excerpt_document_id"),
    excerpt_verified: f.isTrue("excerpt_verified"),
    finding_rule_ids: Array.isArray(ruleIds) ? f.looseTextList("finding_rule_ids") : null,
  };
}

export function decodeTimelineAnswer(value: unknown): TimelineAnswer {
  const f = Fields.of("timeline", value);
  return {
    events: f.objectList("events", readTimelineEvent),
    ordering_basis: f.looseText("ordering_basis"),
    total: f.optionalNumber("total"),
  };
}
