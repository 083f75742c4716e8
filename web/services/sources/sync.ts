// The road from a saved manuscript to the service: ask the native sync engine
// which units changed, push them four at a time, record each unit's cloud
// mapping around its push, delete removed units' documents, and report the
// outcome so that the pushed units become the new baseline.
import { isCurrentAuthGeneration, recordDiagnosticEvent } from "../conventions";
import { native, type ChangedUnit, type SyncOutcome } from "../../bridge/native";
import {
  DB_LOCK_POISONED,
  POISONED_LOCK,
  PROJECT_ID_EXCEEDS_LIMITS,
  SCOPE_EXCEEDS_LIMITS,
  SERVICE_UNREACHABLE,
  STALE_TRANSITION,
  STORE_UNAVAILABLE,
  SYNC_PLAN_GONE,
  TRANSITION_BUSY,
} from "../../bridge/nativeFailures";
import type { CloudClient } from "../../client/client";
import type { SyncAnswer } from "../../client/decode/documents";
import { randomUuid, sha256Hex } from "../../client/util";
import {
  errorCodeFor,
  failureText,
  IdentityChoiceRequiredError,
  isIdentityChoiceRequired,
  SyncInFlightError,
} from "../../state/errors";
import { ensureFallbackDocumentId, forgetFallbackDocumentId, sceneIdentityChanges, type SourceUnit } from "../../state/scope";
import {
  companionStore,
  selectProjectIdFor,
  selectSource,
  selectSourceSettings,
  selectSyncInFlight,
  selectSyncState,
  type CodePageCaveat,
  type SyncState,
} from "../../state/store";
import { keepParse, parseTakenAt, scopeKey, unitFingerprints, type ParsedSource, type SourceAdapter } from "./adapter";
import { documentParts, processedDocumentIds, staleDocuments, unitDocumentId } from "./bookDocuments";

export const NOT_CONNECTED = "Not connected";
export const ACCOUNT_CHANGED = "Account changed during sync";
export const MAPPING_NOT_PERSISTED = "unit mapping was not persisted";
export const FILE_CHANGED_DURING_SYNC = "The saved file changed during sync. Check the saved file again.";
export const NO_PROJECT_SELECTED = "No Quillory project selected for this source";
export const FALLBACK_DOCUMENT_NAME = "Companion Document";

const BATCH_SIZE = 4;

export type Ingestion = NonNullable<SyncState["ingestion"]>;

export interface PushedUnit {
  id: string;
  title: string;
  /** The exact text pushed. */
  content: string;
}

export interface SyncDocumentOutcome {
  content: string;
  ingestion: Ingestion;
  /** The document ids this sync wrote, in the order the pushes completed (for an unchanged source, those still pending). */
  documentIds: string[];
}

export interface SyncDocumentOptions {
  /** Once, before the sync resolves: [] when unchanged, the pushed units, or null after a whole-document push. */
  onUnitsPushed?: (units: PushedUnit[] | null) => void;
  /** The parse's units (and every unit's text, untitled ones too), after their texts were checked against what the service accepted. */
  onSourceUnits?: (units: SourceUnit[], unitContents: ReadonlyMap<string, string>) => void;
  /**
   * Once the native plan has been asked for, before the source is marked syncing: the
   * caller's own writes then wake the store's subscribers while the native side plans.
   */
  onPlanAsked?: () => void;
}

export type SyncDocument = (options?: SyncDocumentOptions) => Promise<SyncDocumentOutcome>;

/** What a sync needs of its source's session. */
export interface SyncContext {
  path: string;
  client: CloudClient | null;
  isReady: boolean;
  adapter: SourceAdapter;
  /** The destination project of the session. */
  projectId: string | null;
  /** The owner epoch the session was opened with. */
  ownerEpoch: number;
  /** The auth generation the session was opened with. */
  generation: number;
  apiUrl: string;
}

/**
 * The native sync refused for a passing reason (a busy or stale account
 * transition, limits, no local store). Nothing was recorded; a later sync may
 * succeed. No whole-document push is made in its place, which would put a
 * second copy of the manuscript into the writer's canon.
 */
export class RetryableSyncError extends Error {
  readonly retryable = true;
  constructor(message: string) {
    super(message);
    this.name = "RetryableSyncError";
  }
}

