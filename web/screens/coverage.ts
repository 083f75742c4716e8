// What a finished check may claim. A check that did not demonstrably examine the
// story's established facts is never worded as an all-clear.
import type { ValidationResult } from "../client/validation";
import { formatCount, rulesCheckedLabel } from "../state/format";

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export const NOT_EVERY_FACT =
  "We could not confirm that every established fact was checked against this text, so this is not an all-clear.";
export const NOT_EVERY_KIND = "We could not confirm that every kind of check ran against this text, so this is not an all-clear.";
export const PARTIAL_TITLE = "Check finished in part";
export const STILL_LEARNING_TITLE = "Still learning your story";

/** "3 established facts were not checked against this text, …" */
export function uncheckedFactsText(u: number): string {
  return `${formatCount(u)} established ${u === 1 ? "fact was" : "facts were"} not checked against this text, so this is not an all-clear.`;
}

export interface Verdict {
  title: string | null;
  text: string;
}

/** The first check's verdict on a complete result without findings. */
export function firstCheckVerdict(result: Partial<ValidationResult>): Verdict {
  const r = result.rules_checked;
  const u = result.rules_unexamined;
  const notRun = result.check_families_not_run;
  const errors = Array.isArray(result.errors) ? result.errors : [];
  const uPositive = isNumber(u) && u > 0;
  if (!isNumber(r) || (r <= 0 && uPositive)) return { title: PARTIAL_TITLE, text: NOT_EVERY_FACT };
  if (r <= 0) {
    return {
      title: STILL_LEARNING_TITLE,
      text: "Quillory has no established facts to check against yet, so this is not an all-clear. Check again after it finishes reading.",
    };
  }
  if (uPositive || !Array.isArray(notRun) || notRun.length > 0 || (result.is_valid === false && errors.length === 0)) {
    return { title: PARTIAL_TITLE, text: uPositive ? uncheckedFactsText(u) : NOT_EVERY_KIND };
  }
  return { title: null, text: `No issues found, ${rulesCheckedLabel(r)}` };
}

export interface Coverage {
  title: string;
  caveat: string | null;
  /** The check ran over established facts and nothing is unconfirmed. */
  clear: boolean;
  lines: string[];
}

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** What a check that found nothing did and did not cover. */
export function coverageOf(result: Partial<ValidationResult>, scopedUnit: string | null, formatTime: (d: Date) => string): Coverage {
  const r = isNumber(result.rules_checked) ? result.rules_checked : null;
  const units = isNumber(result.units_checked) ? result.units_checked : null;
  const parsed = typeof result.checked_at === "string" ? new Date(result.checked_at) : null;
  const time = parsed && !Number.isNaN(parsed.getTime()) ? parsed : null;
  const run = names(result.check_families_run);
  const notRun = names(result.check_families_not_run);
  const u = isNumber(result.rules_unexamined) && result.rules_unexamined > 0 ? result.rules_unexamined : null;
  const errors = Array.isArray(result.errors) ? result.errors : [];
  const unconfirmed = u === null && result.is_valid === false && errors.length === 0;

  let title = "No issues found in the checks that ran";
  let caveat: string | null = null;
  if (u !== null || unconfirmed) {
    title = PARTIAL_TITLE;
    caveat = u !== null ? uncheckedFactsText(u) : NOT_EVERY_FACT;
  } else if (r === null) {
    title = "Coverage unknown";
    caveat = "The check ran, but how many canon rules it applied is unknown.";
  } else if (r === 0) {
    title = "No established facts were checked";
    caveat = "This run did not check any established facts, so this is not an all-clear.";
  }

  const lines = [r === null || unconfirmed ? "Rules checked: unknown" : rulesCheckedLabel(r)];
  if (u !== null) lines.push(`${formatCount(u)} established ${u === 1 ? "fact" : "facts"} not checked`);
  if (units !== null) lines.push(`${formatCount(units)} units checked`);
  lines.push(`Scope: ${scopedUnit ?? "full project"}`);
  if (time) lines.push(`Checked at ${formatTime(time)}`);
  if (result.canon_version) lines.push(`Canon version ${String(result.canon_version)}`);
  if (run.length > 0) lines.push(`Checks run: ${run.join(", ")}`);
  if (notRun.length > 0) lines.push(`Not run: ${notRun.join(", ")}`);
  return { title, caveat, clear: r !== null && r > 0 && u === null && !unconfirmed, lines };
}
