import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore, type SyncState } from "../state/store";
import { useFreshPageCleanup } from "../tests/support/accountHarness";
import { CheckCurrencyNote, checkCurrencyLines, NotSentItemsList } from "./DashboardNotices";

useFreshPageCleanup();
afterEach(cleanup);

const AT = "2026-03-04T15:07:00Z";
const shownAt = new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" }).format(new Date(AT));
const SAVED = "Checks read the saved file. Save in your writing app before checking.";

function linesOf(inputs: Parameters<typeof checkCurrencyLines>[0]): string[] {
  render(
    <div data-testid="lines">
      {checkCurrencyLines(inputs).map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </div>,
  );
  return [...screen.getByTestId("lines").querySelectorAll("p")].map((p) => p.textContent ?? "");
}

describe("checkCurrencyLines", () => {
  it.each([
    ["not checked yet", {}, [SAVED, "Not checked yet in this session."]],
    ["checked at the last save", { completedAt: AT, completedSaveRevision: 2, observedSaveRevision: 2 }, [SAVED, `Checked at ${shownAt}, as of your last save.`]],
    [
      "a save noticed after the check",
      { completedAt: AT, completedSaveRevision: 2, observedSaveRevision: 3 },
      [SAVED, `Checked at ${shownAt}, as of an earlier save. Newer saves have not been checked.`],
    ],
    ["no completed save revision", { completedAt: AT }, [SAVED, `Checked at ${shownAt}.`]],
    ["a time that does not parse", { completedAt: "yesterday", completedSaveRevision: 1, observedSaveRevision: 1 }, [SAVED, "Checked as of your last save."]],
    ["a partial check", { completedAt: AT, completedPartial: true, completedSaveRevision: 1, observedSaveRevision: 1 }, [SAVED, `Partly checked at ${shownAt}, as of your last save.`]],
    ["a failed latest check", { status: "error" }, [SAVED, "Not checked yet in this session.", "The latest check did not finish."]],
    ["only one scene checked in this session", { lastCheckedAt: AT }, [SAVED, `Only part of it checked in this session, ${shownAt}.`]],
    [
      "the last check the service kept shown",
      { restoredFromService: true },
      [SAVED, "Showing the last check Quillory kept for this manuscript. Check again to bring it up to date."],
    ],
  ])("%s", (_, inputs, lines) => {
    expect(linesOf(inputs)).toEqual(lines);
  });

  it("marks the time for machines as given", () => {
    linesOf({ completedAt: AT });
    expect(document.querySelector("time")?.getAttribute("datetime")).toBe(AT);
  });
});

describe("CheckCurrencyNote", () => {
  const PATH = "/w/Book.scriv";
  const store = () => companionStore.getState();
  // The note follows the store through a check's steps: each changes what it reads, or only what it does not.
  const steps: [string, () => void, string[]][] = [
    ["before any check", () => undefined, [SAVED, "Not checked yet in this session."]],
    ["a check starts", () => store().setValidationStateFor(PATH, { status: "validating", queued: false }), [SAVED, "Not checked yet in this session."]],
    [
      "it completes",
      () => store().setValidationStateFor(PATH, { status: "complete", completedAt: AT, completedSaveRevision: 0, answered: true }),
      [SAVED, `Checked at ${shownAt}, as of your last save.`],
    ],
    [
      "a save comes after it",
      () => store().setLastChangeDetectedAtFor(PATH, AT),
      [SAVED, `Checked at ${shownAt}, as of an earlier save. Newer saves have not been checked.`],
    ],
    [
      "the next check fails",
      () => store().setValidationStateFor(PATH, { status: "error" }),
      [SAVED, `Checked at ${shownAt}, as of an earlier save. Newer saves have not been checked.`, "The latest check did not finish."],
    ],
    ["one done in part replaces it", () => store().setValidationStateFor(PATH, { status: "complete", completedPartial: true, completedSaveRevision: 1 }), [SAVED, `Partly checked at ${shownAt}, as of your last save.`]],
  ];

  it("follows a check's steps and the saves after it", () => {
    store().addWatchedPath(PATH);
    const { container } = render(<CheckCurrencyNote path={PATH} />);
    for (const [step, change, lines] of steps) {
      act(change);
      expect([...container.querySelectorAll("p")].map((p) => p.textContent), step).toEqual(lines);
    }
  });
});

describe("NotSentItemsList", () => {
  const PATH = "/w/Book.scriv";
  it.each([
    ["no sync reported yet", {}, "Unknown: sync to see which items were not sent."],
    ["empty lists", { setAside: [], unreadable: [] }, ""],
    [
      "set-aside and unreadable units",
      { setAside: [{ external_id: "a", title: "", reason: "research" }], unreadable: [{ external_id: "b", code: "no_text_for_this" }] },
      "Not sent to Quillory (2)These items were not checked. To send one, change its setting in Scrivener and sync again.Untitled SkippedIn the Research folder, so it was not sent.Unnamed item Unreadable",
    ],
    [
      "research outside the Research folder, where it is",
      {
        setAside: [
          { external_id: "f", title: "Front Matter", reason: "research", outside_draft: "" },
          { external_id: "t", title: "Title Page", reason: "research", outside_draft: "Front Matter" },
          { external_id: "n", title: "Notes", reason: "research" },
        ],
      },
      "Not sent to Quillory (3)These items were not checked. To send one, change its setting in Scrivener and sync again." +
        "Front Matter SkippedOutside the Draft folder, so it was not sent." +
        "Title Page SkippedIn “Front Matter”, outside the Draft folder, so it was not sent." +
        "Notes SkippedIn the Research folder, so it was not sent.",
    ],
  ] as [string, Partial<SyncState>, string][])("%s", (_, sync, text) => {
    companionStore.getState().setSyncStateFor(PATH, sync);
    const { container } = render(<NotSentItemsList path={PATH} />);
    expect(container.textContent).toBe(text);
  });
});
