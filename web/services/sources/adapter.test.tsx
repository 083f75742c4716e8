// The source adapter over the fake native bridge: what a parse yields per platform and scope,
// and the focused-source unit list as the focus moves.
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { native, type ScrivenerDocument } from "../../bridge/native";
import { SYNC_PLAN_GONE } from "../../bridge/nativeFailures";
import { companionStore } from "../../state/store";
import { freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import type { FakeManuscript } from "../../tests/fake-bridge/host";
import { fnv1aHex } from "../../state/ids";
import { SourceAdapter, SYNC_PAGE_SIZE, unitFingerprints, useFocusedSourceUnits } from "./adapter";

useFreshPageCleanup();
afterEach(() => {
  vi.useRealTimers();
  cleanup();
});

const scriv = (title: string, documents: ScrivenerDocument[]): FakeManuscript => ({ kind: "scrivener", project: { title, documents } });
const fdx = (title: string, lines: Array<[type: string, text: string]>): FakeManuscript => ({
  kind: "final_draft",
  document: { title, paragraphs: lines.map(([type, text]) => ({ paragraph_type: { type }, text })), parser_version: "3" },
});

async function parse(manuscript: FakeManuscript, scope: ConstructorParameters<typeof SourceAdapter>[2] = null) {
  const path = manuscript.kind === "scrivener" ? "/w/Book.scriv" : "/w/Script.fdx";
  freshPage({ manuscripts: { [path]: manuscript } });
  const parsed = await new SourceAdapter(manuscript.kind, path, scope).getParsedProject();
  return {
    unitContents: [...parsed.unitContents],
    unitIds: parsed.sourceUnits.map((u) => u.id),
    content: parsed.content,
    statedTitle: parsed.statedTitle,
  };
}

describe("SourceAdapter.getParsedProject", () => {
  const research: ScrivenerDocument = {
    uuid: "r",
    title: "Research",
    item_type: "ResearchFolder",
    children: [{ uuid: "r1", title: "Notes", content: "Maps" }],
  };

  it.each([
    [
      "an item with a blank title keeps its text but is no listed unit",
      scriv("Book", [{ uuid: "a", title: "  ", content: "Only text" }]),
      null,
      { unitContents: [["a", "Only text"]], unitIds: [], content: "Only text", statedTitle: "Book" },
    ],
    [
      "an empty text is a unit of its own and adds nothing to the whole",
      scriv("Book", [
        { uuid: "a", title: "One", content: "", item_type: "Text" },
        { uuid: "b", title: "Two", content: "Second", item_type: "Text" },
        { uuid: "c", title: "Three", content: "Third", item_type: "Text" },
      ]),
      null,
      { unitContents: [["a", ""], ["b", "Second"], ["c", "Third"]], unitIds: ["a", "b", "c"], content: "Second\n\nThird", statedTitle: "Book" },
    ],
    [
      "a title of only spaces states none; research stays out by default",
      scriv("   ", [{ uuid: "a", title: "One", content: "A" }, research]),
      null,
      { unitContents: [["a", "A"]], unitIds: ["a"], content: "A", statedTitle: null },
    ],
    [
      "the research folder comes in when asked, excluded ids stay out",
      scriv(" Book ", [{ uuid: "a", title: "One", content: "A" }, research]),
      { includeResearch: true, excludedUnitIds: ["a"] },
      { unitContents: [["r1", "Maps"]], unitIds: ["r1"], content: "Maps", statedTitle: "Book" },
    ],
    [
      "a screenplay with no heading is one \"fdx-document\" unit",
      fdx("  Night Run ", [["Action", "FADE IN:"], ["Action", "She runs."]]),
      null,
      { unitContents: [["fdx-document", "FADE IN:\nShe runs."]], unitIds: [], content: "FADE IN:\nShe runs.", statedTitle: "Night Run" },
    ],
    [
      "the research switch changes nothing for a screenplay",
      fdx("", [["Action", "FADE IN:"], ["Action", "She runs."]]),
      { includeResearch: true, includeNonCompile: true },
      { unitContents: [["fdx-document", "FADE IN:\nShe runs."]], unitIds: [], content: "FADE IN:\nShe runs.", statedTitle: null },
    ],
    [
      "an excluded \"fdx-document\" leaves nothing",
      fdx("T", [["Action", "FADE IN:"]]),
      { excludedUnitIds: ["fdx-document"] },
      { unitContents: [], unitIds: [], content: "", statedTitle: "T" },
    ],
  ])("%s", async (_, manuscript, scope, expected) => {
    expect(await parse(manuscript, scope)).toEqual(expected);
  });

  it("a screenplay's preamble and scenes: units are the headed scenes, the whole joins every unit by one line break", async () => {
    const parsed = await parse(
      fdx("T", [
        ["Action", "COLD OPEN"],
        ["SceneHeading", "INT. KITCHEN - DAY"],
        ["Action", "Mara waits."],
        ["SceneHeading", "EXT. ROAD - NIGHT"],
        ["Dialogue", "Go."],
      ]),
    );
    expect(parsed.unitContents[0]).toEqual(["fdx-preamble", "COLD OPEN"]);
    expect(parsed.unitIds).toHaveLength(2);
    expect(parsed.content).toBe("COLD OPEN\nINT. KITCHEN - DAY\nMara waits.\nEXT. ROAD - NIGHT\nGo.");
  });

  it("rejects with the native error text", async () => {
    freshPage();
    await expect(new SourceAdapter("scrivener", "/w/Gone.scriv").getParsedProject()).rejects.toBe("File not found: /w/Gone.scriv");
  });
});

describe("SourceAdapter commands", () => {
  it("sends its own copy of the scope, and the mapping and canon calls with their defaults", async () => {
    const host = freshPage({ manuscripts: { "/w/Book.scriv": scriv("Book", []) } });
    const excluded = ["x"];
    const adapter = new SourceAdapter("scrivener", "/w/Book.scriv", { includeNonCompile: true, excludedUnitIds: excluded });
    excluded.push("y");
    await adapter.syncChangedUnits({ apiUrl: "http://api.test/api" });
    expect(await adapter.recordUnitMapping({ externalId: "a", documentId: "d", version: "pending" })).toBe(true);
    await adapter.markCanonVersionChanged("cv-2");
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      [
        "sync_to_quillory",
        {
          destinationProjectId: null,
          projectPath: "/w/Book.scriv",
          apiUrl: "http://api.test/api",
          sourceScope: { includeResearch: false, includeNonCompile: true, excludedUnitIds: ["x"] },
          transitionEpoch: 0,
          pageSize: SYNC_PAGE_SIZE,
        },
      ],
      [
        "record_unit_mapping",
        { projectPath: "/w/Book.scriv", externalId: "a", documentId: "d", version: "pending", destinationProjectId: null, transitionEpoch: 0 },
      ],
      ["mark_canon_version_changed", { canonVersion: "cv-2", transitionEpoch: 0 }],
    ]);
  });
});

