// After each test of a file that opens source sessions: the drawn tree (and with
// it the provider's runs in flight) and the analytics sink are forgotten.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { installSourceAnalytics } from "../../services/sources/analytics";

export function useSourceSessionCleanup(): void {
  afterEach(() => {
    cleanup();
    installSourceAnalytics(null);
  });
}
