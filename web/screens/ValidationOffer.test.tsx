import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installSourceAnalytics } from "../services/sources/analytics";
import { companionStore, selectSourceSettings } from "../state/store";
import { freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import type { FakeHostOptions } from "../tests/fake-bridge/host";
import { ValidationOffer } from "./ValidationOffer";

useFreshPageCleanup();
afterEach(() => {
  cleanup();
  installSourceAnalytics(null);
});

const PATH = "/w/Script.fdx";

function show(options: FakeHostOptions = {}) {
  const host = freshPage(options);
  const events: Array<[string, Record<string, unknown>]> = [];
  installSourceAnalytics((name, props) => events.push([name, props]));
  companionStore.setState({ watchedPaths: [PATH], indexedPaths: [PATH], sources: { [PATH]: { connection: "connected", sourceId: "final_draft:abc" } } });
  render(<ValidationOffer path={PATH} />);
  return { host, events };
}

describe("ValidationOffer", () => {
  it("offers automatic checks for an indexed, connected manual source and saves the choice", async () => {
    const { host, events } = show();
    expect(screen.getByRole("region", { name: "Automatic validation" })).toBeTruthy();
    expect(screen.getByText(/checks about 2 seconds after a save; "When I pause" waits 30 seconds after your last save\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "When I pause" }));
    await waitFor(() => expect(screen.queryByRole("region")).toBeNull());
    const saved = host.calls.find((c) => c.cmd === "update_source_settings");
    expect(saved?.args).toMatchObject({ path: PATH, settings: { frequency: "idle" } });
    expect(events.map(([n]) => n)).toEqual(["companion.validation_offer_shown", "companion.validation_offer_accepted"]);
    expect(events[1][1]).toEqual({ path: PATH, platform: "final_draft", to: "idle" });
  });

  it("puts the frequency back and says so when the setting cannot be saved", async () => {
    show({ answers: { update_source_settings: { error: "account transition busy; try again" } } });
    fireEvent.click(screen.getByRole("button", { name: "After each save" }));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "Quillory couldn't save this setting. Try again.");
    expect(selectSourceSettings(companionStore.getState(), PATH).frequency).toBe("manual");
  });

  it("stays dismissed by source id after the source is relinked to another path", () => {
    show();
    fireEvent.click(screen.getByRole("button", { name: "Keep manual" }));
    expect(screen.queryByRole("region")).toBeNull();
    cleanup();
    const moved = "/w/Moved.fdx";
    act(() => companionStore.getState().relinkWatchedPath(PATH, moved));
    companionStore.getState().setConnectionFor(moved, "connected");
    render(<ValidationOffer path={moved} />);
    expect(screen.queryByRole("region")).toBeNull();
  });
});
