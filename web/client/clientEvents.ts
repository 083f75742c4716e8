// The events the cloud client reports, with their payloads: the one list listeners
// and the parts that emit them share.
import type { ValidationResult } from "./decode/validation";

export type TransportName = "websocket" | "sse" | "polling";

export type OfflineOperationType = "validate" | "sync";

export interface DrainResult {
  processed: number;
  failed: number;
  expired: number;
}

export type CanonVersionSource = "validate" | "sync" | "heartbeat";

// Payloads are object types, not interfaces, so a listener may take them as plain records.
export type ClientEvents = {
  "session:expiring": { sessionId: string | null; expiresAt: string; remainingMs: number };
  "session:heartbeat": { sessionId: string | null; status: string | null; expiresAt: string | null };
  "session:disconnected": { sessionId: string | null; consecutiveFailures: number; reason?: unknown };
  "canon:version": { canonVersion: string; source: CanonVersionSource };
  "transport:connect": { transport: TransportName; url: string };
  "transport:reconnect": { transport: TransportName; attempt: number; delayMs: number };
  "transport:disconnect": { transport: TransportName; reason: string; code?: number };
  "transport:dead": { lastTransport: TransportName; lastState: string; reason: string };
  "transport:fallback": { from: TransportName; to: TransportName; reason: string };
  "queue:enqueue": { operationId: string; operationType: OfflineOperationType; queueSize: number };
  "queue:drain:start": { queueSize: number };
  "queue:drain:complete": { processed: number; failed: number; expired: number; durationMs: number };
  "validation:start": { requestId: string | null; contentLength: number; incremental: boolean };
  "validation:complete": { requestId: string | null; durationMs: number; result: ValidationResult; cached: boolean };
  "validation:error": { requestId: string | null; error: unknown };
  "retry:attempt": { operation: string; attempt: number; maxAttempts: number; delayMs: number; error: unknown };
  "retry:exhausted": { operation: string; attempts: number; lastError: unknown };
  "rate:warning": { currentRpm: number; limitRpm: number; utilizationPct: number };
};
