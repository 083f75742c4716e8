// One source's session with the service, apart from the component that owns it:
// the session's state and its one reducer, the cloud client with its events
// followed into the source's record, and the opening on a back-off.
import { currentOwnerEpoch, isCurrentAuthGeneration } from "../conventions";
import { plugins, type SourceKind } from "../../bridge/native";
import { CloudClient } from "../../client/client";
import type { ClientEventHandlers } from "../../client/events";
import { catalogueEntry, errorCodeFor, errorMessageFor, failureText, type ErrorCode } from "../../state/errors";
import { companionStore, markValidationStale, selectSource, selectSyncState } from "../../state/store";
import { apiBase } from "../account/endpoints";
import { endAccountSession, refreshSession } from "../account/session";
import type { SourceAdapter } from "./adapter";
import { captureSourceEvent } from "./analytics";
import { OfflineQueueStore } from "./offlineQueueStore";
import { fetchProjects } from "./projects";

export const EXPIRED_SESSION_NOT_ENDED = "Quillory couldn't safely end the expired session. Retry sign-in.";

const store = () => companionStore.getState();

// ---------------------------------------------------------------- the session's state

export interface SessionState {
  client: CloudClient | null;
  isReady: boolean;
  sessionError: string | null;
  /** The auth generation and owner epoch the session was opened with. */
  generation: number;
  ownerEpoch: number;
}

export const NO_SESSION: SessionState = { client: null, isReady: false, sessionError: null, generation: 0, ownerEpoch: 0 };

export type SessionAction =
  | { type: "opened"; client: CloudClient; generation: number; ownerEpoch: number }
  | { type: "ready"; client: CloudClient }
  | { type: "failed"; client: CloudClient; sessionError: string }
  | { type: "project_missing"; client: CloudClient }
  | { type: "closed" };

export function sessionReducer(state: SessionState, action: SessionAction): SessionState {
  if (action.type === "opened") return { client: action.client, isReady: false, sessionError: null, generation: action.generation, ownerEpoch: action.ownerEpoch };
  if (action.type === "closed") return NO_SESSION;
  // The late word of a client already replaced changes nothing.
  if (state.client !== action.client) return state;
  switch (action.type) {
    case "ready":
      return { ...state, isReady: true };
    case "failed":
      return { ...state, sessionError: action.sessionError };
    case "project_missing":
      return { ...state, isReady: false, sessionError: catalogueEntry("project_missing").detail };
  }
}

// ---------------------------------------------------------------- transport analytics

const FALLBACK_REASONS: ReadonlyArray<[needles: string[], reason: string]> = [
  [["timeout"], "timeout"],
  [["refused", "closed"], "closed"],
  [["unauthorized", "401"], "unauthorized"],
];

export function classifyTransportFallbackReason(reason: unknown): string {
  const text = String(reason ?? "").toLowerCase();
  return FALLBACK_REASONS.find(([needles]) => needles.some((n) => text.includes(n)))?.[1] ?? "connection_failed";
}

const STREAMING_TRANSPORTS: readonly unknown[] = ["sse", "polling"];

// ---------------------------------------------------------------- refusals

// The failures a session's start finds, and so the ones a new start ends; a
// missing project on disk is the watcher's to end.
const SESSION_FAILURES: readonly ErrorCode[] = ["update_required", "project_missing"];

/**
 * Whether the service turned the session down because the project is gone: it
 * answers 404 for an unknown project as for a platform not enabled, so the
 * account's project list decides. Unknown (false) when the list cannot be read.
 */
async function projectIsGone(error: unknown, token: string, projectId: string): Promise<boolean> {
  if ((error as { name?: unknown } | null)?.name !== "PlatformUnavailableError") return false;
  return projectListLacks(token, projectId);
}

/** Whether the account's project list, read now, no longer has the project; false when it cannot be read. */
async function projectListLacks(token: string, projectId: string): Promise<boolean> {
  try {
    return !(await fetchProjects(token)).some((p) => p.id === projectId);
  } catch {
    return false;
  }
}

async function applicationVersion(): Promise<string> {
  try {
    const version = await plugins.appVersion();
    return typeof version === "string" && version !== "" ? version : "unknown";
  } catch {
    return "unknown";
  }
}

