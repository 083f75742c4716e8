// How the page calls the native side on behalf of an account: the one time limit,
// the owner epoch that ties watchers and account-scoped commands to the current
// account, the one-at-a-time account transitions and the guards of long steps.
import { TRANSITION_BUSY } from "../bridge/nativeFailures";
import { isAbortError } from "../client/errors";
import { failureText } from "../state/errors";
import { companionStore, type CompanionData } from "../state/store";
import { accountSessionStore } from "./accountSession";
import {
  EPOCHED_EVENTS,
  native,
  onNativeEvent,
  type DiagnosticCode,
  type DiagnosticSubsystem,
  type NativeEventName,
  type NativeEvents,
  type OwnerLease,
  type WatchResult,
} from "../bridge/native";
import type { Unlisten } from "../bridge/seam";

export const NATIVE_TIMEOUT_MS = 10_000;
export const TIMED_OUT = "operation timed out";
export const TRANSITION_NOT_STARTED = "Native account transition could not be started";
export const EPOCH_NOT_RESTORED = "Native account transition could not be restored";
export const WATCHER_NOT_STOPPED = "An existing file watcher could not be stopped";
export const WATCHER_NOT_RESTORED = "An existing file watcher could not be restored";

/** Settles with the operation, or fails with "operation timed out"; the operation itself runs on. */
export function withNativeTimeout<T>(operation: Promise<T> | (() => Promise<T>), limitMs: number = NATIVE_TIMEOUT_MS): Promise<T> {
  let pending: Promise<T>;
  try {
    pending = typeof operation === "function" ? operation() : operation;
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(TIMED_OUT)), limitMs);
    pending.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

// ---------------------------------------------------------------- generation and epoch

export function isCurrentAuthGeneration(generation: number): boolean {
  return companionStore.getState().authGeneration === generation;
}

export function currentOwnerEpoch(): number {
  return companionStore.getState().ownerEpoch;
}

/** A non-negative integer that a double holds exactly. */
function isExactEpoch(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/** Adopts the native epoch after a reload; never lowers the page's own. */
export async function restoreOwnerEpoch(): Promise<number> {
  const epoch = await native.getAccountTransitionEpoch();
  if (!isExactEpoch(epoch)) throw new Error(EPOCH_NOT_RESTORED);
  const raised = Math.max(currentOwnerEpoch(), epoch);
  companionStore.setState({ ownerEpoch: raised });
  return raised;
}

export function ownerLease(path: string): OwnerLease {
  return { path, ownerEpoch: currentOwnerEpoch() };
}

/**
 * Starts (or keeps) a source's watcher: the one road to `start_watching`. Each
 * answer under the current epoch records whether the source sits in a
 * cloud-synced folder (a later answer without one clears it).
 */
export async function startWatching(lease: OwnerLease): Promise<WatchResult> {
  const result = await native.startWatching(lease);
  if (lease.ownerEpoch === currentOwnerEpoch()) companionStore.getState().setCloudSyncWarning(lease.path, result?.cloud_sync_warning ?? null);
  return result;
}

const epochedEvents: readonly string[] = EPOCHED_EVENTS;

/** False for a watcher event of another owner epoch; events without an epoch pass. */
export function isCurrentEpochEvent(event: string, payload: unknown): boolean {
  if (!epochedEvents.includes(event)) return true;
  const epoch = payload && typeof payload === "object" ? (payload as { transition_epoch?: unknown }).transition_epoch : undefined;
  return epoch === currentOwnerEpoch();
}

/** Subscribes to a native event, dropping watcher events of another owner epoch. */
export function onCurrentEpochEvent<E extends NativeEventName>(event: E, handler: (payload: NativeEvents[E]) => void): Promise<Unlisten> {
  return onNativeEvent(event, (payload) => {
    if (isCurrentEpochEvent(event, payload)) handler(payload);
  });
}

// ---------------------------------------------------------------- transitions

/** Runs the procedure after every earlier one has settled, whatever their outcome. */
export function runAccountTransitionExclusive<T>(procedure: () => Promise<T>): Promise<T> {
  const previous = accountSessionStore.getState().transitionTail;
  let settle!: () => void;
  accountSessionStore.setState({
    transitionTail: new Promise<void>((resolve) => {
      settle = resolve;
    }),
  });
  return previous.then(async () => {
    try {
      return await procedure();
    } finally {
      settle();
    }
  });
}

const RUNTIME_SKIP: ReadonlySet<string> = new Set(["authGeneration", "ownerEpoch"]);

/** The store fields (not actions, not the generation) whose value the clearing changed. */
function rollbackSnapshot(before: CompanionData, after: CompanionData): Partial<CompanionData> {
  const snapshot: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(before)) {
    if (typeof value === "function" || RUNTIME_SKIP.has(key)) continue;
    if ((after as unknown as Record<string, unknown>)[key] !== value) snapshot[key] = value;
  }
  return snapshot as Partial<CompanionData>;
}

