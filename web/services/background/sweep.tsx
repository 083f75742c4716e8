// The automatic checks of the watched sources that are not on screen: one timer
// for the earliest due source, one check at a time, each with the source's own
// session. A source that keeps failing is left alone until its next save; a
// quota refusal pauses the whole sweep.
import { isIdentityChoiceRequired } from "../../state/errors";
import {
  companionStore,
  selectConnectionStatus,
  selectFocusedPath,
  selectLastChangeDetectedAt,
  selectSourceSettings,
  selectSyncInFlight,
  selectValidationState,
  type CompanionData,
} from "../../state/store";
import { useContextEngine } from "./contextEngine";
import { autoCheckDelayMs, useValidationRuns, type RunOutcome, type RunRequest, type ValidationContext } from "../validation/runner";

export const QUOTA_PAUSE_MS = 600_000;
export const FAILURE_LIMIT = 3;

export type SweepContextFor = (path: string) => ValidationContext | null;

export interface SweepOptions {
  /** Starts (or joins) a source's check: the provider's runs. */
  run(request: RunRequest): Promise<RunOutcome>;
}

interface Candidate {
  path: string;
  due: number;
}

const RUNNING_PHASES: readonly string[] = ["validating", "pending_ingestion"];

function candidates(state: CompanionData, contextFor: SweepContextFor): Candidate[] {
  const focused = selectFocusedPath(state);
  const out: Candidate[] = [];
  for (const path of state.watchedPaths) {
    if (path === focused || selectSyncInFlight(state, path)) continue;
    const mark = selectLastChangeDetectedAt(state, path);
    const settings = selectSourceSettings(state, path);
    const delay = autoCheckDelayMs(settings.frequency);
    if (mark === null || settings.paused || delay === null) continue;
    if (selectConnectionStatus(state, path) !== "connected") continue;
    if (RUNNING_PHASES.includes(selectValidationState(state, path).status)) continue;
    if (!contextFor(path)) continue;
    out.push({ path, due: Date.parse(mark) + delay });
  }
  return out.sort((a, b) => a.due - b.due);
}

/** The fields of the watched sources that can change the plan, as one text. */
function planInputs(state: CompanionData): string {
  return JSON.stringify([
    selectFocusedPath(state),
    state.watchedPaths.map((path) => {
      const settings = selectSourceSettings(state, path);
      return [
        path,
        selectLastChangeDetectedAt(state, path),
        settings.frequency,
        settings.paused,
        selectConnectionStatus(state, path),
        selectValidationState(state, path).status,
        selectSyncInFlight(state, path),
      ];
    }),
  ]);
}

const isQuotaRefusal = (error: unknown) =>
  (error as { name?: unknown } | null)?.name === "RateLimitError" && (error as { quota?: unknown }).quota != null;

export class BackgroundSweepEngine {
  private readonly failures = new Map<string, number>();
  private readonly putBackMarks = new Map<string, string>();
  private pauseUntil = 0;
  private running = false;
  private mounted = true;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastInputs = "";
  private readonly stopWatching: () => void;
  private readonly run: (request: RunRequest) => Promise<RunOutcome>;

  constructor(
    private contextFor: SweepContextFor | null,
    options: SweepOptions,
  ) {
    this.run = options.run;
    this.stopWatching = companionStore.subscribe((state) => {
      const inputs = planInputs(state);
      if (inputs === this.lastInputs) return;
      this.lastInputs = inputs;
      this.plan();
    });
    this.lastInputs = planInputs(companionStore.getState());
    this.plan();
  }

  setContextFor(contextFor: SweepContextFor | null): void {
    if (contextFor === this.contextFor) return;
    this.contextFor = contextFor;
    this.plan();
  }

  stop(): void {
    this.mounted = false;
    this.stopWatching();
    this.clearTimer();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private plan(): void {
    if (!this.mounted || !this.contextFor || this.running) return;
    this.clearTimer();
    const next = candidates(companionStore.getState(), this.contextFor)[0];
    if (!next) return;
    const now = Date.now();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.pass();
    }, Math.max(0, next.due - now, this.pauseUntil - now));
  }

  private putBack(path: string, counted: boolean): void {
    const count = (this.failures.get(path) ?? 0) + (counted ? 1 : 0);
    this.failures.set(path, count);
    if (count >= FAILURE_LIMIT) return;
    const mark = new Date().toISOString();
    this.putBackMarks.set(path, mark);
    companionStore.getState().requeueValidationFor(path, mark);
  }

  private async pass(): Promise<void> {
    this.running = true;
    const generation = companionStore.getState().authGeneration;
    const accountMoved = () => companionStore.getState().authGeneration !== generation;
    try {
      while (this.mounted && !accountMoved() && Date.now() >= this.pauseUntil && this.contextFor) {
        const now = Date.now();
        const next = candidates(companionStore.getState(), this.contextFor).find((c) => c.due <= now);
        const context = next ? this.contextFor(next.path) : null;
        if (!next || !context) break;
        const { path } = next;
        const store = companionStore.getState();
        if (selectLastChangeDetectedAt(store, path) !== (this.putBackMarks.get(path) ?? null)) this.failures.set(path, 0);
        store.setLastChangeDetectedAtFor(path, null);
        try {
          await this.run({ path, context, authGeneration: companionStore.getState().authGeneration, auto: true });
          if (accountMoved() || !this.mounted) break;
          this.failures.set(path, 0);
        } catch (error) {
          if (accountMoved()) break;
          if (!this.mounted) {
            this.putBack(path, false);
            break;
          }
          if (isIdentityChoiceRequired(error)) break;
          if ((error as { name?: unknown } | null)?.name === "SyncInFlightError") {
            this.putBack(path, false);
            continue;
          }
          if (isQuotaRefusal(error)) {
            this.putBack(path, false);
            this.pauseUntil = Date.now() + QUOTA_PAUSE_MS;
            break;
          }
          this.putBack(path, true);
        }
      }
    } finally {
      this.running = false;
      if (this.mounted) this.plan();
    }
  }
}

const NO_SESSIONS = "The background checks are mounted outside the source services provider.";

/** Mounted with the change listeners; checks every watched source but the focused one. */
export function BackgroundSweep(): null {
  const runs = useValidationRuns();
  useContextEngine((contextFor) => new BackgroundSweepEngine(contextFor, { run: (request) => (runs ? runs.start(request) : Promise.reject(new Error(NO_SESSIONS))) }));
  return null;
}
