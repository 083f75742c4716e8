export interface Fault {
  /** Answer with this status (and body, headers) instead of the route's own answer. */
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  /** Wait before answering (or before dropping). */
  delayMs?: number;
  /** Destroy the connection without an answer. */
  drop?: boolean;
  /** How many consecutive calls this fault covers (1). */
  times?: number;
  /**
   * Pad the answer (the route's own, or the fault's body) with spaces to this many bytes, written in
   * 64 KiB pieces without a length unless the fault's headers declare one.
   */
  padTo?: number;
}

export interface LogEntry {
  time: number;
  method: string;
  path: string;
  route: string | null;
  headers: Record<string, string | string[] | undefined>;
  body: any;
  status: number;
  requestId: string;
}

export interface FakeServiceOptions {
  port?: number;
  sessionConfig?: Record<string, unknown>;
  accessTokenTtlSec?: number;
  sessionTtlSec?: number;
  sseHeartbeatMs?: number;
  jobPolls?: number;
  sessionAccessToken?: boolean;
  user?: Partial<{ id: string; email: string; name: string; display_name: string }>;
  /** The authorisation page asks before returning to the companion (a form posted back to it). */
  signInPage?: boolean;
  /** Checks also answer the findings of the plain text rules (a name spelled two ways, a repeated word). */
  textChecks?: boolean;
  /** Each request as it arrives; `time` is its arrival in ms since the epoch. */
  onRequest?: (request: { method: string; path: string; route: string | null; body: any; time: number }) => void;
  /**
   * Keep accounts, refresh tokens, books, story bibles and documents in this JSON file across
   * restarts: read at start (a file that cannot be read makes start() reject with a
   * StateFileError and is left as it is), rewritten atomically after each change.
   */
  stateFile?: string;
}

export interface FakeService {
  url: string;
  apiBase: string;
  script(route: string, faults: Fault | Fault[]): void;
  clearFaults(): void;
  routes(): string[];
  log(): LogEntry[];
  clearLog(): void;
  issueTokens(account?: { id: string }): { accessToken: string; refreshToken: string };
  issueAccessToken(ttlSec?: number, sub?: string): string;
  expireAccessTokens(): void;
  setSessionConfig(changes: Record<string, unknown>): void;
  setStreamSilent(silent: boolean): void;
  pushEvent(message: Record<string, unknown>): void;
  endStreams(): void;
  openStreams(): number;
  sessions(): Array<{ id: string; deleted: boolean; project_id: string }>;
  documents(): Array<{ id: string; name: string; content: string; version: number; project_id: string; idempotency_key: string | null }>;
  projects(): Array<{ id: string; name: string }>;
  /** Deletes a book with its story bible and documents; false when there is no such book. */
  deleteProject(id: string): boolean;
  setReleaseManifest(channel: string, manifest: unknown): void;
  bumpCanon(): string;
  close(): Promise<void>;
}

export function start(options?: FakeServiceOptions): Promise<FakeService>;
