import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { companionStore } from "../state/store";
import { freshPage, useFakeService, useFreshPageCleanup } from "../tests/support/accountHarness";
import { answer, focusSource, openSession, renderScreen, requested, SCRIVENER_PATH, useSessionCleanup } from "../tests/support/canonHarness";
import type { Entity } from "./storyBible";
import { SEARCH_COMMIT_MS, StoryBibleView } from "./StoryBibleView";

const fake = useFakeService();
useFreshPageCleanup();
useSessionCleanup();
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  fake.setSessionConfig({ features: ["entity_front_matter"] });
});

const ana: Entity = {
  id: "ent-ana",
  name: "Ana",
  type: " Character",
  mention_count: 0,
  description: "A cartographer who never finishes a map.",
  summary_attributes: { eye_colour: [{ value: "green" }], notes: [{ value: "" }, { value: { nested: true } }] },
};
const vienna: Entity = { id: "ent-vienna", name: "Vienna", type: "location" };
const spell: Entity = { id: "ent-spell", name: "The Quiet Spell", type: "spell", mention_count: 4 };

const detailOfAna: Entity = {
  ...ana,
  aliases: ["Annie", "The Mapmaker"],
  attributes: { eye_colour: "green", height: 170, languages: ["Czech", "German"], title: "", sibling: null, home: "Vienna", rank: "Captain", age: 31 },
  relationships: [
    { relation_type: "co_occurs_with", target_name: " Bo " },
    { relation_type: "mentor_of", target_name: "Cy" },
  ],
  attestations: [
    { target_attribute: "eye_colour", document_name: "Chapter 2" },
    { target_attribute: "home", document_name: "Chapter 1" },
    { target_attribute: null, document_name: "Chapter 2" },
  ],
};

async function showBible(entities: Entity[]) {
  freshPage();
  focusSource(SCRIVENER_PATH);
  const client = await openSession(fake);
  answer(fake, "entities", { entities, total: entities.length });
  const view = renderScreen(<StoryBibleView />, client);
  await screen.findByText(entities[0].name);
  return view;
}

const card = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });

describe("StoryBibleView", () => {
  it("without a cloud session asks for a project", () => {
    freshPage();
    renderScreen(<StoryBibleView />, null);
    expect(screen.getByText("Connect a project to browse characters, places, and more.")).toBeTruthy();
    expect(screen.queryByRole("searchbox")).toBeNull();
  });

  it("groups the entries by kind, unknown kinds last under a hidden heading, with counts and summaries", async () => {
    await showBible([spell, vienna, ana]);
    expect(screen.getAllByRole("heading", { level: 3 }).map((h) => [h.textContent, h.className.includes("sr-only")])).toEqual([
      ["Characters", false],
      ["Places", false],
      ["Other", true],
    ]);
    expect(card("Ana").textContent).toBe("AnaCharacter0×");
    expect(card("Vienna").textContent).toBe("ViennaPlace");
    expect(card("The Quiet Spell").textContent).toBe("The Quiet Spell4×");
    expect(screen.getByText("eye_colour:").parentElement?.textContent).toBe("eye_colour: green");
    expect(screen.queryByText("notes:")).toBeNull();
    expect(requested(fake, "entities")).toEqual(["/entities?limit=50"]);
  });

  it("commits a search 300 ms after the last keystroke, sends it as typed, and filters by one kind", async () => {
    await showBible([ana]);
    const box = screen.getByRole("searchbox", { name: "Search Story Bible" });
    answer(fake, "entities", { entities: [ana], total: 1 }, { times: 3 });
    fireEvent.input(box, { target: { value: "A" } });
    fireEvent.input(box, { target: { value: "   " } });
    expect(screen.getByTestId("entity-search-pending")).toBeTruthy();
    await waitFor(() => expect(companionStore.getState().entitySearchQuery).toBe("   "));
    await waitFor(() => expect(requested(fake, "entities")).toContain("/entities?context_text=+++&limit=50"));

    const chips = within(screen.getByRole("group", { name: "Filter by type" })).getAllByRole("button");
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["All", "true"],
      ["Characters", "false"],
      ["Places", "false"],
      ["Events", "false"],
      ["Objects", "false"],
      ["Groups", "false"],
      ["Ideas", "false"],
    ]);
    fireEvent.click(chips[3]);
    expect(chips[3].getAttribute("aria-pressed")).toBe("true");
    await waitFor(() => expect(requested(fake, "entities")).toContain("/entities?context_text=+++&entity_types=event&limit=50"));
    expect(requested(fake, "entities").filter((p) => p.includes("context_text=A"))).toEqual([]);
  });

  it("puts the box back to the searched text when the view goes away with a commit pending", async () => {
    const view = await showBible([ana]);
    vi.useFakeTimers();
    fireEvent.input(screen.getByRole("searchbox"), { target: { value: "Vie" } });
    view.unmount();
    expect(companionStore.getState()).toMatchObject({ entitySearchDraft: "", entitySearchQuery: "" });
    // Past the commit's pause: the unmounted view commits nothing.
    vi.advanceTimersByTime(SEARCH_COMMIT_MS);
    expect(companionStore.getState().entitySearchQuery).toBe("");
    expect(requested(fake, "entities")).toEqual(["/entities?limit=50"]);
  });

  it("opens a card to its detail record: aliases, attributes with sources, four at first, relations and mentions", async () => {
    await showBible([ana]);
    answer(fake, "entity", detailOfAna);
    fireEvent.click(card("Ana"));
    expect(card("Ana").getAttribute("aria-expanded")).toBe("true");
    await screen.findByText("aka Annie, The Mapmaker");
    const attributes = () => screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(attributes().slice(0, 4)).toEqual(["eye_colour: green from Chapter 2", "height: 170", "languages: Czech, German", "home: Vienna from Chapter 1"]);
    expect(screen.getByText("Chapter 2", { selector: "em" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "+2 more" }));
    expect(attributes().slice(4, 6)).toEqual(["rank: Captain", "age: 31"]);
    fireEvent.click(screen.getByRole("button", { name: "Show fewer" }));
    expect(screen.queryByText("rank:")).toBeNull();
    expect(screen.getByText("Relationships:").className).toContain("sr-only");
    expect(attributes().slice(4)).toEqual(["appears with Bo", "mentor of Cy"]);
    expect(screen.getByText("Mentioned in").parentElement?.textContent).toBe("Mentioned inChapter 2Chapter 1");

    // The record is kept: closing and opening again asks nothing more.
    fireEvent.click(card("Ana"));
    fireEvent.click(card("Ana"));
    await screen.findByText("aka Annie, The Mapmaker");
    expect(requested(fake, "entity")).toEqual(["/entities/ent-ana"]);
  });

  it("shows a failed detail request with its own Retry, and does not retry on reopening", async () => {
    await showBible([ana]);
    answer(fake, "entity", { detail: "boom" }, { status: 400 });
    fireEvent.click(card("Ana"));
    expect((await screen.findByRole("alert")).textContent).toContain("Couldn't load details. Nothing was read, so this isn't a claim about your manuscript.");
    const failedRequests = requested(fake, "entity").length;
    fireEvent.click(card("Ana"));
    fireEvent.click(card("Ana"));
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(requested(fake, "entity").length).toBe(failedRequests);

    answer(fake, "entity", detailOfAna);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("aka Annie, The Mapmaker");
  });

  it("without the detail feature shows the list record and never asks for the detail", async () => {
    fake.setSessionConfig({ features: [] });
    await showBible([{ ...ana, attributes: { eye_colour: "green" }, aliases: ["Annie"] }]);
    fireEvent.click(card("Ana"));
    expect(screen.getByText("aka Annie")).toBeTruthy();
    expect(screen.getByText("A cartographer who never finishes a map.")).toBeTruthy();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(requested(fake, "entity")).toEqual([]);
  });

  it.each([
    ["a failed list", { status: 400, body: { detail: "down" } }, "We couldn't reach your Story Bible."],
    ["an empty list", { status: 200, body: { entities: [], total: 0 } }, "Nothing found."],
  ])("%s", async (_, reply, text) => {
    freshPage();
    focusSource(SCRIVENER_PATH);
    const client = await openSession(fake);
    answer(fake, "entities", reply.body, { status: reply.status });
    renderScreen(<StoryBibleView />, client);
    await screen.findByText(text);
  });
});