// Native refusals of `sync_to_quillory` that say nothing about the manuscript.
const PASSING_NATIVE_REFUSALS: readonly string[] = [
  TRANSITION_BUSY,
  STALE_TRANSITION,
  SCOPE_EXCEEDS_LIMITS,
  PROJECT_ID_EXCEEDS_LIMITS,
  STORE_UNAVAILABLE,
  DB_LOCK_POISONED,
  POISONED_LOCK,
  SYNC_PLAN_GONE,
];

export function isPassingNativeRefusal(error: unknown): boolean {
  const text = failureText(error);
  return PASSING_NATIVE_REFUSALS.some((refusal) => text.includes(refusal));
}

// ---------------------------------------------------------------- pure helpers

/** "pending_publish" if any failed to queue, "queued" if any is queued, "ready" for none or only "unchanged", else "queued". */
export function ingestionFromProcessingStatuses(statuses: readonly unknown[]): Ingestion {
  if (statuses.includes("queue_failed")) return "pending_publish";
  if (statuses.includes("queued")) return "queued";
  if (statuses.every((s) => s === "unchanged")) return "ready";
  return "queued";
}

export function isUnchangedSyncOutcome(outcome: SyncOutcome | null): boolean {
  return outcome !== null && outcome.status?.syncing === false && outcome.changed_units.length === 0 && outcome.status.last_synced_at != null;
}

export interface CoverageRow {
  unit_key: string;
  unit_label: string | null;
  state: "skipped" | "unreadable";
  reason: null;
  source_signal: string;
}

/** Set-aside units first, then unreadable ones, in outcome order. */
export function sourceCoverageReport(outcome: SyncOutcome): CoverageRow[] {
  return [
    ...(outcome.set_aside_units ?? []).map((u): CoverageRow => ({
      unit_key: u.external_id,
      unit_label: u.title ?? null,
      state: "skipped",
      reason: null,
      source_signal: u.reason,
    })),
    ...(outcome.unreadable_units ?? []).map((u): CoverageRow => ({
      unit_key: u.external_id,
      unit_label: null,
      state: "unreadable",
      reason: null,
      source_signal: u.code,
    })),
  ];
}

/** The caveat list after a sync: deletes and clean units drop theirs, others set theirs in place or at the end. */
export function mergeCodePageCaveats(current: readonly CodePageCaveat[], changed: readonly ChangedUnit[]): CodePageCaveat[] {
  const byId = new Map(current.map((c) => [c.externalId, c]));
  for (const unit of changed) {
    if (unit.operation === "delete" || unit.code_page_warning == null) byId.delete(unit.external_id);
    else byId.set(unit.external_id, { externalId: unit.external_id, title: unit.title, codePage: unit.code_page_warning });
  }
  return [...byId.values()];
}

/**
 * Pushed units carry exactly the pushed text; every other unit hashes to what
 * the service accepted, but those the native side held back for their retry,
 * which are neither pushed nor at their baseline.
 */
export function parsedUnitsMatchAccepted(
  unitContents: ReadonlyMap<string, string>,
  pushed: ReadonlyMap<string, string>,
  acceptedHashes: Readonly<Record<string, string>>,
  heldBack: ReadonlySet<string> = new Set(),
): boolean {
  const hashes = unitFingerprints(unitContents);
  for (const [id, text] of unitContents) {
    if (heldBack.has(id)) continue;
    const sent = pushed.get(id);
    if (sent !== undefined ? sent !== text : acceptedHashes[id] !== hashes.get(id)) return false;
  }
  return true;
}

/** The stored version as a base version: only a finite decimal, never "pending". */
export function baseVersionOf(version: string | null | undefined): number | null {
  if (version == null || version === "pending" || version.trim() === "") return null;
  const n = Number(version);
  return Number.isFinite(n) ? n : null;
}

const identifierHash = (text: string) => `sha256:${sha256Hex(text)}`;

/** The same manuscript text pushed twice from one path carries the same key. */
export function fallbackIdempotencyKey(path: string, content: string): string {
  return `companion:fallback:${identifierHash(path)}:${identifierHash(content)}`;
}

const asError = (failure: unknown) => (failure instanceof Error ? failure : new Error(failureText(failure)));

// ---------------------------------------------------------------- planning (pure)

