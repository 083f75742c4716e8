// The focused source's automatic check: every save restarts the source's full
// delay, and the check starts once the writer has stopped saving for that long.
// A new save's delay counts from when the save was detected, not from when this
// effect got to run: the renders the save itself causes would otherwise make
// every check late by that much.
import { useEffect, useEffectEvent, useLayoutEffect, useRef } from "react";
import { companionStore, selectCheckRunning, selectFocusedPath, selectLastChangeDetectedAt, selectSourceSettings, useCompanion } from "../../state/store";
import { useSourceServices } from "../sources/sessionManager";
import { autoCheckDelayMs } from "./runner";
import { useCheckStarter } from "./useValidation";

/**
 * What is left of `delay` after the save detected at `changeAt` (ISO 8601), within
 * 0 and `delay`: a mark from a clock set back, or one that cannot be read, waits the full delay.
 */
export function remainingDelay(changeAt: string, delay: number, now: number): number {
  const at = Date.parse(changeAt);
  if (Number.isNaN(at) || at > now) return delay;
  return Math.max(0, at + delay - now);
}

export function AutoCheckScheduler(): null {
  // Only what decides the timer: the check's queued mark and its other steps draw nothing here.
  const { runAutoValidation } = useCheckStarter();
  const isConnected = useSourceServices() !== null;
  const path = useCompanion(selectFocusedPath);
  const frequency = useCompanion((s) => (path === null ? null : selectSourceSettings(s, path).frequency));
  const paused = useCompanion((s) => (path === null ? false : selectSourceSettings(s, path).paused));
  const changeAt = useCompanion((s) => (path === null ? null : selectLastChangeDetectedAt(s, path)));
  const isValidating = useCompanion((s) => path !== null && selectCheckRunning(s, path));
  const runAuto = useEffectEvent(() => runAutoValidation());
  // The source this scheduler marked queued, so the mark can be taken back.
  const marked = useRef<string | null>(null);
  // The change mark of the last evaluation, to tell a new save from another re-evaluation.
  const seenChange = useRef<string | null>(null);

  // Before the window draws: a save shows its results as stale at once, and the
  // queued mark, which the card shows instead, must land in the same frame.
  useLayoutEffect(() => {
    const store = companionStore.getState();
    const delay = path === null || frequency === null || paused ? null : autoCheckDelayMs(frequency);
    const due = delay !== null && changeAt !== null && !isValidating && isConnected;
    const newSave = changeAt !== seenChange.current;
    seenChange.current = changeAt;
    if (marked.current !== null && (!due || marked.current !== path)) {
      store.setValidationStateFor(marked.current, { queued: false });
      marked.current = null;
    }
    if (!due || path === null) return;
    store.setValidationStateFor(path, { queued: true });
    marked.current = path;
    const timer = setTimeout(() => {
      marked.current = null;
      // The run's sync asks for its plan first; the change mark is taken back after, as its
      // write, like the run's own, wakes every subscriber of the store.
      try {
        runAuto();
      } finally {
        companionStore.getState().setLastChangeDetectedAtFor(path, null);
      }
    }, newSave ? remainingDelay(changeAt, delay, Date.now()) : delay);
    return () => clearTimeout(timer);
  }, [path, frequency, paused, changeAt, isValidating, isConnected]);

  // Unmounting takes back a pending mark.
  useEffect(
    () => () => {
      if (marked.current !== null) companionStore.getState().setValidationStateFor(marked.current, { queued: false });
      marked.current = null;
    },
    [],
  );
  return null;
}
