// Where the source services hand their analytics events. The page's analytics
// sender installs itself here when it starts; until then events are dropped, as
// they are while the analytics service has no sink.

export type AnalyticsProperties = Record<string, unknown>;
export type CaptureEvent = (name: string, properties: AnalyticsProperties) => void;

let capture: CaptureEvent | null = null;

/** Installs the sender (null removes it). */
export function installSourceAnalytics(sender: CaptureEvent | null): void {
  capture = sender;
}

/** Hands one event on; never fails towards the caller. */
export function captureSourceEvent(name: string, properties: AnalyticsProperties = {}): void {
  try {
    capture?.(name, properties);
  } catch {
    // analytics never breaks a session
  }
}