/** The changed units to upload: every create or update the writer did not exclude. */
function unitsToUpload(changed: readonly ChangedUnit[], excluded: ReadonlySet<string>): ChangedUnit[] {
  return changed.filter((u) => u.operation !== "delete" && !excluded.has(u.external_id));
}

/** The removed units that ever reached the service, so have a document to delete. */
function documentsToDelete(changed: readonly ChangedUnit[]): ChangedUnit[] {
  return changed.filter((u) => u.operation === "delete" && u.quillory_document_id);
}

/** The units of `uploads` whose text went up, with that exact text. */
function pushedUnits(uploads: readonly ChangedUnit[], pushedText: ReadonlyMap<string, string>): PushedUnit[] {
  return uploads.flatMap((u) => {
    const content = pushedText.get(u.external_id);
    return content === undefined ? [] : [{ id: u.external_id, title: u.title, content }];
  });
}

/** After a sync that changed nothing: a push still waiting for ingestion keeps waiting, else the source is ready. */
function unchangedSyncState(before: SyncState): { ingestion: Ingestion; documentIds: string[]; patch: Partial<SyncState> } {
  if (before.ingestion === "queued" || before.ingestion === "pending_publish") {
    return { ingestion: before.ingestion, documentIds: [...before.pendingDocumentIds], patch: { status: "idle" } };
  }
  return { ingestion: "ready", documentIds: [], patch: { status: "idle", ingestion: "ready", pendingDocumentIds: [] } };
}

// ---------------------------------------------------------------- the sync

/** One sync as it runs: its session, its caller's hooks, the one parse its steps share, and what its pushes answered. */
interface SyncRun {
  ctx: SyncContext;
  client: CloudClient;
  options: SyncDocumentOptions;
  /** Fails with ACCOUNT_CHANGED once the account the session was opened with is gone. */
  check(): void;
  /** The native sync engine's plan, asked for as the sync began. */
  plan: Promise<SyncOutcome>;
  /**
   * The source parsed once, on first need, with the account checked around it:
   * the save's own parse when the unit list took one at this revision and scope.
   * `fresh` reads the manuscript again when the parse in hand is that one.
   */
  parse(fresh?: boolean): Promise<ParsedSource>;
  /** Whether the parse in hand is the save's, taken before the native side planned. */
  parseIsTheSaves(): boolean;
  /** The exact text pushed, by unit. */
  pushedText: Map<string, string>;
  /** The pushes' processing statuses and document ids, in the order they completed. */
  statuses: unknown[];
  documentIds: string[];
  /** The book's documents the service had processed when this sync listed them after its pushes; none when it did not list. */
  processed: ReadonlySet<string>;
  /** The units whose push failed. */
  failed: string[];
  /** The coverage report of the plan, sent beside the pushes; its failure is written to the console only. */
  reported: Promise<void>;
}

const store = () => companionStore.getState();

/** The sync operation of one source's session. */
export function createSyncDocument(ctx: SyncContext): SyncDocument {
  return (options = {}) => runSync(ctx, options);
}

async function runSync(ctx: SyncContext, options: SyncDocumentOptions): Promise<SyncDocumentOutcome> {
  const run = beginSync(ctx, options);
  try {
    const outcome = await askWhatChanged(run);
    if (outcome) await recordOutcome(run, outcome);
    noteSourceNotices(run, outcome);
    if (outcome && isUnchangedSyncOutcome(outcome)) return await settleUnchanged(run, outcome);
    return await pushAndCommit(run, outcome);
  } catch (error) {
    await reportFailure(run, error);
    throw error;
  } finally {
    await run.reported;
    store().endSyncRun(ctx.path);
  }
}

