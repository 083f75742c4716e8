// Checks of one source: at most one run per source at a time, always on a freshly
// synced copy of the saved file, and only once the service has taken in what the
// sync pushed. A run's end is written into the source's validation state only
// while the account is unchanged and the run is still the source's own.
import { createContext, useContext } from "react";
import type { CloudClient } from "../../client/client";
import { countCodePoints, mergeRulesUnexamined, type ValidationResult } from "../../client/validation";
import { randomUuid } from "../../client/util";
import type { Frequency } from "../../bridge/native";
import { CHECK_BLOCKED_TEXT, errorCodeFor, failureText } from "../../state/errors";
import { fnv1aHex } from "../../state/ids";
import { resultsByUnit } from "../../state/findings";
import type { SourceUnit } from "../../state/scope";
import {
  companionStore,
  isCheckRunning,
  selectProjectIdFor,
  selectSyncInFlight,
  selectSyncState,
  selectValidationState,
  waitForSyncIdle,
  type ValidationState,
} from "../../state/store";
import { recordFailedCheck } from "../conventions";
import { processedDocumentIds } from "../sources/bookDocuments";
import type { Ingestion, PushedUnit, SyncDocument, SyncDocumentOutcome } from "../sources/sync";

export const ACCOUNT_CHANGED_DURING_VALIDATION = "Account changed during validation";
export const UNIT_UNAVAILABLE_TEXT = "The selected scene is no longer available in the saved file.";
export const STILL_READING_TEXT =
  "Quillory is still reading your manuscript. Validation will wait until indexing finishes — checking now would not use this revision's canon.";
export const PENDING_PUBLISH_TEXT =
  "Quillory saved your manuscript, but background processing is still pending. Validation will wait until reading finishes — results would not yet reflect this revision.";

export const INGESTION_WAIT_MS = 90_000;
const READINESS_TIMEOUT_MS = 120_000;
const READINESS_POLL_MS = 2_000;

/** The cloud operations a run calls. */
export type ValidationClient = Pick<CloudClient, "validate" | "validateUnit" | "listProjectDocumentReadiness" | "session">;

/** What a run needs of its source's cloud session. */
export interface ValidationContext {
  client: ValidationClient;
  syncDocument: SyncDocument;
}

export interface RunRequest {
  path: string;
  context: ValidationContext;
  authGeneration: number;
  auto?: boolean;
  unit?: SourceUnit | null;
  /**
   * Shows a successful run's end: calls `show` (which writes the findings) once what the
   * screen draws beside them is at hand, so both reach the screen together; the run ends
   * once it has. None: the findings are written at once.
   */
  present?: (show: () => void) => Promise<void>;
}

export interface RunOutcome {
  checkedSaveRevision: number;
  result: ValidationResult | null;
  scopedUnits: string[] | null;
  unitResults: Record<string, ValidationResult> | null;
  /** A whole-manuscript check made of unit checks: `unitResults` hold every unit's findings. */
  wholeByUnits?: boolean;
  /** The fingerprint of the whole text sent, once every part of it has been checked; absent after a unit run. */
  checkedContentHash?: string;
  /** An automatic run that found the text sent the same as the last check's: nothing was checked, nothing is out of date. */
  textUnchanged?: boolean;
}

export class PendingIngestionError extends Error {
  readonly phase: "queued" | "pending_publish";
  constructor(phase: "queued" | "pending_publish") {
    super(phase === "pending_publish" ? PENDING_PUBLISH_TEXT : STILL_READING_TEXT);
    this.name = "PendingIngestionError";
    this.phase = phase;
  }
}

export class SourceUnitUnavailableError extends Error {
  constructor() {
    super(UNIT_UNAVAILABLE_TEXT);
    this.name = "SourceUnitUnavailableError";
  }
}

// ---------------------------------------------------------------- cadence and display

const AUTO_CHECK_DELAYS: Partial<Record<string, number | null>> = { manual: null, idle: 30_000, on_save: 2_000 };

/** Milliseconds between a save and its automatic check; null when checks run only on request. */
export function autoCheckDelayMs(frequency: Frequency | string): number | null {
  const delay = AUTO_CHECK_DELAYS[frequency];
  return delay === undefined ? 2_000 : delay;
}

export type ValidationDisplayState = "validating" | "queued" | "failed" | "stale" | "current" | "not_validated";

