// The screens' one facade for the focused source's checks: run a check, check
// one unit, reopen a saved check, classify a finding (optimistically) and undo it.
import { notifyManager, useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { useCallback, useMemo, useReducer, useRef, useState, type Dispatch, type SetStateAction } from "react";
import type { SavedValidation, ValidationRun } from "../../client/decode/validation";
import type { ValidationResult } from "../../client/validation";
import { failureText } from "../../state/errors";
import { formatCount } from "../../state/format";
import { classificationKey, shownFindings, type Finding, type ShownCheck } from "../../state/findings";
import type { SourceUnit } from "../../state/scope";
import {
  companionStore,
  isCheckRunning,
  markValidationStale,
  selectFocusedPath,
  selectProjectIdFor,
  selectSource,
  useCompanion,
  validationStateFrom,
} from "../../state/store";
import { useSourceServices, type SourceServices } from "../sources/sessionManager";
import { useValidationRuns, validationDisplayState, type ValidationDisplayState, type ValidationRuns } from "./runner";

export const NOT_CONNECTED_CLASSIFY = "Not connected — could not classify this finding.";
export const CLASSIFY_FAILED = "Couldn't save that — please try again.";
export const REOPEN_FAILED = "Couldn't reopen that saved check.";
export const BELIEF_STATUS_REQUIRED = "beliefStatus is required for a belief classification";
const NO_RUNS: ValidationRun[] = [];
/** How long a finished check's findings wait for the saved checks' list before they are shown alone. */
export const LIST_WAIT_MS = 500;

export interface ClassifyOptions {
  beliefStatus?: string | null;
}

export interface Validation {
  runValidation(): void;
  runAutoValidation(): void;
  runUnitValidation(unit: SourceUnit): void;
  reopenValidation(id: string): Promise<void>;
  markCanonChanged(): void;
  classifyIssue(finding: Finding, classification: string, options?: ClassifyOptions): Promise<void>;
  undoClassify(): void;
  canUndo: boolean;
  classifyError: string | null;
  state: ValidationDisplayState;
  findings: Finding[];
  scopedUnit: string | null;
  coverageResults: ValidationResult | null;
  historyRuns: ValidationRun[];
  historyReadOnly: boolean;
  isValidating: boolean;
  isConnected: boolean;
  error: Error | null;
}

interface RunAsk {
  path: string;
  auto?: boolean;
  unit?: SourceUnit;
}

const isSyncInFlight = (error: unknown) => (error as { name?: unknown } | null)?.name === "SyncInFlightError";

/** The findings of a source's state, leaving out those classified on screen. */
export function visibleFindings(v: ShownCheck, hidden: ReadonlySet<string>): Finding[] {
  return shownFindings(v).filter((f) => !hidden.has(f.id));
}

export function scopedUnitLabel(scopedUnits: string[] | null): string | null {
  if (scopedUnits === null) return null;
  return scopedUnits.length === 1 ? scopedUnits[0] : `${formatCount(scopedUnits.length)} changed units`;
}

// ---------------------------------------------------------------- what the screen hides and can undo

interface OnScreen {
  /** Findings classified on screen, hidden until the next run. */
  hidden: ReadonlySet<string>;
  /** The last classification, while it can be undone. */
  undo: { id: string; key: string } | null;
  classifyError: string | null;
  /** The history's key while a reopened check is shown. */
  readOnlyKey: string | null;
}

type OnScreenAction =
  | { type: "run_ended" }
  | { type: "reopened"; readOnlyKey: string }
  | { type: "classified"; id: string; key: string }
  | { type: "classify_failed"; id: string }
  | { type: "not_connected" }
  | { type: "undone" };

const NOTHING_ON_SCREEN: OnScreen = { hidden: new Set(), undo: null, classifyError: null, readOnlyKey: null };

const without = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};

function onScreenReducer(state: OnScreen, action: OnScreenAction): OnScreen {
  switch (action.type) {
    case "run_ended":
      // What is already forgotten stays the same, so a run's end re-renders nothing it need not.
      if (state.hidden.size === 0 && state.undo === null && state.classifyError === null && state.readOnlyKey === null) return state;
      return { ...NOTHING_ON_SCREEN, hidden: state.hidden.size === 0 ? state.hidden : new Set() };
    case "reopened":
      return { ...NOTHING_ON_SCREEN, readOnlyKey: action.readOnlyKey };
    case "classified":
      return { ...state, hidden: new Set(state.hidden).add(action.id), undo: { id: action.id, key: action.key }, classifyError: null };
    case "classify_failed":
      return { ...state, hidden: without(state.hidden, action.id), undo: state.undo?.id === action.id ? null : state.undo, classifyError: CLASSIFY_FAILED };
    case "not_connected":
      return { ...state, classifyError: NOT_CONNECTED_CLASSIFY };
    case "undone":
      return state.undo === null ? state : { ...state, hidden: without(state.hidden, state.undo.id), undo: null };
  }
}

