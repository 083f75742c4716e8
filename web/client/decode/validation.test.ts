// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decoded } from "../../tests/support/decoded";
import {
  decodeEnqueueAnswer,
  decodeJobStatus,
  decodeSavedValidation,
  decodeUnitValidation,
  decodeValidationHistory,
  decodeValidationResult,
} from "./validation";

const issue = {
  rule_id: "r1",
  message: "Mara cannot be in two places.",
  start_position: 3,
  end_position: 9,
  verified: true,
  source_attestation: { document_name: "Ch 1", document_id: "d1" },
  canon_evidence: { verified: false, quote: "Mara left", position: null },
  extra_note: "kept",
};
const empty = { is_valid: true, errors: [], warnings: [], info: [] };

describe("validation results", () => {
  it.each<[string, unknown, unknown]>([
    ["only the verdict: the lists read as empty", { is_valid: true }, empty],
    [
      "a full result keeps its issues and the fields the page does not read",
      { is_valid: false, errors: [issue], warnings: null, info: [], total_issues: 1, request_id: null, units_checked: 2, check_families_run: ["a"] },
      { is_valid: false, errors: [issue], warnings: [], info: [], total_issues: 1, request_id: null, units_checked: 2, check_families_run: ["a"] },
    ],
    ["a numbered canon version reads as text", { is_valid: true, canon_version: 12 }, { ...empty, canon_version: "12" }],
    ["no verdict", { errors: [] }, "Malformed validation result answer: is_valid is missing"],
    ["a verdict in words", { is_valid: "true" }, "Malformed validation result answer: is_valid is not true or false"],
    ["issues that are no list", { is_valid: false, errors: { 0: issue } }, "Malformed validation result answer: errors is not a list"],
    ["an issue that is no object", { is_valid: false, errors: ["conflict"] }, "Malformed validation result answer: errors[0] is not an object"],
    ["a position given as text", { is_valid: false, warnings: [issue, { ...issue, start_position: "3" }] }, "Malformed validation result answer: warnings[1].start_position is not a number"],
    ["a document name that is no text", { is_valid: false, errors: [{ source_attestation: { document_name: 5 } }] }, "Malformed validation result answer: errors[0].source_attestation.document_name is not text"],
    ["evidence verified in words", { is_valid: false, info: [{ canon_evidence: { verified: "yes" } }] }, "Malformed validation result answer: info[0].canon_evidence.verified is not true or false"],
    ["a count given as text", { is_valid: true, total_issues: "0" }, "Malformed validation result answer: total_issues is not a number"],
  ])("%s", (_label, answer, expected) => {
    expect(decoded(decodeValidationResult, answer)).toEqual(expected);
  });
});

describe("the other answers of checks", () => {
  it.each<[string, (value: unknown) => unknown, unknown, unknown]>([
    ["an enqueue answered with the result", decodeEnqueueAnswer, { is_valid: true }, { kind: "result", result: empty }],
    ["an enqueue answered with a job", decodeEnqueueAnswer, { job_id: "j1", status: "queued" }, { kind: "job", jobId: "j1" }],
    ["a numbered job", decodeEnqueueAnswer, { job_id: 7 }, { kind: "job", jobId: "7" }],
    ["an empty job id", decodeEnqueueAnswer, { job_id: "" }, "Malformed check enqueue answer: job_id is empty"],
    ["a job id of null", decodeEnqueueAnswer, { job_id: null }, "Malformed check enqueue answer: job_id is missing"],
    ["neither a result nor a job", decodeEnqueueAnswer, { status: "queued" }, "Server returned a response without job_id or is_valid (top-level keys: status)"],

    ["a job still running", decodeJobStatus, { job_id: "j1", status: "running" }, { state: "running" }],
    ["a status the page does not know keeps polling", decodeJobStatus, { status: "warming_up" }, { state: "running" }],
    ["a completed job", decodeJobStatus, { status: "completed", result: { is_valid: true } }, { state: "completed", result: empty }],
    ["a completed job without its result", decodeJobStatus, { status: "completed" }, "Malformed check job answer: result is missing"],
    ["a failed job with the service's text", decodeJobStatus, { status: "failed", error: "model overloaded" }, { state: "failed", error: "model overloaded" }],
    ["a failed job whose text is no text", decodeJobStatus, { status: "failed", error: { code: 5 } }, { state: "failed", error: null }],
    ["a job without a status", decodeJobStatus, { job_id: "j1" }, "Malformed check job answer: status is missing"],
    ["an empty job answer", decodeJobStatus, null, "Malformed check job answer: the answer is not an object"],

    ["a unit's check", decodeUnitValidation, { source_unit: "Ch 1", result: { is_valid: true }, more: 1 }, { source_unit: "Ch 1", result: empty }],
    ["a unit's check without the unit", decodeUnitValidation, { result: { is_valid: true } }, "Malformed unit check answer: source_unit is missing"],
    ["a unit's check with a broken result", decodeUnitValidation, { source_unit: "Ch 1", result: { is_valid: 1 } }, "Malformed unit check answer: result.is_valid is not true or false"],

    ["a saved check of the whole project", decodeSavedValidation, { id: "v1", source_unit: null, result: { is_valid: true } }, { source_unit: null, result: empty }],
    ["a saved check without a result", decodeSavedValidation, {}, { source_unit: null, result: null }],

    ["no history", decodeValidationHistory, {}, { validations: [] }],
    [
      "a history entry keeps what the dashboard shows",
      decodeValidationHistory,
      { validations: [{ id: "v1", source_unit: "Ch 2", rules_checked: 12, at: "t" }] },
      { validations: [{ id: "v1", source_unit: "Ch 2", rules_checked: 12 }] },
    ],
    ["a history entry without an id", decodeValidationHistory, { validations: [{ source_unit: "Ch 2" }] }, "Malformed check history answer: validations[0].id is missing"],
  ])("%s", (_label, decode, answer, expected) => {
    expect(decoded(decode, answer)).toEqual(expected);
  });
});