export function validationDisplayState(s: { status: ValidationState["status"]; hasResults: boolean; stale: boolean; queued: boolean }): ValidationDisplayState {
  if (isCheckRunning(s.status)) return "validating";
  if (s.queued) return "queued";
  if (s.status === "error") return "failed";
  if (s.stale && s.hasResults) return "stale";
  if (s.status === "complete" && s.hasResults) return "current";
  return "not_validated";
}

// ---------------------------------------------------------------- sync outcomes and readiness

const INGESTIONS: readonly unknown[] = ["ready", "queued", "pending_publish"];

export function isSyncDocumentOutcome(value: unknown): value is SyncDocumentOutcome {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Partial<SyncDocumentOutcome>;
  return typeof v.content === "string" && INGESTIONS.includes(v.ingestion) && Array.isArray(v.documentIds);
}

export function ingestionOf(value: unknown): Ingestion {
  return isSyncDocumentOutcome(value) ? value.ingestion : "queued";
}

export function contentOf(value: unknown): string {
  if (isSyncDocumentOutcome(value)) return value.content;
  return typeof value === "string" ? value : "";
}

export const isIngestionReady = (value: unknown) => value === "ready";

export async function documentsReady(client: Pick<ValidationClient, "listProjectDocumentReadiness">, projectId: string, documentIds: readonly string[]): Promise<boolean> {
  const ready = processedDocumentIds(await client.listProjectDocumentReadiness(projectId));
  return documentIds.every((id) => ready.has(id));
}

export interface IngestionWaitOptions {
  client?: Pick<ValidationClient, "listProjectDocumentReadiness">;
  projectId?: string;
  timeoutMs?: number;
  pollMs?: number;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  probe?: (documentIds: readonly string[]) => Promise<boolean>;
  /** Called once, when the first probe finds the documents not processed yet. */
  onWaiting?: () => void;
}

const sleepFor = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** True once the pushed documents are processed; false when not within the time limit. */
export async function waitForIngestion(outcome: SyncDocumentOutcome, options: IngestionWaitOptions = {}): Promise<boolean> {
  if (outcome.ingestion === "ready") return true;
  if (outcome.ingestion === "pending_publish") return false;
  if (outcome.documentIds.length === 0) return true;
  const now = options.now ?? Date.now;
  const sleep = options.sleep ?? sleepFor;
  const pollMs = options.pollMs ?? READINESS_POLL_MS;
  const probe =
    options.probe ??
    ((ids: readonly string[]) =>
      options.client && options.projectId ? documentsReady(options.client, options.projectId, ids) : Promise.resolve(false));
  const deadline = now() + (options.timeoutMs ?? READINESS_TIMEOUT_MS);
  let waiting = false;
  while (now() < deadline) {
    let ready = false;
    try {
      ready = await probe(outcome.documentIds);
    } catch {
      // a failing probe counts as not ready
    }
    if (ready) return true;
    if (!waiting) options.onWaiting?.();
    waiting = true;
    const left = deadline - now();
    if (left <= 0) break;
    await sleep(Math.min(pollMs, left));
  }
  return false;
}

// ---------------------------------------------------------------- merging changed-unit results

const allNumbers = (values: unknown[]): values is number[] => values.every((v) => typeof v === "number");

function unionInOrder(lists: unknown[]): string[] | null {
  if (!lists.every(Array.isArray)) return null;
  const out: string[] = [];
  for (const list of lists as unknown[][]) for (const item of list) if (!out.includes(item as string)) out.push(item as string);
  return out;
}

/** One result for the changed units of an automatic run (never called with an empty list). */
export function mergeChangedUnitResults(results: readonly ValidationResult[]): ValidationResult {
  const pick = <K extends string>(key: K) => results.map((r) => (r as Record<string, unknown>)[key]);
  const rulesChecked = pick("rules_checked");
  const unitsChecked = pick("units_checked");
  const checkedAt = pick("checked_at");
  const canon = [...new Set(pick("canon_version").filter((v) => v != null && v !== ""))];
  return {
    is_valid: results.every((r) => r.is_valid),
    errors: results.flatMap((r) => r.errors ?? []),
    warnings: results.flatMap((r) => r.warnings ?? []),
    info: results.flatMap((r) => r.info ?? []),
    total_issues: results.reduce((sum, r) => sum + (r.total_issues ?? 0), 0),
    validation_ms: results.reduce((sum, r) => sum + (r.validation_ms ?? 0), 0),
    cached: results.every((r) => r.cached === true),
    request_id: null,
    rules_checked: allNumbers(rulesChecked) ? Math.max(...rulesChecked) : null,
    rules_unexamined: mergeRulesUnexamined(pick("rules_unexamined")),
    units_checked: allNumbers(unitsChecked) ? unitsChecked.reduce((a, b) => a + b, 0) : null,
    checked_at: checkedAt.every((v) => typeof v === "string") ? (checkedAt as string[]).reduce((a, b) => (b > a ? b : a)) : null,
    canon_version: canon.length === 1 ? (canon[0] as string) : null,
    check_families_run: unionInOrder(pick("check_families_run")),
    check_families_not_run: unionInOrder(pick("check_families_not_run")),
  };
}

