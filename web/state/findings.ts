// Findings: the records the screens show for the issues of a validation result,
// their filters and groups, and the small label tables the screens share.
import type { SourceKind, SetAsideUnit } from "../bridge/native";
import type { SourceUnit } from "./scope";
import { trimWhiteSpace } from "./ids";
import type { CanonEvidence, SourceAttestation, ValidationIssue, ValidationResult } from "../client/validation";

export type Severity = "error" | "warning" | "info";

export interface Finding {
  id: string;
  sourceUnit: string | null;
  severity: Severity;
  message: string;
  excerpt: string | null;
  excerptVerified: boolean;
  canonContext: { ruleId: string; ruleName: string; ruleType: string };
  confidence: number | null;
  provenance: SourceAttestation | null;
  canonEvidence: CanonEvidence | null;
  povCharacterId: string | null;
  factEntityId: string | null;
  conflictType: string | null;
  storyPositionOrdinal: number | null;
}

const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The findings made of each issue record, by severity and unit: a check of some units keeps
// the records of the others, so their findings keep their identity too and their cards are not
// drawn again. An entry never changes once made, and goes with its record.
const builtFindings = new WeakMap<ValidationIssue, Map<string, Finding>>();

export function buildFinding(issue: ValidationIssue, severity: Severity, unitName?: string | null): Finding {
  let built = builtFindings.get(issue);
  if (built === undefined) builtFindings.set(issue, (built = new Map()));
  const key = unitName == null ? severity : `${severity}\u0000${unitName}`;
  let finding = built.get(key);
  if (finding === undefined) built.set(key, (finding = makeFinding(issue, severity, unitName)));
  return finding;
}

function makeFinding(issue: ValidationIssue, severity: Severity, unitName?: string | null): Finding {
  const sourceUnit = unitName ?? issue.source_attestation?.document_name ?? null;
  const start = issue.start_position;
  const end = issue.end_position;
  const id = [sourceUnit ?? "", issue.rule_id ?? "", severity, start ?? "", end ?? "", issue.conflicting_text ?? ""].join("|");
  return {
    id,
    sourceUnit,
    severity,
    message: issue.message ?? "",
    excerpt: issue.conflicting_text ?? null,
    excerptVerified:
      (issue.verified === true || issue.excerpt_verified === true) && isFiniteNumber(start) && isFiniteNumber(end) && end > start,
    canonContext: { ruleId: issue.rule_id ?? "", ruleName: issue.rule_name ?? "", ruleType: issue.rule_type ?? "" },
    confidence: issue.confidence ?? null,
    provenance: issue.source_attestation ?? null,
    canonEvidence: issue.canon_evidence ?? null,
    povCharacterId: issue.pov_character_id ?? null,
    factEntityId: issue.fact_entity_id ?? null,
    conflictType: issue.conflict_type ?? null,
    storyPositionOrdinal: issue.story_position_ordinal ?? null,
  };
}

export function findingsFromResult(result: ValidationResult | null | undefined, unitName?: string | null): Finding[] {
  if (!result) return [];
  return [
    ...(result.errors ?? []).map((i) => buildFinding(i, "error", unitName)),
    ...(result.warnings ?? []).map((i) => buildFinding(i, "warning", unitName)),
    ...(result.info ?? []).map((i) => buildFinding(i, "info", unitName)),
  ];
}

export function classificationKey(finding: Finding): string {
  return `${finding.canonContext.ruleId}\u0000${finding.excerpt ?? ""}`;
}

export function dedupeFindingsById(findings: readonly Finding[]): Finding[] {
  const seen = new Set<string>();
  return findings.filter((f) => (seen.has(f.id) ? false : (seen.add(f.id), true)));
}

// ---------------------------------------------------------------- filters and groups

export interface FindingFilters {
  severity: string;
  type: string;
  unit: string;
  freshness: string;
}

export const defaultFindingFilters: FindingFilters = { severity: "all", type: "all", unit: "all", freshness: "all" };

export const UNATTRIBUTED_UNIT_KEY = "__unattributed__";
export const UNATTRIBUTED_UNIT_LABEL = "Source location unavailable";
export const NO_ROLE_KEY = "__no_role__";
export const NO_PARENT_KEY = "__no_parent__";

