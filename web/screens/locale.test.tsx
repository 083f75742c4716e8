// The dashboard's and Settings' dates and counts follow the desktop's language.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { statusBanner } from "../state/status";
import { checkCurrencyLines } from "./DashboardNotices";
import { announcementFor } from "./FindingsDashboard";
import { CoverageSummary } from "./FirstCheck";
import { severityCountLabel } from "./FindingList";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const AT = new Date(2026, 11, 19, 8, 25).toISOString();

function shownTexts(): string[] {
  render(
    <>
      <CoverageSummary
        results={{ is_valid: true, errors: [], warnings: [], info: [], total_issues: 0, rules_checked: 1234, rules_unexamined: 1234, units_checked: 1234, checked_at: AT }}
        scopedUnit={null}
      />
      <p data-testid="currency">{checkCurrencyLines({ completedAt: AT, completedSaveRevision: 1, observedSaveRevision: 1 })[1]}</p>
    </>,
  );
  const banner = statusBanner({
    needsRelink: false,
    connectionStatus: "connected",
    syncStatus: "idle",
    validating: false,
    fileWatcherActive: false,
    hasWatchedPaths: true,
    cloudSyncWarningCount: 1234,
  });
  return [
    ...screen.getAllByRole("listitem").map((li) => li.textContent ?? ""),
    screen.getByTestId("currency").textContent ?? "",
    announcementFor(1234),
    severityCountLabel(1234, "error"),
    banner?.detail ?? "",
  ];
}

describe("dates and counts in the desktop's language", () => {
  it.each([
    ["fr-FR", "1\u202f234", "19 d\u00e9c. 2026, 08:25"],
    ["de-DE", "1.234", "19.12.2026, 08:25"],
  ])("%s", (language, n, at) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(language);
    expect(shownTexts()).toEqual([
      `${n} rules checked`,
      `${n} established facts not checked`,
      `${n} units checked`,
      "Scope: full project",
      `Checked at ${at}`,
      `Checked at ${at}, as of your last save.`,
      `Validation complete. ${n} issues found.`,
      `${n} most serious`,
      `${n} watched projects are in cloud-synced folders. They are flagged in the list below.`,
    ]);
  });
});

describe("the code the window loads at its start", () => {
  // A text formatted as a module loads builds the locale's formatter at the
  // window's start, whether or not its screen is ever shown.
  it.each([
    ["the main window", () => import("../mainWindow")],
    ["the add-manuscript wizard", () => import("./wizard/AddManuscriptWizard")],
    ["the services behind every screen", () => import("./ShellServices")],
  ])("%s formats nothing as it loads", async (_, load) => {
    vi.resetModules();
    const numbers = vi.spyOn(Intl, "NumberFormat");
    const dates = vi.spyOn(Intl, "DateTimeFormat");
    await load();
    expect([numbers.mock.calls.length, dates.mock.calls.length]).toEqual([0, 0]);
  });
});
