// Bringing back the writer's registered sources once per account scope: move a
// source list an earlier page kept in browser storage into the native registry,
// list the registry, fill the store, start a watcher per unpaused source and ask
// whether each changed while the companion was not running. The wake check
// repeats that question after sleep or a lost connection.
import { useCallback, useEffect, useRef, useState } from "react";
import { currentOwnerEpoch, isCurrentAuthGeneration, startWatching, withNativeTimeout, TIMED_OUT } from "../conventions";
import { native, type LegacySourceEntry, type NativeSourceSettings, type WatchedSource } from "../../bridge/native";
import { FDX_FILE_NOT_FOUND, FILES_DATA_NOT_FOUND, SYSTEM_NO_SUCH_FILE, SYSTEM_PERMISSION_DENIED } from "../../bridge/nativeFailures";
import { failureText, type ErrorCode } from "../../state/errors";
import { localStorageOrNull } from "../../state/storage";
import {
  companionStore,
  defaultSourceSettings,
  selectSource,
  sourceFrequencies,
  STORE_KEY,
  storedRecordAtStart,
  type CompanionData,
} from "../../state/store";
import { captureSourceEvent } from "./analytics";

export const MALFORMED_SOURCE_LIST = "malformed source list";
export const SCAN_TIMED_OUT = "scan timed out";
export const SCAN_LIMIT_MS = 60_000;
export const WAKE_COOLDOWN_MS = 30_000;
export const WAKE_TICK_MS = 15_000;
export const SLEEP_GAP_MS = 180_000;

const MAX_PROJECT_ID = 200;
const MAX_TITLE = 200;
const MAX_EXCLUDED = 500;
const MAX_EXCLUDED_ID = 256;

const codePoints = (text: string) => [...text].length;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const nonEmptyTexts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x !== "") : []);
const nonEmptyText = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// ---------------------------------------------------------------- readers of the stored text

function parseStored(text: string | null | undefined): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function readPersistedState(text: string | null | undefined): Record<string, unknown> | null {
  const state = parseStored(text)?.state;
  return isObject(state) ? state : null;
}

export const readLegacyIndexedPaths = (text: string | null | undefined) => nonEmptyTexts(readPersistedState(text)?.indexedPaths);
export const readLegacyFocusedPath = (text: string | null | undefined) => nonEmptyText(readPersistedState(text)?.focusedPath);
export const readPersistedIndexedSourceIds = (text: string | null | undefined) => nonEmptyTexts(readPersistedState(text)?.indexedSourceIds);
export const readPersistedFocusedSourceId = (text: string | null | undefined) => nonEmptyText(readPersistedState(text)?.focusedSourceId);
export const readPersistedActiveProjectId = (text: string | null | undefined) => nonEmptyText(readPersistedState(text)?.activeProjectId);

function storeSettingsWithoutProject(path: string): NativeSourceSettings {
  const { projectId: _projectId, ...settings } = defaultSourceSettings(path);
  return settings;
}

// Each legacy field is taken only when it passes its test.
const LEGACY_FIELDS: Record<keyof NativeSourceSettings, (v: unknown) => boolean> = {
  frequency: (v) => (sourceFrequencies as readonly unknown[]).includes(v),
  paused: (v) => typeof v === "boolean",
  includeNonCompile: (v) => typeof v === "boolean",
  includeResearch: (v) => typeof v === "boolean",
  title: (v) => v === null || (typeof v === "string" && codePoints(v) <= MAX_TITLE),
  excludedUnitIds: Array.isArray,
};

function legacyExcludedIds(list: unknown[]): string[] {
  const out: string[] = [];
  for (const id of list) {
    if (typeof id !== "string" || id === "" || codePoints(id) > MAX_EXCLUDED_ID || out.includes(id)) continue;
    out.push(id);
    if (out.length === MAX_EXCLUDED) break;
  }
  return out;
}

export function readLegacySourceEntries(text: string | null | undefined): LegacySourceEntry[] {
  const state = readPersistedState(text);
  const watched = state?.watchedPaths;
  if (!Array.isArray(watched)) return [];
  const legacySettings = isObject(state?.sourceSettings) ? state.sourceSettings : {};
  const entries: LegacySourceEntry[] = [];
  for (const path of watched) {
    if (typeof path !== "string" || path === "") continue;
    const legacy = isObject(legacySettings[path]) ? legacySettings[path] : {};
    const settings = storeSettingsWithoutProject(path) as unknown as Record<string, unknown>;
    for (const [field, valid] of Object.entries(LEGACY_FIELDS)) {
      if (Object.prototype.hasOwnProperty.call(legacy, field) && valid(legacy[field])) settings[field] = legacy[field];
    }
    settings.excludedUnitIds = legacyExcludedIds(settings.excludedUnitIds as unknown[]);
    const projectId = typeof legacy.projectId === "string" && legacy.projectId !== "" && codePoints(legacy.projectId) <= MAX_PROJECT_ID ? legacy.projectId : null;
    entries.push({ path, projectId, settings: settings as unknown as NativeSourceSettings });
  }
  return entries;
}

