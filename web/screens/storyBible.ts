// The six kinds of story bible entry with their display names, and the grouping
// and summary rules of the list. The entries are decoded beside the client.
import type { AttributeScalar, Attestation, Entity } from "../client/decode/storyBible";
import { relationLabel, type Relationship } from "../state/findings";

export type { AttributeScalar, AttributeValue, Attestation, Entity, EntityListAnswer } from "../client/decode/storyBible";

export type EntityTypeKey = "character" | "location" | "event" | "item" | "organization" | "concept";

export type EntityIconName = "person" | "map-pin" | "calendar" | "package" | "building" | "light-bulb";

export interface EntityTypeInfo {
  key: EntityTypeKey;
  label: string;
  plural: string;
  /** Text colour class of the kind's chart tone. */
  tone: string;
  icon: EntityIconName;
}

const ENTITY_TYPES: readonly EntityTypeInfo[] = [
  { key: "character", label: "Character", plural: "Characters", tone: "text-chart-1", icon: "person" },
  { key: "location", label: "Place", plural: "Places", tone: "text-chart-2", icon: "map-pin" },
  { key: "event", label: "Event", plural: "Events", tone: "text-chart-5", icon: "calendar" },
  { key: "item", label: "Object", plural: "Objects", tone: "text-chart-3", icon: "package" },
  { key: "organization", label: "Group", plural: "Groups", tone: "text-chart-6", icon: "building" },
  { key: "concept", label: "Idea", plural: "Ideas", tone: "text-chart-4", icon: "light-bulb" },
];

export const entityTypeOrder: readonly EntityTypeKey[] = ENTITY_TYPES.map((t) => t.key);

export function entityTypeInfo(type: unknown): EntityTypeInfo | null {
  if (typeof type !== "string") return null;
  const key = type.trim().toLowerCase();
  return ENTITY_TYPES.find((t) => t.key === key) ?? null;
}


export interface EntityGroup {
  /** The kind's key; null for the group of kinds outside the six. */
  key: EntityTypeKey | null;
  /** The plural label; null for the unknown group. */
  label: string | null;
  entities: Entity[];
}

/** Known kinds in display order (only those present), then the unknown ones, each in the server's order. */
export function groupEntitiesByType(entities: readonly Entity[]): EntityGroup[] {
  const known = new Map<EntityTypeKey, Entity[]>();
  const unknown: Entity[] = [];
  for (const entity of entities) {
    const info = entityTypeInfo(entity.type);
    if (!info) {
      unknown.push(entity);
      continue;
    }
    const list = known.get(info.key) ?? [];
    list.push(entity);
    known.set(info.key, list);
  }
  const groups: EntityGroup[] = ENTITY_TYPES.filter((t) => known.has(t.key)).map((t) => ({
    key: t.key,
    label: t.plural,
    entities: known.get(t.key)!,
  }));
  if (unknown.length > 0) groups.push({ key: null, label: null, entities: unknown });
  return groups;
}

const isScalar = (v: unknown): v is AttributeScalar => typeof v === "string" || typeof v === "number" || typeof v === "boolean";

/** The summary line of one attribute's entries; null when no entry has a value to show. */
export function summaryAttributeText(entries: unknown): string | null {
  if (!Array.isArray(entries) || entries.length === 0) return null;
  const texts: string[] = [];
  for (const entry of entries) {
    const value = typeof entry === "object" && entry !== null ? (entry as { value?: unknown }).value : undefined;
    let text: string | null = null;
    if (isScalar(value)) text = String(value);
    else if (Array.isArray(value) && value.length > 0 && value.every(isScalar)) text = value.join(", ");
    if (text !== null && text !== "") texts.push(text);
  }
  return texts.length > 0 ? texts.join(", ") : null;
}

/** An attribute value as one line of text: lists joined, anything else as text. */
export function attributeValueText(value: unknown): string {
  return Array.isArray(value) ? value.join(", ") : String(value);
}

/** Attributes worth a line: neither null nor the empty text. */
export function shownAttributes(attributes: Record<string, unknown> | null | undefined): [string, unknown][] {
  return Object.entries(attributes ?? {}).filter(([, v]) => v !== null && v !== undefined && v !== "");
}

const RELATION_LABELS: Record<string, string> = {
  co_occurs_with: "appears with",
  prophecy_ref: "prophecy reference",
};

export function relationDisplayLabel(rel: Relationship): string {
  const type = rel.relation_type ?? "";
  return Object.prototype.hasOwnProperty.call(RELATION_LABELS, type) ? RELATION_LABELS[type] : relationLabel(rel).typeLabel;
}

/** The first document an attribute was taken from. */
export function attributeSource(attestations: readonly Attestation[] | null | undefined, attribute: string): string | null {
  return (attestations ?? []).find((a) => a.target_attribute === attribute && a.document_name)?.document_name ?? null;
}

/** Every document that mentions the entity, once each, in order of first appearance. */
export function mentioningDocuments(attestations: readonly Attestation[] | null | undefined): string[] {
  return [...new Set((attestations ?? []).map((a) => a.document_name).filter((n): n is string => !!n))];
}