const UNIT_NOUNS: Record<SourceKind, string> = { scrivener: "Chapter / scene", final_draft: "Scene" };

/** A unit's name for the source's kind; a bundle's without one. */
export function unitNoun(platform: SourceKind | null | undefined): string {
  return UNIT_NOUNS[platform ?? "scrivener"];
}

export const coverageStateLabels = {
  unknown: "Unknown",
  included: "Read",
  skipped: "Skipped",
  unreadable: "Unreadable",
} as const;

const SET_ASIDE_TEXTS: Record<string, string> = {
  research: "In the Research folder, so it was not sent.",
  not_in_compile: "Include in Compile is off, so it was not sent.",
  source_too_large: "Too large to read.",
  permission_denied: "The file could not be opened (permission denied).",
  source_unreadable: "The file could not be read.",
  tracked_change_pending: "Pending tracked changes were not ingested.",
  processing_word_limit: "Too large to process, so it was not read.",
  timeout: "Processing timed out before it could be read.",
};

export function setAsideReasonText(reason: string | null | undefined): string | null {
  return reason != null && Object.prototype.hasOwnProperty.call(SET_ASIDE_TEXTS, reason) ? SET_ASIDE_TEXTS[reason] : null;
}

/** Why a unit was set aside, saying where it is when it lies outside the Draft but not in the Research folder. */
export function setAsideUnitText(unit: Pick<SetAsideUnit, "reason" | "outside_draft">): string | null {
  if (unit.reason !== "research" || unit.outside_draft === undefined) return setAsideReasonText(unit.reason);
  if (unit.outside_draft === "") return "Outside the Draft folder, so it was not sent.";
  return `In “${unit.outside_draft}”, outside the Draft folder, so it was not sent.`;
}

export interface Group<K, T> {
  key: K;
  label: string | null;
  findings: T[];
}

export function unitKeyOf(finding: Pick<Finding, "sourceUnit">): string {
  return finding.sourceUnit ?? UNATTRIBUTED_UNIT_KEY;
}

/** Stable move of the group with the given key to the end. */
function moveToEnd<G extends { key: string }>(groups: G[], key: string): G[] {
  return [...groups.filter((g) => g.key !== key), ...groups.filter((g) => g.key === key)];
}

function groupBy<T>(items: readonly T[], keyOf: (item: T) => string, labelOf: (item: T) => string | null): Group<string, T>[] {
  const groups = new Map<string, Group<string, T>>();
  for (const item of items) {
    const key = keyOf(item);
    let group = groups.get(key);
    if (!group) {
      group = { key, label: labelOf(item), findings: [] };
      groups.set(key, group);
    }
    group.findings.push(item);
  }
  return [...groups.values()];
}

export interface UnitGroup {
  key: string;
  label: string;
  findings: Finding[];
}

export function groupFindingsByUnit(findings: readonly Finding[]): UnitGroup[] {
  const groups = groupBy(findings, unitKeyOf, (f) => f.sourceUnit ?? UNATTRIBUTED_UNIT_LABEL) as UnitGroup[];
  return moveToEnd(groups, UNATTRIBUTED_UNIT_KEY);
}

/** The findings the filters let through: the list itself when they hold none back, so its readers see no change. */
export function filterFindings(findings: readonly Finding[], filters: FindingFilters, stale: boolean): readonly Finding[] {
  if ((filters.freshness === "current" && stale) || (filters.freshness === "stale" && !stale)) return [];
  if (filters.severity === "all" && filters.type === "all" && filters.unit === "all") return findings;
  return findings.filter(
    (f) =>
      (filters.severity === "all" || filters.severity === f.severity) &&
      (filters.type === "all" || filters.type === f.canonContext.ruleType) &&
      (filters.unit === "all" || filters.unit === unitKeyOf(f)),
  );
}

