// One cloud client with an open integration session per watched source that has a
// destination project. The provider runs a manager per source, collects their
// registrations and hands the focused source's session to the screens; the
// managers follow their client's connection and transport events into the
// source's record in the store.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { currentOwnerEpoch, isCurrentAuthGeneration } from "../conventions";
import { plugins } from "../../bridge/native";
import { CloudClient } from "../../client/client";
import type { ClientEventHandlers } from "../../client/events";
import { isNotFoundAnswer } from "../../client/errors";
import { catalogueEntry, errorCodeFor, errorMessageFor, failureText, type ErrorCode } from "../../state/errors";
import {
  companionStore,
  markValidationStale,
  platformForPath,
  selectFocusedPath,
  selectProjectIdFor,
  selectSource,
  selectSyncState,
  useCompanion,
  type CompanionData,
} from "../../state/store";
import { apiBase } from "../account/endpoints";
import { endAccountSession, refreshSession } from "../account/session";
import { scopeKey, SourceAdapter, useSourceScope } from "./adapter";
import { captureSourceEvent } from "./analytics";
import { OfflineQueueStore } from "./offlineQueueStore";
import { fetchProjects } from "./projects";
import { createSyncDocument, type SyncDocument } from "./sync";

export const EXPIRED_SESSION_NOT_ENDED = "Quillory couldn't safely end the expired session. Retry sign-in.";

/** What one manager registers with the provider. */
export interface SourceRegistration {
  client: CloudClient;
  isReady: boolean;
  sessionError: string | null;
  syncDocument: SyncDocument;
  lastSyncedAt: string | null;
}

export interface SourceSessionContext {
  client: CloudClient;
  isSessionReady: boolean;
  sessionError: string | null;
  syncDocument: SyncDocument;
  lastSyncedAt: string | null;
}

export interface SourceServices extends SourceSessionContext {
  /** The session of a source whose registration exists and is ready; null for any other. */
  contextFor(path: string): SourceSessionContext | null;
}

export const SourceServicesContext = createContext<SourceServices | null>(null);

/** Null unless the focused source's session is ready. */
export function useSourceServices(): SourceServices | null {
  return useContext(SourceServicesContext);
}

export type ContextFor = (path: string) => SourceSessionContext | null;

/** Each source's own session, whatever the focused source's state; null outside the provider. */
export const SourceContextsContext = createContext<ContextFor | null>(null);

/** For the background services: a source is checked with its own session, focused or not. */
export function useSourceContextFor(): ContextFor | null {
  return useContext(SourceContextsContext);
}

// ---------------------------------------------------------------- canon versions

// The last canon version seen per source path and destination project, for all managers.
const canonVersions = new Map<string, unknown>();

function canonVersionKey(path: string, projectId: string): string {
  return `${path}|${projectId}`;
}

