// The wizard's last step: the first upload of a new source with its progress,
// the wait for the service to read it, and then the first check.
import { CircleCheck } from "lucide-react";
import { useCallback, useEffect, useEffectEvent, useRef, useState, type ReactNode } from "react";
import { errorCodeFor, type ErrorCode } from "../state/errors";
import { formatCount } from "../state/format";
import { useCompanion } from "../state/store";
import { ingestionOf, isSyncDocumentOutcome } from "../services/validation/runner";
import type { SyncDocumentOutcome } from "../services/sources/sync";
import { Button } from "../ui/button";

export const SYNC_FAILED_TEXT = "Quillory couldn't sync your manuscript. Make sure you're signed in and connected, then try again.";

export type IndexingStatus = "idle" | "indexing" | "pending" | "processing" | "done" | "error";

export interface IndexingUnit {
  id: string;
  title: string;
}

export interface IndexingState {
  status: IndexingStatus;
  completed: number;
  total: number;
  currentTitle: string | null;
  error: string | null;
  failureCode: ErrorCode | null;
  ingestion: "ready" | "queued" | "pending_publish" | null;
  /** Counts the failed runs, so that each failure is reported once. */
  failures: number;
}

export interface IndexingRunOptions {
  waitUntilReady?: (result: SyncDocumentOutcome) => Promise<boolean>;
}

const IDLE: IndexingState = { status: "idle", completed: 0, total: 0, currentTitle: null, error: null, failureCode: null, ingestion: null, failures: 0 };

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** One upload at a time, with progress that never shows the last unit done before the upload answers. */
export function useIndexingRun() {
  const [state, setState] = useState<IndexingState>(IDLE);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = useCallback(async (units: readonly IndexingUnit[], commit: () => Promise<unknown>, options: IndexingRunOptions = {}) => {
    if (running.current || units.length === 0) return;
    running.current = true;
    const update = (patch: Partial<IndexingState>) => {
      if (alive.current) setState((s) => ({ ...s, ...patch }));
    };
    const total = units.length;
    update({ status: "indexing", total, completed: 0, currentTitle: null, error: null, failureCode: null, ingestion: null });
    // Settled on its own so that a failure before the progress ends is not unhandled.
    const upload = commit().then(
      (value) => ({ ok: true as const, value }),
      (error: unknown) => ({ ok: false as const, error }),
    );
    try {
      for (const [index, unit] of units.entries()) {
        update({ currentTitle: unit.title });
        await nextTask();
        update({ completed: Math.min(index + 1, Math.max(total - 1, 0)) });
      }
      const answer = await upload;
      if (!answer.ok) throw answer.error;
      const ingestion = ingestionOf(answer.value);
      update({ completed: total, currentTitle: null, ingestion });
      if (ingestion === "pending_publish") {
        update({ status: "pending" });
      } else if (ingestion === "queued") {
        update({ status: "processing" });
        if (options.waitUntilReady && isSyncDocumentOutcome(answer.value)) {
          const ready = await options.waitUntilReady(answer.value).catch(() => false);
          if (ready) update({ ingestion: "ready", status: "done" });
        }
      } else {
        update({ status: "done" });
      }
    } catch (error) {
      if (alive.current) {
        setState((s) => ({ ...s, status: "error", failureCode: errorCodeFor(error), error: SYNC_FAILED_TEXT, failures: s.failures + 1 }));
      }
    } finally {
      running.current = false;
    }
  }, []);

  return { ...state, run };
}

export interface IndexingStepProps {
  title: string;
  units: readonly IndexingUnit[];
  commit: () => Promise<unknown>;
  waitUntilReady?: (result: SyncDocumentOutcome) => Promise<boolean>;
  isReady?: boolean;
  onIndexed: () => void;
  onContinuePending: () => void;
  onIndexFailed: () => void;
  onRetry: () => Promise<void>;
  /** The first check's summary, shown once the manuscript is indexed. */
  firstCheck: ReactNode;
  onFinish: () => void;
  onOpenSettings: () => void;
}