/**
 * Every unit of the parse with text, in manuscript order, under its title (an
 * untitled unit under "Untitled", numbered when several are): the whole text,
 * as the units it is made of.
 */
export function unitsToCheck(units: readonly SourceUnit[], contents: ReadonlyMap<string, string>): Array<{ title: string; content: string }> {
  const titles = new Map(units.map((u) => [u.id, u.title]));
  const taken = new Set<string>();
  const out: Array<{ title: string; content: string }> = [];
  for (const [id, content] of contents) {
    if (content.trim() === "") continue;
    const base = titles.get(id) ?? "Untitled";
    let title = base;
    for (let n = 2; taken.has(title); n++) title = `${base} (${n})`;
    taken.add(title);
    out.push({ title, content });
  }
  return out;
}

// ---------------------------------------------------------------- one run

const store = () => companionStore.getState();

/** One run; called only by `startValidation`. */
export async function executeValidation(request: RunRequest): Promise<RunOutcome> {
  const { path, context } = request;
  const guard = () => {
    if (store().authGeneration !== request.authGeneration) throw new Error(ACCOUNT_CHANGED_DURING_VALIDATION);
  };
  guard();
  const revision = selectSyncState(store(), path).observedSaveRevision;
  const before = selectValidationState(store(), path);
  const checkedBefore = before.completedSaveRevision != null || before.results != null || before.status === "error";
  const newerSavePending = revision > (before.completedSaveRevision ?? 0) && checkedBefore;
  const write = (patch: Partial<ValidationState>) => store().setValidationStateFor(path, patch);
  let running = false;
  const showRunning = () => {
    if (running) return;
    running = true;
    write({ queued: false, status: "validating", error: null, errorCode: null, initiatedAuto: request.auto === true, sourceUnitUnavailable: false, answered: false });
  };

  // A source with no sync running goes straight on, in this task: the sync's
  // first command then leaves before the status is written, and before the
  // screens draw it. A running sync is waited for with the status shown.
  if (selectSyncInFlight(store(), path)) {
    showRunning();
    await waitForSyncIdle(path);
    guard();
  }

  let pushed: PushedUnit[] | null | undefined;
  let parsed: SourceUnit[] = [];
  let contents: ReadonlyMap<string, string> = new Map();
  let syncing: Promise<unknown>;
  try {
    syncing = context.syncDocument({
      onPlanAsked: showRunning,
      onUnitsPushed: (units) => {
        pushed = units;
      },
      onSourceUnits: (units, unitContents) => {
        parsed = units;
        contents = unitContents;
      },
    });
  } finally {
    // A sync refused before it asked for its plan: the run shows its start all the same.
    showRunning();
  }
  const synced: unknown = await syncing;
  guard();

  const content = contentOf(synced);
  const ingestion = ingestionOf(synced);
  if (ingestion !== "ready") {
    const projectId = selectProjectIdFor(store(), path);
    let ready = false;
    if (ingestion === "queued" && projectId && isSyncDocumentOutcome(synced)) {
      // Mostly the service has taken the text in by the first probe: the status
      // changes (and the screens are drawn again) only when the run must wait.
      let waited = false;
      const onWaiting = () => {
        waited = true;
        write({ status: "pending_ingestion" });
      };
      ready = await waitForIngestion(synced, { client: context.client, projectId, timeoutMs: INGESTION_WAIT_MS, onWaiting });
      guard();
      if (ready && waited) write({ status: "validating" });
    } else {
      write({ status: "pending_ingestion" });
    }
    if (!ready) throw new PendingIngestionError(ingestion === "pending_publish" ? "pending_publish" : "queued");
  }

  // One check per unit, in order, each result under the unit's name; the merged result (none for no units).
  const checkUnits = async (units: ReadonlyArray<{ title: string; content: string }>) => {
    const unitResults: Record<string, ValidationResult> = {};
    for (const unit of units) {
      const answer = await context.client.validateUnit({ content: unit.content, sourceUnit: unit.title, requestId: randomUuid() });
      guard();
      unitResults[answer.source_unit] = answer.result;
    }
    const results = Object.values(unitResults);
    return { unitResults, result: results.length === 0 ? null : mergeChangedUnitResults(results) };
  };

  const changed = pushed as PushedUnit[] | null | undefined;
  // The whole text's fingerprint, taken only where a run needs it, and after its check's
  // request where it can: the usual changed-unit run after a save needs none.
  let fingerprint: string | undefined;
  const contentHash = () => (fingerprint ??= fnv1aHex(content));
  if (request.auto === true && Array.isArray(changed) && changed.length === 0 && newerSavePending && before.checkedContentHash === contentHash()) {
    // Saves that changed nothing sent (an item outside the manuscript's scope): an automatic check is metered, so none runs.
    return { checkedSaveRevision: revision, result: null, scopedUnits: [], unitResults: {}, checkedContentHash: contentHash(), textUnchanged: true };
  }
  if (request.auto === true && Array.isArray(changed) && (changed.length > 0 || !newerSavePending)) {
    const { unitResults, result } = await checkUnits(changed);
    // Only the changed units were checked: the whole text is covered when no earlier save waited for its check.
    const covered = newerSavePending ? {} : { checkedContentHash: contentHash() };
    return { checkedSaveRevision: revision, result, scopedUnits: Object.keys(unitResults), unitResults, ...covered };
  }

  if (request.unit) {
    const wanted = request.unit.id;
    const unit = parsed.find((u) => u.id === wanted);
    if (!unit) throw new SourceUnitUnavailableError();
    const answer = await context.client.validateUnit({ content: unit.content, sourceUnit: unit.title, requestId: randomUuid() });
    guard();
    return { checkedSaveRevision: revision, result: answer.result, scopedUnits: [answer.source_unit], unitResults: null };
  }

  // A manuscript longer than the service checks at once is checked unit by unit (a long unit in parts).
  const limit = context.client.session?.config?.max_content_length;
  if (typeof limit === "number" && countCodePoints(content) > limit) {
    const { unitResults, result } = await checkUnits(unitsToCheck(parsed, contents));
    return { checkedSaveRevision: revision, result, scopedUnits: null, unitResults, wholeByUnits: true, checkedContentHash: contentHash() };
  }

  const result = await context.client.validate({
    content,
    incremental: false,
    requestId: randomUuid(),
    initiatedBy: request.auto === true ? "auto" : "user",
  });
  guard();
  return { checkedSaveRevision: revision, result, scopedUnits: null, unitResults: null, checkedContentHash: contentHash() };
}