// ---------------------------------------------------------------- the parts of the facade

type AskedRun = RunAsk & { authGeneration: number };
interface LastAsk {
  path: string;
  error: Error | null;
  seq: number;
}
const ignoreAsk: Dispatch<SetStateAction<LastAsk | null>> = () => {};

/**
 * Starts the checks the screens ask for and keeps the latest ask's failure. A
 * run starts in the ask's own task, so its sync's first native command is on
 * its way before the screens draw "Checking…": the native side plans the sync
 * while the page draws. The facade shows a run through the store and the ask
 * alone, so a run's steps re-render no screen beyond what they change there.
 */
function useRunAsks(services: SourceServices | null, runs: ValidationRuns | null, runEnded: () => void, history: CheckHistory, keepFailure: boolean) {
  const queryClient = useQueryClient();
  const [lastAsk, setLastAsk] = useState<LastAsk | null>(null);
  // Where no screen shows the ask's failure, keeping it would only draw the asker again.
  const noteAsk = keepFailure ? setLastAsk : ignoreAsk;
  const asks = useRef(0);

  const start = useCallback(
    (asked: AskedRun, services: SourceServices, runs: ValidationRuns) => {
      const seq = (asks.current += 1);
      noteAsk({ path: asked.path, error: null, seq });
      const context = services.contextFor(asked.path) ?? services;
      const run = runs.start({ path: asked.path, context, authGeneration: asked.authGeneration, auto: asked.auto, unit: asked.unit, present: history.present });
      run.then(
        () => {
          if (companionStore.getState().authGeneration !== asked.authGeneration) return;
          runEnded();
          // The focused source's list came with the findings; the others are out of date.
          void queryClient.invalidateQueries({ queryKey: ["integration-validations"], predicate: (q) => !history.cameWithFindings(q.queryKey) });
        },
        (error: unknown) => {
          // Only the latest ask's failure is shown; an older one has been asked again.
          noteAsk((last) =>
            last?.path === asked.path && last.seq === seq ? { ...last, error: error instanceof Error ? error : new Error(failureText(error)) } : last,
          );
          if (companionStore.getState().authGeneration !== asked.authGeneration) return;
          if (asked.auto && isSyncInFlight(error)) companionStore.getState().requeueValidationFor(asked.path, new Date().toISOString());
        },
      );
    },
    [queryClient, runEnded, history, noteAsk],
  );

  const ask = useCallback(
    (extra: Omit<RunAsk, "path">) => {
      const state = companionStore.getState();
      const path = selectFocusedPath(state);
      if (!services || !runs || path === null) {
        if (path !== null) state.setValidationStateFor(path, { queued: false });
        return;
      }
      start({ path, authGeneration: state.authGeneration, ...extra }, services, runs);
    },
    [services, runs, start],
  );

  return { ask, lastAsk };
}

/** What a run's end shows beside its findings: the focused source's saved checks, the finished one among them. */
interface CheckHistory {
  present: (show: () => void) => Promise<void>;
  /** Whether the list under `key` was fetched with the last findings shown. */
  cameWithFindings: (key: QueryKey) => boolean;
}

