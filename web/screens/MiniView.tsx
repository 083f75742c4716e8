// The mini window's whole content: what the companion is doing, how many
// possible issues there are (and in which manuscript, when several are
// watched) and up to three kinds. It only reads the status the main window
// publishes; a click anywhere brings the main window forward.
import { useEffect, useState } from "react";
import { native, onNativeEvent, type MiniStatus } from "../bridge/native";
import { signalHostReady } from "../bridge/seam";
import { holdSubscriptions } from "../bridge/subscriptions";
import { isMiniState, issueCountText, miniStateText } from "../state/status";

function stateLine(status: MiniStatus | null): string {
  const state = status?.state ?? null;
  if (state === null) return miniStateText(null);
  return isMiniState(state) ? miniStateText(state) : "";
}

export function MiniView() {
  const [status, setStatus] = useState<MiniStatus | null>(null);

  useEffect(() => {
    let live = true;
    let eventArrived = false;
    const listening = onNativeEvent("mini:status", (payload) => {
      if (!live) return;
      eventArrived = true;
      setStatus(payload);
    });
    const stop = holdSubscriptions([listening]);
    // Once listening, the host may hand over the events it held back.
    listening.then(() => signalHostReady(), () => undefined);
    native.miniGetStatus().then(
      (answer) => {
        if (live && !eventArrived && answer) setStatus(answer);
      },
      () => undefined,
    );
    return () => {
      live = false;
      stop();
    };
  }, []);

  const kinds = Array.isArray(status?.kinds) ? status.kinds : [];
  return (
    <main className="relative h-screen w-screen overflow-hidden bg-card text-card-foreground">
      <button
        type="button"
        aria-label="Open Quillory Companion"
        onClick={() => void native.miniOpenMain().catch(() => undefined)}
        className="absolute inset-0 size-full cursor-pointer outline-none hover:bg-accent/40 focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset"
      />
      <div role="status" aria-live="polite" className="pointer-events-none relative flex h-full flex-col justify-center gap-1 px-3 py-2 text-left">
        <p className="truncate text-sm font-semibold">{stateLine(status)}</p>
        <p className="truncate text-xs text-muted-foreground">{issueCountText(status?.openCount ?? null)}</p>
        {typeof status?.scope === "string" && status.scope !== "" ? <p className="truncate text-xs text-muted-foreground">{`In ${status.scope}`}</p> : null}
        {kinds.length > 0 ? (
          <ul aria-label="Kinds of issue" className="flex min-w-0 gap-1 overflow-hidden whitespace-nowrap">
            {kinds.map((kind) => (
              <li key={kind} className="min-w-0 truncate rounded-sm border border-border px-1.5 text-xs text-muted-foreground">
                {kind}
              </li>
            ))}
          </ul>
        ) : null}
      </div>
    </main>
  );
}
