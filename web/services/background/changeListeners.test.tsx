// Watcher events into change marks, through the fake native bridge.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { companionStore, selectSource } from "../../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { FinalDraftChangeListener, ScrivenerChangeListener } from "./changeListeners";
import { aggregateTrayStatus } from "./status";

useFreshPageCleanup();
afterEach(() => cleanup());

const FDX = "/w/Script.fdx";
const SCRIV = "/w/Book.scriv";

async function listening() {
  const host = freshPage();
  companionStore.setState({ watchedPaths: [FDX, SCRIV] });
  render(
    <>
      <FinalDraftChangeListener />
      <ScrivenerChangeListener />
    </>,
  );
  await act(flush);
  const emit = (event: string, payload: Record<string, unknown>) => act(() => void host.emit(event, { transition_epoch: 0, timestamp: "1s", ...payload }));
  return { host, emit };
}

const revision = (path: string) => selectSource(companionStore.getState(), path).sync?.observedSaveRevision ?? 0;

describe("change listeners", () => {
  it("drops a repeat of the last accepted content hash, and accepts it again after an account change", async () => {
    const { emit } = await listening();
    emit("fdx:changes-detected", { file_path: FDX, content_hash: "h1" });
    emit("fdx:changes-detected", { file_path: FDX, content_hash: "h1" });
    expect(revision(FDX)).toBe(1);
    expect(selectSource(companionStore.getState(), FDX).lastChangeDetectedAt).toBeTruthy();
    act(() => {
      companionStore.getState().bumpAuthGeneration();
    });
    emit("fdx:changes-detected", { file_path: FDX, content_hash: "h1" });
    expect(revision(FDX)).toBe(2);
  });

  it("keeps separate filters for binder changes and document changes", async () => {
    const { emit } = await listening();
    emit("scrivener:changes-detected", { bundle_path: SCRIV, content_hash: "h", changed_uuids: [] });
    emit("scrivener:binder-changed", { bundle_path: SCRIV, content_hash: "h", changes: [] });
    expect(revision(SCRIV)).toBe(2);
  });

  it.each([
    ["a path that is not watched", { file_path: "/w/Other.fdx", content_hash: "h" }],
    ["a former account's watcher", { file_path: FDX, content_hash: "h", transition_epoch: 7 }],
    ["a Scrivener path on the Final Draft event", { file_path: SCRIV, content_hash: "h" }],
  ])("ignores %s", async (_name, payload) => {
    const { emit } = await listening();
    emit("fdx:changes-detected", payload);
    expect(companionStore.getState().sources).toEqual({});
  });

  it("reports missing and recovered sources to the registry with the event's epoch", async () => {
    const { host, emit } = await listening();
    emit("scrivener:source-missing", { path: "/w/Gone.scriv" });
    emit("fdx:source-recovered", { path: FDX });
    await act(flush);
    expect(host.calls.filter((c) => c.cmd.startsWith("mark_source")).map((c) => [c.cmd, c.args])).toEqual([
      ["mark_source_needs_relink", { originalPath: "/w/Gone.scriv", transitionEpoch: 0 }],
      ["mark_source_recovered", { originalPath: FDX, transitionEpoch: 0 }],
    ]);
  });

  it("records a missing project on its source while it is missing, so the tray and the mini window no longer say watching", async () => {
    const { emit } = await listening();
    act(() => {
      companionStore.setState({ fileWatcherActive: true });
      for (const path of [FDX, SCRIV]) companionStore.getState().setConnectionFor(path, "connected");
    });
    const failure = () => selectSource(companionStore.getState(), SCRIV).sessionFailure;
    emit("scrivener:source-missing", { path: SCRIV });
    expect(failure()).toBe("moved_project");
    expect(aggregateTrayStatus(companionStore.getState())).toBe("error");
    emit("scrivener:source-recovered", { path: SCRIV });
    expect(failure()).toBeUndefined();
    expect(aggregateTrayStatus(companionStore.getState())).toBe("watching");
    // A failure of another cause is neither replaced nor ended by the project's presence.
    act(() => companionStore.getState().setSessionFailureFor(FDX, "update_required"));
    emit("fdx:source-missing", { path: FDX });
    emit("fdx:source-recovered", { path: FDX });
    expect(selectSource(companionStore.getState(), FDX).sessionFailure).toBe("update_required");
  });
});