export function IndexingStep(props: IndexingStepProps) {
  const { title, units, commit, waitUntilReady, isReady = true } = props;
  const run = useIndexingRun();
  const token = useCompanion((s) => s.token);
  const [attempt, setAttempt] = useState(0);
  const [retrying, setRetrying] = useState(false);
  const startedAttempt = useRef(-1);
  const indexedOnce = useRef(false);
  const doneHeading = useRef<HTMLHeadingElement>(null);
  // The parent's callbacks as they are when the run reports, without restarting anything.
  const onIndexed = useEffectEvent(() => props.onIndexed());
  const onIndexFailed = useEffectEvent(() => props.onIndexFailed());
  const startRun = run.run;

  useEffect(() => {
    if (!isReady || startedAttempt.current === attempt) return;
    startedAttempt.current = attempt;
    void startRun(units, commit, { waitUntilReady });
  }, [isReady, attempt, units, commit, waitUntilReady, startRun]);

  useEffect(() => {
    if (run.status === "done") {
      if (!indexedOnce.current) {
        indexedOnce.current = true;
        onIndexed();
      }
      doneHeading.current?.focus();
    }
  }, [run.status]);

  useEffect(() => {
    if (run.failures > 0) onIndexFailed();
  }, [run.failures]);

  const continuePending = () => {
    props.onContinuePending();
    props.onFinish();
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await props.onRetry();
      setAttempt((n) => n + 1);
    } catch {
      // The step stays as it is; the writer may try again.
    } finally {
      setRetrying(false);
    }
  };

  const column = "mx-auto flex w-full max-w-md flex-col items-center gap-4 py-8 text-center";

  if (run.status === "idle" && !isReady) {
    return (
      <section className={column} aria-live="polite">
        <h2 className="text-lg font-semibold">Connecting to Quillory…</h2>
        <p className="text-sm text-muted-foreground">{`Preparing the secure session for ${title}.`}</p>
      </section>
    );
  }

  if (run.status === "idle" || run.status === "indexing") {
    const percent = run.total === 0 ? 0 : Math.round((run.completed / run.total) * 100);
    return (
      <section className={column}>
        <p className="sr-only" aria-live="polite">{`Indexing ${title}`}</p>
        <h2 className="text-lg font-semibold">{`Uploading ${title}`}</h2>
        <p className="text-sm text-muted-foreground">Sending your manuscript to Quillory, never changing it.</p>
        <div
          role="progressbar"
          aria-label={`Uploading ${title}`}
          aria-valuemin={0}
          aria-valuemax={run.total}
          aria-valuenow={run.completed}
          className="h-2 w-full overflow-hidden rounded-full bg-muted"
        >
          <div className="h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${percent}%` }} />
        </div>
        <p className="text-sm tabular-nums">{`${run.completed} of ${run.total} sections`}</p>
        {run.currentTitle !== null && (
          <p className="w-full truncate text-xs text-muted-foreground" title={run.currentTitle}>
            {`Reading ${run.currentTitle}`}
          </p>
        )}
      </section>
    );
  }

  if (run.status === "pending" || run.status === "processing") {
    const pending = run.status === "pending";
    return (
      <section className={column} aria-live="polite">
        <h2 className="text-lg font-semibold">{pending ? "Upload accepted" : "Processing your manuscript"}</h2>
        <p className="text-sm text-muted-foreground">
          {pending
            ? `Quillory saved ${formatCount(run.total)} of ${formatCount(run.total)} sections of ${title}. Background processing is still pending and will retry — this is not indexed or canon-ready yet.`
            : `Uploaded ${formatCount(run.total)} of ${formatCount(run.total)} sections of ${title}. Quillory has queued them for reading — not indexed or canon-ready yet.`}
        </p>
        <Button className="w-full" variant={pending ? "default" : "outline"} onClick={continuePending}>
          Continue while Quillory finishes
        </Button>
      </section>
    );
  }

  if (run.status === "done") {
    return (
      <section className={column} aria-live="polite">
        <CircleCheck aria-hidden="true" className="size-10 text-success" />
        <h2 ref={doneHeading} tabIndex={-1} className="text-lg font-semibold outline-none">
          All set
        </h2>
        <p className="text-sm text-muted-foreground">
          {`Ready — ${formatCount(run.total)} of ${formatCount(run.total)} sections of ${title} are indexed for Quillory. Quillory is now watching this manuscript, read-only, and will keep your Story Bible in sync as you write.`}
        </p>
        {props.firstCheck}
        <Button className="w-full" onClick={props.onFinish}>
          Open Quillory
        </Button>
      </section>
    );
  }

  const signIn = run.failureCode === "expired_session" || token === null;
  return (
    <section className={column}>
      <p role="alert" className="w-full rounded-md border border-warning/30 bg-warning/10 px-3 py-2.5 text-left text-sm">
        {run.error}
      </p>
      {signIn ? (
        <Button className="w-full" onClick={props.onOpenSettings}>
          Open Settings to sign in
        </Button>
      ) : (
        <Button className="w-full" disabled={retrying} onClick={() => void retry()}>
          Try again
        </Button>
      )}
      <Button variant="link" size="sm" onClick={props.onFinish}>
        Continue without indexing now
      </Button>
    </section>
  );
}
