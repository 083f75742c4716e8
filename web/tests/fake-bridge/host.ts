// A stand-in for the native host's injected bridge, for tests only. It presents the
// same `window.__QUILLORY_HOST__` shape as the real host, records every command with
// its arguments, answers from a script (values, errors, delays) or from a small model
// of the account commands, and emits events on demand.
//
// `installFakeHost` must stay self-contained (no imports, no outer names): Playwright
// serialises it into the page before the page's own scripts run.

export interface FakeAnswer {
  /** Resolve with this value (null when neither value nor error is given). */
  value?: unknown;
  /** Reject with this text, as the native side does. */
  error?: string;
  /** Settle after this many milliseconds. */
  delayMs?: number;
  /** Never settle. */
  hang?: boolean;
  /** How many calls this answer covers (1); the last scripted answer of a command is kept otherwise. */
  times?: number;
}

export interface FakeHostOptions {
  /** Scripted answers per command, used in order before the built-in model. */
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  /** The stored refresh token. */
  credential?: string | null;
  /** The native account-transition epoch. */
  epoch?: number;
  /** The native record of the last account scope. */
  lastScope?: string | null;
  /** What "plugin:deep-link|get_current" answers. */
  launchUrls?: string[] | null;
  /** What the parse and sync commands read at each path. */
  manuscripts?: Record<string, FakeManuscript>;
  /** What `list_watched_sources` answers. */
  watchedSources?: unknown[];
  /** Notice keys the native seen list already holds. */
  noticeSeen?: string[];
  /** Advisory codes the watcher of a path sends as "watcher:error" each time it is started, as the native watch registry does. */
  watcherAdvisories?: Record<string, string[]>;
}

/** A manuscript on the fake disk: a Scrivener binder or a Final Draft document, as the parse commands answer. */
export type FakeManuscript =
  | { kind: "scrivener"; project: { title: string; documents: FakeBinderItem[] } }
  | { kind: "final_draft"; document: { title: string; paragraphs: Array<{ paragraph_type: { type: string }; text: string }>; parser_version: string } };

export interface FakeBinderItem {
  title?: string | null;
  content?: string | null;
  uuid?: string | null;
  item_type?: string | null;
  include_in_compile?: boolean | null;
  children?: FakeBinderItem[];
}