/** Refuses a sync without a ready session, a second one of the same source or one of a former account; asks for the native plan and marks the source syncing. */
function beginSync(ctx: SyncContext, options: SyncDocumentOptions): SyncRun {
  const { client, path, adapter, generation } = ctx;
  if (!client) throw new Error(NOT_CONNECTED);
  if (selectSyncInFlight(store(), path)) throw new SyncInFlightError();
  if (!ctx.isReady) throw new Error(NOT_CONNECTED);
  const check = () => {
    if (!isCurrentAuthGeneration(generation)) throw new Error(ACCOUNT_CHANGED);
  };
  check();
  // The command leaves before the store's writes: each wakes every subscriber of the
  // window, which the native side need not wait for.
  const plan = adapter.syncChangedUnits({ apiUrl: ctx.apiUrl, transitionEpoch: ctx.ownerEpoch, destinationProjectId: ctx.projectId });
  // Awaited once the sync has begun; should a write below throw first, a refusal is no unhandled rejection.
  plan.catch(() => undefined);
  options.onPlanAsked?.();
  store().beginSyncRun(path);

  const revision = selectSyncState(store(), path).observedSaveRevision;
  const scope = scopeKey(adapter.sourceScope);
  let parsing: Promise<ParsedSource> | null = null;
  let saves = false;
  const readAgain = () =>
    adapter.getParsedProject().then((parsed) => {
      // The focused source's list shows what this sync read.
      if (store().focusedPath === path) keepParse(path, revision, scope, parsed);
      return parsed;
    });
  const parse = async (fresh = false) => {
    check();
    if (parsing === null) {
      const taken = parseTakenAt(path, revision, scope);
      saves = taken !== null;
      parsing = taken !== null ? Promise.resolve(taken) : readAgain();
    } else if (fresh && saves) {
      saves = false;
      parsing = readAgain();
    }
    const parsed = await parsing;
    check();
    return parsed;
  };
  return {
    ctx,
    client,
    options,
    check,
    plan,
    parse,
    parseIsTheSaves: () => saves,
    pushedText: new Map(),
    statuses: [],
    documentIds: [],
    processed: new Set(),
    failed: [],
    reported: Promise.resolve(),
  };
}

/**
 * The native sync engine's plan: the changed units, or null when it produced
 * none (the whole manuscript then goes up as one document). A passing refusal
 * or a pending identity choice ends the sync instead.
 */
async function askWhatChanged(run: SyncRun): Promise<SyncOutcome | null> {
  let outcome: SyncOutcome | null = null;
  try {
    outcome = await run.plan;
  } catch (error) {
    if (isIdentityChoiceRequired(error)) throw new IdentityChoiceRequiredError();
    if (isPassingNativeRefusal(error)) throw new RetryableSyncError(failureText(error));
  }
  run.check();
  return outcome;
}

/** Source id, settings write-back, set-aside and unreadable units; their coverage report is started. */
async function recordOutcome(run: SyncRun, outcome: SyncOutcome): Promise<void> {
  const { ctx } = run;
  store().setSourceId(ctx.path, outcome.source_id);
  const { projectId, ...settings } = selectSourceSettings(store(), ctx.path);
  await native.updateSourceSettings({ path: ctx.path, projectId, settings, transitionEpoch: ctx.ownerEpoch });
  run.check();
  store().setSyncStateFor(ctx.path, { setAside: outcome.set_aside_units ?? [], unreadable: outcome.unreadable_units ?? [] });
  const rows = sourceCoverageReport(outcome);
  if (rows.length === 0) return;
  // Nothing of the sync waits for the report: it goes beside the pushes, and the sync ends once it has.
  run.reported = run.client.reportSourceUnits(rows).then(
    () => undefined,
    (error: unknown) => console.warn("[Quillory] Failed to report source-unit coverage", error),
  );
}

/** The notices of this sync's changes: scenes losing their identity, items whose code page could not be read. */
function noteSourceNotices(run: SyncRun, outcome: SyncOutcome | null): void {
  const { path } = run.ctx;
  const changed = outcome?.changed_units ?? [];
  store().setSceneIdentityChanges(path, sceneIdentityChanges(changed));
  if (outcome) store().setCodePageCaveats(path, mergeCodePageCaveats(selectSource(store(), path).codePageCaveats ?? [], changed));
}

/** Nothing changed: the parse is checked against what the service accepted and the source's state settles. */
async function settleUnchanged(run: SyncRun, outcome: SyncOutcome): Promise<SyncDocumentOutcome> {
  const { path, projectId } = run.ctx;
  run.options.onUnitsPushed?.([]);
  const parsed = await run.parse();
  await verifyParse(run, outcome);
  await reportSourceUnits(run);
  forgetFallbackDocumentId(path, store().accountId, projectId);
  const { ingestion, documentIds, patch } = unchangedSyncState(selectSyncState(store(), path));
  store().setSyncStateFor(path, { ...patch, acceptedBefore: Object.keys(outcome.accepted_unit_hashes ?? {}).length > 0 });
  return { content: parsed.content, ingestion, documentIds };
}

