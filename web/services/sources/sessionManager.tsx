// One cloud client with an open integration session per watched source that has a
// destination project. The provider runs a manager per source, collects their
// registrations and hands the focused source's session to the screens; the
// managers own each session (its client and events are `bookSession.ts`'s) and
// the provider owns the window's running checks.
import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { currentOwnerEpoch } from "../conventions";
import type { CloudClient } from "../../client/client";
import { isNotFoundAnswer } from "../../client/errors";
import { platformForPath, selectFocusedPath, selectProjectIdFor, useCompanion, type CompanionData } from "../../state/store";
import { apiBase } from "../account/endpoints";
import { ValidationRuns, ValidationRunsContext } from "../validation/runner";
import { scopeKey, SourceAdapter, useSourceScope } from "./adapter";
import { NO_SESSION, openSourceSession, sessionReducer } from "./bookSession";
import { createSyncDocument, type SyncDocument } from "./sync";

/** What one manager registers with the provider. */
export interface SourceRegistration {
  client: CloudClient;
  isReady: boolean;
  sessionError: string | null;
  syncDocument: SyncDocument;
}

export interface SourceSessionContext {
  client: CloudClient;
  isSessionReady: boolean;
  sessionError: string | null;
  syncDocument: SyncDocument;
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

// ---------------------------------------------------------------- one source's manager

interface ManagerProps {
  path: string;
  projectId: string;
  register(path: string, registration: SourceRegistration): void;
  unregister(path: string): void;
}

/** The source's adapter, rebuilt when the scope's value changes, not for every equal record. */
function useSourceAdapter(path: string): SourceAdapter {
  const platform = platformForPath(path);
  const scope = useSourceScope(path);
  const key = scopeKey(scope);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the scope is followed through its key
  return useMemo(() => new SourceAdapter(platform, path, scope), [platform, path, key]);
}

/** The session of the source: opened while signed in with a destination, closed when either goes or changes. */
function useSourceSession(path: string, projectId: string, adapter: SourceAdapter) {
  const token = useCompanion((s) => s.token);
  const accountId = useCompanion((s) => s.accountId);
  const authGeneration = useCompanion((s) => s.authGeneration);
  const ownerEpoch = currentOwnerEpoch();
  const platform = adapter.platform;
  const [session, dispatch] = useReducer(sessionReducer, NO_SESSION);
  // The open session's check for a project deleted while it runs.
  const checkProjectGone = useRef<() => Promise<void>>(async () => undefined);

  useEffect(() => {
    if (!token || !projectId) return;
    const open = openSourceSession({ path, projectId, token, platform, generation: authGeneration, adapter, dispatch });
    checkProjectGone.current = open.settleIfProjectGone;
    return () => {
      open.close();
      dispatch({ type: "closed" });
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
  }, [session, adapter, path, projectId]);

  return { session, syncDocument };
}

export function SourceSessionManager({ path, projectId, register, unregister }: ManagerProps): null {
  const adapter = useSourceAdapter(path);
  const { session, syncDocument } = useSourceSession(path, projectId, adapter);

  useEffect(() => {
    if (!session.client) {
      unregister(path);
      return;
    }
    register(path, { client: session.client, isReady: session.isReady, sessionError: session.sessionError, syncDocument });
  }, [session, syncDocument, path, register, unregister]);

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
  // The window's running checks, shared by the screens and the background services.
  const [runs] = useState(() => new ValidationRuns());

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

  const contextFor = useMemo((): ContextFor => {
    const contexts = new Map<string, SourceSessionContext>();
    for (const [path, registration] of Object.entries(registrations)) {
      if (!registration.isReady) continue;
      contexts.set(path, {
        client: registration.client,
        isSessionReady: registration.isReady,
        sessionError: registration.sessionError,
        syncDocument: registration.syncDocument,
      });
    }
    return (path) => contexts.get(path) ?? null;
  }, [registrations]);

  const value = useMemo((): SourceServices | null => {
    const focused = focusedPath === null ? null : contextFor(focusedPath);
    return focused ? { ...focused, contextFor } : null;
  }, [contextFor, focusedPath]);

  return (
    <ValidationRunsContext.Provider value={runs}>
      <SourceContextsContext.Provider value={contextFor}>
        <SourceServicesContext.Provider value={value}>
          {managed.map(([path, projectId]) => (
            <SourceSessionManager key={`${path}\n${projectId}`} path={path} projectId={projectId} register={register} unregister={unregister} />
          ))}
          {children}
        </SourceServicesContext.Provider>
      </SourceContextsContext.Provider>
    </ValidationRunsContext.Provider>
  );
}