// ---------------------------------------------------------------- rewriters of the stored text

function withoutStateKeys(text: string | null | undefined, keys: readonly string[]): string | null {
  const stored = parseStored(text);
  const state = stored?.state;
  if (!stored || !isObject(state) || !keys.some((k) => Object.prototype.hasOwnProperty.call(state, k))) return null;
  const kept = Object.fromEntries(Object.entries(state).filter(([k]) => !keys.includes(k)));
  return JSON.stringify({ ...stored, state: kept });
}

export const stripLegacySourceKeys = (text: string | null | undefined) =>
  withoutStateKeys(text, ["watchedPaths", "indexedPaths", "focusedPath", "sourceSettings"]);
export const stripLegacyIndexKeys = (text: string | null | undefined) => withoutStateKeys(text, ["indexedPaths", "focusedPath"]);

/** The current text with the snapshot's legacy source list put back; null when the snapshot has none. */
export function restoreLegacySourceKeys(snapshot: string | null | undefined, current: string | null | undefined): string | null {
  const snap = parseStored(snapshot);
  const snapState = snap?.state;
  if (!snap || !isObject(snapState) || !Array.isArray(snapState.watchedPaths)) return null;
  const now = parseStored(current) ?? {};
  const state: Record<string, unknown> = { ...(isObject(now.state) ? now.state : {}), watchedPaths: snapState.watchedPaths };
  if (Object.prototype.hasOwnProperty.call(snapState, "sourceSettings")) state.sourceSettings = snapState.sourceSettings;
  const out: Record<string, unknown> = { ...now, state };
  if (out.version === undefined && snap.version !== undefined) out.version = snap.version;
  return JSON.stringify(out);
}

function readStorage(): string | null {
  try {
    return localStorageOrNull()?.getItem(STORE_KEY) ?? null;
  } catch {
    return null;
  }
}

function writeStorage(text: string | null): void {
  if (text === null) return;
  try {
    localStorageOrNull()?.setItem(STORE_KEY, text);
  } catch {
    // a refused write changes nothing
  }
}

export async function runLegacyImport(snapshot: string | null): Promise<void> {
  const entries = readLegacySourceEntries(snapshot);
  if (entries.length === 0) return;
  await native.importLegacySources(entries);
  writeStorage(stripLegacySourceKeys(snapshot));
}

// ---------------------------------------------------------------- start failures

// Compared in any case: the system's texts are passed on as the system wrote them.
const START_FAILURES: ReadonlyArray<[needles: string[], code: ErrorCode]> = [
  [[FDX_FILE_NOT_FOUND, FILES_DATA_NOT_FOUND, SYSTEM_NO_SUCH_FILE], "moved_project"],
  [[SYSTEM_PERMISSION_DENIED], "permission_denied"],
];

export function classifyStartFailure(source: Pick<WatchedSource, "status">, error: unknown): ErrorCode {
  if (source.status === "needs_relink") return "moved_project";
  const text = failureText(error).toLowerCase();
  return START_FAILURES.find(([needles]) => needles.some((n) => text.includes(n.toLowerCase())))?.[1] ?? "app_error";
}

// ---------------------------------------------------------------- the launch scan

export interface ScanOptions {
  live?: () => boolean;
  cooldownMs?: number;
}

/** Asks, one path at a time, whether each source changed unseen; a change counts as a save. */
export async function scanSourcesForChanges(paths: readonly string[], options: ScanOptions = {}): Promise<void> {
  const live = options.live ?? (() => true);
  const cooldown = options.cooldownMs ?? 0;
  const store = () => companionStore.getState();
  for (const path of paths) {
    if (!live()) return;
    const last = selectSource(store(), path).scan?.answeredAt;
    if (cooldown > 0 && last !== undefined && Date.now() - last < cooldown) continue;
    if (!store().beginScan(path)) continue;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let answeredAt: number | null = null;
    try {
      const limit = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(SCAN_TIMED_OUT)), SCAN_LIMIT_MS);
      });
      const verdict = await Promise.race([native.scanSourceForChanges(path), limit]);
      answeredAt = Date.now();
      if (verdict === "changed" && live()) store().setLastChangeDetectedAtFor(path, new Date().toISOString());
    } catch {
      // a failed scan changes nothing and counts as not done
    } finally {
      clearTimeout(timer);
      store().endScan(path, answeredAt);
    }
  }
}

// ---------------------------------------------------------------- the restore run

export interface RestoreFinish {
  recovered: boolean;
  error: boolean;
  hasIndexedSource: boolean;
}