/**
 * Pushes the changed units (or the whole manuscript), then commits: the one
 * parse and the check of its texts come before the native side accepts, so a
 * sync reports its outcome once, never accepted and then refused.
 */
async function pushAndCommit(run: SyncRun, outcome: SyncOutcome | null): Promise<SyncDocumentOutcome> {
  const { ctx, check } = run;
  const changed = outcome?.changed_units ?? [];
  const uploads = changed.length > 0 ? unitsToUpload(changed, ctx.adapter.excludedUnitIds) : null;
  if (outcome && uploads) await pushChanges(run, outcome, uploads);
  else await pushWholeDocument(run);

  check();
  const parsed = await run.parse();
  await verifyParse(run, outcome);
  await native.markSyncComplete({ projectPath: ctx.path, accepted: true, error: null, failedUnitIds: null, transitionEpoch: ctx.ownerEpoch });
  check();

  if (uploads) forgetFallbackDocumentId(ctx.path, store().accountId, selectProjectIdFor(store(), ctx.path));
  run.options.onUnitsPushed?.(uploads ? pushedUnits(uploads, run.pushedText) : null);
  const ingestion = pushedIngestion(run);
  store().setSyncStateFor(ctx.path, {
    status: "idle",
    unreachable: false,
    lastSyncedAt: new Date().toISOString(),
    ingestion,
    pendingDocumentIds: ingestion === "ready" ? [] : [...run.documentIds],
  });
  if (parsed.statedTitle !== null && selectSourceSettings(store(), ctx.path).title == null) {
    store().updateSourceSettings(ctx.path, { title: parsed.statedTitle });
  }
  check();
  await reportSourceUnits(run);
  return { content: parsed.content, ingestion, documentIds: run.documentIds };
}

/**
 * What the pushes' answers say of their processing, or "ready" when the listing
 * taken after them already shows every pushed document processed: the check
 * then asks the service no second time.
 */
function pushedIngestion(run: SyncRun): Ingestion {
  const ingestion = ingestionFromProcessingStatuses(run.statuses);
  if (ingestion !== "queued" || run.documentIds.length === 0) return ingestion;
  return run.documentIds.every((id) => run.processed.has(id)) ? "ready" : ingestion;
}

/** For a caller that asks for the parse's units: every unit's text is what was pushed or what the service accepted. */
async function verifyParse(run: SyncRun, outcome: SyncOutcome | null): Promise<void> {
  if (!run.options.onSourceUnits || !outcome) return;
  const heldBack = new Set(outcome.held_back_units ?? []);
  const matches = (parsed: ParsedSource) =>
    parsedUnitsMatchAccepted(parsed.unitContents, run.pushedText, outcome.accepted_unit_hashes ?? {}, heldBack);
  // The save's parse may be older than what the native side read: the manuscript as it is now decides.
  if (matches(await run.parse())) return;
  if (run.parseIsTheSaves() && matches(await run.parse(true))) return;
  throw new Error(FILE_CHANGED_DURING_SYNC);
}

async function reportSourceUnits(run: SyncRun): Promise<void> {
  if (!run.options.onSourceUnits) return;
  const parsed = await run.parse();
  run.options.onSourceUnits(parsed.sourceUnits, parsed.unitContents);
}

/** A failed sync: the source shows the error (or waits for the identity choice) and the native side hears of it. */
async function reportFailure(run: SyncRun, error: unknown): Promise<void> {
  const { path, generation, ownerEpoch } = run.ctx;
  if (!isCurrentAuthGeneration(generation)) return;
  if (error instanceof IdentityChoiceRequiredError) {
    store().setSyncStateFor(path, { status: "idle", identityChoicePending: true });
    return;
  }
  recordDiagnosticEvent("sync", "sync_failed");
  // The service never took the pushes (no network, or the sign-in or session they went with was
  // refused or replaced): nothing of the writer's is at fault, so the native side holds none of
  // them back, and the next sync once the service answers sends them.
  const code = errorCodeFor(error);
  const unreachable = code === "offline";
  store().setSyncStateFor(path, { status: "error", unreachable });
  await native.markSyncComplete({
    projectPath: path,
    accepted: false,
    error: unreachable || code === "expired_session" ? SERVICE_UNREACHABLE : failureText(error),
    failedUnitIds: run.failed.length > 0 ? [...run.failed] : null,
    transitionEpoch: ownerEpoch,
  });
}