/** The fake sync engine's record of one source: its accepted baseline, mappings and pending operations. */
export interface FakeSourceRecord {
  sourceId: string;
  baseline: Record<string, { hash: string; title: string }>;
  mappings: Record<string, { documentId: string; version: string; destinationProjectId: string | null }>;
  boundProject: string | null;
  pending: Array<{ external_id: string; title: string; content_hash: string; operation: string }>;
  lastSyncedAt: number | null;
  error: string | null;
  settings: unknown;
  /** The last paged plan, as the native side keeps it for its further pages. */
  plan?: { token: number; changed_units: unknown[]; accepted_unit_hashes: Array<[string, string]> };
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeHostState {
  epoch: number;
  credential: string | null;
  scope: string | null;
  lastScope: string | null;
  launchUrls: string[] | null;
  manuscripts: Record<string, FakeManuscript>;
  sources: Record<string, FakeSourceRecord>;
  offlineQueues: Record<string, string>;
  watchedSources: unknown[];
  noticeSeen: string[];
}

export interface FakeHostControl {
  calls: FakeCall[];
  state: FakeHostState;
  readyCount: number;
  /** Appends scripted answers for a command. */
  script(cmd: string, answers: FakeAnswer | FakeAnswer[]): void;
  /** Delivers an event to every listener of that name; resolves with how many got it. */
  emit(event: string, payload: unknown): number;
  /** Names of commands called, in order, optionally without the bookkeeping ones. */
  commands(options?: { all?: boolean }): string[];
  listenerCount(event: string): number;
}

declare global {
  interface Window {
    __fakeHost?: FakeHostControl;
  }
}

export function installFakeHost(target: Window, options: FakeHostOptions = {}): FakeHostControl {
  const scripted = new Map<string, FakeAnswer[]>();
  const listeners = new Map<number, { event: string; handler: (message: unknown) => void }>();
  let nextListener = 1;
  const NOISE = ["plugin:event|listen", "plugin:event|unlisten", "append_frontend_log"];

  const state: FakeHostState = {
    epoch: options.epoch ?? 0,
    credential: options.credential ?? null,
    scope: null,
    lastScope: options.lastScope ?? null,
    launchUrls: options.launchUrls ?? null,
    manuscripts: { ...(options.manuscripts ?? {}) },
    sources: {},
    offlineQueues: {},
    watchedSources: [...(options.watchedSources ?? [])],
    noticeSeen: [...(options.noticeSeen ?? [])],
  };

  const control: FakeHostControl = {
    calls: [],
    state,
    readyCount: 0,
    script(cmd, answers) {
      const list = scripted.get(cmd) ?? [];
      for (const a of Array.isArray(answers) ? answers : [answers]) list.push({ ...a });
      scripted.set(cmd, list);
    },
    emit(event, payload) {
      let delivered = 0;
      for (const [id, entry] of Array.from(listeners)) {
        if (entry.event !== event) continue;
        delivered += 1;
        entry.handler({ event, id, payload });
      }
      return delivered;
    },
    commands(opts = {}) {
      return control.calls.map((c) => c.cmd).filter((c) => opts.all || !NOISE.includes(c));
    },
    listenerCount(event) {
      return Array.from(listeners.values()).filter((l) => l.event === event).length;
    },
  };
  for (const [cmd, answers] of Object.entries(options.answers ?? {})) control.script(cmd, answers);

  // The built-in model: enough of the native account commands for a sign-in, a restore and a sign-out.
  function model(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "begin_account_transition":
        state.epoch += 1;
        return { previousEpoch: state.epoch - 1, currentEpoch: state.epoch };
      case "get_account_transition_epoch":
        return state.epoch;
      case "get_credential":
        return state.credential;
      case "store_credential":
        state.credential = String(args.value);
        return { durable: true, backend: "os_keyring" };
      case "delete_credential":
        state.credential = null;
        return null;
      case "invalidate_account_session":
        state.credential = null;
        state.lastScope = null;
        return null;
      case "set_account_scope":
        state.scope = String(args.accountId);
        state.lastScope = state.scope;
        return "0123456789abcdef";
      case "clear_account_scope":
        state.scope = null;
        if (args.clearLastScope === true) state.lastScope = null;
        return null;
      case "restore_last_account_scope":
        state.scope = state.lastScope;
        return state.lastScope !== null;
      case "purge_account_data":
        state.scope = null;
        state.lastScope = null;
        return true;
      case "plugin:deep-link|get_current":
        return state.launchUrls;
      case "stop_watching":
      case "reassign_watcher_owner":
        return true;
      case "start_watching":
        for (const code of options.watcherAdvisories?.[String(args.path)] ?? []) {
          control.emit("watcher:error", { path: args.path, code, message: code, transition_epoch: state.epoch });
        }
        return { success: true, cloud_sync_warning: null };
      case "list_watched_sources":
        return state.watchedSources;
      case "scan_source_for_changes":
        return "unchanged";
      case "get_notifications":
        return true;
      case "notice_unseen":
        return (args.keys as string[]).filter((k) => !state.noticeSeen.includes(k));
      case "notice_mark_seen":
        for (const k of args.keys as string[]) if (!state.noticeSeen.includes(k)) state.noticeSeen.push(k);
        return null;
      case "notify_new_findings":
        return "sent";
      case "plugin:app|version":
        return "0.1.24";
      case "parse_scrivener_project":
        return manuscriptAt(String(args.path), "scrivener").project;
      case "parse_fdx_file":
        return manuscriptAt(String(args.path), "final_draft").document;
      case "sync_to_quillory":
        return syncToQuillory(args);
      case "sync_plan_page":
        return syncPlanPage(args);
      case "mark_sync_complete":
        return markSyncComplete(args);
      case "record_unit_mapping":
        return recordUnitMapping(args);
      case "mark_canon_version_changed":
        return 0;
      case "update_source_settings": {
        const record = sourceRecord(String(args.path));
        record.settings = args.settings;
        return record.sourceId;
      }
      case "save_offline_queue":
        state.offlineQueues[String(args.key)] = String(args.queueJson);
        return null;
      case "load_offline_queue":
        return state.offlineQueues[String(args.key)] ?? null;
      case "clear_offline_queue":
        delete state.offlineQueues[String(args.key)];
        return null;
      case "updater_identity":
        return { install_id: "0123456789abcdef0123456789abcdef", target: "linux-x86_64" };
      default:
        return null;
    }
  }

