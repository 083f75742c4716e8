// The findings of a source's last check, brought back when its session opens in a
// window that has not checked it yet: the service keeps its checks, the window's
// store does not, so after a restart the dashboard, the mini window and the tray
// show what the last check found instead of nothing until the next one.
import { useEffect, useRef } from "react";
import type { CloudClient } from "../../client/client";
import { companionStore, selectValidationState } from "../../state/store";
import { useSourceContextFor } from "../sources/sessionManager";

const store = () => companionStore.getState();

/** Nothing of this window's own stands in the way: no result, no run, no failure. */
function untouched(path: string): boolean {
  const v = selectValidationState(store(), path);
  return v.results === null && v.status === "idle" && v.lastCheckedAt === null;
}

/**
 * Shows the newest whole-manuscript check the service kept for the source (the
 * newest of any scope when there is none), unless the window has checked it
 * meanwhile. A failure leaves the source as it was: the next check fills it.
 */
export async function restoreLastCheck(path: string, client: Pick<CloudClient, "listValidations" | "getValidation">): Promise<void> {
  const generation = store().authGeneration;
  const current = () => store().authGeneration === generation && untouched(path);
  if (!current()) return;
  try {
    const { validations } = await client.listValidations();
    const run = validations.find((r) => r.source_unit === null) ?? validations[0];
    if (run === undefined || !current()) return;
    const saved = await client.getValidation(run.id);
    if (saved.result === null || !current()) return;
    store().setValidationStateFor(path, {
      results: saved.result,
      lastRunResults: saved.result,
      status: "complete",
      scopedUnits: saved.source_unit === null ? null : [saved.source_unit],
      unitResults: {},
      resultsAreUnitMerge: false,
      restoredFromService: true,
    });
  } catch {
    // Kept checks are a courtesy of the service: without them the source waits for its next check.
  }
}

/** Restores each watched source's last check once per account, as its session becomes ready. */
export function LastCheckRestore(): null {
  const contextFor = useSourceContextFor();
  const tried = useRef(new Set<string>());
  useEffect(() => {
    if (contextFor === null) return;
    const state = store();
    for (const path of state.watchedPaths) {
      const key = `${state.authGeneration}\n${path}`;
      const context = contextFor(path);
      if (context === null || tried.current.has(key)) continue;
      tried.current.add(key);
      void restoreLastCheck(path, context.client);
    }
  }, [contextFor]);
  return null;
}