// ---------------------------------------------------------------- writing a run's end

/**
 * The per-unit results a changed-unit run is laid over: the stored map, seeded,
 * when the shown findings came from another kind of run, with the shown result
 * split by unit. So the units this run did not re-check keep their findings, and
 * findings that name no unit stay until a whole-text check replaces them.
 */
function unitResultsShown(v: ValidationState): Record<string, ValidationResult> {
  if (v.resultsAreUnitMerge || v.results === null) return v.unitResults;
  return { ...resultsByUnit(v.results, v.scopedUnits), ...v.unitResults };
}

export function applyValidationSuccess(outcome: RunOutcome, path: string): void {
  const nowText = new Date().toISOString();
  const patch: Partial<ValidationState> = {
    scopedUnits: outcome.scopedUnits,
    status: "complete",
    error: null,
    errorCode: null,
    restoredFromService: false,
    answered: false,
  };
  const wholeText = outcome.wholeByUnits === true || (outcome.scopedUnits === null && outcome.unitResults === null);
  const result = outcome.result;
  if (outcome.checkedContentHash !== undefined) patch.checkedContentHash = outcome.checkedContentHash;
  if (outcome.textUnchanged === true) patch.completedSaveRevision = outcome.checkedSaveRevision;
  if (result) {
    patch.stale = false;
    patch.lastRunResults = result;
    patch.lastCheckedAt = nowText;
    if (wholeText || outcome.unitResults !== null) {
      patch.completedSaveRevision = outcome.checkedSaveRevision;
      patch.completedAt = nowText;
      patch.completedPartial = (typeof result.rules_unexamined === "number" ? result.rules_unexamined : 0) > 0;
    }
    if (wholeText) patch.checkedSaveRevision = outcome.checkedSaveRevision;
  }
  if (outcome.unitResults === null) {
    patch.unitResults = {};
    patch.resultsAreUnitMerge = false;
    patch.results = result;
  } else if (outcome.wholeByUnits === true) {
    // Every unit was checked: nothing of an earlier run stays.
    patch.unitResults = { ...outcome.unitResults };
    patch.resultsAreUnitMerge = true;
    patch.results = result;
  } else {
    const stored = selectValidationState(store(), path);
    patch.unitResults = { ...(result ? unitResultsShown(stored) : stored.unitResults), ...outcome.unitResults };
    if (result) {
      patch.resultsAreUnitMerge = true;
      patch.results = result;
    }
  }
  store().setValidationStateFor(path, patch);
}

