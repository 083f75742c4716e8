// The answers of checks: a validation result, the queued job of a check, one unit's
// check and the saved checks of a session.
// A result travels on as the service sent it (its extra fields included), once the
// fields the page reads are checked.
import { AnswerShapeError, sanitizeErrorBody } from "../errors";
import { Fields, isRecord, malformed } from "./read";

export interface SourceAttestation {
  document_name?: string | null;
  [key: string]: unknown;
}

export interface CanonEvidence {
  verified?: boolean | null;
  quote?: string | null;
  position?: number | null;
  end_position?: number | null;
  [key: string]: unknown;
}

/** One issue of a validation result, with the fields the page's models read. */
export interface ValidationIssue {
  rule_id?: string | null;
  rule_name?: string | null;
  rule_type?: string | null;
  message?: string | null;
  conflicting_text?: string | null;
  start_position?: number | null;
  end_position?: number | null;
  start_offset?: number | null;
  end_offset?: number | null;
  verified?: boolean | null;
  excerpt_verified?: boolean | null;
  confidence?: number | null;
  source_attestation?: SourceAttestation | null;
  canon_evidence?: CanonEvidence | null;
  pov_character_id?: string | null;
  fact_entity_id?: string | null;
  conflict_type?: string | null;
  story_position_ordinal?: number | null;
  [key: string]: unknown;
}

export interface ValidationResult {
  is_valid: boolean;
  errors: ValidationIssue[];
  warnings: ValidationIssue[];
  info: ValidationIssue[];
  rules_checked?: unknown;
  rules_unexamined?: number | null;
  total_issues?: number | null;
  request_id?: string | null;
  cached?: boolean | null;
  validation_ms?: number | null;
  canon_version?: string | null;
  checked_at?: string | null;
  attestations?: unknown[];
  [key: string]: unknown;
}

/** One unit's check. */
export interface UnitValidationAnswer {
  source_unit: string;
  result: ValidationResult;
}

/** A saved check reopened from the session's history. */
export interface SavedValidation {
  result: ValidationResult | null;
  source_unit: string | null;
}

/** One entry of the session's check history. */
export interface ValidationRun {
  id: string;
  source_unit: string | null;
  rules_checked: unknown;
}

export interface ValidationHistory {
  validations: ValidationRun[];
}

/** The answer to a queued check: its result at once, or the job to poll. */
export type EnqueueAnswer = { kind: "result"; result: ValidationResult } | { kind: "job"; jobId: string };

/** A polled job: still running, done with its result, or failed with the service's text (if any). */
export type JobStatus = { state: "running" } | { state: "completed"; result: ValidationResult } | { state: "failed"; error: string | null };

const RESULT = "validation result";

/**
 * The canon version as text: the native record keeps it as text, and a service that
 * numbers its versions is read the same way. Absent stays absent.
 */
export function readCanonVersion(f: Fields): string | null | undefined {
  const value = f.raw.canon_version;
  if (value === undefined || value === null) return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return f.text("canon_version");
}

function readIssue(f: Fields): ValidationIssue {
  f.expect({
    rule_id: "text",
    rule_name: "text",
    rule_type: "text",
    message: "text",
    conflicting_text: "text",
    start_position: "number",
    end_position: "number",
    start_offset: "number",
    end_offset: "number",
    verified: "boolean",
    excerpt_verified: "boolean",
    confidence: "number",
    source_attestation: "object",
    canon_evidence: "object",
    pov_character_id: "text",
    fact_entity_id: "text",
    conflict_type: "text",
    story_position_ordinal: "number",
  });
  f.optionalObject("source_attestation")?.expect({ document_name: "text" });
  f.optionalObject("canon_evidence")?.expect({ verified: "boolean", quote: "text", position: "number", end_position: "number" });
  return f.raw as ValidationIssue;
}

export function readValidationResult(f: Fields): ValidationResult {
  f.expect({
    rules_unexamined: "number",
    total_issues: "number",
    request_id: "text",
    cached: "boolean",
    validation_ms: "number",
    checked_at: "text",
  });
  const result: ValidationResult = {
    ...f.raw,
    is_valid: f.boolean("is_valid"),
    errors: f.objectList("errors", readIssue),
    warnings: f.objectList("warnings", readIssue),
    info: f.objectList("info", readIssue),
  };
  const canonVersion = readCanonVersion(f);
  if (canonVersion !== undefined) result.canon_version = canonVersion;
  return result;
}

export function decodeValidationResult(value: unknown): ValidationResult {
  return readValidationResult(Fields.of(RESULT, value));
}

/** The message of an enqueue answer that is neither a result nor a job. */
export function sanitizeKeysMessage(answer: unknown): string {
  const names: string[] = [];
  let more = 0;
  if (answer && typeof answer === "object") {
    let counted = 0;
    for (const key in answer as Record<string, unknown>) {
      if (!Object.prototype.hasOwnProperty.call(answer, key)) continue;
      if (++counted > 1001) break;
      if (names.length < 10) names.push(key);
      else more++;
    }
  }
  const keys = names.length === 0 ? "(none)" : names.join(", ") + (more > 0 ? ` (+${more} more)` : "");
  return sanitizeErrorBody(`Server returned a response without job_id or is_valid (top-level keys: ${keys})`);
}

export function decodeEnqueueAnswer(value: unknown): EnqueueAnswer {
  if (isRecord(value) && "is_valid" in value) return { kind: "result", result: decodeValidationResult(value) };
  if (!isRecord(value) || !("job_id" in value)) {
    throw new AnswerShapeError(sanitizeKeysMessage(value), { answer: "check enqueue", field: "" });
  }
  const jobId = String(Fields.of("check enqueue", value).numberOrText("job_id"));
  if (jobId === "") throw malformed("check enqueue", "job_id", "is empty");
  return { kind: "job", jobId };
}

export function decodeJobStatus(value: unknown): JobStatus {
  const f = Fields.of("check job", value);
  switch (f.text("status")) {
    case "completed":
      return { state: "completed", result: readValidationResult(f.object("result")) };
    case "failed":
      return { state: "failed", error: f.looseText("error") };
    default:
      return { state: "running" };
  }
}

export function decodeUnitValidation(value: unknown): UnitValidationAnswer {
  const f = Fields.of("unit check", value);
  return { source_unit: f.text("source_unit"), result: readValidationResult(f.object("result")) };
}

export function decodeSavedValidation(value: unknown): SavedValidation {
  const f = Fields.of("saved check", value);
  const result = f.optionalObject("result");
  return { result: result === null ? null : readValidationResult(result), source_unit: f.optionalText("source_unit") };
}

export function decodeValidationHistory(value: unknown): ValidationHistory {
  return {
    validations: Fields.of("check history", value).objectList("validations", (run) => ({
      id: run.text("id"),
      source_unit: run.optionalText("source_unit"),
      rules_checked: run.raw.rules_checked,
    })),
  };
}
