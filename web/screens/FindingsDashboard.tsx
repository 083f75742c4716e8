// The first tab of the main window: the watched manuscripts, the focused
// source's notices, its checks of the saved file and the findings of its latest
// check, with their filters and classification. Everything shown belongs to the
// focused source; the dashboard starts no background work of its own.
import { AlertTriangle, FolderOpen, Play } from "lucide-react";
import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ownerLease, startWatching } from "../services/conventions";
import { native } from "../bridge/native";
import { useFocusedSourceParse, useFocusedUnits } from "../services/sources/adapter";
import { RELINK_FAILURES, useWatcherAlerts, type WatcherAlerts } from "../services/sources/watcherAlerts";
import { autoCheckDelayMs, type ValidationDisplayState } from "../services/validation/runner";
import { useValidationSession, useValidationView, type ValidationSession } from "../services/validation/useValidation";
import { catalogueEntry, errorCodeFor, errorMessageFor, resolveErrorAction, type ErrorActionHandlers, type ErrorCode } from "../state/errors";
import {
  entriesKey,
  filterFindings,
  findingRolesById,
  parentsByTitle,
  ruleTypeOptions,
  sceneNumbersByTitle,
  unitNoun,
  unitOptions,
  type Finding,
  type FindingFilters,
} from "../state/findings";
import type { SourceKind } from "../bridge/native";
import { formatCount, rulesCheckedLabel } from "../state/format";
import { connectionErrorReason, statusBanner } from "../state/status";
import {
  companionStore,
  platformForPath,
  selectCheckRunning,
  selectCloudSyncWarningCount,
  selectFindingFilters,
  selectFocusedPath,
  selectFocusedSummary,
  selectProjectIdFor,
  selectSource,
  selectValidationState,
  useCompanion,
  useCompanionRecord,
  type ValidationState,
} from "../state/store";
import type { SourceUnit } from "../state/scope";
import type { ValidationResult } from "../client/validation";
import type { ValidationRun } from "../client/decode/validation";
import {
  Badge,
  Button,
  CheckboxField,
  ErrorLine,
  mergeClassNames,
  OptionSelect,
  useSameOptions,
  type SelectOption,
} from "../ui";
import { ChangeQueuedNotice, CheckCurrencyNote, NotSentItemsList, SourceStatusBanner } from "./DashboardNotices";
import { ErrorNotice } from "./ErrorNotice";
import { FindingList, severityCountLabel, severityLabels, type ClassifyHandler } from "./FindingList";
import { CopyQuoteButton, findingCurrency, OpenInWritingAppButton, type FindingCurrency } from "./OpenInWritingApp";
import { useRoadViews } from "./roadViews";
import { Spinner } from "./Spinner";
import { SourceRow, useSettingsWriter, useSourceSettings, WATCHED_MANUSCRIPTS } from "./Sources";
import { ValidationOffer } from "./ValidationOffer";

const SOURCE_NOUNS: Record<SourceKind, string> = { scrivener: "manuscript", final_draft: "script" };
/** Whether a kind's units are numbered scenes with roles, as a screenplay's are. */
const NUMBERED_SCENES: Record<SourceKind, boolean> = { scrivener: false, final_draft: true };

const SEVERITIES = ["error", "warning", "info"] as const;
const SUMMARY_VARIANTS = { error: "destructive", warning: "warning", info: "secondary" } as const;

const NO_PATH_STATE = selectValidationState(companionStore.getState(), "");

function countBySeverity(findings: readonly Finding[]): Record<string, number> {
  const counts: Record<string, number> = { all: findings.length, error: 0, warning: 0, info: 0 };
  for (const f of findings) counts[f.severity] = (counts[f.severity] ?? 0) + 1;
  return counts;
}

export function announcementFor(findingCount: number): string {
  if (findingCount === 0) return "Validation complete. No issues found.";
  return `Validation complete. ${formatCount(findingCount)} issue${findingCount === 1 ? "" : "s"} found.`;
}

// ---------------------------------------------------------------- summary and filters

export const FindingSummaryLine = memo(function FindingSummaryLine({ results, findings }: { results: ValidationResult; findings: readonly Finding[] }) {
  const counts = countBySeverity(findings);
  return (
    <div className="flex flex-wrap items-center gap-2">
      {SEVERITIES.filter((s) => counts[s] > 0).map((s) => (
        <Badge key={s} variant={SUMMARY_VARIANTS[s]}>
          {severityCountLabel(counts[s], s)}
        </Badge>
      ))}
      <span className="ml-auto text-xs text-muted-foreground">{rulesCheckedLabel(results.rules_checked)}</span>
    </div>
  );
});