// ---------------------------------------------------------------- opening a book's session

/** How long a session's opening may go unanswered before the source says that Quillory can't be reached. */
export const SESSION_ANSWER_LIMIT_MS = 15_000;
/** The waits before each new attempt while the service fails to open the session; the last one repeats. */
export const SESSION_RETRY_DELAYS_MS: readonly number[] = [5_000, 15_000, 60_000];

export interface OpenSessionOptions {
  live(): boolean;
  /** The service failed, or has not answered within the limit: the source is told as unreachable. */
  unreachable(): void;
  answerLimitMs?: number;
  retryDelaysMs?: readonly number[];
}

/**
 * Opens a book's session. A service that fails (no network, an error of its own) is
 * no fault of the writer's: the source says Quillory can't be reached and the opening
 * is asked again on a back-off until it answers or the source's session ends. Any
 * other refusal is passed on. Resolves once opened, or once the session is no longer live.
 */
export async function openBookSession(open: () => Promise<void>, options: OpenSessionOptions): Promise<void> {
  const limit = options.answerLimitMs ?? SESSION_ANSWER_LIMIT_MS;
  const delays = options.retryDelaysMs ?? SESSION_RETRY_DELAYS_MS;
  for (let attempt = 0; options.live(); attempt++) {
    const silent = setTimeout(() => {
      if (options.live()) options.unreachable();
    }, limit);
    try {
      await open();
      return;
    } catch (error) {
      const code = errorCodeFor(error);
      if (!options.live()) return;
      if (code !== "offline" && code !== "server_error") throw error;
      options.unreachable();
    } finally {
      clearTimeout(silent);
    }
    await new Promise((resolve) => setTimeout(resolve, delays[Math.min(attempt, delays.length - 1)]));
  }
}

// ---------------------------------------------------------------- one source's session

export interface SourceSessionOptions {
  path: string;
  projectId: string;
  token: string;
  platform: SourceKind;
  /** The auth generation the session belongs to; it ends with it. */
  generation: number;
  adapter: SourceAdapter;
  dispatch(action: SessionAction): void;
}

export interface SourceSession {
  /** Asks the project list whether the project is gone; if so, ends the session and tells the source. */
  settleIfProjectGone(): Promise<void>;
  close(): void;
}

/** What one open session's parts share: its options, its client and whether it still counts. */
interface OpenSession extends SourceSessionOptions {
  client: CloudClient;
  epoch: number;
  live(): boolean;
}

/** Makes the source's client, follows its events into the record and opens its session on the service. */
export function openSourceSession(options: SourceSessionOptions): SourceSession {
  const { path, projectId, token, platform, generation, dispatch } = options;
  const epoch = currentOwnerEpoch();
  let closed = false;
  const live = () => !closed && isCurrentAuthGeneration(generation);

  store().setConnectionFor(path, "connecting");
  const client = new CloudClient({
    baseUrl: apiBase(),
    token,
    platform,
    disableWebSocket: true,
    offlineStorage: new OfflineQueueStore(path, epoch),
    onConnectionChange: (online) => {
      if (live()) store().setConnectionFor(path, online ? "connected" : "disconnected");
    },
    onAuthExpired: () => {
      if (live()) void followExpiredSignIn(session);
    },
  });
  const session: OpenSession = { ...options, client, epoch, live };
  dispatch({ type: "opened", client, generation, ownerEpoch: epoch });
  const failure = selectSource(store(), path).sessionFailure;
  if (failure !== undefined && SESSION_FAILURES.includes(failure)) store().setSessionFailureFor(path, null);

  // A project deleted while its session is open: the session's requests and
  // heartbeats are refused, and the project list says why. Then it is the
  // start's failure: no ready session, the connection kept, until another is chosen.
  let askingList = false;
  const settleIfProjectGone = async () => {
    if (askingList || !live()) return;
    askingList = true;
    const gone = await projectListLacks(token, projectId);
    askingList = false;
    if (!gone || !live()) return;
    close();
    tellProjectMissing(session);
    // The sync it stopped is told by the book's notice, not as an error of its own.
    if (selectSyncState(store(), path).status === "error") store().setSyncStateFor(path, { status: "idle" });
  };

  const detach = client.events.subscribe(sessionEventHandlers(session, settleIfProjectGone), live);
  const close = () => {
    closed = true;
    detach();
    void client.close().catch(() => undefined);
  };
  void startSession(session);
  return { settleIfProjectGone, close };
}

