import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { companionStore } from "../state/store";
import { flush, freshPage, useFakeService, useFreshPageCleanup } from "../tests/support/accountHarness";
import {
  answer,
  FINAL_DRAFT_PATH,
  focusSource,
  openSession,
  renderScreen,
  requested,
  SCRIVENER_PATH,
  useSessionCleanup,
} from "../tests/support/canonHarness";
import type { FakeAnswer } from "../tests/fake-bridge/host";
import type { SearchResult } from "./search";
import { SearchView } from "./SearchView";

const fake = useFakeService();
useFreshPageCleanup();
useSessionCleanup();
afterEach(() => {
  vi.useRealTimers();
  cleanup();
});

const live = () => screen.getByRole("status");
const field = () => screen.getByRole("searchbox", { name: "Search Story Bible" });

async function searchFor(text: string, results: SearchResult[], options: { path?: string; native?: Record<string, FakeAnswer | FakeAnswer[]>; total?: number } = {}) {
  const path = options.path ?? SCRIVENER_PATH;
  const host = freshPage({ answers: options.native ?? {} });
  focusSource(path);
  const client = await openSession(fake, path === FINAL_DRAFT_PATH ? "final_draft" : "scrivener");
  answer(fake, "search", { results, total: options.total ?? results.length });
  renderScreen(<SearchView />, client);
  fireEvent.input(field(), { target: { value: text } });
  await waitFor(() => expect(live().textContent).toMatch(/results?\.$|^No results\.$/));
  return host;
}

const mara: SearchResult = { id: "e-1", type: "entity", name: "Mara", excerpt: "Mara crossed the river.", metadata: { entityType: "character" } };
const passage: SearchResult = { id: "d-1", type: "document", name: "Chapter 3", excerpt: "the river at dusk", verified: true, document_id: "doc-3" };

describe("SearchView", () => {
  it("starts idle, searches 300 ms after typing with limit 100, and reports the total", async () => {
    freshPage();
    focusSource(SCRIVENER_PATH);
    const client = await openSession(fake);
    answer(fake, "search", { results: [mara], total: 1 });
    renderScreen(<SearchView />, client);
    expect(screen.getByText("Find any character, place, or rule in your Story Bible.")).toBeTruthy();
    expect(live().textContent).toBe("");
    vi.useFakeTimers();
    fireEvent.input(field(), { target: { value: "Ma" } });
    fireEvent.input(field(), { target: { value: "Mara river" } });
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(live().textContent).toBe("");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(live().textContent).toBe("Searching...");
    // The answer comes over the network: waited for on the real clock, the page's timers driven meanwhile.
    await vi.waitFor(() => expect(live().textContent).toBe("1 result."), { timeout: 10_000 });
    expect(screen.getByText("1 result")).toBeTruthy();
    expect(requested(fake, "search")).toEqual(["/search?q=Mara+river&limit=100"]);
    const region = screen.getByRole("region", { name: "Search results" });
    expect(field().getAttribute("aria-controls")).toBe(region.id);
    expect(screen.getByRole("heading", { name: "Story Bible" })).toBeTruthy();
  });

  it("an entity opens the story bible at its name", async () => {
    await searchFor("Mara", [mara]);
    const button = screen.getByRole("button", { name: /^Find in Story Bible: Mara/ });
    expect(button.textContent).toBe("Find in Story Bible: MaraCharacterExcerpt not verified against the manuscript");
    fireEvent.click(button);
    expect(companionStore.getState()).toMatchObject({ activeTab: "entities", entitySearchQuery: "Mara", entitySearchDraft: "Mara" });
  });

  it.each([
    ["Scrivener", SCRIVENER_PATH, "Open document: ", "BINDER-UUID-3"],
    ["Final Draft", FINAL_DRAFT_PATH, "Open script: ", ""],
  ])("a verified passage of a %s source resolves its document and opens it", async (_, path, prefix, uuid) => {
    const host = await searchFor("river", [passage], { path, native: { resolve_external_id: { value: "BINDER-UUID-3" } } });
    const button = await screen.findByRole("button", { name: new RegExp(`^${prefix}Chapter 3`) });
    fireEvent.click(button);
    await waitFor(() => expect(host.commands()).toContain("open_in_native_app"));
    expect(host.calls.filter((c) => c.cmd !== "plugin:event|listen").map((c) => [c.cmd, c.args])).toEqual([
      ["resolve_external_id", { projectPath: path, documentId: "doc-3" }],
      ["open_in_native_app", { bundlePath: path, uuid }],
    ]);
  });

  it("an entity that points to a verified passage opens the writing application, not the story bible", async () => {
    const host = await searchFor("Mara", [{ ...mara, excerpt_verified: true, document_id: "doc-1" }], {
      native: { resolve_external_id: { value: "UUID-1" }, open_in_native_app: { error: "source not found" } },
    });
    fireEvent.click(await screen.findByRole("button", { name: /^Open document: Mara/ }));
    await screen.findByText("Couldn't open Scrivener. Open the project and select the scene manually.");
    expect(host.commands()).toContain("open_in_native_app");
    expect(companionStore.getState().activeTab).toBe("dashboard");
  });

  it("a passage whose document cannot be resolved, or a result of another kind, is a plain box", async () => {
    await searchFor(
      "river",
      [
        passage,
        { id: "s-1", type: "scene", name: "Dusk", excerpt: "unchecked", metadata: null },
        { id: "r-1", type: "rule", name: "Ana: eye_colour", metadata: { rule_type: "attribute" } },
      ],
      { native: { resolve_external_id: { error: "no database" } } },
    );
    await flush();
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Documents", "scene", "Rules"]);
    expect(screen.getByText("Excerpt not verified against the manuscript")).toBeTruthy();
    expect(screen.getByText("Ana: Eye colour")).toBeTruthy();
    expect(screen.getByText("scene", { selector: "[data-slot=badge]" })).toBeTruthy();
  });

  it("a total of 0 reads as no match even with results; 100 results of 250 read 250", async () => {
    await searchFor("zzz", [mara], { total: 0 });
    expect(live().textContent).toBe("No results.");
    expect(screen.getByText("Nothing in this Story Bible matches. Try a different name or spelling.")).toBeTruthy();
    cleanup();
    const many = Array.from({ length: 100 }, (_, i) => ({ ...mara, id: `e-${i}`, name: `Mara ${i}` }));
    await searchFor("Mara", many, { total: 250 });
    expect(live().textContent).toBe("250 results.");
    expect(screen.getByText("250 results")).toBeTruthy();
  });

  it("clearing the field is idle at once, and a failed search offers Retry", async () => {
    freshPage();
    focusSource(SCRIVENER_PATH);
    const client = await openSession(fake);
    answer(fake, "search", { detail: "bad" }, { status: 400 });
    renderScreen(<SearchView />, client);
    fireEvent.input(field(), { target: { value: "Mara" } });
    await screen.findByText("Something slipped past. Try again in a moment.");
    expect(live().textContent).toBe("Search failed.");
    answer(fake, "search", { results: [mara], total: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("1 result");

    fireEvent.input(field(), { target: { value: "  " } });
    expect(live().textContent).toBe("");
    expect(screen.getByText("Find any character, place, or rule in your Story Bible.")).toBeTruthy();
  });

  it("without a session says it could not search", async () => {
    freshPage();
    renderScreen(<SearchView />, null);
    fireEvent.input(field(), { target: { value: "Mara" } });
    await screen.findByText("Not connected — could not search. Connect a project to search your Story Bible.");
    expect(live().textContent).toBe("Not connected. Could not search.");
  });
});