// Memoised with their choices kept by value: a save marks the results stale and an answer
// brings new finding records, mostly with the same counts, types and units, so the bar's
// toggles and selects are drawn again only when what they offer changes.
const ToggleGroup = memo(function ToggleGroup({ label, options, value, onChange }: { label: string; options: readonly SelectOption[]; value: string; onChange: (v: string) => void }) {
  return (
    <div role="group" aria-label={label} className="flex flex-wrap gap-1.5">
      {options.map((o) => (
        <Button key={o.value} size="xs" variant={value === o.value ? "default" : "outline"} aria-pressed={value === o.value} onClick={() => onChange(o.value)}>
          {o.text}
        </Button>
      ))}
    </div>
  );
});

const FilterSelect = memo(function FilterSelect({ label, value, options, onChange }: { label: string; value: string; options: readonly SelectOption[]; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <div className="flex min-w-40 flex-1 flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium text-muted-foreground">
        {label}
      </label>
      <OptionSelect id={id} className="h-8" value={value} onValueChange={onChange} options={options} />
    </div>
  );
});

const FRESHNESS_CHOICES: readonly SelectOption[] = Object.freeze([
  { value: "all", text: "All" },
  { value: "current", text: "Up to date" },
  { value: "stale", text: "Out of date" },
]);

export interface FindingFilterBarProps {
  filters: FindingFilters;
  findings: readonly Finding[];
  platform: SourceKind;
  stale: boolean;
  onChange: (filters: FindingFilters) => void;
}

export const FindingFilterBar = memo(function FindingFilterBar({ filters, findings, platform, stale, onChange }: FindingFilterBarProps) {
  // The setters read the filters and the handler of the last render, so they keep their identity through it.
  const latest = useRef({ filters, onChange });
  useLayoutEffect(() => {
    latest.current = { filters, onChange };
  }, [filters, onChange]);
  const setSeverity = useCallback((value: string) => latest.current.onChange({ ...latest.current.filters, severity: value }), []);
  const setType = useCallback((value: string) => latest.current.onChange({ ...latest.current.filters, type: value }), []);
  const setUnit = useCallback((value: string) => latest.current.onChange({ ...latest.current.filters, unit: value }), []);
  const setFreshness = useCallback((value: string) => latest.current.onChange({ ...latest.current.filters, freshness: value }), []);
  const counts = countBySeverity(findings);
  const severityOptions = useSameOptions(
    (["all", ...SEVERITIES] as const).map((s) => ({
      value: s,
      text: `${s === "all" ? "All" : severityLabels[s].label} (${formatCount(counts[s])})`,
    })),
  );
  const typeOptions = useSameOptions([{ value: "all", text: "All" }, ...ruleTypeOptions(findings).map((t) => ({ value: t, text: t }))]);
  const unitChoices = useSameOptions([{ value: "all", text: "All" }, ...unitOptions(findings).map((u) => ({ value: u.key, text: u.label }))]);
  return (
    <div className="flex flex-col gap-3">
      <ToggleGroup label="Filter by severity" options={severityOptions} value={filters.severity} onChange={setSeverity} />
      <div className="flex flex-wrap gap-3">
        <FilterSelect label="Type" value={filters.type} onChange={setType} options={typeOptions} />
        <FilterSelect label={unitNoun(platform)} value={filters.unit} onChange={setUnit} options={unitChoices} />
      </div>
      {stale ? <ToggleGroup label="Filter by freshness" value={filters.freshness} onChange={setFreshness} options={FRESHNESS_CHOICES} /> : null}
    </div>
  );
});

// ---------------------------------------------------------------- the dashboard

function Card({ children, className, label }: { children: ReactNode; className?: string; label?: string }) {
  return (
    <section aria-label={label} className={mergeClassNames("flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-sm", className)}>
      {children}
    </section>
  );
}

export function FindingsDashboard({ onOpenSettings }: { onOpenSettings?: () => void }) {
  const [adding, setAdding] = useState(false);
  const views = useRoadViews();
  const path = useCompanion(selectFocusedPath);
  const { AddManuscriptWizard } = views;
  const onAdd = useCallback(() => setAdding(true), []);

  if (adding && AddManuscriptWizard) {
    const close = () => setAdding(false);
    return <AddManuscriptWizard onComplete={close} onOpenSettings={close} onCancel={close} />;
  }
  return <DashboardBody path={path} onOpenSettings={onOpenSettings} onAdd={onAdd} />;
}

