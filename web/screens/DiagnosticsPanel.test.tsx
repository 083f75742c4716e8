import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setAnalyticsSink } from "../services/analytics/capture";
import { companionStore } from "../state/store";
import type { FakeHostControl, FakeHostOptions } from "../tests/fake-bridge/host";
import { freshPage, useFakeService, useFreshPageCleanup } from "../tests/support/accountHarness";
import { withQueries } from "../tests/support/queries";
import { DIAGNOSTICS_TEXT, DiagnosticsPanel } from "./DiagnosticsPanel";
import { PrivacyPanel } from "./PrivacyPanel";

const fake = useFakeService();
useFreshPageCleanup();
afterEach(() => {
  cleanup();
  setAnalyticsSink(null);
});

const BUNDLE = { schema: "quillory.companion.diagnostics/1", manuscript_text_included: false, app: { version: "0.1.24" }, errors: [] };
const EXPORT = { value: { bundle: BUNDLE, exportId: "diag-7" } };

function open(options: FakeHostOptions = {}, signedIn = false): FakeHostControl {
  const host = freshPage(options, fake.url);
  if (signedIn) companionStore.getState().setToken(fake.issueAccessToken());
  render(<DiagnosticsPanel />, withQueries());
  return host;
}

const debugSwitch = () => screen.getByRole("switch", { name: DIAGNOSTICS_TEXT.switchLabel });
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const calls = (host: FakeHostControl, cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("DiagnosticsPanel", () => {
  it("shows this launch's log file and the switch for the next launch, with the restart note while they differ", async () => {
    const host = open({
      answers: {
        debug_log_enabled: { value: true },
        debug_log_path: { value: "/home/writer/.local/share/com.quillory.companion/debug.log" },
        debug_log_persisted_enabled: { value: true },
      },
    });
    expect(screen.getByRole("heading", { name: "Diagnostics" }).id).toBe("settings-diagnostics");
    expect(screen.getByText(DIAGNOSTICS_TEXT.intro)).toBeTruthy();
    await waitFor(() => expect(debugSwitch().getAttribute("aria-checked")).toBe("true"));
    expect(screen.getByText("/home/writer/.local/share/com.quillory.companion/debug.log").parentElement?.textContent).toBe(
      "Log file: /home/writer/.local/share/com.quillory.companion/debug.log",
    );
    expect(screen.queryByText(DIAGNOSTICS_TEXT.restartNote)).toBeNull();
    fireEvent.click(debugSwitch());
    expect(debugSwitch().getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText(DIAGNOSTICS_TEXT.restartNote)).toBeTruthy();
    await waitFor(() => expect(calls(host, "set_debug_log_enabled")).toEqual([{ enabled: false }]));
  });

  it("a switch that cannot be saved goes back and says so; unknown state keeps it disabled", async () => {
    open({
      answers: {
        debug_log_enabled: { value: false },
        debug_log_persisted_enabled: { value: false },
        set_debug_log_enabled: { error: "Permission denied (os error 13)" },
      },
    });
    expect(debugSwitch().hasAttribute("disabled")).toBe(true);
    await waitFor(() => expect(debugSwitch().hasAttribute("disabled")).toBe(false));
    expect(screen.queryByText(/Log file:/)).toBeNull();
    fireEvent.click(debugSwitch());
    expect(screen.getByText(DIAGNOSTICS_TEXT.restartNote)).toBeTruthy();
    await screen.findByText(DIAGNOSTICS_TEXT.switchFailed);
    expect(debugSwitch().getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByText(DIAGNOSTICS_TEXT.restartNote)).toBeNull();
  });

  it("exports while signed out: the bundle to copy, Send to support disabled with the sign-in text", async () => {
    const sent: [string, Record<string, unknown>][] = [];
    setAnalyticsSink((name, properties) => sent.push([name, properties]));
    const host = open({ answers: { create_diagnostic_bundle: EXPORT } });
    fireEvent.click(button("Export diagnostics"));
    const area = (await screen.findByLabelText(DIAGNOSTICS_TEXT.bundleLabel)) as HTMLTextAreaElement;
    expect(area.readOnly).toBe(true);
    expect(area.rows).toBe(8);
    expect(area.value).toBe(JSON.stringify(BUNDLE, null, 2));
    expect(button("Send to support").disabled).toBe(true);
    expect(screen.getByText(DIAGNOSTICS_TEXT.signInHint)).toBeTruthy();
    expect(calls(host, "create_diagnostic_bundle")).toEqual([{ userConfirmed: true, includeFullPaths: false }]);
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0][0]).toBe("companion.diagnostic_bundle_created");
    expect(sent[0][1].size_bytes).toBe(new TextEncoder().encode(JSON.stringify(BUNDLE)).length);
  });

  it("a failed export forgets the bundle it had", async () => {
    open({ answers: { create_diagnostic_bundle: [EXPORT, { error: "not implemented: create_diagnostic_bundle" }] } });
    fireEvent.click(button("Export diagnostics"));
    await screen.findByLabelText(DIAGNOSTICS_TEXT.bundleLabel);
    fireEvent.click(button("Export diagnostics"));
    await screen.findByText(DIAGNOSTICS_TEXT.exportFailed);
    expect(screen.queryByLabelText(DIAGNOSTICS_TEXT.bundleLabel)).toBeNull();
  });

  it("sends the checked bundle to support, acknowledges it and shows the reference", async () => {
    const host = open({ answers: { create_diagnostic_bundle: EXPORT, prepare_diagnostic_upload: { value: BUNDLE } } }, true);
    fireEvent.click(button("Export diagnostics"));
    await screen.findByText(DIAGNOSTICS_TEXT.sendHint);
    fireEvent.click(button("Send to support"));
    const status = await screen.findByRole("status");
    expect(status.textContent).toMatch(/^Sent\. Your support reference is QC-[0-9A-F]{6} — include it in your message\.$/);
    expect(calls(host, "prepare_diagnostic_upload")).toEqual([{ bundle: BUNDLE, userConfirmed: true }]);
    expect(calls(host, "acknowledge_diagnostic_export")).toEqual([{ exportId: "diag-7", bundle: BUNDLE }]);
    expect(fake.log().filter((e) => e.route === "POST /api/v1/integrations/diagnostics").map((e) => e.body)).toEqual([
      { bundle: BUNDLE, consent: true },
    ]);
  });

  it.each([
    ["the leak check refuses the bundle", { prepare_diagnostic_upload: { error: "bundle_leak_scan_failed:2" } }, 0],
    ["the service refuses the upload", { prepare_diagnostic_upload: { value: BUNDLE } }, 1],
  ])("%s: nothing is acknowledged, the failure is journalled and shown", async (_label, answers, uploads) => {
    if (uploads) fake.script("POST /api/v1/integrations/diagnostics", { status: 500 });
    const host = open({ answers: { create_diagnostic_bundle: EXPORT, ...answers } }, true);
    fireEvent.click(button("Export diagnostics"));
    await screen.findByText(DIAGNOSTICS_TEXT.sendHint);
    fireEvent.click(button("Send to support"));
    await screen.findByText(DIAGNOSTICS_TEXT.sendFailed);
    expect(fake.log().filter((e) => e.route === "POST /api/v1/integrations/diagnostics")).toHaveLength(uploads);
    expect(calls(host, "acknowledge_diagnostic_export")).toEqual([]);
    expect(calls(host, "record_diagnostic_event")).toEqual([{ subsystem: "diagnostics", code: "diagnostics_upload_failed" }]);
    expect(screen.getByLabelText(DIAGNOSTICS_TEXT.bundleLabel)).toBeTruthy();
  });

  it("a restart that fails says so", async () => {
    open({ answers: { "plugin:process|restart": { error: "not available without a window" } } });
    fireEvent.click(button("Restart Companion"));
    await screen.findByText(DIAGNOSTICS_TEXT.restartFailed);
    expect(button("Restart Companion").disabled).toBe(false);
  });

  it("signing out after an export disables Send to support", async () => {
    open({ answers: { create_diagnostic_bundle: EXPORT } }, true);
    fireEvent.click(button("Export diagnostics"));
    await screen.findByText(DIAGNOSTICS_TEXT.sendHint);
    expect(button("Send to support").disabled).toBe(false);
    act(() => companionStore.getState().setToken(null));
    expect(button("Send to support").disabled).toBe(true);
  });
});

describe("PrivacyPanel", () => {
  it("states what leaves the machine and opens the policy pages in the browser", async () => {
    const host = freshPage();
    render(<PrivacyPanel />);
    expect(screen.getByRole("heading", { name: "Privacy" }).id).toBe("settings-privacy");
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Scene text you have changed is sent to Quillory over HTTPS so it can be checked against your Story Bible.",
      "Nothing else in the manuscript folder is uploaded.",
      "Logs never contain your prose or your file paths.",
    ]);
    fireEvent.click(screen.getByRole("button", { name: /^Read the privacy policy ?\(opens in your browser\)$/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Read the terms of service ?\(opens in your browser\)$/ }));
    await waitFor(() => expect(calls(host, "plugin:shell|open")).toHaveLength(2));
    expect(calls(host, "plugin:shell|open").map((a) => new URL(String(a.path)).pathname)).toEqual(["/privacy", "/terms"]);
  });
});
