// The tray status of the whole companion, the tray's pause-and-resume, and the
// publisher's calls, against the fake native bridge.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SourceServicesContext, type SourceServices } from "../sources/sessionManager";
import { ValidationRuns, ValidationRunsContext } from "../validation/runner";
import { companionStore, initialCompanionData, selectSource, type CompanionData, type SourceRecord } from "../../state/store";
import { flush, freshPage, useFreshPageCleanup } from "../../tests/support/accountHarness";
import { aggregateTrayStatus, StatusPublisher, toggleWatching } from "./status";

useFreshPageCleanup();
afterEach(() => {
  cleanup();
});

const A = "/w/A.scriv";
const B = "/w/B.fdx";
const C = "/w/C.scriv";

const withState = (patch: Partial<CompanionData>): CompanionData => ({ ...initialCompanionData(), fileWatcherActive: true, ...patch });
const two = (records: Record<string, SourceRecord> = {}, patch: Partial<CompanionData> = {}) =>
  withState({ watchedPaths: [A, B], sources: { [A]: { connection: "connected", ...records[A] }, [B]: { connection: "connected", ...records[B] } }, ...patch });

describe("aggregateTrayStatus", () => {
  it.each<[string, CompanionData, string]>([
    ["nothing watched, signed in", withState({ token: "t" }), "no_project"],
    ["nothing watched, signed out", withState({}), "signed_out"],
    ["both watching", two(), "watching"],
    ["one watching, one offline", two({ [B]: { connection: "disconnected" } }), "offline"],
    ["a disconnected drive", two({ [B]: { sessionFailure: "drive_disconnected" } }), "error"],
    ["a source that cannot be read", two({ [B]: { sessionFailure: "permission_denied" } }), "error"],
    // The footer keeps "Connected" beside the book's notice: no "Error" in the tray to contradict it.
    ["a book gone from the service", two({ [B]: { sessionFailure: "project_missing" } }), "warning"],
    ["a failed check after a good sync", two({ [A]: { validation: { status: "error" } } }), "error"],
    ["a check running", two({ [A]: { validation: { status: "validating" } } }), "validating"],
    ["a cloud-synced folder", two({ [A]: { cloudSyncWarning: "dropbox" } }), "warning"],
    ["watching switched off", two({}, { fileWatcherActive: false }), "paused"],
  ])("%s → %s", (_name, state, expected) => {
    expect(aggregateTrayStatus(state)).toBe(expected);
  });
});

describe("toggleWatching", () => {
  function threeSources(options: Parameters<typeof freshPage>[0] = {}) {
    const host = freshPage(options);
    companionStore.setState({ watchedPaths: [A, B, C], fileWatcherActive: true, sources: { [A]: { sourceId: "id-a" } } });
    return host;
  }
  const paused = () => [A, B, C].map((p) => selectSource(companionStore.getState(), p).settings?.paused ?? false);

  it("pauses every active source and resumes exactly those, not a source paused by hand", async () => {
    const host = threeSources();
    const handPaused = "/w/Hand.scriv";
    companionStore.setState({ watchedPaths: [A, B, C, handPaused] });
    companionStore.getState().updateSourceSettings(handPaused, { paused: true });
    await toggleWatching();
    expect(paused()).toEqual([true, true, true]);
    expect(companionStore.getState().fileWatcherActive).toBe(false);
    const ids = companionStore.getState().globallyPausedSourceIds;
    expect(ids).toHaveLength(3);
    expect(ids[0]).toBe("id-a");
    expect(host.commands().filter((c) => c === "stop_watching")).toHaveLength(3);
    expect(host.calls.find((c) => c.cmd === "update_source_settings")?.args).toMatchObject({ path: A, globallyPaused: true, settings: { paused: true } });

    host.calls.length = 0;
    await toggleWatching();
    expect(paused()).toEqual([false, false, false]);
    expect(selectSource(companionStore.getState(), handPaused).settings?.paused).toBe(true);
    expect(host.calls.filter((c) => c.cmd === "start_watching").map((c) => c.args.path)).toEqual([A, B, C]);
    expect(companionStore.getState().globallyPausedSourceIds).toEqual([]);
    expect(companionStore.getState().fileWatcherActive).toBe(true);
  });

  it("puts back one source whose watcher did not stop and still switches the next", async () => {
    const host = threeSources({ answers: { stop_watching: [{ value: true }, { error: "poisoned lock: another task failed inside" }] } });
    await toggleWatching();
    expect(paused()).toEqual([true, false, true]);
    const bSettings = host.calls.filter((c) => c.cmd === "update_source_settings" && c.args.path === B);
    expect(bSettings.map((c) => c.args.globallyPaused)).toEqual([true, false]);
    expect(host.calls.filter((c) => c.cmd === "start_watching").map((c) => c.args.path)).toEqual([B]);
    expect(companionStore.getState().fileWatcherActive).toBe(true);
  });

  it("records a cloud-synced folder reported on resume, and clears it when a resume reports none", async () => {
    const host = threeSources({ answers: { start_watching: [{ value: { success: true, cloud_sync_warning: "dropbox" } }] } });
    companionStore.getState().setCloudSyncWarning(C, "icloud");
    await toggleWatching();
    await toggleWatching();
    expect([A, B, C].map((p) => selectSource(companionStore.getState(), p).cloudSyncWarning)).toEqual(["dropbox", undefined, undefined]);
    expect(host.commands().filter((c) => c === "start_watching")).toHaveLength(3);
  });
});