  // The sync engine's model: units derived from the fake disk, diffed against the
  // accepted baseline; a heading-less screenplay is one "fdx-document" unit.
  function fnv1aHex(text: string): string {
    let h = 0xcbf29ce484222325n;
    for (const byte of new TextEncoder().encode(text)) {
      h ^= BigInt(byte);
      h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
    }
    return h.toString(16).padStart(16, "0");
  }

  function manuscriptAt<K extends FakeManuscript["kind"]>(path: string, kind: K): Extract<FakeManuscript, { kind: K }> {
    const found = state.manuscripts[path];
    if (!found || found.kind !== kind) throw `File not found: ${path}`;
    return found as Extract<FakeManuscript, { kind: K }>;
  }

  function sourceRecord(path: string): FakeSourceRecord {
    const known = state.sources[path];
    if (known) return known;
    const record: FakeSourceRecord = {
      sourceId: `src-${fnv1aHex(path)}`,
      baseline: {},
      mappings: {},
      boundProject: null,
      pending: [],
      lastSyncedAt: null,
      error: null,
      settings: null,
    };
    state.sources[path] = record;
    return record;
  }

  interface Scope {
    includeResearch?: boolean;
    includeNonCompile?: boolean;
    excludedUnitIds?: string[];
  }

  function deriveUnits(path: string, scope: Scope): Array<{ id: string; title: string; text: string }> {
    const found = state.manuscripts[path];
    if (!found) throw `File not found: ${path}`;
    const excluded = new Set(scope.excludedUnitIds ?? []);
    if (found.kind === "final_draft") {
      const text = found.document.paragraphs.map((p) => p.text).join("\n");
      return excluded.has("fdx-document") ? [] : [{ id: "fdx-document", title: found.document.title, text }];
    }
    const units: Array<{ id: string; title: string; text: string }> = [];
    const walk = (items: FakeBinderItem[] | undefined, inResearch: boolean) => {
      for (const item of items ?? []) {
        const type = (item.item_type ?? "").toLowerCase();
        if (type === "trashfolder" || (type === "researchfolder" && !scope.includeResearch)) continue;
        const research = inResearch || type === "researchfolder";
        const inScope = research || item.include_in_compile !== false || scope.includeNonCompile === true;
        if (inScope && item.uuid && item.content != null && !excluded.has(item.uuid)) {
          units.push({ id: item.uuid, title: item.title ?? "", text: item.content });
        }
        walk(item.children, research);
      }
    };
    walk(found.project.documents, false);
    return units;
  }

  function syncStatus(record: FakeSourceRecord) {
    return { syncing: record.pending.length > 0, last_synced_at: record.lastSyncedAt, error: record.error };
  }

  function syncToQuillory(args: Record<string, unknown>) {
    const path = String(args.projectPath);
    const scope = (args.sourceScope ?? {}) as Scope;
    const units = deriveUnits(path, scope);
    const record = sourceRecord(path);
    const changed: Array<Record<string, unknown>> = [];
    const entry = (id: string, title: string, hash: string, operation: string, order: number) => {
      const mapping = record.mappings[id];
      changed.push({
        external_id: id,
        title,
        order_index: order,
        content_hash: hash,
        quillory_document_id: mapping?.documentId ?? null,
        quillory_version: mapping?.version ?? null,
        operation,
        idempotency_key: `${record.sourceId}:${id}:${operation}:${hash}`,
        parser_version: "3",
        paragraph_map: [],
        code_page_warning: null,
      });
    };
    units.forEach((unit, order) => {
      const hash = fnv1aHex(unit.text);
      const base = record.baseline[unit.id];
      if (!base) entry(unit.id, unit.title, hash, "create", order);
      else if (base.hash !== hash || base.title !== unit.title) entry(unit.id, unit.title, hash, "update", order);
    });
    // A parse with no units records no deletions.
    const kept = new Set([...units.map((u) => u.id), ...(scope.excludedUnitIds ?? [])]);
    if (units.length > 0) {
      for (const [id, base] of Object.entries(record.baseline)) if (!kept.has(id)) entry(id, base.title, base.hash, "delete", -1);
    }
    record.pending = changed.map((c) => ({
      external_id: String(c.external_id),
      title: String(c.title),
      content_hash: String(c.content_hash),
      operation: String(c.operation),
    }));
    const accepted = Object.entries(record.baseline).map(([id, b]): [string, string] => [id, b.hash]);
    const plan = {
      source_id: record.sourceId,
      accepted_unit_hashes: Object.fromEntries(accepted),
      status: syncStatus(record),
      changed_units: changed,
      unreadable_units: [],
      set_aside_units: [],
    };
    if (typeof args.pageSize !== "number") return plan;
    // In pages, as the native side answers a caller that asks so.
    const size = args.pageSize;
    const token = (record.plan?.token ?? 0) + 1;
    record.plan = { token, changed_units: changed, accepted_unit_hashes: accepted };
    return {
      ...plan,
      accepted_unit_hashes: Object.fromEntries(accepted.slice(0, size)),
      changed_units: changed.slice(0, size),
      paging: { token, changed_units: changed.length, accepted_unit_hashes: accepted.length },
    };
  }