describe("SourceAdapter.syncChangedUnits over pages", () => {
  const BIG = "/w/Big.scriv";
  const scenes = (count: number): ScrivenerDocument[] =>
    Array.from({ length: count }, (_, i) => ({ uuid: `s${i}`, title: `Scene ${i + 1}`, content: `Text of scene ${i + 1}.`, item_type: "Text" }));
  const complete = () => native.markSyncComplete({ projectPath: BIG, accepted: true, error: null, failedUnitIds: null, transitionEpoch: 0 });

  it.each([
    ["a small project: one answer, as before", 3, 0],
    ["exactly one page: no further page is asked", SYNC_PAGE_SIZE, 0],
    ["one past a page: the last unit comes in a page of its own", SYNC_PAGE_SIZE + 1, 1],
    ["a large project: every unit, in order, over several pages", 2 * SYNC_PAGE_SIZE + 17, 2],
  ])("%s", async (_name, count, furtherPages) => {
    const host = freshPage({ manuscripts: { [BIG]: scriv("Big", scenes(count)) } });
    const adapter = new SourceAdapter("scrivener", BIG);

    const first = await adapter.syncChangedUnits({ apiUrl: "" });
    expect(first.changed_units.map((u) => u.external_id)).toEqual(scenes(count).map((d) => d.uuid));
    expect(first).not.toHaveProperty("paging");
    await complete();
    // Saved again unchanged: the baseline the check compares against is every unit's.
    const again = await adapter.syncChangedUnits({ apiUrl: "" });
    expect(again.changed_units).toEqual([]);
    expect(Object.keys(again.accepted_unit_hashes)).toEqual(scenes(count).map((d) => d.uuid));

    const pages = host.calls.filter((c) => c.cmd === "sync_plan_page").map((c) => c.args.part);
    expect(pages).toEqual([...Array<string>(furtherPages).fill("changed_units"), ...Array<string>(furtherPages).fill("accepted_unit_hashes")]);
  });

  it.each([
    ["refused by the native side", { error: "sync plan is no longer kept; sync again" }],
    ["ending before the plan's length", { value: [] }],
  ])("a page %s fails the whole plan, never a part of it", async (_name, answer) => {
    const host = freshPage({ manuscripts: { [BIG]: scriv("Big", scenes(SYNC_PAGE_SIZE + 5)) } });
    host.script("sync_plan_page", answer);
    const failed = await new SourceAdapter("scrivener", BIG).syncChangedUnits({ apiUrl: "" }).then(
      () => null,
      (error: unknown) => String(error),
    );
    expect(failed).toContain(SYNC_PLAN_GONE);
    // The next sync reads a whole plan again.
    await expect(new SourceAdapter("scrivener", BIG).syncChangedUnits({ apiUrl: "" })).resolves.toHaveProperty("changed_units.length", SYNC_PAGE_SIZE + 5);
  });
});

