// The add-manuscript wizard as the main window shows it on first use, for the
// page tests; not part of the product. The registry is restored first; with an
// indexed source a stand-in dashboard shows instead. The cloud sessions are the
// product's own, against the service the page is served with.
// Query: token (an access token), default (the account's default book).
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "./wizard.css";
import { createCompanionQueryClient } from "../services/queryClient";
import { useSourceRegistryRestore } from "../services/sources/restore";
import { SourceServicesProvider } from "../services/sources/sessionManager";
import { companionStore, useCompanion } from "../state/store";
import { AddManuscriptWizard } from "../screens/wizard/AddManuscriptWizard";
import { followSystemTheme } from "../ui";
import { WATCHED_MANUSCRIPTS_HEADING } from "../ui/labels";

declare global {
  interface Window {
    /** What the tests reach into. */
    __wizard?: { store: typeof companionStore };
  }
}

const params = new URLSearchParams(location.search);
window.__wizard = { store: companionStore };
companionStore.setState({ token: params.get("token"), accountId: "acct-1" });
if (params.get("default")) companionStore.getState().setActiveProjectId(params.get("default"));

function Dashboard() {
  const paths = useCompanion((s) => s.watchedPaths);
  return (
    <main className="mx-auto flex max-w-xl flex-col gap-2 p-6">
      <h1 className="text-xl font-semibold">Dashboard</h1>
      <h2 className="text-sm font-medium">{WATCHED_MANUSCRIPTS_HEADING}</h2>
      <ul className="text-sm">
        {paths.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
    </main>
  );
}

function FirstUse() {
  const restore = useSourceRegistryRestore(true, "acct-1");
  const [done, setDone] = useState<string | null>(null);
  if (!restore.complete) return <p role="status">Restoring…</p>;
  if (done === "settings") return <p role="status">Settings</p>;
  if (done !== null || restore.hasIndexedSource) return <Dashboard />;
  return <AddManuscriptWizard onComplete={() => setDone("complete")} onOpenSettings={() => setDone("settings")} />;
}

followSystemTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={createCompanionQueryClient()}>
      <SourceServicesProvider>
        <FirstUse />
      </SourceServicesProvider>
    </QueryClientProvider>
  </StrictMode>,
);
