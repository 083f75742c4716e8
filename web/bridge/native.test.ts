import { afterEach, describe, expect, it, vi } from "vitest";
import { native, onNativeEvent, plugins } from "./native";
import { NO_BRIDGE_ERROR, setNativeBridge, signalHostReady, type NativeBridge } from "./seam";
import { installFakeHost, removeFakeHost } from "../tests/fake-bridge/host";

function fakeBridge(result: unknown = null) {
  const bridge = {
    invoke: vi.fn<NativeBridge["invoke"]>().mockResolvedValue(result),
    listen: vi.fn<NativeBridge["listen"]>().mockResolvedValue(() => undefined),
  };
  setNativeBridge(bridge);
  return bridge;
}

afterEach(() => {
  setNativeBridge(null);
  removeFakeHost(window);
});

describe("native command wrappers", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["no arguments get an empty record", () => native.listWatchedSources(), "list_watched_sources", {}],
    ["watch-registry commands take the lease", () => native.startWatching({ path: "/a", ownerEpoch: 3 }), "start_watching", { path: "/a", ownerEpoch: 3 }],
    [
      "an optional epoch is passed as null",
      () => native.setAccountScope({ accountId: "u", legacyAccountId: null, adoptLegacy: true }),
      "set_account_scope",
      { transitionEpoch: null, accountId: "u", legacyAccountId: null, adoptLegacy: true },
    ],
    [
      "sync passes an absent destination as null",
      () => native.syncToQuillory({ projectPath: "/a", apiUrl: "x", sourceScope: { includeResearch: false, includeNonCompile: false, excludedUnitIds: [] }, transitionEpoch: 2 }),
      "sync_to_quillory",
      {
        destinationProjectId: null,
        projectPath: "/a",
        apiUrl: "x",
        sourceScope: { includeResearch: false, includeNonCompile: false, excludedUnitIds: [] },
        transitionEpoch: 2,
      },
    ],
    ["the credential key is the refresh token's", () => native.getCredential(), "get_credential", { key: "quillory_refresh_token" }],
    ["bundles are always confirmed, never with full paths", () => native.createDiagnosticBundle(), "create_diagnostic_bundle", { userConfirmed: true, includeFullPaths: false }],
    ["log lines carry an optional number", () => native.appendFrontendLog("INFO", "ui.error_boundary"), "append_frontend_log", { level: "INFO", code: "ui.error_boundary", num: null }],
    ["the shell plugin opens addresses", () => plugins.openUrl("https://x"), "plugin:shell|open", { path: "https://x" }],
  ])("%s", async (_, call, command, args) => {
    const bridge = fakeBridge();
    await call();
    expect(bridge.invoke).toHaveBeenCalledWith(command, args);
  });

  it("passes the command's error text through unchanged", async () => {
    const bridge = fakeBridge();
    bridge.invoke.mockRejectedValue("stale account transition");
    await expect(native.markSourceRecovered({ originalPath: "/a", transitionEpoch: 1 })).rejects.toBe("stale account transition");
  });

  it("uses the host's bridge when none is installed, and fails plainly without one", async () => {
    await expect(native.debugLogEnabled()).rejects.toBe(NO_BRIDGE_ERROR);
    const host = installFakeHost(window, { answers: { debug_log_enabled: { value: true }, debug_log_path: { error: "debug log is not enabled for this launch" } } });
    await expect(native.debugLogEnabled()).resolves.toBe(true);
    await expect(native.debugLogPath()).rejects.toBe("debug log is not enabled for this launch");
    await signalHostReady();
    expect(host.readyCount).toBe(1);
  });

  it("hands handlers the payload of the host's event message, and unsubscribes through the host", async () => {
    const host = installFakeHost(window);
    const handler = vi.fn();
    const stop = await onNativeEvent("mini:setting-changed", handler);
    expect(host.emit("mini:setting-changed", true)).toBe(1);
    expect(handler).toHaveBeenCalledWith(true);
    stop();
    await vi.waitFor(() => expect(host.listenerCount("mini:setting-changed")).toBe(0));
    expect(host.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("subscribes to events by name", async () => {
    const bridge = fakeBridge();
    const handler = vi.fn();
    await onNativeEvent("watcher:error", handler);
    expect(bridge.listen).toHaveBeenCalledWith("watcher:error", handler);
  });
});
