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
  STALE_TRANSITION,
  STORE_UNAVAILABLE,
  TRANSITION_BUSY,
} from "../../bridge/nativeFailures";
import type { CloudClient } from "../../client/client";
import { randomUuid, sha256Hex } from "../../client/util";
import { failureText, IdentityChoiceRequiredError, isIdentityChoiceRequired, SyncInFlightError, syncInFlightPaths } from "../../state/errors";
import { fnv1aHex } from "../../state/ids";
import { ensureFallbackDocumentId, forgetFallbackDocumentId, sceneIdentityChanges, type SourceUnit } from "../../state/scope";
import {
  companionStore,
  selectProjectIdFor,
  selectSource,
  selectSourceSettings,
  selectSyncState,
  type CodePageCaveat,
  type SyncState,
} from "../../state/store";
import type { ParsedSource, SourceAdapter } from "./adapter";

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
  /** The parse's units, after their texts were checked against what the service accepted. */
  onSourceUnits?: (units: SourceUnit[]) => void;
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

/** Pushed units carry exactly the pushed text; every other unit hashes to what the service accepted. */
export function parsedUnitsMatchAccepted(
  unitContents: ReadonlyMap<string, string>,
  pushed: ReadonlyMap<string, string>,
  acceptedHashes: Readonly<Record<string, string>>,
): boolean {
  for (const [id, text] of unitContents) {
    const sent = pushed.get(id);
    if (sent !== undefined ? sent !== text : acceptedHashes[id] !== fnv1aHex(text)) return false;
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

// ---------------------------------------------------------------- the sync

interface PushAnswer {
  document_id: string;
  version?: unknown;
  processing_status?: unknown;
  conflict?: unknown;
}

/** The sync operation of one source's session. */
export function createSyncDocument(ctx: SyncContext): SyncDocument {
  return (options = {}) => runSync(ctx, options);
}

async function runSync(ctx: SyncContext, options: SyncDocumentOptions): Promise<SyncDocumentOutcome> {
  const { path, adapter, ownerEpoch, generation } = ctx;
  const client = ctx.client;
  if (!client) throw new Error(NOT_CONNECTED);
  if (syncInFlightPaths.has(path)) throw new SyncInFlightError();
  if (!ctx.isReady) throw new Error(NOT_CONNECTED);

  const store = () => companionStore.getState();
  const check = () => {
    if (!isCurrentAuthGeneration(generation)) throw new Error(ACCOUNT_CHANGED);
  };
  check();
  syncInFlightPaths.add(path);
  store().setSyncStateFor(path, { status: "syncing" });

  const failed: string[] = [];
  let parsing: Promise<ParsedSource> | null = null;
  const parse = async () => {
    check();
    parsing ??= adapter.getParsedProject();
    const parsed = await parsing;
    check();
    return parsed;
  };

  try {
    let outcome: SyncOutcome | null = null;
    try {
      outcome = await adapter.syncChangedUnits({ apiUrl: ctx.apiUrl, transitionEpoch: ownerEpoch, destinationProjectId: ctx.projectId });
    } catch (error) {
      if (isIdentityChoiceRequired(error)) throw new IdentityChoiceRequiredError();
      if (isPassingNativeRefusal(error)) throw new RetryableSyncError(failureText(error));
      // The native side produced no units: the whole manuscript goes up as one document.
    }
    check();

    if (outcome) await recordOutcome(ctx, client, outcome, check);
    const changed = outcome?.changed_units ?? [];
    store().setSceneIdentityChanges(path, sceneIdentityChanges(changed));
    if (outcome) store().setCodePageCaveats(path, mergeCodePageCaveats(selectSource(store(), path).codePageCaveats ?? [], changed));

    const pushedText = new Map<string, string>();
    const verify = async () => {
      if (!options.onSourceUnits || !outcome) return;
      const parsed = await parse();
      if (!parsedUnitsMatchAccepted(parsed.unitContents, pushedText, outcome.accepted_unit_hashes ?? {})) {
        throw new Error(FILE_CHANGED_DURING_SYNC);
      }
    };
    const report = async () => {
      if (options.onSourceUnits) options.onSourceUnits((await parse()).sourceUnits);
    };

    if (isUnchangedSyncOutcome(outcome)) {
      options.onUnitsPushed?.([]);
      const parsed = await parse();
      await verify();
      await report();
      forgetFallbackDocumentId(path, store().accountId, ctx.projectId);
      const before = selectSyncState(store(), path);
      const waiting = before.ingestion === "queued" || before.ingestion === "pending_publish";
      const ingestion: Ingestion = waiting ? (before.ingestion as Ingestion) : "ready";
      const pending = waiting ? [...before.pendingDocumentIds] : [];
      store().setSyncStateFor(path, waiting ? { status: "idle" } : { status: "idle", ingestion: "ready", pendingDocumentIds: [] });
      return { content: parsed.content, ingestion, documentIds: pending };
    }

    const statuses: unknown[] = [];
    const documentIds: string[] = [];
    const record = (answer: PushAnswer) => {
      statuses.push(answer.processing_status);
      documentIds.push(answer.document_id);
    };

    let uploads: ChangedUnit[] | null = null;
    if (changed.length > 0) {
      uploads = changed.filter((u) => u.operation !== "delete" && !adapter.excludedUnitIds.has(u.external_id));
      await pushChanges(ctx, client, changed, uploads, { parse, check, pushedText, record, failed });
    } else {
      await pushWholeDocument(ctx, client, { parse, check, record });
    }

    // The one parse and the check of its texts come before the commit, so a sync
    // reports its outcome once: never accepted and then refused.
    check();
    const parsed = await parse();
    await verify();
    await native.markSyncComplete({ projectPath: path, accepted: true, error: null, failedUnitIds: null, transitionEpoch: ownerEpoch });
    check();
    if (uploads) forgetFallbackDocumentId(path, store().accountId, selectProjectIdFor(store(), path));
    options.onUnitsPushed?.(
      uploads ? uploads.filter((u) => pushedText.has(u.external_id)).map((u) => ({ id: u.external_id, title: u.title, content: pushedText.get(u.external_id)! })) : null,
    );
    const ingestion = ingestionFromProcessingStatuses(statuses);
    store().setSyncStateFor(path, {
      status: "idle",
      lastSyncedAt: new Date().toISOString(),
      ingestion,
      pendingDocumentIds: ingestion === "ready" ? [] : [...documentIds],
    });
    if (parsed.statedTitle !== null && selectSourceSettings(store(), path).title == null) {
      store().updateSourceSettings(path, { title: parsed.statedTitle });
    }
    check();
    await report();
    return { content: parsed.content, ingestion, documentIds };
  } catch (error) {
    if (!isCurrentAuthGeneration(generation)) throw error;
    if (error instanceof IdentityChoiceRequiredError) {
      store().setSyncStateFor(path, { status: "idle", identityChoicePending: true });
      throw error;
    }
    recordDiagnosticEvent("sync", "sync_failed");
    store().setSyncStateFor(path, { status: "error" });
    await native.markSyncComplete({
      projectPath: path,
      accepted: false,
      error: failureText(error),
      failedUnitIds: failed.length > 0 ? [...failed] : null,
      transitionEpoch: ownerEpoch,
    });
    throw error;
  } finally {
    syncInFlightPaths.delete(path);
  }
}

/** Source id, settings write-back, set-aside and unreadable units, and their coverage report. */
async function recordOutcome(ctx: SyncContext, client: CloudClient, outcome: SyncOutcome, check: () => void): Promise<void> {
  const store = companionStore.getState();
  store.setSourceId(ctx.path, outcome.source_id);
  const { projectId, ...settings } = selectSourceSettings(store, ctx.path);
  await native.updateSourceSettings({ path: ctx.path, projectId, settings, transitionEpoch: ctx.ownerEpoch });
  check();
  companionStore.getState().setSyncStateFor(ctx.path, { setAside: outcome.set_aside_units ?? [], unreadable: outcome.unreadable_units ?? [] });
  const rows = sourceCoverageReport(outcome);
  if (rows.length === 0) return;
  try {
    await client.reportSourceUnits(rows);
  } catch (error) {
    console.warn("[Quillory] Failed to report source-unit coverage", error);
  }
}

interface PushSteps {
  parse: () => Promise<ParsedSource>;
  check: () => void;
  pushedText: Map<string, string>;
  record: (answer: PushAnswer) => void;
  failed: string[];
}

/** Pushes the uploads, then deletes removed units' documents; fails with the first failure or the desync. */
async function pushChanges(ctx: SyncContext, client: CloudClient, changed: readonly ChangedUnit[], uploads: ChangedUnit[], steps: PushSteps): Promise<void> {
  const { adapter, ownerEpoch, projectId } = ctx;
  const unitContents = uploads.length > 0 ? (await steps.parse()).unitContents : new Map<string, string>();
  const missing: string[] = [];
  const failures: unknown[] = [];

  // Four at a time; the next batch starts once the previous one has settled.
  const inBatches = async (units: readonly ChangedUnit[], act: (unit: ChangedUnit) => Promise<void>) => {
    for (let start = 0; start < units.length; start += BATCH_SIZE) {
      steps.check();
      const batch = units.slice(start, start + BATCH_SIZE);
      const settled = await Promise.allSettled(batch.map(act));
      steps.check();
      settled.forEach((result, i) => {
        if (result.status === "fulfilled") return;
        steps.failed.push(batch[i].external_id);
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
    steps.pushedText.set(id, text);
    const known = unit.quillory_document_id || null;
    let documentId = known;
    if (!documentId) {
      documentId = randomUuid();
      await mapping(unit, documentId, "pending", (error) =>
        console.error(`[Quillory] Failed to persist unit identity for ${id} before sync; refusing to create without a durable mapping.`, error),
      );
      steps.check();
    }
    const answer = (await client.syncDocument({
      documentId,
      documentName: unit.title === "" ? "Untitled" : unit.title,
      content: text,
      baseVersion: baseVersionOf(unit.quillory_version),
      idempotencyKey: unit.idempotency_key,
    })) as PushAnswer;
    steps.check();
    steps.record(answer);
    const consequence = known
      ? "; the next edit may send a stale baseVersion and report conflict."
      : "; the next edit may mint a duplicate Quillory document.";
    await mapping(unit, answer.document_id, String(answer.version), (error) =>
      console.error(`[Quillory] Failed to record unit mapping for ${id} → document ${answer.document_id}${consequence}`, error),
    );
    steps.check();
    if (answer.conflict) {
      console.warn(
        `[Quillory] Sync reported conflict for unit ${id} (document ${answer.document_id}, version ${String(answer.version)}). Session-local base_version was stale; stored version refreshed. Write was kept — sync will accept so the content hash promotes. This is not a cross-session lock — lineage/etag policy is separate.`,
      );
    }
  };

  await inBatches(uploads, push);
  // Only removed units that ever reached the service have a document to delete.
  const deletes = changed.filter((u) => u.operation === "delete" && u.quillory_document_id);
  await inBatches(deletes, async (unit) => void (await client.deleteDocument({ documentId: unit.quillory_document_id as string })));
  if (failures.length > 0) throw asError(failures[0]);
  if (missing.length > 0) {
    throw new Error(
      `Sync incomplete: ${missing.length} unit(s) had no content on re-parse (manuscript parse desync). Not committing to avoid overwriting Quillory canon with empty content; will retry.`,
    );
  }
}

/** The whole manuscript as one document, under the source's fallback document id. */
async function pushWholeDocument(ctx: SyncContext, client: CloudClient, steps: Pick<PushSteps, "parse" | "check" | "record">): Promise<void> {
  const { content } = await steps.parse();
  steps.check();
  const idempotencyKey = fallbackIdempotencyKey(ctx.path, content);
  steps.check();
  const state = companionStore.getState();
  const projectId = selectProjectIdFor(state, ctx.path);
  if (!projectId) throw new Error(NO_PROJECT_SELECTED);
  const documentId = ensureFallbackDocumentId(ctx.path, state.accountId, projectId);
  steps.check();
  const answer = (await client.syncDocument({ documentId, documentName: FALLBACK_DOCUMENT_NAME, content, idempotencyKey })) as PushAnswer;
  steps.record(answer);
  steps.check();
}
