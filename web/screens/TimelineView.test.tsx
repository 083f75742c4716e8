import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ValidationResult } from "../client/validation";
import { companionStore } from "../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../tests/support/accountHarness";
import { answer, focusSource, openSession, renderScreen, requested, SCRIVENER_PATH, useSessionCleanup } from "../tests/support/canonHarness";
import type { Entity } from "./storyBible";
import type { ApiTimelineEvent } from "./timeline";
import { TimelineView } from "./TimelineView";

const fake = useFakeService();
useFreshPageCleanup();
useSessionCleanup();
afterEach(cleanup);

const counts = () => screen.getByTestId("timeline-counts").textContent;
const eventButton = (name: string) => screen.getByRole("button", { name: new RegExp(name) });

async function showTimeline(setup: () => void) {
  const host = freshPage();
  focusSource(SCRIVENER_PATH);
  const client = await openSession(fake);
  setup();
  const view = renderScreen(<TimelineView />, client);
  return { host, view };
}

const apiEvents = (n: number, dated = 1): ApiTimelineEvent[] =>
  Array.from({ length: n }, (_, i) => ({ id: `t-${i}`, name: `Event ${i}`, timestamp_absolute: i < dated ? "Spring 1805" : null, participants: ["Ana"] }));

const fallbackEntities: Entity[] = [
  { id: "e-undated", name: "The letter", type: "event" },
  { id: "e-1815", name: "Waterloo", type: "event", attributes: { date: "1815-06-18" } },
  { id: "e-1805", name: "Austerlitz", type: "event", attributes: { when: "the winter of 1805" } },
];

function checkResult(ruleId: string, documentId: string): ValidationResult {
  return {
    is_valid: false,
    errors: [{ rule_id: ruleId, message: "Ana cannot be in two places at once.", source_attestation: { document_name: "Ch 3", document_id: documentId } }],
    warnings: [],
    info: [],
  } as unknown as ValidationResult;
}

describe("TimelineView", () => {
  it("shows the service's order, how many of the stored events arrived, and how many carry a time", async () => {
    await showTimeline(() => answer(fake, "timeline", { events: apiEvents(100), total: 240, ordering_basis: "narrative" }));
    await screen.findByText("Source order");
    expect(
      screen.getByText("Shown in the order Quillory returned these events — they carry no in-world dates, so Quillory won't imply when they happen."),
    ).toBeTruthy();
    expect(counts()).toBe("Showing 100 of 240 stored events. 1 of 100 shown carries a stated time reference.");
    expect(screen.getByRole("button", { name: "Show more — 50 of 100 events shown" })).toBeTruthy();
    // One character among all events: no character select.
    expect(screen.queryByText("Character")).toBeNull();
    expect(requested(fake, "timeline")).toEqual(["/timeline?limit=100"]);
  });

  it("falls back to the story bible's events, ordered by their dates, without the stored count", async () => {
    await showTimeline(() => {
      answer(fake, "timeline", { detail: "no timeline" }, { status: 400 });
      answer(fake, "entities", { entities: fallbackEntities, total: 240 });
    });
    await screen.findByText("Story chronology");
    expect(screen.getByText("Ordered by the dates established in your Story Bible.")).toBeTruthy();
    expect(counts()).toBe("2 of 3 shown carry a stated time reference.");
    expect(screen.getAllByRole("listitem").map((li) => li.querySelector("button")?.textContent)).toEqual([
      "the winter of 1805Austerlitz",
      "1815-06-18Waterloo",
      "The letter",
    ]);
    expect(requested(fake, "entities")).toEqual(["/entities?entity_types=event&limit=100"]);
  });

  it("when both requests fail shows the story bible as unreachable, and Retry asks for both again", async () => {
    await showTimeline(() => {
      answer(fake, "timeline", { detail: "no timeline" }, { status: 400 });
      answer(fake, "entities", { detail: "no entities" }, { status: 400 });
    });
    await screen.findByText("We couldn't reach your Story Bible.");
    answer(fake, "timeline", { detail: "no timeline" }, { status: 400 });
    answer(fake, "entities", { entities: fallbackEntities, total: 3 });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("Waterloo");
    expect([requested(fake, "timeline").length, requested(fake, "entities").length]).toEqual([2, 2]);
  });

  it("marks the events of the latest check's findings, and opens one to its finding and jumps", async () => {
    const events: ApiTimelineEvent[] = [
      { id: "t-1", name: "Ana reaches Vienna", description: "She arrives at night.", entity_id: "ent-9", finding_rule_ids: ["rule-travel"], excerpt_document_name: "Ch 3" },
      { id: "t-2", name: "Bo leaves", description: "Long before dawn.", timestamp_normalized: "Day 3, Evening" },
    ];
    const { host } = await showTimeline(() => answer(fake, "timeline", { events, total: 2, ordering_basis: "chronological" }));
    await screen.findByText("Ana reaches Vienna");
    expect(screen.queryByText("Conflict")).toBeNull();
    host.script("resolve_external_id", { value: "UUID-3" });
    act(() => companionStore.getState().setValidationStateFor(SCRIVENER_PATH, { results: checkResult("rule-travel", "doc-3") }));
    expect(screen.getByText("Conflict")).toBeTruthy();
    expect(screen.getByText("Day 3, Evening")).toBeTruthy();
    expect(requested(fake, "timeline")).toHaveLength(1);

    const card = eventButton("Ana reaches Vienna");
    expect(card.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(card);
    expect(screen.getByText("Ana cannot be in two places at once.")).toBeTruthy();
    const open = screen.getByRole("button", { name: "Open document" });
    await waitFor(() => expect((open as HTMLButtonElement).disabled).toBe(false));
    expect(host.calls.find((c) => c.cmd === "resolve_external_id")?.args).toEqual({ projectPath: SCRIVENER_PATH, documentId: "doc-3" });
    fireEvent.click(screen.getByRole("button", { name: "Find in Story Bible" }));
    expect(companionStore.getState()).toMatchObject({ activeTab: "entities", entitySearchQuery: "Ana reaches Vienna" });

    fireEvent.click(eventButton("Bo leaves"));
    expect(screen.queryAllByRole("button", { name: "Find in Story Bible" })).toHaveLength(1);
  });

  it.each([
    ["no session", null, "Connect a project to visualize your story's timeline."],
    ["no events", { events: [], total: 0 }, "No events found. Events are extracted from your Story Bible as your manuscript is processed."],
  ])("%s", async (_, reply, text) => {
    freshPage();
    focusSource(SCRIVENER_PATH);
    const client = reply ? await openSession(fake) : null;
    if (reply) answer(fake, "timeline", reply);
    renderScreen(<TimelineView />, client);
    await screen.findByText(text);
  });
});
