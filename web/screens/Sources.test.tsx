import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore } from "../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { SourcesList } from "./Sources";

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