  function syncPlanPage(args: Record<string, unknown>) {
    const plan = sourceRecord(String(args.projectPath)).plan;
    if (!plan || plan.token !== args.token) throw new Error("sync plan is no longer kept; sync again");
    const [offset, limit] = [Number(args.offset), Number(args.limit)];
    if (args.part === "changed_units") return plan.changed_units.slice(offset, offset + limit);
    return Object.fromEntries(plan.accepted_unit_hashes.slice(offset, offset + limit));
  }

  function markSyncComplete(args: Record<string, unknown>) {
    const record = sourceRecord(String(args.projectPath));
    if (args.accepted === true) {
      for (const op of record.pending) {
        if (op.operation === "delete") {
          delete record.baseline[op.external_id];
          delete record.mappings[op.external_id];
        } else {
          record.baseline[op.external_id] = { hash: op.content_hash, title: op.title };
        }
      }
      record.pending = [];
      record.lastSyncedAt = Math.floor(Date.now() / 1000);
      record.error = null;
    } else {
      record.error = typeof args.error === "string" ? args.error : null;
    }
    return syncStatus(record);
  }

  function recordUnitMapping(args: Record<string, unknown>): boolean {
    const record = sourceRecord(String(args.projectPath));
    const destination = typeof args.destinationProjectId === "string" ? args.destinationProjectId : null;
    if (record.boundProject !== null && destination !== null && destination !== record.boundProject) return false;
    if (destination !== null) record.boundProject = destination;
    record.mappings[String(args.externalId)] = { documentId: String(args.documentId), version: String(args.version), destinationProjectId: destination };
    return true;
  }

  function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const list = scripted.get(cmd);
    const next = list && list.length > 0 ? list[0] : undefined;
    if (next && list) {
      next.times = (next.times ?? 1) - 1;
      if (next.times <= 0) list.shift();
    }
    if (!next) {
      try {
        return Promise.resolve(model(cmd, args));
      } catch (error) {
        return Promise.reject(String(error));
      }
    }
    if (next.hang) return new Promise(() => undefined);
    const settle = () => (next.error !== undefined ? Promise.reject(next.error) : Promise.resolve(next.value ?? null));
    if (!next.delayMs) return settle();
    return new Promise((resolve, reject) => setTimeout(() => settle().then(resolve, reject), next.delayMs));
  }

  function invoke(cmd: string, args?: Record<string, unknown> | null): Promise<unknown> {
    const record = args ?? {};
    control.calls.push({ cmd: String(cmd), args: JSON.parse(JSON.stringify(record)) as Record<string, unknown> });
    return answer(String(cmd), record);
  }

  async function listen(event: string, handler: (message: unknown) => void): Promise<() => Promise<void>> {
    await invoke("plugin:event|listen", { event });
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  function ready(): Promise<void> {
    control.readyCount += 1;
    return Promise.resolve();
  }

  Object.defineProperty(target, "__QUILLORY_HOST__", { value: Object.freeze({ invoke, listen, ready }), configurable: true });
  Object.defineProperty(target, "__fakeHost", { value: control, configurable: true });
  return control;
}

/** Removes a fake installed on a window (tests share one jsdom window). */
export function removeFakeHost(target: Window): void {
  delete (target as { __QUILLORY_HOST__?: unknown }).__QUILLORY_HOST__;
  delete (target as { __fakeHost?: unknown }).__fakeHost;
}
