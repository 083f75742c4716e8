// @vitest-environment node
import { describe, expect, it } from "vitest";
import { decoded } from "../../tests/support/decoded";
import { decodeHeartbeat, decodeSession, decodeSessionRefresh } from "./session";

const session = { session_id: "s1", expires_at: "2026-03-01T12:00:00Z" };

describe("session answers", () => {
  it.each<[string, (value: unknown) => unknown, unknown, unknown]>([
    ["a session with only its id and expiry", decodeSession, session, session],
    [
      "a full session keeps the fields it does not read",
      decodeSession,
      { ...session, status: "active", sse_url: "https://x/events", config: { rate_limit_rpm: 30, features: ["a"], later: true } },
      { ...session, status: "active", sse_url: "https://x/events", config: { rate_limit_rpm: 30, features: ["a"], later: true } },
    ],
    ["a null config is none", decodeSession, { ...session, config: null }, session],
    ["a list instead of a session", decodeSession, [session], "Malformed session answer: the answer is not an object"],
    ["no session id", decodeSession, { expires_at: "t" }, "Malformed session answer: session_id is missing"],
    ["an empty session id", decodeSession, { ...session, session_id: "" }, "Malformed session answer: session_id is empty"],
    ["a numeric session id", decodeSession, { ...session, session_id: 7 }, "Malformed session answer: session_id is not text"],
    ["a stream address that is no text", decodeSession, { ...session, sse_url: 5 }, "Malformed session answer: sse_url is not text"],
    ["a rate limit given as text", decodeSession, { ...session, config: { rate_limit_rpm: "30" } }, "Malformed session answer: config.rate_limit_rpm is not a number"],
    ["a feature that is no text", decodeSession, { ...session, config: { features: ["a", 2] } }, "Malformed session answer: config.features[1] is not text"],
    ["a config that is no object", decodeSession, { ...session, config: "fast" }, "Malformed session answer: config is not an object"],

    [
      "a refresh with every field",
      decodeSessionRefresh,
      { access_token: "at", refresh_handle: "rh2", expires_at: "t", access_token_expires_at: "t2" },
      { accessToken: "at", refreshHandle: "rh2", expiresAt: "t", accessTokenExpiresAt: "t2" },
    ],
    [
      "a refresh with an empty token keeps the one in hand; an expiry it cannot read is left out",
      decodeSessionRefresh,
      { access_token: "", access_token_expires_at: 1_700_000_000 },
      { accessToken: null, refreshHandle: null, expiresAt: null, accessTokenExpiresAt: undefined },
    ],
    ["a refresh handle that is no text", decodeSessionRefresh, { access_token: "at", refresh_handle: 5 }, "Malformed session refresh answer: refresh_handle is not text"],

    ["an empty heartbeat", decodeHeartbeat, {}, { sessionId: null, status: null, expiresAt: null, canonVersion: null }],
    ["a numbered canon version reads as text", decodeHeartbeat, { status: "active", canon_version: 7 }, { sessionId: null, status: "active", expiresAt: null, canonVersion: "7" }],
    ["a canon version that is neither", decodeHeartbeat, { canon_version: true }, "Malformed heartbeat answer: canon_version is not text"],
  ])("%s", (_label, decode, answer, expected) => {
    expect(decoded(decode, answer)).toEqual(expected);
  });
});