function DashboardBody({ path, onOpenSettings, onAdd }: { path: string | null; onOpenSettings?: () => void; onAdd: () => void }) {
  // One of each for the whole body: both hold state that the sections share. The session
  // holds none of the check's record, so the body is drawn again only as a check starts and ends.
  const session = useValidationSession();
  const alerts = useWatcherAlerts();
  const validating = useCompanion((s) => path !== null && selectCheckRunning(s, path));
  const { runValidation } = session;
  // The list and the notices are given what keeps its identity through a check's steps, so only the check card follows them.
  const handlers = useMemo<ErrorActionHandlers>(
    () => ({ retry: runValidation, signIn: onOpenSettings, relink: onAdd, resumeWatching: onOpenSettings }),
    [runValidation, onOpenSettings, onAdd],
  );
  return (
    <div className="flex flex-col gap-4">
      <WatchedManuscripts path={path} relinkPath={alerts.needsRelink?.path ?? null} onAdd={onAdd} />
      <SourceNotices
        path={path}
        validating={validating}
        runValidation={runValidation}
        alerts={alerts}
        handlers={handlers}
        onAdd={onAdd}
        onOpenSettings={onOpenSettings}
      />
      <CheckCard path={path} session={session} handlers={handlers} />
    </div>
  );
}

const WatchedManuscripts = memo(function WatchedManuscripts({ path, relinkPath, onAdd }: { path: string | null; relinkPath: string | null; onAdd: () => void }) {
  const watchedPaths = useCompanion((s) => s.watchedPaths);
  const warnings = useCompanionRecord((s) => s.watchedPaths.map((p) => selectSource(s, p).cloudSyncWarning ?? null));
  return (
    <Card label={WATCHED_MANUSCRIPTS}>
      <h2 className="text-base font-semibold">{WATCHED_MANUSCRIPTS}</h2>
      {watchedPaths.length === 0 ? (
        <div className="flex flex-col items-start gap-3">
          <p className="flex items-center gap-2 text-muted-foreground">
            <FolderOpen aria-hidden="true" className="size-4 shrink-0" />
            No manuscripts watched yet. Link a Scrivener or Final Draft manuscript to get started.
          </p>
          <Button variant="outline" onClick={onAdd}>
            Add a manuscript
          </Button>
        </div>
      ) : (
        watchedPaths.map((p, i) => (
          <SourceRow
            key={p}
            path={p}
            active={p === path}
            interactive={watchedPaths.length > 1}
            warning={warnings[i] ?? null}
            needsRelink={relinkPath === p}
            onSelect={() => companionStore.getState().setFocusedPath(p)}
          />
        ))
      )}
    </Card>
  );
});

interface SourceNoticesProps {
  path: string | null;
  validating: boolean;
  runValidation: () => void;
  alerts: WatcherAlerts;
  handlers: ErrorActionHandlers;
  onAdd: () => void;
  onOpenSettings?: () => void;
}