/** Test hook: a fresh page's canon-version map. */
export function resetSourceSessionsForTests(): void {
  canonVersions.clear();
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

// ---------------------------------------------------------------- one source's manager

interface SessionState {
  client: CloudClient | null;
  isReady: boolean;
  sessionError: string | null;
  /** The auth generation and owner epoch the session was opened with. */
  generation: number;
  ownerEpoch: number;
}

const NO_SESSION: SessionState = { client: null, isReady: false, sessionError: null, generation: 0, ownerEpoch: 0 };

interface ManagerProps {
  path: string;
  projectId: string;
  register(path: string, registration: SourceRegistration): void;
  unregister(path: string): void;
}

function isUpdateRequired(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === "ClientUpdateRequiredError";
}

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

export function SourceSessionManager({ path, projectId, register, unregister }: ManagerProps): null {
  const token = useCompanion((s) => s.token);
  const accountId = useCompanion((s) => s.accountId);
  const authGeneration = useCompanion((s) => s.authGeneration);
  const lastSyncedAt = useCompanion((s) => selectSyncState(s, path).lastSyncedAt);
  const ownerEpoch = currentOwnerEpoch();
  const platform = platformForPath(path);
  const scope = useSourceScope(path);
  const key = scopeKey(scope);
  // Rebuilt when the scope's value changes, not for every equal record.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the scope is followed through its key
  const adapter = useMemo(() => new SourceAdapter(platform, path, scope), [platform, path, key]);
  const [session, setSession] = useState<SessionState>(NO_SESSION);
  // The open session's check for a project deleted while it runs; see the effect.
  const checkProjectGone = useRef<() => Promise<void>>(async () => undefined);

  useEffect(() => {
    if (!token || !projectId) return;
    const generation = authGeneration;
    const epoch = currentOwnerEpoch();
    let closed = false;
    const live = () => !closed && isCurrentAuthGeneration(generation);
    const store = () => companionStore.getState();
    const setError = (sessionError: string) => setSession((s) => (s.client === client ? { ...s, sessionError } : s));
    // The service answered: the connection is fine, the project is what is missing.
    const tellProjectMissing = () => {
      store().setSessionFailureFor(path, "project_missing");
      setSession((s) => (s.client === client ? { ...s, isReady: false, sessionError: catalogueEntry("project_missing").detail } : s));
      store().setConnectionFor(path, "connected");
    };

    const onExpiredSignIn = async () => {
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
        setError(EXPIRED_SESSION_NOT_ENDED);
        store().setConnectionFor(path, "error");
      }
    };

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
        if (live()) void onExpiredSignIn();
      },
    });
    // The client exists only from this effect to its clean-up; the session state hands it to the screens.
    // eslint-disable-next-line react-hooks/set-state-in-effect -- publishing a resource the effect made
    setSession({ client, isReady: false, sessionError: null, generation, ownerEpoch: epoch });
    const failure = selectSource(store(), path).sessionFailure;
    if (failure !== undefined && SESSION_FAILURES.includes(failure)) store().setSessionFailureFor(path, null);

    const streamUp = (p: Record<string, unknown> | undefined) => {
      if (!STREAMING_TRANSPORTS.includes(p?.transport)) return;
      store().setTransportFor(path, p?.transport as "sse" | "polling");
      store().setConnectionFor(path, "connected");
    };
    const streamDown = () => {
      store().setTransportFor(path, null);
      store().setConnectionFor(path, "disconnected");
    };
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
      shutDown();
      tellProjectMissing();
      // The sync it stopped is told by the book's notice, not as an error of its own.
      if (selectSyncState(store(), path).status === "error") store().setSyncStateFor(path, { status: "idle" });
    };
    checkProjectGone.current = settleIfProjectGone;

    const handlers: ClientEventHandlers = {
      "session:disconnected": () => void settleIfProjectGone(),
      "canon:version": (p) => {
        const mapKey = canonVersionKey(path, projectId);
        const seen = canonVersions.has(mapKey);
        const previous = canonVersions.get(mapKey);
        const version = p.canonVersion;
        canonVersions.set(mapKey, version);
        if (!seen || previous === version) return;
        markValidationStale(path);
        void adapter.markCanonVersionChanged(version, epoch).catch(() => undefined);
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
    const detach = client.events.subscribe(handlers, live);
    const shutDown = () => {
      closed = true;
      detach();
      void client.close().catch(() => undefined);
    };

    void (async () => {
      try {
        await client.initOfflineQueue();
        const clientVersion = await applicationVersion();
        await openBookSession(() => client.createSession({ projectId, platform, clientVersion }).then(() => undefined), {
          live,
          unreachable: () => store().setConnectionFor(path, "disconnected"),
        });
        if (live()) setSession((s) => (s.client === client ? { ...s, isReady: true } : s));
      } catch (error) {
        if (!live()) return;
        if (isUpdateRequired(error)) {
          store().setSessionFailureFor(path, "update_required");
          setError(errorMessageFor("update_required", error));
          store().setConnectionFor(path, "disconnected");
        } else if (await projectIsGone(error, token, projectId)) {
          if (live()) tellProjectMissing();
        } else {
          if (!live()) return;
          setError(failureText(error));
          store().setConnectionFor(path, "error");
        }
      }
    })();

    return () => {
      shutDown();
      setSession(NO_SESSION);
    };
  }, [token, accountId, authGeneration, ownerEpoch, projectId, platform, path, adapter]);

  const syncDocument = useMemo((): SyncDocument => {
    const sync = createSyncDocument({
      path,
      client: session.client,
      isReady: session.isReady,
      adapter,
      projectId,
      ownerEpoch: session.ownerEpoch,
      generation: session.generation,
      apiUrl: apiBase(),
    });
    return async (options) => {
      try {
        return await sync(options);
      } catch (error) {
        if (isNotFoundAnswer(error)) await checkProjectGone.current();
        throw error;
      }
    };
  }, [session, adapter, path, projectId],
  );

  useEffect(() => {
    if (!session.client) {
      unregister(path);
      return;
    }
    register(path, { client: session.client, isReady: session.isReady, sessionError: session.sessionError, syncDocument, lastSyncedAt });
  }, [session, syncDocument, lastSyncedAt, path, register, unregister]);

  useEffect(() => () => unregister(path), [path, unregister]);
  return null;
}