/** What `promise` gives within `ms`; null when it fails or is later. */
async function within<T>(promise: Promise<T>, ms: number): Promise<T | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  try {
    return await Promise.race([promise.catch(() => null), late]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Calls `show` in the same notification of the query cache as the history's new list:
 * the list's screens and the findings' then re-render in one commit, not one frame apart.
 */
function showWithList(show: () => void, write: (() => void) | null): Promise<void> {
  return new Promise((resolve, reject) => {
    notifyManager.batch(() => {
      write?.();
      notifyManager.schedule(() => {
        try {
          show();
          resolve();
        } catch (error) {
          reject(error);
        }
      });
    });
  });
}

type HistoryKey = readonly ["integration-validations", string | null, string | null, string | null];

/** The query key of the focused source's saved checks. */
function useHistoryKey(focusedPath: string | null): HistoryKey {
  const email = useCompanion((s) => s.userProfile?.email ?? null);
  const projectId = useCompanion((s) => (focusedPath === null ? null : selectProjectIdFor(s, focusedPath)));
  return useMemo(() => ["integration-validations", email, focusedPath, projectId] as const, [email, focusedPath, projectId]);
}

/**
 * The focused source's saved checks. `drawn` false keeps the list fetched and
 * current without drawing the caller again when it changes.
 */
function useHistoryList(services: SourceServices | null, historyKey: HistoryKey, drawn: boolean): ValidationRun[] | undefined {
  const history = useQuery({
    queryKey: historyKey,
    enabled: services !== null,
    queryFn: async () => (await services!.client.listValidations()).validations,
    notifyOnChangeProps: drawn ? ["data"] : [],
  });
  return history.data;
}

/** A run's end: the focused source's saved checks are fetched before its findings are shown. */
function useRunEndWithList(services: SourceServices | null, historyKey: HistoryKey): CheckHistory {
  const queryClient = useQueryClient();
  // A finished check joins the list the service keeps: the list is fetched before the
  // findings are shown, so the two reach the screen together.
  const listedWithFindings = useRef<string | null>(null);
  return useMemo<CheckHistory>(
    () => ({
      present: async (show) => {
        // A list that fails or is slow leaves the findings alone; it is fetched again after the run.
        const list = services ? await within(services.client.listValidations().then((answer) => answer.validations), LIST_WAIT_MS) : null;
        listedWithFindings.current = list === null ? null : JSON.stringify(historyKey);
        await showWithList(show, list === null ? null : () => queryClient.setQueryData(historyKey, list));
      },
      cameWithFindings: (key) => JSON.stringify(key) === listedWithFindings.current,
    }),
    [services, queryClient, historyKey],
  );
}

/** Reopening one of the focused source's saved checks. */
function useReopen(services: SourceServices | null, focusedPath: string | null, historyKey: HistoryKey, reopened: (readOnlyKey: string) => void) {
  return useCallback(
    async (id: string) => {
      const path = focusedPath;
      if (!services || path === null) return;
      const generation = companionStore.getState().authGeneration;
      const same = () => companionStore.getState().authGeneration === generation;
      let saved: SavedValidation;
      try {
        saved = await services.client.getValidation(id);
      } catch {
        if (same()) companionStore.getState().setValidationStateFor(path, { status: "error", error: REOPEN_FAILED, errorCode: null, queued: false });
        return;
      }
      if (!same()) return;
      reopened(JSON.stringify(historyKey));
      const result = saved.result;
      const unit = saved.source_unit;
      companionStore.getState().setValidationStateFor(path, {
        results: result,
        status: "complete",
        error: null,
        errorCode: null,
        scopedUnits: unit === null ? null : [unit],
        lastRunResults: result,
        unitResults: {},
        resultsAreUnitMerge: false,
      });
    },
    [services, focusedPath, historyKey, reopened],
  );
}

/** Classifying a finding: hidden at once, shown again when the service refuses it; the last one can be undone. */
function useClassification(services: SourceServices | null, onScreen: OnScreen, dispatch: (action: OnScreenAction) => void) {
  const classifyIssue = useCallback(
    async (finding: Finding, classification: string, options: ClassifyOptions = {}) => {
      if (classification === "belief" && !options.beliefStatus) throw new Error(BELIEF_STATUS_REQUIRED);
      if (!services) {
        dispatch({ type: "not_connected" });
        return;
      }
      const key = classificationKey(finding);
      dispatch({ type: "classified", id: finding.id, key });
      companionStore.getState().setClassifiedKey(key, true);
      try {
        await services.client.classifyFinding({
          ruleId: finding.canonContext.ruleId,
          conflictingText: finding.excerpt,
          classification,
          povCharacterId: finding.povCharacterId,
          factEntityId: finding.factEntityId,
          conflictType: finding.conflictType,
          storyPositionOrdinal: finding.storyPositionOrdinal,
          beliefStatus: options.beliefStatus ?? null,
        });
      } catch {
        companionStore.getState().setClassifiedKey(key, false);
        dispatch({ type: "classify_failed", id: finding.id });
      }
    },
    [services, dispatch],
  );

  const { undo } = onScreen;
  const undoClassify = useCallback(() => {
    if (undo === null) return;
    companionStore.getState().setClassifiedKey(undo.key, false);
    dispatch({ type: "undone" });
  }, [undo, dispatch]);

  return { classifyIssue, undoClassify };
}

// ---------------------------------------------------------------- the facade

/** Starting the focused source's checks, for the services that only start them. */
export interface CheckStarter {
  runValidation(): void;
  runAutoValidation(): void;
  runUnitValidation(unit: SourceUnit): void;
}

const noRunEnd = () => {};

function useStartActions(ask: (extra: Omit<RunAsk, "path">) => void): CheckStarter {
  // The actions keep their identity across a check's steps, so the sections given only them are not drawn again.
  const runValidation = useCallback(() => ask({}), [ask]);
  const runAutoValidation = useCallback(() => ask({ auto: true }), [ask]);
  const runUnitValidation = useCallback((unit: SourceUnit) => ask({ unit }), [ask]);
  return useMemo(() => ({ runValidation, runAutoValidation, runUnitValidation }), [runValidation, runAutoValidation, runUnitValidation]);
}

/**
 * Starts checks and reads none of the focused source's check record, so a check's
 * steps draw its caller no more: it is drawn again only when the source's services,
 * the focused source or its saved checks' key change. A failed start is told by the record.
 */
export function useCheckStarter(): CheckStarter {
  const services = useSourceServices();
  const runs = useValidationRuns();
  const historyKey = useHistoryKey(useCompanion(selectFocusedPath));
  // The saved checks stay fetched while a starter is mounted, as the dashboard shows them when it opens.
  useHistoryList(services, historyKey, false);
  const runEnd = useRunEndWithList(services, historyKey);
  const { ask } = useRunAsks(services, runs, noRunEnd, runEnd, false);
  return useStartActions(ask);
}

/**
 * What the screens of one check card share that is not the check's record: the
 * asks and their last failure, what is hidden on screen, the saved checks' key and
 * the actions. Its identity holds across a check's steps.
 */
export interface ValidationSession extends CheckStarter {
  services: SourceServices | null;
  focusedPath: string | null;
  historyKey: HistoryKey;
  onScreen: OnScreen;
  lastAsk: LastAsk | null;
  reopenValidation(id: string): Promise<void>;
  markCanonChanged(): void;
  classifyIssue(finding: Finding, classification: string, options?: ClassifyOptions): Promise<void>;
  undoClassify(): void;
}

export function useValidationSession(): ValidationSession {
  const services = useSourceServices();
  const runs = useValidationRuns();
  const focusedPath = useCompanion(selectFocusedPath);
  const historyKey = useHistoryKey(focusedPath);

  const [onScreen, dispatch] = useReducer(onScreenReducer, NOTHING_ON_SCREEN);
  const runEnded = useCallback(() => dispatch({ type: "run_ended" }), []);
  const reopened = useCallback((readOnlyKey: string) => dispatch({ type: "reopened", readOnlyKey }), []);
  const reopenValidation = useReopen(services, focusedPath, historyKey, reopened);
  const runEnd = useRunEndWithList(services, historyKey);
  const { ask, lastAsk } = useRunAsks(services, runs, runEnded, runEnd, true);
  const { classifyIssue, undoClassify } = useClassification(services, onScreen, dispatch);
  const starter = useStartActions(ask);
  const markCanonChanged = useCallback(() => {
    if (focusedPath !== null) markValidationStale(focusedPath);
  }, [focusedPath]);

  return useMemo(
    () => ({ ...starter, services, focusedPath, historyKey, onScreen, lastAsk, reopenValidation, markCanonChanged, classifyIssue, undoClassify }),
    [starter, services, focusedPath, historyKey, onScreen, lastAsk, reopenValidation, markCanonChanged, classifyIssue, undoClassify],
  );
}

/** The session with the focused source's check record: drawn again at each step of a check. */
export function useValidationView(session: ValidationSession): Validation {
  const { services, focusedPath, historyKey, onScreen, lastAsk } = session;
  const raw = useCompanion((s) => (focusedPath === null ? undefined : selectSource(s, focusedPath).validation));
  const observed = useCompanion((s) => (focusedPath === null ? 0 : (selectSource(s, focusedPath).sync?.observedSaveRevision ?? 0)));
  const v = useMemo(() => validationStateFrom(raw, observed), [raw, observed]);
  const historyRuns = useHistoryList(services, historyKey, true);

  // Only what the findings come from: a save alone (a new `v`) recomputes nothing.
  const { results, scopedUnits, unitResults, resultsAreUnitMerge } = v;
  const { hidden } = onScreen;
  const findings = useMemo(
    () => visibleFindings({ results, scopedUnits, unitResults, resultsAreUnitMerge }, hidden),
    [results, scopedUnits, unitResults, resultsAreUnitMerge, hidden],
  );

  let error: Error | null;
  if (lastAsk !== null && lastAsk.path === focusedPath) error = lastAsk.error;
  else error = v.error ? new Error(v.error) : null;

  return {
    runValidation: session.runValidation,
    runAutoValidation: session.runAutoValidation,
    runUnitValidation: session.runUnitValidation,
    reopenValidation: session.reopenValidation,
    markCanonChanged: session.markCanonChanged,
    classifyIssue: session.classifyIssue,
    undoClassify: session.undoClassify,
    canUndo: onScreen.undo !== null,
    classifyError: onScreen.classifyError,
    state: validationDisplayState({ status: v.status, hasResults: v.results !== null, stale: v.stale, queued: v.queued }),
    findings,
    scopedUnit: scopedUnitLabel(v.scopedUnits),
    coverageResults: v.lastRunResults,
    historyRuns: historyRuns ?? NO_RUNS,
    historyReadOnly: onScreen.readOnlyKey !== null && onScreen.readOnlyKey === JSON.stringify(historyKey),
    isValidating: isCheckRunning(v.status),
    isConnected: services !== null,
    error,
  };
}

export function useValidation(): Validation {
  return useValidationView(useValidationSession());
}
