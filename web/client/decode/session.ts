// The answers about an integration session: its creation, the refresh of its access
// token and its heartbeat.
import { Fields } from "./read";
import { readCanonVersion } from "./validation";

export interface SessionConfig {
  rate_limit_rpm?: number | null;
  debounce_ms?: number | null;
  max_content_length?: number | null;
  heartbeat_interval_ms?: number | null;
  features?: string[];
  [key: string]: unknown;
}

export interface IntegrationSession {
  session_id: string;
  expires_at: string;
  access_token?: string | null;
  refresh_handle?: string | null;
  sse_url?: string | null;
  websocket_url?: string | null;
  config?: SessionConfig;
  [key: string]: unknown;
}

/** A new access token for the session, with the handle that replaces the used one. */
export interface SessionRefresh {
  /** Null when the answer carries none: the token in hand then stays. */
  accessToken: string | null;
  refreshHandle: string | null;
  expiresAt: string | null;
  accessTokenExpiresAt: string | undefined;
}

export interface Heartbeat {
  sessionId: string | null;
  status: string | null;
  expiresAt: string | null;
  canonVersion: string | null;
}

function readConfig(f: Fields): SessionConfig {
  f.expect({ rate_limit_rpm: "number", debounce_ms: "number", max_content_length: "number", heartbeat_interval_ms: "number" });
  const config: SessionConfig = { ...f.raw };
  if (f.raw.features !== undefined) config.features = f.textList("features");
  return config;
}

export function decodeSession(value: unknown): IntegrationSession {
  const f = Fields.of("session", value);
  f.expect({ access_token: "text", refresh_handle: "text", sse_url: "text", websocket_url: "text" });
  const session: IntegrationSession = { ...f.raw, session_id: f.nonEmptyText("session_id"), expires_at: f.text("expires_at") };
  const config = f.optionalObject("config");
  if (config) session.config = readConfig(config);
  else delete session.config;
  return session;
}

export function decodeSessionRefresh(value: unknown): SessionRefresh {
  const f = Fields.of("session refresh", value);
  const accessToken = f.optionalText("access_token");
  return {
    accessToken: accessToken === "" ? null : accessToken,
    refreshHandle: f.optionalText("refresh_handle"),
    expiresAt: f.optionalText("expires_at"),
    // Passed on to the host only; a form the page cannot read is left out, not a failure.
    accessTokenExpiresAt: f.looseText("access_token_expires_at") ?? undefined,
  };
}

export function decodeHeartbeat(value: unknown): Heartbeat {
  const f = Fields.of("heartbeat", value);
  return {
    sessionId: f.optionalText("session_id"),
    status: f.optionalText("status"),
    expiresAt: f.optionalText("expires_at"),
    canonVersion: readCanonVersion(f) ?? null,
  };
}