type StopOutcome = "stopped" | "not_stopped";

/**
 * Begins a native account transition and detaches the page from the previous
 * account; returns the new auth generation. Call it only inside
 * `runAccountTransitionExclusive`.
 */
export async function AccountTransition(): Promise<number> {
  const epochs = await withNativeTimeout(native.beginAccountTransition());
  const previousEpoch = epochs && typeof epochs === "object" ? (epochs as { previousEpoch?: unknown }).previousEpoch : undefined;
  const currentEpoch = epochs && typeof epochs === "object" ? (epochs as { currentEpoch?: unknown }).currentEpoch : undefined;
  if (!isExactEpoch(previousEpoch) || !isExactEpoch(currentEpoch)) throw new Error(TRANSITION_NOT_STARTED);
  companionStore.setState({ ownerEpoch: currentEpoch });

  const before = companionStore.getState();
  const paths = [...before.watchedPaths];
  const generation = before.bumpAuthGeneration();
  companionStore.getState().clearAccountRuntime();
  const snapshot = rollbackSnapshot(before, companionStore.getState());

  const restart = (path: string) => startWatching({ path, ownerEpoch: currentEpoch });
  const outcomes = await Promise.all(
    paths.map(async (path): Promise<StopOutcome> => {
      const call = native.stopWatching({ path, ownerEpoch: previousEpoch });
      // A watcher that did not stop cleanly is handed to the new epoch once its stop
      // call completes (even after our time-out), so none is left without an owner.
      let timedOut = false;
      call.then(
        (result) => {
          if (result !== true || timedOut) void restart(path).catch(() => undefined);
        },
        () => undefined,
      );
      try {
        return (await withNativeTimeout(call)) === true ? "stopped" : "not_stopped";
      } catch (error) {
        if (failureText(error) === TIMED_OUT) timedOut = true;
        return "not_stopped";
      }
    }),
  );
  if (outcomes.every((o) => o === "stopped")) return generation;

  let rollbackFailed = false;
  try {
    await Promise.all(
      paths.map(async (path, i) => {
        if (outcomes[i] === "stopped") {
          await withNativeTimeout(restart(path));
          return;
        }
        const reassigned = await withNativeTimeout(
          native.reassignWatcherOwner({ path, previousOwnerEpoch: previousEpoch, newOwnerEpoch: currentEpoch }),
        );
        if (reassigned !== true) await withNativeTimeout(restart(path));
      }),
    );
  } catch {
    rollbackFailed = true;
  }
  companionStore.setState(snapshot);
  throw new Error(rollbackFailed ? WATCHER_NOT_RESTORED : WATCHER_NOT_STOPPED);
}

export const BUSY_RETRY_DELAY_MS = 50;
export const BUSY_RETRIES = 5;

/** Runs the operation again, 50 ms later, while it fails with "account transition busy" (6 attempts in all). */
export async function retryWhileTransitionBusy<T>(operation: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await operation();
    } catch (error) {
      if (attempt >= BUSY_RETRIES || !failureText(error).includes(TRANSITION_BUSY)) throw error;
      await new Promise((resolve) => setTimeout(resolve, BUSY_RETRY_DELAY_MS));
    }
  }
}

/**
 * Journals a failed check: only that one failed, never why. A cancelled check and one that could not
 * start while the source's sync ran are no failures of a check. Every failure that ends a check comes here.
 */
export function recordFailedCheck(error: unknown): void {
  const name = (error as { name?: unknown } | null)?.name;
  if (isAbortError(error) || name === "SyncInFlightError") return;
  recordDiagnosticEvent("validation", "validation_failed");
}

/** Fire-and-forget entry in the native diagnostics journal. */
export function recordDiagnosticEvent(subsystem: DiagnosticSubsystem, code: DiagnosticCode): void {
  try {
    void native.recordDiagnosticEvent(subsystem, code).catch(() => undefined);
  } catch {
    // the journal is best effort
  }
}
