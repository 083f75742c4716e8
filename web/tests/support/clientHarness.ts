// Builds a cloud client with an installed session over a scripted fetch.
import { CloudClient, type CloudClientConfig, type IntegrationSession } from "../../client";
import { json, stubFetch, type StubHandler } from "./fetchStub";

export const BASE = "http://api.test/api/";
export const S = "/api/v1/integrations/sessions/s1";

export function sessionAnswer(overrides: Partial<IntegrationSession> = {}, config: Record<string, unknown> = {}): IntegrationSession {
  return {
    session_id: "s1",
    expires_at: new Date(Date.now() + 3600_000).toISOString(),
    refresh_handle: "rh1",
    sse_url: "https://stream.elsewhere.test/api/v1/integrations/sessions/s1/events?x=1",
    websocket_url: "wss://stream.elsewhere.test/ws",
    config: { rate_limit_rpm: 0, debounce_ms: 0, max_content_length: 10_000, heartbeat_interval_ms: 30_000, features: ["entity_front_matter"], ...config },
    ...overrides,
  };
}

export interface HarnessOptions {
  config?: Partial<CloudClientConfig>;
  session?: IntegrationSession;
}

/** Session creation answers `session`; the event stream is refused, so the client runs on polling. */
export async function clientWithSession(handler: StubHandler, options: HarnessOptions = {}) {
  const session = options.session ?? sessionAnswer();
  const stub = stubFetch((req) => {
    if (req.method === "POST" && req.path === "/api/v1/integrations/sessions") return json(201, session);
    if (req.path.includes("/events")) return json(404, { detail: "no stream here" });
    return handler(req);
  });
  const client = new CloudClient({ baseUrl: BASE, token: "old", platform: "scrivener", disableWebSocket: true, ...options.config });
  await client.createSession({ projectId: "p1", platform: "scrivener", clientVersion: "0.1.24" });
  stub.calls.length = 0;
  return { client, stub };
}

export function recordEvents(client: CloudClient, names: string[]) {
  const seen: Array<{ event: string; payload: unknown }> = [];
  for (const event of names) client.events.on(event, (payload) => seen.push({ event, payload }));
  return seen;
}
