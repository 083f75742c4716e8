// The story bible, search and timeline tabs on a real cloud session of the
// service the page is served with, for the page tests; not part of the product.
// Query: token (an access token), path (the focused source), project.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./canon.css";
import { CloudClient } from "../client";
import { StoryBibleView } from "../screens/StoryBibleView";
import { SearchView } from "../screens/SearchView";
import { TimelineView } from "../screens/TimelineView";
import { SourceServicesContext, type SourceServices } from "../services/sources/sessionManager";
import { createCompanionQueryClient } from "../services/queryClient";
import { singleSessionServices } from "../tests/support/singleSession";
import { companionStore, platformForPath, useCompanion, type ActiveTab } from "../state/store";
import { followSystemTheme, Tabs, TabsContent, TabsList, TabsTrigger } from "../ui";

const params = new URLSearchParams(location.search);
const path = params.get("path") ?? "/home/writer/Novel.scriv";
companionStore.setState({ watchedPaths: [path], focusedPath: path, token: params.get("token") });

declare global {
  interface Window {
    /** Set once the session is open, for the tests to wait on. */
    __canonReady?: boolean;
    /** What the tests reach into: the store and the query cache. */
    __canon?: { store: typeof companionStore; queries: QueryClient };
  }
}

function useCloudSession(): SourceServices | null {
  const [services, setServices] = useState<SourceServices | null>(null);
  useEffect(() => {
    const token = params.get("token");
    if (!token) return;
    const platform = platformForPath(path);
    const client = new CloudClient({ baseUrl: `${location.origin}/api`, token, platform, disableWebSocket: true });
    let live = true;
    client
      .createSession({ projectId: params.get("project") ?? "proj-1", platform, clientVersion: "0.1.24" })
      .then(() => {
        if (!live) return;
        setServices(singleSessionServices(client));
        window.__canonReady = true;
      })
      .catch((error: unknown) => {
        if (live) console.error("[Quillory] session not opened", error);
      });
    return () => {
      live = false;
      void client.close();
    };
  }, []);
  return services;
}

const TABS: { value: ActiveTab; label: string }[] = [
  { value: "entities", label: "Story Bible" },
  { value: "search", label: "Search" },
  { value: "timeline", label: "Timeline" },
  { value: "dashboard", label: "Elsewhere" },
];

function CanonScreens() {
  const services = useCloudSession();
  const tab = useCompanion((s) => s.activeTab);
  return (
    <SourceServicesContext.Provider value={services}>
      <main className="mx-auto flex max-w-2xl flex-col p-4">
        <Tabs value={tab} onValueChange={(v) => companionStore.getState().setActiveTab(v as ActiveTab)}>
          <TabsList>
            {TABS.map((t) => (
              <TabsTrigger key={t.value} value={t.value}>
                {t.label}
              </TabsTrigger>
            ))}
          </TabsList>
          <TabsContent value="entities">
            <StoryBibleView />
          </TabsContent>
          <TabsContent value="search">
            <SearchView />
          </TabsContent>
          <TabsContent value="timeline">
            <TimelineView />
          </TabsContent>
          <TabsContent value="dashboard">
            <p className="py-6 text-sm text-muted-foreground">Another tab.</p>
          </TabsContent>
        </Tabs>
      </main>
    </SourceServicesContext.Provider>
  );
}

followSystemTheme();
const queries = createCompanionQueryClient();
window.__canon = { store: companionStore, queries };
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queries}>
      <CanonScreens />
    </QueryClientProvider>
  </StrictMode>,
);