export interface RestoreRun {
  snapshot: string | null;
  generation: number;
  ownerEpoch: number;
  cancelled: boolean;
  /** Undone when the run is cancelled. */
  cleanups: Array<() => void>;
}

export function newRestoreRun(snapshot: string | null): RestoreRun {
  return { snapshot, generation: companionStore.getState().authGeneration, ownerEpoch: currentOwnerEpoch(), cancelled: false, cleanups: [] };
}

export function cancelRestoreRun(run: RestoreRun): void {
  run.cancelled = true;
  for (const cleanup of run.cleanups.splice(0)) cleanup();
}

const isLive = (run: RestoreRun) => !run.cancelled && isCurrentAuthGeneration(run.generation);

/** After a failed import, every store change is followed by putting the legacy list back into storage. */
function keepLegacyKeys(run: RestoreRun): void {
  const apply = () => writeStorage(restoreLegacySourceKeys(run.snapshot, readStorage()));
  apply();
  const unsubscribe = companionStore.subscribe(() => queueMicrotask(() => {
    if (!run.cancelled) apply();
  }));
  run.cleanups.push(unsubscribe);
}

function isWatchedSourceList(value: unknown): value is WatchedSource[] {
  return Array.isArray(value) && value.every((s) => isObject(s) && typeof s.path === "string" && typeof s.id === "string");
}

function fillStore(run: RestoreRun, sources: WatchedSource[]): void {
  const store = companionStore.getState();
  store.setSourceIdsByPath(Object.fromEntries(sources.map((s) => [s.path, s.id])));
  store.setGloballyPausedSourceIds(sources.filter((s) => s.globallyPaused === true).map((s) => s.id));
  for (const source of sources) {
    const s = companionStore.getState();
    s.addWatchedPath(source.path);
    s.updateSourceSettings(source.path, { ...storeSettingsWithoutProject(source.path), ...(source.settings ?? {}), projectId: source.projectId ?? null });
    // A source moved while the companion was closed shows its relink card.
    if (source.status === "needs_relink") s.setSessionFailureFor(source.path, "moved_project");
  }
  const activeProjectId = readPersistedActiveProjectId(run.snapshot);
  if (activeProjectId !== null && companionStore.getState().activeProjectId === null) companionStore.getState().setActiveProjectId(activeProjectId);

  const pathById = new Map(sources.map((s) => [s.id, s.path]));
  const listed = new Set(sources.map((s) => s.path));
  const indexed = [
    ...readLegacyIndexedPaths(run.snapshot).filter((p) => listed.has(p)),
    ...readPersistedIndexedSourceIds(run.snapshot).flatMap((id) => (pathById.has(id) ? [pathById.get(id)!] : [])),
  ];
  for (const path of indexed) companionStore.getState().markPathIndexed(path);

  const legacyFocus = readLegacyFocusedPath(run.snapshot);
  const focusedId = readPersistedFocusedSourceId(run.snapshot);
  const focus = legacyFocus !== null && listed.has(legacyFocus) ? legacyFocus : focusedId !== null ? (pathById.get(focusedId) ?? null) : null;
  if (focus !== null) companionStore.getState().setFocusedPath(focus);
}

const settle = <T>(promise: Promise<T>) => promise.then(() => undefined, () => undefined);

/** One restore; null when the run stopped without finishing (cancelled, or the account changed). */
export async function restoreSourceRegistry(run: RestoreRun): Promise<RestoreFinish | null> {
  const finish = (recovered: boolean, error: boolean): RestoreFinish | null => {
    if (!isLive(run)) return null;
    const s = companionStore.getState();
    return { recovered, error, hasIndexedSource: s.watchedPaths.some((p) => s.indexedPaths.includes(p)) };
  };

  try {
    await withNativeTimeout(runLegacyImport(run.snapshot));
  } catch {
    keepLegacyKeys(run);
  }
  if (!isLive(run)) return null;
  writeStorage(stripLegacyIndexKeys(readStorage()));

  let listed: unknown;
  try {
    listed = await withNativeTimeout(native.listWatchedSources());
    if (!isWatchedSourceList(listed)) throw new Error(MALFORMED_SOURCE_LIST);
  } catch {
    return finish(false, true);
  }
  if (!isLive(run)) return null;
  const sources = listed;
  if (sources.length === 0) return finish(false, false);
  fillStore(run, sources);

  const started: string[] = [];
  for (const source of sources) {
    if (source.settings?.paused === true) continue;
    const lease = { path: source.path, ownerEpoch: run.ownerEpoch };
    const call = startWatching(lease);
    try {
      await withNativeTimeout(call);
      if (!isLive(run)) {
        await settle(withNativeTimeout(native.stopWatching(lease)));
        return null;
      }
      started.push(source.path);
      companionStore.getState().setSessionFailureFor(source.path, null);
    } catch (error) {
      // A watcher that starts only after its time limit is stopped again at once.
      if (failureText(error) === TIMED_OUT) void call.then(() => settle(native.stopWatching(lease)), () => undefined);
      if (!isLive(run)) return null;
      companionStore.getState().setSessionFailureFor(source.path, classifyStartFailure(source, error));
    }
  }
  companionStore.getState().setFileWatcherActive(started.length > 0);
  void scanSourcesForChanges(started, { live: () => isLive(run) });
  if (started.length > 0) captureSourceEvent("companion.app_recovered", { source_count: started.length });
  return finish(started.length > 0, false);
}