/** What stands between the list and the checks: the watcher's failure, the status banner and the cards of the focused source. */
const SourceNotices = memo(function SourceNotices({ path, validating, runValidation, alerts, handlers, onAdd, onOpenSettings }: SourceNoticesProps) {
  const { RelinkCard } = useRoadViews();
  const shared = useCompanionRecord((s) => ({
    watchedPaths: s.watchedPaths,
    cloudSyncWarningCount: selectCloudSyncWarningCount(s),
    connectionStatus: selectFocusedSummary(s).connectionStatus,
    hasToken: s.token !== null,
    syncStatus: selectFocusedSummary(s).syncStatus,
    syncUnreachable: selectFocusedSummary(s).syncUnreachable,
    fileWatcherActive: s.fileWatcherActive,
  }));
  const answered = useCompanion((s) => path !== null && selectSource(s, path).validation?.answered === true);
  const banner = statusBanner({
    connectionStatus: shared.connectionStatus,
    syncStatus: shared.syncStatus,
    syncUnreachable: shared.syncUnreachable,
    validating,
    fileWatcherActive: shared.fileWatcherActive,
    cloudSyncWarningCount: shared.cloudSyncWarningCount,
    needsRelink: alerts.needsRelink !== null,
    hasWatchedPaths: shared.watchedPaths.length > 0,
    connectionErrorReason: connectionErrorReason(shared.connectionStatus, shared.hasToken),
  });

  const onRelinked = (oldPath: string) => async (newPath: string) => {
    const alreadyWatched = newPath !== oldPath && companionStore.getState().watchedPaths.includes(newPath);
    companionStore.getState().relinkWatchedPath(oldPath, newPath);
    alerts.clearNeedsRelink();
    if (alreadyWatched) return;
    await native.stopWatching(ownerLease(oldPath)).catch(() => undefined);
    await startWatching(ownerLease(newPath)).catch(() => undefined);
  };

  // One cause, one notice: a project that is not where it was registered is told
  // by the relink card, or by the watcher's failure when its drive is gone; the
  // status banner does not repeat either.
  const relinkPath = alerts.needsRelink?.path ?? null;
  const relinkFailure =
    alerts.sourceFailure !== null && alerts.sourceFailure.path === relinkPath && RELINK_FAILURES.includes(alerts.sourceFailure.code)
      ? alerts.sourceFailure.code
      : null;
  const relinkCardShown = relinkPath !== null && RelinkCard !== undefined && relinkFailure !== "drive_disconnected";
  const sourceFailure = relinkFailure !== null && relinkCardShown ? null : alerts.sourceFailure;
  const bannerShown = banner !== null && banner.kind !== "watching" && !(banner.kind === "relink_required" && (relinkCardShown || relinkFailure !== null));

  return (
    <>
      {sourceFailure ? (
        <ErrorNotice
          code={sourceFailure.code}
          onAction={resolveErrorAction(sourceFailure.code, {
            ...handlers,
            retry: () => {
              alerts.dismissSourceFailure();
              runValidation();
            },
          })}
        />
      ) : null}

      {banner && bannerShown ? (
        <SourceStatusBanner
          status={banner}
          still={answered}
          onAction={(kind) => (kind === "retry" ? runValidation() : kind === "relink" ? onAdd() : onOpenSettings?.())}
        />
      ) : null}

      {path !== null ? <FocusedSourceCards path={path} offer={alerts.needsRelink === null && alerts.sourceFailure === null} /> : null}
      {alerts.needsRelink && RelinkCard && relinkCardShown ? <RelinkCard path={alerts.needsRelink.path} onRelinked={(n) => void onRelinked(alerts.needsRelink!.path)(n)} /> : null}
    </>
  );
});

/**
 * The focused source's cards under the banner. Each follows its own part of the record,
 * so a change of status (a sync's end, a check's start) draws the banner alone.
 */
const FocusedSourceCards = memo(function FocusedSourceCards({ path, offer }: { path: string; offer: boolean }) {
  const { IdentityConflictCard } = useRoadViews();
  return (
    <>
      {offer ? <ValidationOffer path={path} /> : null}
      <NotSentItemsList path={path} />
      {IdentityConflictCard ? <IdentityConflictCard path={path} /> : null}
    </>
  );
});

/** The end of a run: announced, and, when the writer asked for it from this card, focus on its outcome. */
function useRunEnd(status: ValidationState["status"], initiatedAuto: boolean, findingCount: number) {
  const [announcement, setAnnouncement] = useState("");
  const [seenStatus, setSeenStatus] = useState(status);
  const [runEnd, setRunEnd] = useState<{ status: "error" | "complete"; auto: boolean } | null>(null);
  const cardRef = useRef<HTMLElement>(null);
  const resultsRef = useRef<HTMLHeadingElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);

  // A check after a save, or one ended while the writer is elsewhere, leaves focus and scrolling alone.
  if (seenStatus !== status) {
    setSeenStatus(status);
    if (seenStatus === "validating" && (status === "error" || status === "complete")) {
      setRunEnd({ status, auto: initiatedAuto });
      if (status === "complete") setAnnouncement(announcementFor(findingCount));
    }
  }
  // Whether the writer's last focus was in the card: the button that started a check is disabled
  // while it runs, which leaves the focus on the page's body.
  const focusedInCard = useRef(false);
  useEffect(() => {
    const note = (event: FocusEvent) => {
      focusedInCard.current = event.target instanceof Node && (cardRef.current?.contains(event.target) ?? false);
    };
    document.addEventListener("focusin", note);
    return () => document.removeEventListener("focusin", note);
  }, []);
  useEffect(() => {
    if (!runEnd || runEnd.auto || !focusedInCard.current) return;
    const active = document.activeElement;
    const stillHere = active === null || active === document.body || (cardRef.current?.contains(active) ?? false);
    if (stillHere) (runEnd.status === "error" ? errorRef : resultsRef).current?.focus();
  }, [runEnd]);

  return { announcement, cardRef, resultsRef, errorRef };
}

