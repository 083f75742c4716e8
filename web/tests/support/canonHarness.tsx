// Screens that read the story bible, search and timeline, drawn against a real
// cloud session on the fake service, with the fake host for native commands.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, type RenderResult } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach } from "vitest";
import { CloudClient } from "../../client";
import { SourceServicesContext, type SourceServices } from "../../services/sources/sessionManager";
import { singleSessionServices, type CanonClient } from "./singleSession";
import { companionStore } from "../../state/store";
import type { FakeService } from "../fake-service/server.mjs";

export const SCRIVENER_PATH = "/home/writer/Novel.scriv";
export const FINAL_DRAFT_PATH = "/home/writer/Script.fdx";

/** Canned answers of the service's read routes, by the name the screens know them. */
export const ROUTES = {
  entities: "GET /api/v1/integrations/sessions/:sid/entities",
  entity: "GET /api/v1/integrations/sessions/:sid/entities/:id",
  search: "GET /api/v1/integrations/sessions/:sid/search",
  timeline: "GET /api/v1/integrations/sessions/:sid/timeline",
} as const;

/** The next `times` answers of a route carry this body (or fail with this status). */
export function answer(fake: FakeService, route: keyof typeof ROUTES, body: unknown, options: { status?: number; times?: number } = {}): void {
  fake.script(ROUTES[route], { status: options.status ?? 200, body, times: options.times ?? 1 });
}

/** Paths (with queries) the fake service received on a route. */
export function requested(fake: FakeService, route: keyof typeof ROUTES): string[] {
  return fake
    .log()
    .filter((e) => e.route === ROUTES[route])
    .map((e) => e.path.replace(/^\/api\/v1\/integrations\/sessions\/[^/]+/, ""));
}

const clients: CloudClient[] = [];

/** Closes every session opened by the file's tests after each of them. */
export function useSessionCleanup(): void {
  afterEach(async () => {
    for (const client of clients.splice(0)) await client.close();
  });
}

export async function openSession(fake: FakeService, platform: "scrivener" | "final_draft" = "scrivener"): Promise<CloudClient> {
  const client = new CloudClient({ baseUrl: fake.apiBase, token: fake.issueTokens().accessToken, platform, disableWebSocket: true });
  clients.push(client);
  await client.createSession({ projectId: "proj-1", platform, clientVersion: "0.1.24" });
  return client;
}

/** The focused, watched source the screens read. */
export function focusSource(path: string): void {
  companionStore.setState({ watchedPaths: [path], focusedPath: path });
}

export function servicesOf(client: CanonClient | null): SourceServices | null {
  return client ? singleSessionServices(client) : null;
}

export function renderScreen(ui: ReactNode, client: CanonClient | null): RenderResult & { queries: QueryClient } {
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (node: ReactNode) => (
    <QueryClientProvider client={queries}>
      <SourceServicesContext.Provider value={servicesOf(client)}>{node}</SourceServicesContext.Provider>
    </QueryClientProvider>
  );
  const result = render(wrap(ui));
  return { ...result, rerender: (node: ReactNode) => result.rerender(wrap(node)), queries };
}
