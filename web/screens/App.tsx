// The main window's root for now: start-up analytics, session restore, sign-in
// callbacks and the Account, Updates, Privacy and Diagnostics sections. The
// full shell builds on this.
import { signalHostReady } from "../bridge/seam";
import { useEffect } from "react";
import { AnalyticsLifecycle } from "../services/analytics/lifecycle";
import { useSessionBootstrap } from "../services/account/bootstrap";
import { loadAccountProfile } from "../services/account/profile";
import { listenForSignInCallbacks } from "../services/account/signIn";
import { Button } from "../ui";
import { AccountPanel } from "./AccountPanel";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import { PrivacyPanel } from "./PrivacyPanel";
import { UpdatesPanel } from "./UpdatesPanel";

export function App({ mainWindow = true }: { mainWindow?: boolean }) {
  const bootstrap = useSessionBootstrap();
  listenForSignInCallbacks(bootstrap.status !== "loading");
  loadAccountProfile();
  // Declared after the listeners above, so the host flushes its queued events to them.
  useEffect(() => {
    void signalHostReady();
  }, []);

  return (
    <main className="mx-auto flex min-h-screen max-w-md flex-col gap-6 p-6" data-bootstrap={bootstrap.status} aria-busy={bootstrap.status === "loading"}>
      {/* A child, so its start-up step (the previous run's outcome) comes before the session restore. */}
      {mainWindow && <AnalyticsLifecycle />}
      <h1 className="text-xl font-semibold">Quillory Companion</h1>
      {bootstrap.status !== "loading" && <AccountPanel />}
      {bootstrap.status === "error" && (
        <Button variant="outline" size="sm" className="self-start" onClick={bootstrap.retry}>
          Try again
        </Button>
      )}
      {bootstrap.status !== "loading" && (
        <>
          <UpdatesPanel />
          <PrivacyPanel />
          <DiagnosticsPanel />
        </>
      )}
    </main>
  );
}
