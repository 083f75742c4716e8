// The findings dashboard and the sources list on the real source sessions of the
// service the page is served with, for the page tests; not part of the product.
// Query: token (an access token), paths (watched paths, "|"-separated), project, view ("sources").
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./dashboard.css";
import { createCompanionQueryClient } from "../services/queryClient";
import { SourceServicesProvider } from "../services/sources/sessionManager";
import { FindingsDashboard } from "../screens/FindingsDashboard";
import { SourcesList } from "../screens/Sources";
import { companionStore } from "../state/store";
import { followSystemTheme } from "../ui";

const params = new URLSearchParams(location.search);
const paths = (params.get("paths") ?? "/home/writer/Novel.scriv").split("|");
companionStore.setState({
  webAppAddress: location.origin,
  token: params.get("token"),
  accountId: "user-1",
  watchedPaths: paths,
  focusedPath: paths[0],
  fileWatcherActive: true,
  activeProjectId: params.get("project") ?? "proj-1",
});

declare global {
  interface Window {
    /** What the tests reach into. */
    __dashboard?: { store: typeof companionStore };
  }
}

followSystemTheme();
window.__dashboard = { store: companionStore };
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={createCompanionQueryClient()}>
      <SourceServicesProvider>
        <main className="mx-auto flex max-w-3xl flex-col gap-4 p-4">{params.get("view") === "sources" ? <SourcesList /> : <FindingsDashboard />}</main>
      </SourceServicesProvider>
    </QueryClientProvider>
  </StrictMode>,
);