// The card's sections are drawn again only when what they show changes: a check's
// queued mark draws its notes alone, its start and end the controls and the results.
// They are given what keeps its identity through a check's steps (values, the
// session's actions, memoised lists), never the record or the facade's object.

// Apart from the card, so that a parse landing draws again only what lists the units; memoised,
// as it follows the store by itself and the card's own steps change nothing it reads.
const FocusedSourceParse = memo(function FocusedSourceParse(): null {
  useFocusedSourceParse();
  return null;
});

function CheckCard({ path, session, handlers }: { path: string | null; session: ValidationSession; handlers: ErrorActionHandlers }) {
  const validation = useValidationView(session);
  const v = useCompanionRecord((s) => (path === null ? NO_PATH_STATE : selectValidationState(s, path)));
  const pathSettings = useSourceSettings(path ?? "");
  const settings = path === null ? null : pathSettings;
  // The way to checks is another book, not a connection.
  const bookMissing = useCompanion((s) => path !== null && selectSource(s, path).sessionFailure === "project_missing");
  const { writer, saveError } = useSettingsWriter(path ?? "");
  const { announcement, cardRef, resultsRef, errorRef } = useRunEnd(v.status, v.initiatedAuto === true, validation.findings.length);
  const onAutomatic = useCallback((on: boolean) => void writer.change("frequency", on ? "on_save" : "manual"), [writer]);

  const paused = settings?.paused === true;
  const frequency = settings?.frequency ?? "manual";
  const pausedText = paused ? catalogueEntry("not_watched").detail : undefined;
  const running = validation.isValidating;
  const checksDisabled = running || paused;
  const errorCode: ErrorCode = v.status === "error" ? (errorCodeFor(validation.error) ?? v.errorCode ?? "app_error") : "app_error";
  // A book gone from the service is told above every screen: the check it stopped says nothing more.
  const failure: CheckFailure = v.status !== "error" ? "none" : v.sourceUnitUnavailable ? "unit_gone" : bookMissing ? "none" : "notice";

  return (
    // Positioned: its screen-reader-only announcement is laid out with the card, not at each change elsewhere in the tab.
    <section ref={cardRef} aria-labelledby="validation-heading" className="relative flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-sm">
      <FocusedSourceParse />
      <div aria-live="polite" className="sr-only">
        {announcement}
      </div>
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 id="validation-heading" className="text-base font-semibold">
          Validation
        </h2>
        {validation.isConnected ? (
          <CheckControls
            path={path}
            running={running}
            answered={v.answered}
            checksDisabled={checksDisabled}
            pausedText={pausedText}
            automatic={frequency !== "manual"}
            onAutomatic={onAutomatic}
            runValidation={validation.runValidation}
            runUnitValidation={validation.runUnitValidation}
          />
        ) : null}
      </div>
      <ErrorLine text={saveError} />
      <CheckNotes
        path={path}
        historyReadOnly={validation.historyReadOnly}
        scopedUnit={validation.scopedUnit}
        lastScopedUnit={running ? null : validation.scopedUnit}
        runs={validation.historyRuns}
        reopen={validation.reopenValidation}
        pausedText={pausedText}
        failure={failure}
        errorCode={errorCode}
        errorDetail={failure === "notice" ? errorMessageFor(errorCode, validation.error) : ""}
        handlers={handlers}
        errorRef={errorRef}
      />
      <CheckWaits
        state={validation.state}
        checkDelay={paused ? null : autoCheckDelayMs(frequency)}
        checksDisabled={checksDisabled}
        pausedText={pausedText}
        runValidation={validation.runValidation}
      />
      <CheckResults
        path={path}
        status={v.status}
        results={v.results}
        stale={v.stale}
        running={running}
        findings={validation.findings}
        coverageResults={validation.coverageResults}
        scopedUnit={validation.scopedUnit}
        canUndo={validation.canUndo}
        classifyError={validation.classifyError}
        classifyIssue={validation.classifyIssue}
        undoClassify={validation.undoClassify}
        historyReadOnly={validation.historyReadOnly}
        isConnected={validation.isConnected}
        bookMissing={bookMissing}
        resultsRef={resultsRef}
      />
    </section>
  );
}

interface CheckControlsProps {
  path: string | null;
  running: boolean;
  /** The running check has its answer: its spinner stands still until the findings replace it. */
  answered: boolean;
  checksDisabled: boolean;
  pausedText: string | undefined;
  automatic: boolean;
  onAutomatic: (on: boolean) => void;
  runValidation: () => void;
  runUnitValidation: (unit: SourceUnit) => void;
}

