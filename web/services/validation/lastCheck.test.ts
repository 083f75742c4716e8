import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ValidationResult } from "../../client/validation";
import { companionStore, initialCompanionData, selectValidationState, type ValidationState } from "../../state/store";
import { restoreLastCheck } from "./lastCheck";

const PATH = "/w/Book.scriv";
const found = (message: string): ValidationResult => ({ is_valid: false, errors: [{ rule_id: "names", message, conflicting_text: null }], warnings: [], info: [], rules_checked: 3 });
const KEPT: Record<string, { source_unit: string | null; result: ValidationResult | null }> = {
  whole: { source_unit: null, result: found("Mara is also spelt Marra") },
  scene: { source_unit: "Chapter 2", result: found("A word twice") },
  empty: { source_unit: null, result: null },
};

function client(ids: string[], fail = false) {
  return {
    listValidations: vi.fn(async () => {
      if (fail) throw new Error("HTTP 503");
      return { validations: ids.map((id) => ({ id, source_unit: KEPT[id].source_unit, rules_checked: 3 })) };
    }),
    getValidation: vi.fn(async (id: string) => KEPT[id]),
  };
}

const state = () => selectValidationState(companionStore.getState(), PATH);

beforeEach(() => companionStore.setState({ ...initialCompanionData(), watchedPaths: [PATH] }));
afterEach(() => companionStore.setState(initialCompanionData()));

describe("restoreLastCheck", () => {
  it.each<[string, string[], string | null, string[] | null]>([
    ["the newest whole-manuscript check", ["scene", "whole"], "Mara is also spelt Marra", null],
    ["a scene's check when no other was kept", ["scene"], "A word twice", ["Chapter 2"]],
    ["nothing when none was kept", [], null, null],
    ["nothing for a kept check without a result", ["empty"], null, null],
  ])("shows %s", async (_name, ids, message, scope) => {
    await restoreLastCheck(PATH, client(ids));
    expect(state().results?.errors[0]?.message ?? null).toBe(message);
    expect(state().scopedUnits).toEqual(scope);
    expect(state().status).toBe(message === null ? "idle" : "complete");
    expect(state().restoredFromService).toBe(message !== null);
  });

  it.each<[string, Partial<ValidationState>]>([
    ["a check of this window still running", { status: "validating" }],
    ["a check of this window that failed", { status: "error", error: "x" }],
    ["a check of this window that ended", { status: "complete", results: found("This window's"), lastCheckedAt: "2026-03-01T12:00:00Z" }],
  ])("leaves %s in place", async (_name, patch) => {
    companionStore.getState().setValidationStateFor(PATH, patch);
    const before = state();
    const kept = client(["whole"]);
    await restoreLastCheck(PATH, kept);
    expect(state()).toEqual(before);
    expect(kept.getValidation).not.toHaveBeenCalled();
  });

  it("keeps a check that ends while the kept one is fetched, and survives a service that fails", async () => {
    const kept = client(["whole"]);
    kept.getValidation.mockImplementationOnce(async (id: string) => {
      companionStore.getState().setValidationStateFor(PATH, { status: "complete", results: found("This window's"), lastCheckedAt: "2026-03-01T12:00:00Z" });
      return KEPT[id];
    });
    await restoreLastCheck(PATH, kept);
    expect(state().results?.errors[0]?.message).toBe("This window's");
    companionStore.setState({ ...initialCompanionData(), watchedPaths: [PATH] });
    await restoreLastCheck(PATH, client(["whole"], true));
    expect(state().results).toBeNull();
  });
});