export function applyValidationFailure(error: unknown, path: string): void {
  const name = (error as { name?: unknown } | null)?.name;
  // The service away, or a sign-in or session refused while the account still holds its token
  // (one being renewed: the client asks for that before it fails), is no failure of the check:
  // the status says the service can't be reached, and the check follows once the saves are sent
  // again. A renewed session runs it at once; a refused renewal signs the writer out, which says so.
  const code = errorCodeFor(error);
  const renewing = code === "expired_session" && store().token !== null;
  if (code === "offline" || renewing) {
    const { results } = selectValidationState(store(), path);
    store().setValidationStateFor(path, { status: results === null ? "idle" : "complete", error: null, errorCode: null, queued: false, answered: false });
    if (renewing) store().requeueValidationFor(path, new Date().toISOString());
    return;
  }
  recordFailedCheck(error);
  store().setValidationStateFor(path, {
    status: "error",
    error: name === "SyncInFlightError" ? CHECK_BLOCKED_TEXT : failureText(error),
    errorCode: code,
    sourceUnitUnavailable: name === "SourceUnitUnavailableError",
    queued: false,
    answered: false,
  });
}

// ---------------------------------------------------------------- one run per source

interface InFlight {
  authGeneration: number;
  client: ValidationClient;
  scopeKey: string;
  completion: Promise<RunOutcome>;
}

function scopeKeyOf(request: RunRequest): string {
  if (request.unit) return `scene:${request.unit.id}`;
  return request.auto === true ? "auto" : "whole";
}

/**
 * The running checks of a window's sources, one per source: owned by the source
 * services provider and shared by every screen and background service under it.
 */
export class ValidationRuns {
  private readonly inFlight = new Map<string, InFlight>();

  /**
   * Starts a run, or joins the source's running run of the same scope; a request of
   * another scope waits for the running run to end and is then decided again.
   */
  start(request: RunRequest): Promise<RunOutcome> {
    const { path } = request;
    const scopeKey = scopeKeyOf(request);
    const running = this.inFlight.get(path);
    if (running && running.authGeneration === request.authGeneration && running.client === request.context.client) {
      if (running.scopeKey === scopeKey) return running.completion;
      const again = () => this.start(request);
      return running.completion.then(again, again);
    }
    // The callbacks below run only once the promise settles, after `entry` is set.
    const owns = () => store().authGeneration === request.authGeneration && this.inFlight.get(path) === entry;
    const completion = executeValidation(request)
      .then(
        async (outcome) => {
          let shown = false;
          const show = () => {
            if (shown) return;
            if (owns()) applyValidationSuccess(outcome, path);
            shown = true;
          };
          try {
            const presenting = request.present?.(show);
            // The answer is in while what goes beside the findings is fetched (asked for first):
            // the screens stop turning their spinners, so no frame is drawn before the findings.
            if (presenting && !shown && owns()) store().setValidationStateFor(path, { answered: true });
            await presenting;
          } catch {
            // what goes beside the findings failed: they are shown alone, and a failure to write them fails the run
          }
          show();
          return outcome;
        },
        (error: unknown) => {
          if (owns()) applyValidationFailure(error, path);
          throw error;
        },
      )
      .finally(() => {
        if (this.inFlight.get(path) === entry) this.inFlight.delete(path);
      });
    const entry: InFlight = { authGeneration: request.authGeneration, client: request.context.client, scopeKey, completion };
    this.inFlight.set(path, entry);
    return entry.completion;
  }
}

export const ValidationRunsContext = createContext<ValidationRuns | null>(null);

/** The source services provider's runs; null outside it, where no source has a session to check with. */
export function useValidationRuns(): ValidationRuns | null {
  return useContext(ValidationRunsContext);
}