// ---------------------------------------------------------------- the pushes

/** The push's answer is kept for the commit: its processing status and document id. */
function keepAnswer(run: SyncRun, answer: SyncAnswer): void {
  run.statuses.push(answer.processing_status);
  run.documentIds.push(answer.document_id);
}

/**
 * Pushes the uploads, then deletes removed units' documents and those of the
 * manuscript's documents in the book that no unit holds; fails with the first
 * failure or the desync.
 */
async function pushChanges(run: SyncRun, outcome: SyncOutcome, uploads: ChangedUnit[]): Promise<void> {
  const { ctx, client, check } = run;
  const { adapter, ownerEpoch, projectId } = ctx;
  const changed = outcome.changed_units;
  const sourceId = outcome.source_id;
  const limit = client.session?.config?.max_content_length;
  // Without a book or a source id a new unit's document gets a random id, as no listing could find it again.
  const documentOf = (externalId: string, part: number) =>
    projectId && sourceId ? unitDocumentId(projectId, sourceId, externalId, part) : randomUuid();
  const pushedParts = new Map<string, number>();
  let unitContents = uploads.length > 0 ? (await run.parse()).unitContents : new Map<string, string>();
  // The save's parse goes up only where it holds the very text the native side planned.
  const planned = (unit: ChangedUnit) => unitContents.has(unit.external_id) && unitFingerprints(unitContents).get(unit.external_id) === unit.content_hash;
  if (run.parseIsTheSaves() && !uploads.every(planned)) unitContents = (await run.parse(true)).unitContents;
  const missing: string[] = [];
  const failures: unknown[] = [];

  // Four at a time; the next batch starts once the previous one has settled.
  const inBatches = async (units: readonly ChangedUnit[], act: (unit: ChangedUnit) => Promise<void>) => {
    for (let start = 0; start < units.length; start += BATCH_SIZE) {
      check();
      const batch = units.slice(start, start + BATCH_SIZE);
      const settled = await Promise.allSettled(batch.map(act));
      check();
      settled.forEach((result, i) => {
        if (result.status === "fulfilled") return;
        run.failed.push(batch[i].external_id);
        failures.push(result.reason);
      });
    }
  };

  const mapping = async (unit: ChangedUnit, documentId: string, version: string, onFailure: (error: unknown) => void) => {
    let stored: unknown;
    try {
      stored = await adapter.recordUnitMapping({ externalId: unit.external_id, documentId, version, transitionEpoch: ownerEpoch, destinationProjectId: projectId });
    } catch (error) {
      onFailure(error);
      throw error;
    }
    if (stored !== true) throw new Error(MAPPING_NOT_PERSISTED);
  };

  const push = async (unit: ChangedUnit) => {
    const id = unit.external_id;
    const text = unitContents.get(id);
    if (text === undefined) {
      console.warn(
        `[Quillory] Skipping sync of unit ${id} ("${unit.title}"): content missing from re-parsed manuscript (parse desync). Not pushing empty content; will retry on the next sync.`,
      );
      missing.push(id);
      return;
    }
    run.pushedText.set(id, text);
    const known = unit.quillory_document_id || null;
    let documentId = known;
    if (!documentId) {
      documentId = documentOf(id, 0);
      await mapping(unit, documentId, "pending", (error) =>
        console.error(`[Quillory] Failed to persist unit identity for ${id} before sync; refusing to create without a durable mapping.`, error),
      );
      check();
    }
    // A unit over the service's limit goes up as parts, one after another; the unit's mapping is its first part's.
    const parts = documentParts(id, unit.title, text, limit);
    let answer: SyncAnswer | null = null;
    for (const part of parts) {
      const partAnswer = await client.syncDocument({
        documentId: part.part === 0 ? documentId : documentOf(id, part.part),
        documentName: part.name,
        content: part.content,
        baseVersion: part.part === 0 ? baseVersionOf(unit.quillory_version) : null,
        idempotencyKey: part.part === 0 ? unit.idempotency_key : `${unit.idempotency_key}:part-${part.part + 1}`,
        // The store's operation keeps the push; the next sync sends it again and records its answer.
        replayOffline: false,
      });
      check();
      keepAnswer(run, partAnswer);
      answer ??= partAnswer;
    }
    if (!answer) return;
    pushedParts.set(id, parts.length);
    const consequence = known
      ? "; the next edit may send a stale baseVersion and report conflict."
      : "; the next edit may mint a duplicate Quillory document.";
    await mapping(unit, answer.document_id, String(answer.version), (error) =>
      console.error(`[Quillory] Failed to record unit mapping for ${id} → document ${answer.document_id}${consequence}`, error),
    );
    check();
    if (answer.conflict) {
      console.warn(
        `[Quillory] Sync reported conflict for unit ${id} (document ${answer.document_id}, version ${String(answer.version)}). Session-local base_version was stale; stored version refreshed. Write was kept — sync will accept so the content hash promotes. This is not a cross-session lock — lineage/etag policy is separate.`,
      );
    }
  };

  await inBatches(uploads, push);
  const deleted = documentsToDelete(changed);
  await inBatches(deleted, async (unit) => void (await client.deleteDocument({ documentId: unit.quillory_document_id as string })));
  if (projectId && sourceId && failures.length === 0 && missing.length === 0) {
    const stale = await unheldDocuments(run, outcome, projectId, pushedParts, new Set(deleted.map((u) => u.quillory_document_id as string)));
    for (let start = 0; start < stale.length; start += BATCH_SIZE) {
      check();
      const settled = await Promise.allSettled(stale.slice(start, start + BATCH_SIZE).map((documentId) => client.deleteDocument({ documentId })));
      check();
      for (const result of settled) if (result.status === "rejected") failures.push(result.reason);
    }
  }
  if (failures.length > 0) throw asError(failures[0]);
  if (missing.length > 0) {
    throw new Error(
      `Sync incomplete: ${missing.length} unit(s) had no content on re-parse (manuscript parse desync). Not committing to avoid overwriting Quillory canon with empty content; will retry.`,
    );
  }
}

