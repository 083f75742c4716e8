import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore } from "../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { announcementFor, FindingsDashboard } from "./FindingsDashboard";

useFreshPageCleanup();
afterEach(cleanup);

async function show(watchedPaths: string[]) {
  freshPage({});
  companionStore.setState({ watchedPaths, focusedPath: watchedPaths[0] ?? null });
  render(
    <QueryClientProvider client={new QueryClient()}>
      <FindingsDashboard />
    </QueryClientProvider>,
  );
  await act(flush);
}

describe("FindingsDashboard", () => {
  it("with nothing watched shows only the empty card and asks to connect", async () => {
    await show([]);
    expect(screen.getByText("No manuscripts watched yet. Link a Scrivener or Final Draft manuscript to get started.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add a manuscript" })).toBeTruthy();
    expect(screen.queryAllByRole("status").filter((s) => s.textContent !== "")).toEqual([]);
    expect(screen.getByText("Connect to Quillory to run validations.")).toBeTruthy();
  });

  it.each([
    [["/w/One.scriv"], 0],
    [["/w/One.scriv", "/w/Two.fdx"], 2],
  ])("makes rows choosable only when several sources are watched (%j)", async (paths, pressable) => {
    await show(paths);
    expect(screen.queryAllByRole("button", { pressed: true }).length + screen.queryAllByRole("button", { pressed: false }).length).toBe(pressable);
  });

  it.each([
    [0, "Validation complete. No issues found."],
    [1, "Validation complete. 1 issue found."],
    [2, "Validation complete. 2 issues found."],
  ])("announces %d findings", (n, text) => expect(announcementFor(n)).toBe(text));
});
