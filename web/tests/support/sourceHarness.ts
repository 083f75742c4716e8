// After each test of a file that opens source sessions: the drawn tree, the
// analytics sink, the canon versions seen and the runs in flight are forgotten.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { installSourceAnalytics } from "../../services/sources/analytics";
import { resetSourceSessionsForTests } from "../../services/sources/sessionManager";
import { resetValidationRunsForTests } from "../../services/validation/runner";

export function useSourceSessionCleanup(): void {
  afterEach(() => {
    cleanup();
    installSourceAnalytics(null);
    resetSourceSessionsForTests();
    resetValidationRunsForTests();
  });
}