/** The service answered: the connection is fine, the project is what is missing. */
function tellProjectMissing({ path, client, dispatch }: OpenSession): void {
  store().setSessionFailureFor(path, "project_missing");
  dispatch({ type: "project_missing", client });
  store().setConnectionFor(path, "connected");
}

/** The sign-in expired under the session: refreshed, or the account's session ended when the service refuses it. */
async function followExpiredSignIn({ path, client, live, dispatch }: OpenSession): Promise<void> {
  store().setConnectionFor(path, "error");
  const known = store().accountId;
  const outcome = await refreshSession(known ?? undefined);
  if (!live()) return;
  if (outcome.status === "refreshed") {
    if (known && outcome.userId !== known) store().clearAuth();
    else store().setToken(outcome.accessToken);
    return;
  }
  if (outcome.status !== "identity_mismatch" && outcome.status !== "rejected") return;
  try {
    await endAccountSession();
  } catch {
    if (!live()) return;
    dispatch({ type: "failed", client, sessionError: EXPIRED_SESSION_NOT_ENDED });
    store().setConnectionFor(path, "error");
  }
}

function sessionEventHandlers({ path, projectId, adapter, epoch }: OpenSession, settleIfProjectGone: () => Promise<void>): ClientEventHandlers {
  const streamUp = (p: Record<string, unknown> | undefined) => {
    if (!STREAMING_TRANSPORTS.includes(p?.transport)) return;
    store().setTransportFor(path, p?.transport as "sse" | "polling");
    store().setConnectionFor(path, "connected");
  };
  const streamDown = () => {
    store().setTransportFor(path, null);
    store().setConnectionFor(path, "disconnected");
  };
  return {
    "session:disconnected": () => void settleIfProjectGone(),
    "canon:version": (p) => {
      if (!store().noteCanonVersion(path, projectId, p.canonVersion)) return;
      markValidationStale(path);
      void adapter.markCanonVersionChanged(p.canonVersion, epoch).catch(() => undefined);
    },
    "transport:connect": (p) => streamUp(p),
    "transport:reconnect": (p) => streamUp(p),
    "transport:disconnect": () => streamDown(),
    "transport:dead": () => streamDown(),
    "transport:fallback": (p) =>
      captureSourceEvent("companion.transport_fallback", {
        from: p.from,
        to: p.to,
        reason: classifyTransportFallbackReason(p.reason),
      }),
    "queue:drain:complete": (p) => {
      captureSourceEvent("companion.offline_queue_drained", {
        items: p.processed + p.failed + p.expired,
        duration_ms: p.durationMs,
      });
    },
  };
}

/** The opening: the offline queue, then the session on a back-off; a refusal becomes the source's failure. */
async function startSession(session: OpenSession): Promise<void> {
  const { path, projectId, token, platform, client, live, dispatch } = session;
  try {
    await client.initOfflineQueue();
    const clientVersion = await applicationVersion();
    await openBookSession(() => client.createSession({ projectId, platform, clientVersion }).then(() => undefined), {
      live,
      unreachable: () => store().setConnectionFor(path, "disconnected"),
    });
    if (live()) dispatch({ type: "ready", client });
  } catch (error) {
    if (!live()) return;
    if (errorCodeFor(error) === "update_required") {
      store().setSessionFailureFor(path, "update_required");
      dispatch({ type: "failed", client, sessionError: errorMessageFor("update_required", error) });
      store().setConnectionFor(path, "disconnected");
    } else if (await projectIsGone(error, token, projectId)) {
      if (live()) tellProjectMissing(session);
    } else {
      if (!live()) return;
      dispatch({ type: "failed", client, sessionError: failureText(error) });
      store().setConnectionFor(path, "error");
    }
  }
}
