import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore, type SyncState } from "../state/store";
import type { FakeAnswer, FakeHostControl } from "../tests/fake-bridge/host";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { withQueries } from "../tests/support/queries";
import { REMOVE_FAILED, SourceRow, SourcesList } from "./Sources";

useFreshPageCleanup();
afterEach(cleanup);

describe("SourcesList", () => {
  it.each([
    ["removal", "button", (name: string) => `Stop watching ${name}`],
    ["check frequency", "combobox", (name: string) => `Validation frequency for ${name}`],
    ["pause", "button", (name: string) => `Pause watching ${name}`],
  ])("names each manuscript's %s control with its manuscript", async (_control, role, accessibleName) => {
    freshPage({});
    companionStore.setState({ watchedPaths: ["/w/Dawn.scriv", "/w/Dusk.scriv", "/w/Night.fdx"] });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <SourcesList />
      </QueryClientProvider>,
    );
    await act(flush);
    for (const name of ["Dawn.scriv", "Dusk.scriv", "Night.fdx"]) expect(screen.getAllByRole(role, { name: accessibleName(name) })).toHaveLength(1);
  });

  it("offers the compile settings for a Scrivener bundle only, whatever the case of its ending", async () => {
    freshPage({});
    const paths = ["/w/DAWN.SCRIV", "/w/Dusk.scriv/", "/w/Night.fdx", "/w/Drafts"];
    companionStore.setState({ watchedPaths: paths });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <SourcesList />
      </QueryClientProvider>,
    );
    await act(flush);
    // One group per bundle; the screenplay and the folder of no kind have none.
    expect(screen.getAllByRole("group", { name: "Compile behavior" })).toHaveLength(2);
  });
});

describe("a manuscript's settings card", () => {
  const PATH = "/w/Dawn.scriv";
  const card = () => screen.queryByRole("article", { name: "Dawn.scriv" });
  const calls = (host: FakeHostControl, cmd: string) => host.calls.filter((c) => c.cmd === cmd).length;
  const stopWatching = async () => {
    fireEvent.click(screen.getByRole("button", { name: "Stop watching Dawn.scriv" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Stop watching" }));
  };
  const pause = async () => void fireEvent.click(screen.getByRole("button", { name: "Pause watching Dawn.scriv" }));

  const cases: Array<{ name: string; answers: Record<string, FakeAnswer>; step: () => Promise<void>; gone: boolean; said: string | null; command: string }> = [
    { name: "a removal the native side refuses keeps the card and says so", answers: { remove_source: { error: "store: database is locked" } }, step: stopWatching, gone: false, said: REMOVE_FAILED, command: "remove_source" },
    { name: "a removal takes the card away", answers: {}, step: stopWatching, gone: true, said: null, command: "remove_source" },
    { name: "a pause the watcher refuses says so and offers it again", answers: { stop_watching: { error: "watcher busy" } }, step: pause, gone: false, said: "Quillory couldn't pause watching this manuscript.", command: "stop_watching" },
  ];
  it.each(cases)("$name", async ({ answers, step, gone, said, command }) => {
    const host = freshPage({ answers });
    companionStore.setState({ watchedPaths: [PATH] });
    render(<SourcesList />, withQueries());
    await act(flush);
    await step();
    await act(flush);
    await act(flush);
    expect(calls(host, command)).toBe(1);
    expect(card() === null).toBe(gone);
    if (said === null) return;
    const alert = screen.getByText(said);
    expect(alert).toBeTruthy();
    if (command === "stop_watching") expect(within(alert.closest("[role=alert]") as HTMLElement).getByRole("button", { name: "Try again" })).toBeTruthy();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("a dashboard row's copy warning", () => {
  const PATH = "/w/Copy.scriv";
  const STORED = "/w/Original.scriv";
  const CONFLICT: FakeAnswer = { value: { stored_path: STORED, new_path: PATH } };
  const NONE: FakeAnswer = { value: null, times: 99 };
  const strip = () => screen.queryByText("This looks like a copy of a manuscript you already added. Nothing is sent until you choose.");
  type Step = Partial<SyncState> & { sourceId?: string };
  const step = async ({ sourceId, ...sync }: Step) => {
    await act(async () => {
      const s = companionStore.getState();
      if (sourceId !== undefined) s.setSourceId(PATH, sourceId);
      s.setSyncStateFor(PATH, sync);
    });
    // The answers, and the asks they lead to.
    for (let i = 0; i < 3; i++) await act(flush);
  };
  const SAVE: Step[] = [{ status: "syncing" }, { status: "idle" }];

  it.each<[string, { sourceId?: string; pending?: boolean }, FakeAnswer[], Step[], number, boolean]>([
    ["a registered source's saves ask nothing more", { sourceId: "src-1" }, [NONE], [...SAVE, ...SAVE, ...SAVE], 1, false],
    ["a sync refused for the choice shows it", {}, [CONFLICT, CONFLICT, CONFLICT, NONE], [{ status: "syncing" }, { status: "idle", identityChoicePending: true }], 3, true],
    ["a pending choice goes once a sync went through without it", { pending: true }, [CONFLICT, CONFLICT, NONE], [{ status: "syncing" }, { status: "idle", sourceId: "src-1" }], 3, false],
    ["a failed sync asks again", { sourceId: "src-1" }, [{ value: null }, CONFLICT, CONFLICT, NONE], [{ status: "syncing" }, { status: "error" }], 2, true],
  ])("%s", async (_name, start, answers, steps, asks, shown) => {
    const host = freshPage({ answers: { get_identity_conflict: answers } });
    const s = companionStore.getState();
    companionStore.setState({ watchedPaths: [PATH] });
    if (start.sourceId) s.setSourceId(PATH, start.sourceId);
    if (start.pending) s.setSyncStateFor(PATH, { identityChoicePending: true });
    render(<SourceRow path={PATH} active={false} interactive needsRelink={false} onSelect={() => undefined} />);
    await act(flush);
    for (const next of steps) await step(next);
    expect(host.calls.filter((c) => c.cmd === "get_identity_conflict")).toHaveLength(asks);
    expect(strip() !== null).toBe(shown);
  });
});