describe("useFocusedSourceUnits", () => {
  const A = "/w/A.scriv";
  const B = "/w/B.scriv";

  it("drops a late parse of the source that lost the focus, and is not loaded until the new one arrives", async () => {
    vi.useFakeTimers();
    const host = freshPage({
      manuscripts: {
        [A]: scriv("A", []),
        [B]: scriv("B", [{ uuid: "b1", title: "Bee", content: "text" }]),
      },
      answers: { parse_scrivener_project: { delayMs: 60, value: { title: "A", documents: [{ uuid: "a1", title: "Ay", content: "x" }] } } },
    });
    companionStore.setState({ watchedPaths: [A, B], focusedPath: A });
    const { result } = renderHook(() => useFocusedSourceUnits());
    expect(result.current).toEqual({ units: [], loaded: false });
    act(() => companionStore.getState().setFocusedPath(B));
    // B's parse answers at once, A's 60 ms later.
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current).toMatchObject({ loaded: true });
    expect(result.current.units.map((u) => u.id)).toEqual(["b1"]);
    await act(() => vi.advanceTimersByTimeAsync(60));
    expect(result.current.units.map((u) => u.id)).toEqual(["b1"]);
    expect(host.calls.filter((c) => c.cmd === "parse_scrivener_project").map((c) => c.args.path)).toEqual([A, B]);
  });

  it("keeps the shown list through a parse that found the same units, and follows one that did not", async () => {
    const host = freshPage({ manuscripts: { [A]: scriv("A", [{ uuid: "a1", title: "Ay", content: "x" }]) } });
    companionStore.setState({ watchedPaths: [A] });
    const { result } = renderHook(() => useFocusedSourceUnits());
    await waitFor(() => expect(result.current.loaded).toBe(true));
    const shown = result.current.units;
    const parses = () => host.commands().filter((c) => c === "parse_scrivener_project").length;
    act(() => companionStore.getState().setLastChangeDetectedAtFor(A, "2026-03-01T12:00:00.000Z"));
    await waitFor(() => expect(parses()).toBe(2));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(result.current.units).toBe(shown);
    host.script("parse_scrivener_project", { value: { title: "A", documents: [{ uuid: "a1", title: "Ay", content: "x, revised" }] } });
    act(() => companionStore.getState().setLastChangeDetectedAtFor(A, "2026-03-01T12:00:05.000Z"));
    await waitFor(() => expect(result.current.units[0]?.content).toBe("x, revised"));
  });

  it("parses again after a save, not after a sync, and shows a failed parse as an empty loaded list", async () => {
    const host = freshPage({ manuscripts: { [A]: scriv("A", [{ uuid: "a1", title: "Ay", content: "x" }]) } });
    companionStore.setState({ watchedPaths: [A] });
    const { result } = renderHook(() => useFocusedSourceUnits());
    await waitFor(() => expect(result.current).toMatchObject({ loaded: true, units: [{ id: "a1" }] }));
    host.script("parse_scrivener_project", { error: "corrupt_scrivx: unterminated document" });
    act(() => companionStore.getState().setLastChangeDetectedAtFor(A, "2026-03-01T12:00:00.000Z"));
    await waitFor(() => expect(result.current).toEqual({ units: [], loaded: true }));
    // A sync keeps its own parse when it needs one: its end alone reads nothing.
    act(() => companionStore.getState().setSyncStateFor(A, { lastSyncedAt: "2026-03-01T12:01:00.000Z" }));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(host.commands().filter((c) => c === "parse_scrivener_project")).toHaveLength(2);
    act(() => companionStore.getState().setLastChangeDetectedAtFor(A, "2026-03-01T12:02:00.000Z"));
    await waitFor(() => expect(result.current.units).toHaveLength(1));
    expect(host.commands().filter((c) => c === "parse_scrivener_project")).toHaveLength(3);
  });
});

describe("unit fingerprints", () => {
  it("follow each parse's texts: a changed, moved or repeated text is hashed as it is now", () => {
    const parses: [string, string][][] = [
      [["a", "One."], ["b", "Two."], ["c", "Three."]],
      // b changed, c took a's text, a took c's, and d repeats the new b.
      [["a", "Three."], ["b", "Two, longer."], ["c", "One."], ["d", "Two, longer."]],
      // Back to a text only the first parse had.
      [["a", "One."], ["b", "Two."]],
    ];
    for (const units of parses) {
      const prints = unitFingerprints(new Map(units));
      expect([...prints]).toEqual(units.map(([id, text]) => [id, fnv1aHex(text)]));
    }
  });
});