/** Code-unit order, as the dashboard's type filter lists them. */
export function ruleTypeOptions(findings: readonly Finding[]): string[] {
  return [...new Set(findings.map((f) => f.canonContext.ruleType))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function unitOptions(findings: readonly Finding[]): { key: string; label: string }[] {
  return groupFindingsByUnit(findings).map(({ key, label }) => ({ key, label }));
}

/** A title maps to a value only when all its units agree on it. */
function agreedByTitle<V>(units: readonly SourceUnit[], valueOf: (u: SourceUnit) => V | null): Map<string, V | null> {
  const out = new Map<string, V | null>();
  const seen = new Set<string>();
  for (const unit of units) {
    const value = valueOf(unit);
    if (!seen.has(unit.title)) {
      seen.add(unit.title);
      out.set(unit.title, value);
    } else if (out.get(unit.title) !== value) {
      out.set(unit.title, null);
    }
  }
  return out;
}

export function sceneNumbersByTitle(units: readonly SourceUnit[]): Map<string, string | null> {
  return agreedByTitle(units, (u) => {
    const n = trimWhiteSpace(u.sceneNumber ?? "");
    return n === "" ? null : n;
  });
}

export function formatUnitLabel(label: string, number: string | null | undefined): string {
  return number ? `${number}. ${label}` : label;
}

export function findingRolesById(findings: readonly Finding[], units: readonly SourceUnit[]): Map<string, string | null> {
  const byTitle = new Map<string, SourceUnit["paragraphs"] | null>();
  for (const unit of units) byTitle.set(unit.title, byTitle.has(unit.title) ? null : (unit.paragraphs ?? null));
  const roles = new Map<string, string | null>();
  for (const f of findings) {
    const paragraphs = f.sourceUnit != null ? byTitle.get(f.sourceUnit) : null;
    const excerpt = f.excerptVerified && f.excerpt != null ? trimWhiteSpace(f.excerpt) : null;
    if (!paragraphs || !excerpt) {
      roles.set(f.id, null);
      continue;
    }
    const found = new Set(paragraphs.filter((p) => p.text.includes(excerpt)).map((p) => p.role));
    roles.set(f.id, found.size === 1 ? [...found][0] : null);
  }
  return roles;
}

export function groupFindingsByRole(findings: readonly Finding[], roles: ReadonlyMap<string, string | null>): Group<string, Finding>[] {
  const roleOf = (f: Finding) => roles.get(f.id) ?? null;
  const groups = groupBy(findings, (f) => roleOf(f) ?? NO_ROLE_KEY, roleOf);
  return moveToEnd(groups, NO_ROLE_KEY);
}

/** A key that changes exactly when a map's entries do, in order; none for no map. */
export function entriesKey(map: ReadonlyMap<string, string | null> | undefined): string {
  return map === undefined ? "" : JSON.stringify([...map]);
}

export function parentsByTitle(units: readonly SourceUnit[]): Map<string, string | null> {
  return agreedByTitle(units, (u) => {
    const path = u.binderPath ?? [];
    return path.length > 0 ? path[path.length - 1] : null;
  });
}

export interface ParentGroup {
  key: string;
  label: string | null;
  groups: UnitGroup[];
}

export function groupUnitGroupsByParent(findings: readonly Finding[], parents: ReadonlyMap<string, string | null>): ParentGroup[] {
  const out = new Map<string, ParentGroup>();
  for (const group of groupFindingsByUnit(findings)) {
    const label = group.key === UNATTRIBUTED_UNIT_KEY ? null : (parents.get(group.key) ?? null);
    const key = label ?? NO_PARENT_KEY;
    let parent = out.get(key);
    if (!parent) {
      parent = { key, label, groups: [] };
      out.set(key, parent);
    }
    parent.groups.push(group);
  }
  return moveToEnd([...out.values()], NO_PARENT_KEY);
}

// ---------------------------------------------------------------- story-bible relations

export interface Relationship {
  relation_type?: string | null;
  target_name?: string | null;
  [key: string]: unknown;
}

export function relationLabel(rel: Relationship): { typeLabel: string; targetName: string } {
  return {
    typeLabel: (rel.relation_type ?? "").replaceAll("_", " ").trim(),
    targetName: (rel.target_name ?? "").trim(),
  };
}

export function relationshipList<T>(list: readonly T[] | null | undefined): T[] {
  return Array.isArray(list) ? [...list] : [];
}

// ---------------------------------------------------------------- evidence and links

export interface Span {
  start: number;
  end: number;
}

export function verifiedEvidenceSpan(evidence: CanonEvidence | null | undefined): { quote: string; span: Span } | null {
  if (!evidence || evidence.verified !== true) return null;
  const { quote, position, end_position: end } = evidence;
  if (typeof quote !== "string" || quote === "") return null;
  if (!isFiniteNumber(position) || !isFiniteNumber(end) || position < 0 || end <= position) return null;
  return { quote, span: { start: position, end } };
}

export function documentPassageLink(
  webAppAddress: string | null | undefined,
  projectId: string | null | undefined,
  documentId: string | null | undefined,
  span?: Partial<Span> | null,
): string | null {
  const blank = (s: string | null | undefined) => s == null || s.trim() === "";
  if (blank(webAppAddress) || blank(projectId) || blank(documentId)) return null;
  try {
    const base = webAppAddress!.endsWith("/") ? webAppAddress!.slice(0, -1) : webAppAddress!;
    const url = new URL(`/projects/${encodeURIComponent(projectId!)}/documents/${encodeURIComponent(documentId!)}`, base);
    if (span && isFiniteNumber(span.start) && span.start >= 0 && isFiniteNumber(span.end) && span.end > span.start) {
      url.searchParams.set("pos", `${span.start}-${span.end}`);
    }
    return url.toString();
  } catch {
    return null;
  }
}

/** Whether the service checked a record's excerpt against the manuscript. */
export function isVerifiedExcerpt(record: unknown): boolean {
  if (typeof record !== "object" || record === null) return false;
  const { verified, excerpt_verified: excerptVerified } = record as { verified?: unknown; excerpt_verified?: unknown };
  return verified === true || excerptVerified === true;
}

// ---------------------------------------------------------------- findings of a source's checks

/** What the shown findings of a source's check come from (its validation state). */
export interface ShownCheck {
  results: ValidationResult | null;
  scopedUnits: string[] | null;
  unitResults: Record<string, ValidationResult>;
  resultsAreUnitMerge: boolean;
}

const unitNameOf = (name: string) => (name === UNATTRIBUTED_UNIT_KEY ? null : name);

/**
 * The findings a source's check shows: those of each unit's result, then those of
 * the shown result that no unit result replaced (none after a changed-unit merge,
 * whose findings all live in the unit results), without duplicates.
 */
export function shownFindings(v: ShownCheck): Finding[] {
  const units = v.unitResults ?? {};
  const fromUnits = Object.entries(units).flatMap(([name, result]) => findingsFromResult(result, unitNameOf(name)));
  const single = v.scopedUnits?.length === 1 ? v.scopedUnits[0] : null;
  const fromResults = v.resultsAreUnitMerge
    ? []
    : findingsFromResult(v.results, single).filter((f) => f.sourceUnit === null || !Object.prototype.hasOwnProperty.call(units, f.sourceUnit));
  return dedupeFindingsById([...fromUnits, ...fromResults]);
}

/**
 * The shown result split by the unit each item's finding names (the one unit of
 * a one-unit run, else the item's attested document), each part a result of its
 * own; items naming no unit go under `UNATTRIBUTED_UNIT_KEY`. A changed-unit run
 * starts from these, so that the units it did not re-check keep their findings.
 */
export function resultsByUnit(result: ValidationResult, scopedUnits: string[] | null): Record<string, ValidationResult> {
  const single = scopedUnits?.length === 1 ? scopedUnits[0] : null;
  const out: Record<string, ValidationResult> = {};
  const part = (issue: ValidationIssue) => {
    const key = single ?? issue.source_attestation?.document_name ?? UNATTRIBUTED_UNIT_KEY;
    if (!Object.prototype.hasOwnProperty.call(out, key)) out[key] = { ...result, errors: [], warnings: [], info: [], total_issues: 0 };
    return out[key];
  };
  for (const list of ["errors", "warnings", "info"] as const) {
    for (const issue of result[list] ?? []) {
      const target = part(issue);
      target[list].push(issue);
      target.total_issues = (target.total_issues ?? 0) + 1;
    }
  }
  for (const r of Object.values(out)) r.is_valid = r.errors.length === 0;
  return out;
}