// ---------------------------------------------------------------- the provider

/** The managed sources as one text, so the selector's answer is stable between equal states. */
function managedSourcesKey(s: CompanionData): string {
  const managed: Array<[string, string]> = [];
  for (const path of s.watchedPaths) {
    const projectId = selectProjectIdFor(s, path);
    if (projectId) managed.push([path, projectId]);
  }
  return JSON.stringify(managed);
}

export function SourceServicesProvider({ children }: { children?: ReactNode }) {
  const managedKey = useCompanion(managedSourcesKey);
  const managed = useMemo(() => JSON.parse(managedKey) as Array<[string, string]>, [managedKey]);
  const focusedPath = useCompanion(selectFocusedPath);
  const [registrations, setRegistrations] = useState<Record<string, SourceRegistration>>({});

  const register = useCallback((path: string, registration: SourceRegistration) => {
    setRegistrations((all) => ({ ...all, [path]: registration }));
  }, []);
  const unregister = useCallback((path: string) => {
    setRegistrations((all) => {
      if (!Object.prototype.hasOwnProperty.call(all, path)) return all;
      const next = { ...all };
      delete next[path];
      return next;
    });
  }, []);

  // Signing out forgets every canon version seen.
  useEffect(
    () =>
      companionStore.subscribe((state, previous) => {
        if (previous.token !== null && state.token === null) canonVersions.clear();
      }),
    [],
  );

  const contextFor = useMemo((): ContextFor => {
    const contexts = new Map<string, SourceSessionContext>();
    for (const [path, registration] of Object.entries(registrations)) {
      if (!registration.isReady) continue;
      contexts.set(path, {
        client: registration.client,
        isSessionReady: registration.isReady,
        sessionError: registration.sessionError,
        syncDocument: registration.syncDocument,
        lastSyncedAt: registration.lastSyncedAt,
      });
    }
    return (path) => contexts.get(path) ?? null;
  }, [registrations]);

  const value = useMemo((): SourceServices | null => {
    const focused = focusedPath === null ? null : contextFor(focusedPath);
    return focused ? { ...focused, contextFor } : null;
  }, [contextFor, focusedPath]);

  return (
    <SourceContextsContext.Provider value={contextFor}>
      <SourceServicesContext.Provider value={value}>
        {managed.map(([path, projectId]) => (
          <SourceSessionManager key={`${path}\n${projectId}`} path={path} projectId={projectId} register={register} unregister={unregister} />
        ))}
        {children}
      </SourceServicesContext.Provider>
    </SourceContextsContext.Provider>
  );
}
