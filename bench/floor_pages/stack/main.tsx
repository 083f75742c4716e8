// The component page plus the libraries every screen of the program stands on,
// each in use: a query client with one settled query, a store read by a
// selector, one Radix primitive mounted, and the program's whole stylesheet.
// What the stack costs before any of the program's own screens.
import "../../../web/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { create } from "zustand";
import * as Tabs from "@radix-ui/react-tabs";

const useStatus = create<{ signedIn: boolean }>(() => ({ signedIn: false }));
const client = new QueryClient();

function Status() {
  const signedIn = useStatus((s) => s.signedIn);
  const { data } = useQuery({ queryKey: ["status"], queryFn: () => Promise.resolve("Restoring your Quillory account…") });
  return (
    <div className="fixed inset-0 flex flex-col bg-background text-foreground">
      <header className="flex items-center gap-2 border-b border-border px-4 py-2">
        <span className="font-semibold">Quillory</span>
        <span className="text-xs text-muted-foreground">Companion</span>
      </header>
      <Tabs.Root defaultValue="status" className="flex min-h-0 flex-1 flex-col">
        <Tabs.List className="flex gap-2 px-4" aria-label="Views">
          <Tabs.Trigger value="status" className="text-sm">Status</Tabs.Trigger>
          <Tabs.Trigger value="more" className="text-sm">More</Tabs.Trigger>
        </Tabs.List>
        <Tabs.Content value="status" className="m-auto p-6 text-center text-sm text-muted-foreground">
          {data ?? ""}
        </Tabs.Content>
        <Tabs.Content value="more">{signedIn ? "Signed in" : "Signed out"}</Tabs.Content>
      </Tabs.Root>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={client}>
      <Status />
    </QueryClientProvider>
  </StrictMode>,
);
