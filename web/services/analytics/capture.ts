// The analytics sender of the main window: one PostHog capture request per
// event, fire-and-forget. Until `startAnalytics` installs the sink (and always
// in the mini window) events go nowhere.
import { plugins } from "../../bridge/native";
import { randomUuid } from "../../client/util";
import { ANALYTICS_ADDRESS, ANALYTICS_PROJECT_KEY } from "../../state/site";
import { localStorageOrNull } from "../../state/storage";
import { sanitizeAnalyticsProperties, type AnalyticsProperties } from "./sanitize";

export const DISTINCT_ID_KEY = "quillory:companion:distinct_id";
export const ANONYMOUS_ID = "anonymous";

export type AnalyticsSink = (name: string, properties: AnalyticsProperties) => void;

let sink: AnalyticsSink | null = null;

export function setAnalyticsSink(next: AnalyticsSink | null): void {
  sink = next;
}

/** Sanitises and hands the event on; never fails towards the caller. */
export async function captureAnalyticsEvent(name: string, properties: AnalyticsProperties = {}): Promise<void> {
  try {
    const sanitized = await sanitizeAnalyticsProperties(properties);
    sink?.(name, sanitized);
  } catch {
    // analytics never disturbs the caller
  }
}

// ---------------------------------------------------------------- base properties

export type AnalyticsOs = "macos" | "windows" | "linux" | "other";

const OS_BY_AGENT: ReadonlyArray<[RegExp, AnalyticsOs]> = [
  [/mac/i, "macos"],
  [/Win/, "windows"],
  [/Linux|X11/, "linux"],
];

export function osFromUserAgent(userAgent: string): AnalyticsOs {
  return OS_BY_AGENT.find(([pattern]) => pattern.test(userAgent))?.[1] ?? "other";
}

export type BuildChannel = "alpha" | "beta" | "dev" | "stable";

export function releaseChannelForVersion(version: string): BuildChannel {
  if (version.includes("alpha")) return "alpha";
  if (version.includes("beta")) return "beta";
  if (version === "0.0.0" || version.includes("dev")) return "dev";
  return "stable";
}

/** The installation's id towards the service, created on first use; "anonymous" without storage. */
export function analyticsDistinctId(storage: Storage | null = localStorageOrNull()): string {
  try {
    if (!storage) return ANONYMOUS_ID;
    const known = storage.getItem(DISTINCT_ID_KEY);
    if (known) return known;
    const id = randomUuid();
    storage.setItem(DISTINCT_ID_KEY, id);
    return id;
  } catch {
    return ANONYMOUS_ID;
  }
}

// ---------------------------------------------------------------- the request

export interface CaptureRequest {
  url: string;
  init: RequestInit;
}

export function buildCaptureRequest(a: {
  event: string;
  distinctId: string;
  properties: AnalyticsProperties;
  now?: Date;
  address?: string;
  apiKey?: string;
}): CaptureRequest {
  const body = {
    api_key: a.apiKey ?? ANALYTICS_PROJECT_KEY,
    event: a.event,
    distinct_id: a.distinctId,
    properties: a.properties,
    timestamp: (a.now ?? new Date()).toISOString(),
  };
  return {
    url: `${(a.address ?? ANALYTICS_ADDRESS).replace(/\/+$/, "")}/capture/`,
    // keepalive lets the last events of a closing page still leave.
    init: { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), keepalive: true },
  };
}

/** Installs the sender; called once at the start of the main window. */
export function startAnalytics(userAgent: string = globalThis.navigator?.userAgent ?? ""): void {
  const distinctId = analyticsDistinctId();
  const base: AnalyticsProperties = { os: osFromUserAgent(userAgent) };
  void plugins
    .appVersion()
    .then((version) => {
      if (typeof version !== "string" || version === "") return;
      base.app_version = version;
      base.release_channel = releaseChannelForVersion(version);
    })
    .catch(() => undefined);
  setAnalyticsSink((event, properties) => {
    const { url, init } = buildCaptureRequest({ event, distinctId, properties: { ...base, ...properties } });
    try {
      void fetch(url, init).catch(() => undefined);
    } catch {
      // nothing is retried or queued
    }
  });
}