// ---------------------------------------------------------------- the hooks

export interface RestoreResult {
  complete: boolean;
  recovered: boolean;
  hasIndexedSource: boolean;
  error: boolean;
  retry(): void;
}

/** Runs the restore for each new combination of scope key and attempt. */
export function useSourceRegistryRestore(enabled = true, scopeKey: string | null = "legacy"): RestoreResult {
  // The stored text as the page found it: the persisted store rewrites it at its first change.
  const snapshot = useRef<string | null | undefined>(undefined);
  const [attempt, setAttempt] = useState(0);
  const [finished, setFinished] = useState<Record<string, RestoreFinish>>({});
  const finishedKeys = useRef(new Set<string>());
  const runKey = enabled && scopeKey ? `${scopeKey}\n${attempt}` : null;

  // Finishing does not end the run: a failed import keeps its storage guard until
  // the inputs change or the caller goes away.
  useEffect(() => {
    if (runKey === null || finishedKeys.current.has(runKey)) return;
    if (snapshot.current === undefined) snapshot.current = storedRecordAtStart().text;
    const run = newRestoreRun(snapshot.current);
    void restoreSourceRegistry(run).then(
      (result) => {
        if (!result || !isLive(run)) return;
        finishedKeys.current.add(runKey);
        setFinished((all) => ({ ...all, [runKey]: result }));
      },
      () => undefined,
    );
    return () => cancelRestoreRun(run);
  }, [runKey]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  const result = runKey !== null ? finished[runKey] : undefined;
  return {
    complete: result !== undefined,
    recovered: result?.recovered ?? false,
    hasIndexedSource: result?.hasIndexedSource ?? false,
    error: result?.error ?? false,
    retry,
  };
}

/** Watched, unpaused sources without a session failure. */
export function wakeCheckPaths(): string[] {
  const s = companionStore.getState();
  return s.watchedPaths.filter((p) => {
    const { settings, sessionFailure } = selectSource(s, p);
    return settings?.paused !== true && sessionFailure === undefined;
  });
}

/** Rescans after the computer slept, a lost connection came back or a paused source was resumed; returns the stop. */
export function startWakeCheck(): () => void {
  const generation = companionStore.getState().authGeneration;
  const live = () => isCurrentAuthGeneration(generation);
  const rescan = () => void scanSourcesForChanges(wakeCheckPaths(), { live, cooldownMs: WAKE_COOLDOWN_MS });

  let previousTick = Date.now();
  const ticker = setInterval(() => {
    const now = Date.now();
    if (now - previousTick >= SLEEP_GAP_MS) rescan();
    previousTick = now;
  }, WAKE_TICK_MS);

  const connections = (state: CompanionData) =>
    Object.entries(state.sources).flatMap(([path, { connection }]) => (connection === undefined ? [] : [[path, connection] as const]));
  const seen = new Set(connections(companionStore.getState()).filter(([, c]) => c === "connected").map(([p]) => p));
  const lost = new Set<string>();
  // Saves made while a source was paused reached no watcher: resuming compares it with its baseline, as a start does.
  const pausedPaths = (state: CompanionData) => new Set(state.watchedPaths.filter((p) => selectSource(state, p).settings?.paused === true));
  let paused = pausedPaths(companionStore.getState());
  const unsubscribe = companionStore.subscribe((state) => {
    const nowPaused = pausedPaths(state);
    const resumed = [...paused].filter((p) => !nowPaused.has(p) && state.watchedPaths.includes(p));
    paused = nowPaused;
    if (resumed.length > 0) void scanSourcesForChanges(resumed, { live });
    let returned = false;
    for (const path of [...seen, ...lost]) {
      if (selectSource(state, path).connection === undefined) {
        seen.delete(path);
        lost.delete(path);
      }
    }
    for (const [path, connection] of connections(state)) {
      if (connection === "disconnected" && seen.has(path)) lost.add(path);
      if (connection === "connected") {
        seen.add(path);
        if (lost.delete(path)) returned = true;
      }
    }
    if (returned) rescan();
  });
  return () => {
    clearInterval(ticker);
    unsubscribe();
  };
}

export function useWakeCheck(enabled: boolean): void {
  useEffect(() => (enabled ? startWakeCheck() : undefined), [enabled]);
}
