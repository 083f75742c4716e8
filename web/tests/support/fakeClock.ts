// Fake timers and a fixed wall clock for each test of the file; stubs and spies are undone after each.
import { afterEach, beforeEach, vi } from "vitest";

export function useFakeClock(at = "2026-03-01T12:00:00Z"): void {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse(at));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
}