describe("StatusPublisher", () => {
  it("sends the tray and mini statuses only when they change, and a refused tray status again", async () => {
    const host = freshPage({ answers: { update_tray_status: { error: "tray busy" } } });
    companionStore.setState({ token: "t" });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <StatusPublisher />
      </QueryClientProvider>,
    );
    await act(flush);
    act(() => {
      companionStore.getState().setEntitySearchDraft("a");
      companionStore.getState().setEntitySearchDraft("ab");
    });
    await act(flush);
    // The first report was refused, so the next publish sends it again; later ones, unchanged, stay home.
    const unchanged = { status: "no_project", watcherActive: false, sessionReady: false, sourceFocused: false, signedIn: true };
    expect(host.calls.filter((c) => c.cmd === "update_tray_status").map((c) => c.args)).toEqual([unchanged, unchanged]);
    act(() => companionStore.getState().setEntitySearchDraft("abc"));
    await act(flush);
    expect(host.calls.filter((c) => c.cmd === "update_tray_status")).toHaveLength(2);
    expect(host.calls.filter((c) => c.cmd === "publish_mini_status").map((c) => c.args.status)).toEqual([
      { state: "no_project", openCount: null, kinds: [], scope: null },
    ]);
    act(() => companionStore.getState().setToken(null));
    await act(flush);
    expect(host.calls.filter((c) => c.cmd === "publish_mini_status")).toHaveLength(2);
    // The tray tells signed in from a session not open yet.
    expect(host.calls.filter((c) => c.cmd === "update_tray_status").at(-1)?.args).toMatchObject({ sessionReady: false, signedIn: false });
  });

  it("pauses watching when the tray asks", async () => {
    const host = freshPage();
    companionStore.setState({ watchedPaths: [A], fileWatcherActive: true });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <StatusPublisher />
      </QueryClientProvider>,
    );
    await act(flush);
    await act(async () => {
      host.emit("tray:toggle-watching", null);
      await flush();
    });
    expect(selectSource(companionStore.getState(), A).settings?.paused).toBe(true);
  });
});

describe("StatusPublisher: the tray's check request", () => {
  it("runs a whole-text check of the focused source", async () => {
    freshPage();
    companionStore.setState({ watchedPaths: [A], focusedPath: A });
    const validate = vi.fn(async () => ({ is_valid: true, errors: [], warnings: [], info: [], total_issues: 0 }));
    const context = {
      client: { validate, validateUnit: vi.fn(), listProjectDocumentReadiness: vi.fn(), listValidations: async () => ({ validations: [] }) },
      syncDocument: async () => ({ content: "Text.", ingestion: "ready", documentIds: [] }),
      isSessionReady: true,
      sessionError: null,
    };
    const services = { ...context, contextFor: () => context } as unknown as SourceServices;
    const host = window.__fakeHost!;
    render(
      <QueryClientProvider client={new QueryClient()}>
        <ValidationRunsContext.Provider value={new ValidationRuns()}>
          <SourceServicesContext.Provider value={services}>
            <StatusPublisher />
          </SourceServicesContext.Provider>
        </ValidationRunsContext.Provider>
      </QueryClientProvider>,
    );
    await act(flush);
    await act(async () => {
      host.emit("tray:validate-requested", null);
      await flush();
    });
    expect(validate).toHaveBeenCalledWith(expect.objectContaining({ initiatedBy: "user", content: "Text." }));
    expect(host.calls.filter((c) => c.cmd === "update_tray_status").at(-1)?.args).toMatchObject({ sessionReady: true, sourceFocused: true });
  });
});
