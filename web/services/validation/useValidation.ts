// The screens' one facade for the focused source's checks: run a check, check
// one unit, reopen a saved check, classify a finding (optimistically) and undo it.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useRef, useState } from "react";
import type { SavedValidation, ValidationRun } from "../../client/decode/validation";
import type { ValidationResult } from "../../client/validation";
import { failureText } from "../../state/errors";
import { formatCount } from "../../state/format";
import { classificationKey, shownFindings, type Finding, type ShownCheck } from "../../state/findings";
import type { SourceUnit } from "../../state/scope";
import {
  companionStore,
  markValidationStale,
  selectFocusedPath,
  selectProjectIdFor,
  selectSource,
  useCompanion,
  validationStateFrom,
} from "../../state/store";
import { useSourceServices } from "../sources/sessionManager";
import { useValidationRuns, validationDisplayState, type RunOutcome, type ValidationDisplayState } from "./runner";

export const NOT_CONNECTED_CLASSIFY = "Not connected — could not classify this finding.";
export const CLASSIFY_FAILED = "Couldn't save that — please try again.";
export const REOPEN_FAILED = "Couldn't reopen that saved check.";
export const BELIEF_STATUS_REQUIRED = "beliefStatus is required for a belief classification";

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

export function useValidation(): Validation {
  const services = useSourceServices();
  const runs = useValidationRuns();
  const queryClient = useQueryClient();
  const focusedPath = useCompanion(selectFocusedPath);
  const raw = useCompanion((s) => (focusedPath === null ? undefined : selectSource(s, focusedPath).validation));
  const observed = useCompanion((s) => (focusedPath === null ? 0 : (selectSource(s, focusedPath).sync?.observedSaveRevision ?? 0)));
  const email = useCompanion((s) => s.userProfile?.email ?? null);
  const projectId = useCompanion((s) => (focusedPath === null ? null : selectProjectIdFor(s, focusedPath)));
  const v = useMemo(() => validationStateFrom(raw, observed), [raw, observed]);

  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [undoId, setUndoId] = useState<string | null>(null);
  const lastKey = useRef<string | null>(null);
  const [classifyError, setClassifyError] = useState<string | null>(null);
  const [readOnlyKey, setReadOnlyKey] = useState<string | null>(null);
  const [lastAsk, setLastAsk] = useState<{ path: string; error: Error | null; seq: number } | null>(null);
  const asks = useRef(0);

  const historyKey = useMemo(() => ["integration-validations", email, focusedPath, projectId] as const, [email, focusedPath, projectId]);
  const history = useQuery({
    queryKey: historyKey,
    enabled: services !== null,
    queryFn: async () => (await services!.client.listValidations()).validations,
  });

  // Each setter keeps what is already forgotten, so a run's end re-renders nothing it need not.
  const forgetOnScreen = useCallback(() => {
    setHidden((h) => (h.size === 0 ? h : new Set()));
    setUndoId(null);
    setClassifyError(null);
    setReadOnlyKey(null);
  }, []);

  // A run goes through the query cache's mutations without an observer: the
  // facade shows a run through the store and `lastAsk`, and an observer would
  // re-render every screen using it at each step of the run, after the answer too.
  const start = useCallback(
    (ask: RunAsk & { authGeneration: number }) => {
      const seq = (asks.current += 1);
      setLastAsk({ path: ask.path, error: null, seq });
      const run = queryClient.getMutationCache().build<RunOutcome, unknown, RunAsk & { authGeneration: number }, unknown>(queryClient, {
        mutationFn: (a) => {
          const context = services!.contextFor(a.path) ?? services!;
          return runs!.start({ path: a.path, context, authGeneration: a.authGeneration, auto: a.auto, unit: a.unit });
        },
      });
      run.execute(ask).then(
        () => {
          if (companionStore.getState().authGeneration !== ask.authGeneration) return;
          forgetOnScreen();
          void queryClient.invalidateQueries({ queryKey: ["integration-validations"] });
        },
        (error: unknown) => {
          // Only the latest ask's failure is shown; an older one has been asked again.
          setLastAsk((last) =>
            last?.path === ask.path && last.seq === seq ? { ...last, error: error instanceof Error ? error : new Error(failureText(error)) } : last,
          );
          if (companionStore.getState().authGeneration !== ask.authGeneration) return;
          if (ask.auto && isSyncInFlight(error)) companionStore.getState().requeueValidationFor(ask.path, new Date().toISOString());
        },
      );
    },
    [services, runs, queryClient, forgetOnScreen],
  );

  const ask = useCallback(
    (extra: Omit<RunAsk, "path">) => {
      const state = companionStore.getState();
      const path = selectFocusedPath(state);
      if (!services || !runs || path === null) {
        if (path !== null) state.setValidationStateFor(path, { queued: false });
        return;
      }
      start({ path, authGeneration: state.authGeneration, ...extra });
    },
    [services, runs, start],
  );

  const reopenValidation = useCallback(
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
      setReadOnlyKey(JSON.stringify(historyKey));
      setHidden(new Set());
      setUndoId(null);
      setClassifyError(null);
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
    [services, focusedPath, historyKey],
  );

  const classifyIssue = useCallback(
    async (finding: Finding, classification: string, options: ClassifyOptions = {}) => {
      if (classification === "belief" && !options.beliefStatus) throw new Error(BELIEF_STATUS_REQUIRED);
      if (!services) {
        setClassifyError(NOT_CONNECTED_CLASSIFY);
        return;
      }
      const key = classificationKey(finding);
      setHidden((h) => new Set(h).add(finding.id));
      companionStore.getState().setClassifiedKey(key, true);
      lastKey.current = key;
      setUndoId(finding.id);
      setClassifyError(null);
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
        setHidden((h) => {
          const next = new Set(h);
          next.delete(finding.id);
          return next;
        });
        companionStore.getState().setClassifiedKey(key, false);
        setUndoId((id) => (id === finding.id ? null : id));
        setClassifyError(CLASSIFY_FAILED);
      }
    },
    [services],
  );

  const undoClassify = useCallback(() => {
    if (undoId === null) return;
    if (lastKey.current !== null) companionStore.getState().setClassifiedKey(lastKey.current, false);
    setHidden((h) => {
      const next = new Set(h);
      next.delete(undoId);
      return next;
    });
    setUndoId(null);
  }, [undoId]);

  // Only what the findings come from: a save alone (a new `v`) recomputes nothing.
  const { results, scopedUnits, unitResults, resultsAreUnitMerge } = v;
  const findings = useMemo(
    () => visibleFindings({ results, scopedUnits, unitResults, resultsAreUnitMerge }, hidden),
    [results, scopedUnits, unitResults, resultsAreUnitMerge, hidden],
  );
  const running = v.status === "validating" || v.status === "pending_ingestion";

  let error: Error | null;
  if (lastAsk !== null && lastAsk.path === focusedPath) error = lastAsk.error;
  else error = v.error ? new Error(v.error) : null;

  return {
    runValidation: () => ask({}),
    runAutoValidation: () => ask({ auto: true }),
    runUnitValidation: (unit) => ask({ unit }),
    reopenValidation,
    markCanonChanged: () => {
      if (focusedPath !== null) markValidationStale(focusedPath);
    },
    classifyIssue,
    undoClassify,
    canUndo: undoId !== null,
    classifyError,
    state: validationDisplayState({ status: v.status, hasResults: v.results !== null, stale: v.stale, queued: v.queued }),
    findings,
    scopedUnit: scopedUnitLabel(v.scopedUnits),
    coverageResults: v.lastRunResults,
    historyRuns: history.data ?? [],
    historyReadOnly: readOnlyKey !== null && readOnlyKey === JSON.stringify(historyKey),
    isValidating: running,
    isConnected: services !== null,
    error,
  };
}