const CheckControls = memo(function CheckControls(props: CheckControlsProps) {
  const { path, running, answered, checksDisabled, pausedText, automatic, onAutomatic, runValidation, runUnitValidation } = props;
  const { units } = useFocusedUnits();
  const [selectedUnitId, setSelectedUnitId] = useState("");
  const selectedUnit = units.find((u) => u.id === selectedUnitId) ?? units[0] ?? null;
  // A save gives new unit records (their texts changed), mostly with the same ids and titles: the
  // choices follow those alone, so the select is not drawn again at each save.
  const choicesKey = units.map((u) => `${u.id}\u0000${u.title}`).join("\u0001");
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the units are followed through their ids and titles
  const unitChoices = useMemo(() => units.map((u) => ({ value: u.id, text: u.title })), [choicesKey]);
  return (
    <div className="flex flex-wrap items-center gap-2">
      {path !== null ? <CheckboxField label="Validate automatically" checked={automatic} onChange={(e) => onAutomatic(e.currentTarget.checked)} /> : null}
      {units.length > 0 ? (
        <>
          <OptionSelect
            label="Part of the manuscript to check"
            value={selectedUnit?.id ?? ""}
            onValueChange={setSelectedUnitId}
            disabled={checksDisabled}
            title={pausedText}
            className="h-8 w-44"
            options={unitChoices}
          />
          <Button
            variant="outline"
            size="sm"
            disabled={checksDisabled || selectedUnit === null}
            title={pausedText}
            onClick={() => selectedUnit && runUnitValidation(selectedUnit)}
          >
            Check this scene
          </Button>
        </>
      ) : null}
      <Button size="sm" disabled={checksDisabled} title={pausedText} onClick={runValidation}>
        {running ? <Spinner still={answered} /> : <Play aria-hidden="true" />}
        {running ? "Checking saved file…" : "Check saved file again"}
      </Button>
    </div>
  );
});

/** The saved checks, up to a page of them: drawn again only when the list or the way to reopen one changes, not at each step of a check. */
const PriorChecks = memo(function PriorChecks({ runs, reopen }: { runs: readonly ValidationRun[]; reopen: (id: string) => Promise<void> }) {
  if (runs.length === 0) return null;
  return (
    <ul aria-label="Prior checks" className="flex flex-col gap-1 text-xs">
      {runs.map((run) => (
        <PriorCheck key={run.id} id={run.id} sourceUnit={run.source_unit} rulesChecked={run.rules_checked} reopen={reopen} />
      ))}
    </ul>
  );
});

// Each check's end fetches the list afresh, one run more in new records: a row is
// given its fields, so only the new run's row is drawn.
const PriorCheck = memo(function PriorCheck({ id, sourceUnit, rulesChecked, reopen }: {
  id: string;
  sourceUnit: ValidationRun["source_unit"];
  rulesChecked: ValidationRun["rules_checked"];
  reopen: (id: string) => Promise<void>;
}) {
  return (
    <li>
      <Button variant="link" size="xs" className="h-auto px-0" onClick={() => void reopen(id)}>
        {`Reopen ${sourceUnit ?? "the whole project"}`}
      </Button>{" "}
      <span className="text-muted-foreground">{rulesCheckedLabel(rulesChecked)}</span>
    </li>
  );
});

/** How a failed check is told: the scene it was asked for is gone, or the failure's notice. */
type CheckFailure = "none" | "unit_gone" | "notice";

interface CheckNotesProps {
  path: string | null;
  historyReadOnly: boolean;
  scopedUnit: string | null;
  /** The units of the last check once it has ended; given apart, so that a whole check's start and end do not draw the notes. */
  lastScopedUnit: string | null;
  runs: readonly ValidationRun[];
  reopen: (id: string) => Promise<void>;
  pausedText: string | undefined;
  failure: CheckFailure;
  errorCode: ErrorCode;
  errorDetail: string;
  handlers: ErrorActionHandlers;
  errorRef: React.Ref<HTMLDivElement>;
}

// Draws again with the source's record by itself; its parent's steps need not draw it too.
const CurrencyNote = memo(CheckCurrencyNote);

