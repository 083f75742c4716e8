// The Diagnostics section: the debug log for the next launch, this launch's log
// file, a restart, and a redacted support bundle to copy or send to support.
// The bundle is built and checked natively; the page only shows and sends it.
import { LoaderCircle } from "lucide-react";
import { useEffect, useId, useState, type ReactNode } from "react";
import { recordDiagnosticEvent } from "../services/conventions";
import { DEBUG_LOG_NEXT_LAUNCH, useNativeSetting } from "../services/nativeSettings";
import { native, plugins, type DiagnosticBundle } from "../bridge/native";
import { apiBase } from "../services/account/endpoints";
import { captureAnalyticsEvent } from "../services/analytics/capture";
import { DiagnosticsUploadClient } from "../services/diagnostics/upload";
import { useCompanion } from "../state/store";
import { Button, ErrorLine, Switch } from "../ui";

export const DIAGNOSTICS_HEADING_ID = "settings-diagnostics";

export const DIAGNOSTICS_TEXT = {
  intro: "Builds a redacted support bundle: app version, platform, recent error codes and crash location. No manuscript text and no full file paths.",
  switchLabel: "Local debug log",
  restartNote: "Takes effect after you restart Quillory.",
  switchFailed: "Could not save the debug log setting.",
  exportFailed: "Could not build a diagnostics bundle on this machine.",
  restartFailed: "Could not restart Quillory. Try again.",
  sendFailed: "Could not send the diagnostics bundle. You can still copy it into your support message.",
  bundleLabel: "Diagnostics bundle (copy this into your support message)",
  sendHint: "Sends exactly what is shown above, and gives you a reference to quote in your support message.",
  signInHint: "Sign in to send this to support. You can still copy it above.",
} as const;

interface Export {
  bundle: DiagnosticBundle;
  exportId: string | null;
}

type Busy = "export" | "send" | "restart";

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export function DiagnosticsPanel() {
  const token = useCompanion((s) => s.token);
  const [launchEnabled, setLaunchEnabled] = useState<boolean | null>(null);
  const [logPath, setLogPath] = useState<string | null>(null);
  const nextLaunch = useNativeSetting(DEBUG_LOG_NEXT_LAUNCH);
  const persisted = nextLaunch.value ?? null;
  const [busy, setBusy] = useState<Record<Busy, boolean>>({ export: false, send: false, restart: false });
  const [restartError, setRestartError] = useState<string | null>(null);
  const [exportError, setExportError] = useState<string | null>(null);
  const [kept, setKept] = useState<Export | null>(null);
  const [reference, setReference] = useState<string | null>(null);
  const bundleId = useId();

  useEffect(() => {
    let alive = true;
    void (async () => {
      const enabled = await native.debugLogEnabled();
      if (!alive) return;
      setLaunchEnabled(enabled === true);
      if (enabled === true) {
        const path = await native.debugLogPath();
        if (!alive) return;
        setLogPath(path);
      }
    })().catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  const setBusyFor = (what: Busy, value: boolean) => setBusy((b) => ({ ...b, [what]: value }));

  const exportBundle = async () => {
    setBusyFor("export", true);
    setExportError(null);
    setReference(null);
    try {
      const { bundle, exportId } = await native.createDiagnosticBundle();
      setKept({ bundle, exportId: typeof exportId === "string" ? exportId : null });
      void captureAnalyticsEvent("companion.diagnostic_bundle_created", { size_bytes: utf8Length(JSON.stringify(bundle)) });
    } catch {
      setKept(null);
      setExportError(DIAGNOSTICS_TEXT.exportFailed);
    } finally {
      setBusyFor("export", false);
    }
  };

  const restart = async () => {
    setBusyFor("restart", true);
    setRestartError(null);
    try {
      await plugins.processRestart();
    } catch {
      setRestartError(DIAGNOSTICS_TEXT.restartFailed);
    } finally {
      setBusyFor("restart", false);
    }
  };

  const send = async () => {
    const sending = kept;
    if (!sending || !token) return;
    setBusyFor("send", true);
    setExportError(null);
    setReference(null);
    try {
      let answer;
      let checked: DiagnosticBundle;
      try {
        checked = await native.prepareDiagnosticUpload(sending.bundle);
        answer = await new DiagnosticsUploadClient(apiBase(), token).uploadAccountDiagnostics({ bundle: checked, consent: true });
      } catch {
        recordDiagnosticEvent("diagnostics", "diagnostics_upload_failed");
        setExportError(DIAGNOSTICS_TEXT.sendFailed);
        return;
      }
      if (sending.exportId !== null) await native.acknowledgeDiagnosticExport(sending.exportId, checked).catch(() => undefined);
      setReference(answer.reference_id);
    } finally {
      setBusyFor("send", false);
    }
  };

  const switchKnown = persisted !== null;

  return (
    <section aria-labelledby={DIAGNOSTICS_HEADING_ID} className="flex flex-col gap-3 rounded-lg border bg-card p-4 text-card-foreground">
      <h2 id={DIAGNOSTICS_HEADING_ID} className="text-base font-semibold">
        Diagnostics
      </h2>
      <p className="text-sm text-muted-foreground">{DIAGNOSTICS_TEXT.intro}</p>
      <Switch
        label={DIAGNOSTICS_TEXT.switchLabel}
        checked={persisted === true}
        disabled={!switchKnown}
        onCheckedChange={nextLaunch.change}
      />
      {switchKnown && launchEnabled !== null && persisted !== launchEnabled && (
        <p className="text-sm text-muted-foreground">{DIAGNOSTICS_TEXT.restartNote}</p>
      )}
      <ErrorLine text={nextLaunch.failed ? DIAGNOSTICS_TEXT.switchFailed : null} />
      {logPath !== null && (
        <p className="text-sm break-all">
          Log file: <span className="font-mono">{logPath}</span>
        </p>
      )}
      <div className="flex flex-wrap gap-2">
        <BusyButton busy={busy.export} onClick={() => void exportBundle()}>
          Export diagnostics
        </BusyButton>
        <BusyButton busy={busy.restart} onClick={() => void restart()}>
          Restart Companion
        </BusyButton>
      </div>
      <ErrorLine text={restartError} />
      <ErrorLine text={exportError} />
      {kept && (
        <div className="flex flex-col gap-2">
          <label htmlFor={bundleId} className="text-sm font-medium">
            {DIAGNOSTICS_TEXT.bundleLabel}
          </label>
          <textarea
            id={bundleId}
            readOnly
            rows={8}
            wrap="off"
            value={JSON.stringify(kept.bundle, null, 2)}
            className="w-full resize-y rounded-md border border-input bg-transparent px-3 py-2 font-mono text-xs outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
          />
          <Button variant="outline" size="sm" className="self-start" disabled={busy.send || !token} onClick={() => void send()}>
            {busy.send && <LoaderCircle aria-hidden="true" className="animate-spin" />}
            Send to support
          </Button>
          <p className="text-sm text-muted-foreground">{token ? DIAGNOSTICS_TEXT.sendHint : DIAGNOSTICS_TEXT.signInHint}</p>
        </div>
      )}
      {reference !== null && (
        <p role="status" className="text-sm">
          Sent. Your support reference is <span className="font-mono">{reference}</span> — include it in your message.
        </p>
      )}
    </section>
  );
}

function BusyButton({ busy, onClick, children }: { busy: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <Button variant="outline" size="sm" disabled={busy} onClick={onClick}>
      {busy && <LoaderCircle aria-hidden="true" className="animate-spin" />}
      {children}
    </Button>
  );
}
