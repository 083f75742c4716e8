// Pure helpers of validation: content limits, idempotency and cache keys, unit splitting and merging.
import { ValidationError } from "./errors";
import { sha256Hex } from "./util";
import type { ValidationIssue, ValidationResult } from "./decode/validation";

export type { CanonEvidence, SourceAttestation, ValidationIssue, ValidationResult } from "./decode/validation";

export interface ParagraphEntry {
  start_offset: number;
  end_offset: number;
  [key: string]: unknown;
}

export interface ParagraphMap {
  paragraphs: ParagraphEntry[];
  [key: string]: unknown;
}

export interface UnitPart {
  id: string;
  startOffset: number;
  length: number;
  content: string;
}

export function countCodePoints(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}

function kindOf(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

function assertText(content: unknown): asserts content is string {
  if (typeof content !== "string") {
    throw new ValidationError(`Content must be a string, got ${kindOf(content)}`, { code: "INVALID_CONTENT" });
  }
}

export function assertContentWithinLimit(content: unknown, limit: number | null | undefined): void {
  assertText(content);
  if (typeof limit !== "number" || !Number.isFinite(limit)) return;
  const n = countCodePoints(content);
  if (n > limit) {
    throw new ValidationError(`Content length ${n} exceeds maximum allowed length ${limit}`, { code: "CONTENT_TOO_LARGE" });
  }
}

export function validationIdempotencyKey(args: {
  unitId?: string | null;
  content: string;
  canonVersion?: string | null;
  mode: string;
}): string | undefined {
  const version = args.canonVersion;
  if (version === undefined || version === null || version === "") return undefined;
  const fields = [args.unitId ?? "", sha256Hex(args.content), String(version), args.mode];
  return sha256Hex(fields.map((f) => `${countCodePoints(f)}:${f}`).join("|"));
}

export interface CacheKeyInput {
  content: string;
  incremental?: boolean;
  paragraphMap?: unknown;
  povCharacterId?: string | null;
}

export function computeCacheKey(request: CacheKeyInput): string {
  let h = 5381;
  const feedText = (s: string) => {
    for (let i = 0; i < s.length; i++) h = (Math.imul(h, 33) + s.charCodeAt(i)) >>> 0;
  };
  const feed = (field: string) => {
    feedText(`${field.length}:`);
    feedText(field);
  };
  feed(request.content);
  feed(request.incremental ? "true" : "false");
  feed(request.paragraphMap === undefined || request.paragraphMap === null ? "null" : JSON.stringify(request.paragraphMap));
  feed(request.povCharacterId ?? "");
  return String(h >>> 0);
}

const SEPARATORS: string[][] = [["\n", "\n"], ["\n"], [" "]];

export function splitUnitContent(id: string, content: unknown, limit: unknown): UnitPart[] {
  assertText(content);
  if (typeof limit !== "number" || !Number.isFinite(limit) || limit < 1) {
    throw new ValidationError(`Content limit must be a positive number, got ${String(limit)}`, {
      code: "INVALID_CONTENT_LIMIT",
    });
  }
  const L = Math.floor(limit);
  const cps = Array.from(content);
  const total = cps.length;
  if (total <= L) return [{ id, startOffset: 0, length: total, content }];
  const parts: UnitPart[] = [];
  let start = 0;
  while (start < total) {
    let end = Math.min(start + L, total);
    if (end < total) {
      let cut: number | undefined;
      for (const sep of SEPARATORS) {
        for (let pos = end - sep.length; pos > start; pos--) {
          if (sep.every((ch, k) => cps[pos + k] === ch)) {
            cut = pos + sep.length;
            break;
          }
        }
        if (cut !== undefined) break;
      }
      if (cut !== undefined) end = cut;
    }
    if (end <= start) {
      throw new ValidationError(`Unit split made no progress at offset ${start}`, { code: "INVALID_CONTENT_LIMIT" });
    }
    parts.push({ id: `${id}:part-${parts.length + 1}`, startOffset: start, length: end - start, content: cps.slice(start, end).join("") });
    start = end;
  }
  return parts;
}

export function sliceParagraphMap(map: ParagraphMap | null | undefined, start: number, length: number): ParagraphMap | undefined {
  if (!map || !Array.isArray(map.paragraphs)) return undefined;
  const kept = map.paragraphs
    .filter((p) => p.start_offset >= start && p.end_offset <= start + length)
    .map((p) => ({ ...p, start_offset: p.start_offset - start, end_offset: p.end_offset - start }));
  return kept.length > 0 ? { ...map, paragraphs: kept } : undefined;
}

export function shiftIssuePositions(issue: ValidationIssue, offset: number): ValidationIssue {
  if (offset === 0) return issue;
  const shift = (v: unknown) => (typeof v === "number" ? v + offset : v === undefined ? null : v);
  const out: ValidationIssue = {
    ...issue,
    start_position: shift(issue.start_position) as number | null,
    end_position: shift(issue.end_position) as number | null,
  };
  if ("start_offset" in issue && typeof issue.start_offset === "number") out.start_offset = issue.start_offset + offset;
  if ("end_offset" in issue && typeof issue.end_offset === "number") out.end_offset = issue.end_offset + offset;
  return out;
}

export function commonValueOrNull<T>(values: T[]): T | null {
  if (values.length === 0) return null;
  const first = values[0];
  return values.every((v) => v === first) ? first : null;
}

export function mergeRulesUnexamined(values: unknown[]): number | null {
  if (values.length === 0) return null;
  const numeric = values.filter((v): v is number => typeof v === "number" && Number.isFinite(v));
  const m = Math.max(0, ...numeric);
  return m > 0 || numeric.length === values.length ? m : null;
}

export function mergeUnitResults(parts: UnitPart[], results: ValidationResult[]): ValidationResult {
  const shifted = (key: "errors" | "warnings" | "info") =>
    results.flatMap((r, i) => (r[key] ?? []).map((issue) => shiftIssuePositions(issue, parts[i]?.startOffset ?? 0)));
  const orNull = <T>(v: T | undefined) => (v === undefined ? null : v);
  const merged: ValidationResult = {
    is_valid: results.every((r) => r.is_valid),
    errors: shifted("errors"),
    warnings: shifted("warnings"),
    info: shifted("info"),
    rules_checked: commonValueOrNull(results.map((r) => r.rules_checked)),
    rules_unexamined: mergeRulesUnexamined(results.map((r) => r.rules_unexamined)),
    total_issues: results.reduce((s, r) => s + (r.total_issues ?? 0), 0),
    request_id: commonValueOrNull(results.map((r) => r.request_id)),
    cached: results.every((r) => r.cached === true),
    validation_ms: results.reduce((s, r) => s + (r.validation_ms ?? 0), 0),
    canon_version: commonValueOrNull(results.map((r) => orNull(r.canon_version))),
  };
  const checkedAt = commonValueOrNull(results.map((r) => orNull(r.checked_at)));
  if (checkedAt !== null) merged.checked_at = checkedAt;
  const attestations = results.flatMap((r) => (Array.isArray(r.attestations) ? r.attestations : []));
  if (attestations.length > 0) merged.attestations = attestations;
  return merged;
}