/** What is said about the last check before its findings: which one it was, the prior ones, and why it stopped. */
const CheckNotes = memo(function CheckNotes(props: CheckNotesProps) {
  const { path, historyReadOnly, scopedUnit, lastScopedUnit, runs, reopen, pausedText, failure, errorCode, errorDetail, handlers, errorRef } = props;
  return (
    <>
      {path !== null && !historyReadOnly ? <CurrencyNote path={path} /> : null}
      {historyReadOnly ? (
        <p className="text-xs text-muted-foreground">{`Prior check${scopedUnit ? ` · ${scopedUnit}` : ""} — this is a stored result`}</p>
      ) : lastScopedUnit ? (
        <p className="text-xs text-muted-foreground">{`Last check: ${lastScopedUnit}`}</p>
      ) : null}

      <PriorChecks runs={runs} reopen={reopen} />

      {pausedText !== undefined ? <p className="text-muted-foreground">{pausedText}</p> : null}

      {failure === "unit_gone" ? (
        <div role="alert" className="flex flex-col gap-1 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2.5">
          <p className="font-medium">The selected scene is no longer available in the saved file.</p>
          <p className="text-muted-foreground">Choose another scene or check the saved file again.</p>
        </div>
      ) : failure === "notice" ? (
        <ErrorNotice focusRef={errorRef} code={errorCode} detail={errorDetail} onAction={resolveErrorAction(errorCode, handlers)} />
      ) : null}
    </>
  );
});

interface CheckWaitsProps {
  state: ValidationDisplayState;
  checkDelay: number | null;
  checksDisabled: boolean;
  pausedText: string | undefined;
  runValidation: () => void;
}

/** Why the findings wait: a check queued after a save, or a story bible changed since the last one. */
const CheckWaits = memo(function CheckWaits({ state, checkDelay, checksDisabled, pausedText, runValidation }: CheckWaitsProps) {
  return (
    <>
      {state === "queued" && checkDelay !== null ? <ChangeQueuedNotice delayMs={checkDelay} /> : null}

      {state === "stale" ? (
        <div role="status" className="flex flex-wrap items-center gap-3 rounded-md border border-warning/40 bg-warning/10 px-3 py-2.5">
          <AlertTriangle aria-hidden="true" className="size-4 shrink-0 text-warning" />
          <p className="min-w-0 flex-1">Your Story Bible has changed since this check. Revalidate to refresh.</p>
          <Button variant="outline" size="xs" disabled={checksDisabled} title={pausedText} onClick={runValidation}>
            Revalidate
          </Button>
        </div>
      ) : null}
    </>
  );
});

interface CheckResultsProps {
  path: string | null;
  status: ValidationState["status"];
  results: ValidationResult | null;
  stale: boolean;
  running: boolean;
  findings: Finding[];
  coverageResults: ValidationResult | null;
  scopedUnit: string | null;
  canUndo: boolean;
  classifyError: string | null;
  classifyIssue: ValidationSession["classifyIssue"];
  undoClassify: () => void;
  historyReadOnly: boolean;
  isConnected: boolean;
  bookMissing: boolean;
  resultsRef: React.Ref<HTMLHeadingElement>;
}

/** The map as last given while its entries hold, in order. */
function useSameEntries<M extends ReadonlyMap<string, string | null> | undefined>(map: M): M {
  const key = entriesKey(map);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the map is followed through its entries
  return useMemo(() => map, [key]);
}