/**
 * The manuscript's documents in the book that none of its units holds (a unit
 * removed while the manuscript was not watched, the parts a shortened unit no
 * longer needs). A failed listing is written to the console and names none:
 * the next sync with changes looks again.
 */
async function unheldDocuments(
  run: SyncRun,
  outcome: SyncOutcome,
  projectId: string,
  pushedParts: ReadonlyMap<string, number>,
  deleted: ReadonlySet<string>,
): Promise<string[]> {
  const parsed = await run.parse();
  let listed: string[];
  try {
    const documents = await run.client.listProjectDocumentReadiness(projectId);
    run.processed = processedDocumentIds(documents);
    listed = documents.map((d) => d.id).filter((id) => !deleted.has(id));
  } catch (error) {
    console.warn("[Quillory] Could not list the book's documents; documents of removed units stay until the next sync", error);
    return [];
  }
  run.check();
  const unitIds = new Set([
    ...parsed.unitContents.keys(),
    ...run.ctx.adapter.excludedUnitIds,
    ...(outcome.set_aside_units ?? []).map((u) => u.external_id),
    ...(outcome.unreadable_units ?? []).map((u) => u.external_id),
    ...outcome.changed_units.filter((u) => u.operation !== "delete").map((u) => u.external_id),
  ]);
  return staleDocuments({ listed, projectId, sourceId: outcome.source_id, unitIds, pushedParts });
}

/** The whole manuscript as one document, under the source's fallback document id. */
async function pushWholeDocument(run: SyncRun): Promise<void> {
  const { ctx, client, check } = run;
  // No plan to check the save's parse against: the manuscript is read as it is now.
  await run.parse();
  const { content } = await run.parse(true);
  check();
  const idempotencyKey = fallbackIdempotencyKey(ctx.path, content);
  check();
  const state = store();
  const projectId = selectProjectIdFor(state, ctx.path);
  if (!projectId) throw new Error(NO_PROJECT_SELECTED);
  const documentId = ensureFallbackDocumentId(ctx.path, state.accountId, projectId);
  check();
  const answer = await client.syncDocument({ documentId, documentName: FALLBACK_DOCUMENT_NAME, content, idempotencyKey, replayOffline: false });
  keepAnswer(run, answer);
  check();
}