/** The findings of the last check with their filters and actions, or what stands in their place. */
const CheckResults = memo(function CheckResults(props: CheckResultsProps) {
  const { path, status, results, stale, running, findings, coverageResults, scopedUnit, canUndo, classifyError, classifyIssue, undoClassify } = props;
  const { historyReadOnly, isConnected, bookMissing, resultsRef } = props;
  const { units, loaded } = useFocusedUnits();
  const { CoverageSummary } = useRoadViews();
  const projectId = useCompanion((s) => (path === null ? null : selectProjectIdFor(s, path)));
  const storedFilters = useCompanionRecord((s) => (path === null ? selectFindingFilters(s, "") : selectFindingFilters(s, path)));
  const platform = platformForPath(path);
  const sourceNoun = SOURCE_NOUNS[platform];
  // The stored filters keep their identity while their fields do (a shallow-compared selection).
  // A save marks the results stale; with the freshness left at "all" that changes nothing shown, so the list keeps its inputs.
  const effectiveFilters = useMemo(
    () => (stale || storedFilters.freshness === "all" ? storedFilters : { ...storedFilters, freshness: "all" }),
    [storedFilters, stale],
  );
  const shownFindings = useMemo(() => filterFindings(findings, effectiveFilters, stale), [findings, effectiveFilters, stale]);
  // A save's parse brings new unit records, seldom a new currency, scene number, role or parent:
  // each map keeps its identity while its entries hold, so the list is not drawn again at each save.
  const currencyById = useSameEntries(
    useMemo(() => new Map<string, FindingCurrency>(shownFindings.map((f) => [f.id, loaded ? findingCurrency(f, units) : "pending"])), [shownFindings, units, loaded]),
  );
  const unitNumbers = useSameEntries(useMemo(() => (NUMBERED_SCENES[platform] ? sceneNumbersByTitle(units) : undefined), [platform, units]));
  const findingRoles = useSameEntries(useMemo(() => (NUMBERED_SCENES[platform] ? findingRolesById(shownFindings, units) : undefined), [platform, shownFindings, units]));
  const unitParents = useSameEntries(useMemo(() => parentsByTitle(units), [units]));
  const hasFindings = findings.length > 0;
  const showSummary = results !== null && status !== "error" && !running && !hasFindings;

  // The bar shows the effective filters: while the results are fresh its freshness is
  // "all" by rule, not by choice, so the writer's stored freshness is kept.
  const storedFreshness = storedFilters.freshness;
  const setFilters = useCallback(
    (next: FindingFilters) => {
      if (path !== null) companionStore.getState().setFindingFiltersFor(path, stale ? next : { ...next, freshness: storedFreshness });
    },
    [path, stale, storedFreshness],
  );
  // The list is drawn again when its findings or their actions change, not at each step of the next check.
  const classify = useCallback<ClassifyHandler>((f, c, extra) => void classifyIssue(f, c, extra), [classifyIssue]);
  // Each save brings new units; the copy reads them when asked, so the cards' actions need not change with them.
  const unitsNow = useRef(units);
  useLayoutEffect(() => {
    unitsNow.current = units;
  }, [units]);
  const currentUnits = useCallback(() => unitsNow.current, []);
  const actionsFor = useCallback(
    (f: Finding, currency: FindingCurrency | undefined) => (
      <>
        {path !== null && currency === "current" ? <OpenInWritingAppButton platform={platform} projectPath={path} documentId={documentIdOf(f)} /> : null}
        <CopyQuoteButton finding={f} currentUnits={currentUnits} currency={currency ?? "pending"} />
      </>
    ),
    [path, platform, currentUnits],
  );

  return (
    <>
      {(status === "complete" && (hasFindings || showSummary)) || (status === "error" && hasFindings) ? (
        <h3 ref={resultsRef} tabIndex={-1} className="text-sm font-semibold outline-none">
          Results
        </h3>
      ) : null}

      {/* A failed check or sync is told above; the findings of the last check stay until a check replaces them. */}
      {status !== "error" || hasFindings ? (
        hasFindings || canUndo ? (
          <div className="flex flex-col gap-3">
            {classifyError ? (
              <p role="alert" className="rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-destructive">
                {classifyError}
              </p>
            ) : null}
            {canUndo ? (
              <div role="status" className="flex flex-wrap items-center gap-3 rounded-md border border-border bg-muted/50 px-3 py-2">
                <p className="min-w-0 flex-1 text-xs">Finding hidden from this list. Undo restores it here only and does not undo the server classification.</p>
                <Button variant="outline" size="xs" onClick={undoClassify}>
                  Undo
                </Button>
              </div>
            ) : null}
            {hasFindings ? (
              <>
                {results ? <FindingSummaryLine results={results} findings={findings} /> : null}
                <FindingFilterBar filters={effectiveFilters} findings={findings} platform={platform} stale={stale} onChange={setFilters} />
                <FindingList
                  findings={shownFindings}
                  unitNumbers={unitNumbers}
                  findingRoles={findingRoles}
                  currencyById={currencyById}
                  sourceNoun={sourceNoun}
                  unitParents={unitParents}
                  projectId={projectId}
                  onClassify={historyReadOnly ? undefined : classify}
                  actionsFor={actionsFor}
                />
              </>
            ) : null}
          </div>
        ) : showSummary ? (
          CoverageSummary ? <CoverageSummary results={coverageResults ?? results} scopedUnit={scopedUnit} /> : null
        ) : (
          <p className="text-muted-foreground">
            {bookMissing
              ? "Choose another project to run validations."
              : !isConnected
                ? "Connect to Quillory to run validations."
                : running
                  ? "Running validation..."
                  : "Run a validation to see results here."}
          </p>
        )
      ) : null}
    </>
  );
});

function documentIdOf(finding: Finding): string | null {
  const id = finding.provenance?.document_id;
  return typeof id === "string" && id !== "" ? id : null;
}
