// Saves whose sync failed go out by themselves, without a new save or "Try
// again": a source whose last sync failed is synced again as soon as its
// session answers again (a new session after a renewal, its stream back), and
// otherwise on a timer whose delay doubles up to a cap. Each tick asks the
// service for a heartbeat first, so a service still away costs one small
// request, not a parse of the manuscript; a heartbeat refused for its sign-in
// renews the session, whose new context then sends. Once a resend succeeds the
// source is marked changed, so its automatic check follows as after a save.
import { companionStore, selectConnectionStatus, selectSourceSettings, selectSyncInFlight, selectSyncState, type CompanionData } from "../../state/store";
import type { CloudClient } from "../../client/client";
import type { ContextFor } from "../sources/sessionManager";
import { useContextEngine } from "./contextEngine";

export const RESEND_FIRST_MS = 2_000;
/** While the service cannot be reached: often enough to send within seconds of its return. */
export const RESEND_UNREACHABLE_MAX_MS = 10_000;
/** After a refusal, each retry costs a parse and a push. */
export const RESEND_REFUSED_MAX_MS = 300_000;

interface Owed {
  attempts: number;
  timer: ReturnType<typeof setTimeout> | null;
  running: boolean;
  /** The source's ready session at the last look (a renewal makes a new client), to tell when it answers again. */
  client: CloudClient | null;
  connected: boolean;
}

function isOwed(state: CompanionData, path: string): boolean {
  const sync = selectSyncState(state, path);
  return sync.status === "error" && sync.identityChoicePending !== true && !selectSourceSettings(state, path).paused;
}

export class ResendEngine {
  private readonly owed = new Map<string, Owed>();
  private readonly stopWatching: () => void;
  private mounted = true;

  constructor(private contextFor: ContextFor | null) {
    this.stopWatching = companionStore.subscribe(() => this.plan());
    this.plan();
  }

  setContextFor(contextFor: ContextFor | null): void {
    if (contextFor === this.contextFor) return;
    this.contextFor = contextFor;
    this.plan();
  }

  stop(): void {
    this.mounted = false;
    this.stopWatching();
    for (const path of [...this.owed.keys()]) this.forget(path);
  }

  private forget(path: string): void {
    const entry = this.owed.get(path);
    if (entry?.timer) clearTimeout(entry.timer);
    this.owed.delete(path);
  }

  private plan(): void {
    if (!this.mounted) return;
    const state = companionStore.getState();
    for (const [path, entry] of [...this.owed]) {
      if (!entry.running && (!state.watchedPaths.includes(path) || !isOwed(state, path))) this.forget(path);
    }
    for (const path of state.watchedPaths) {
      if (!isOwed(state, path)) continue;
      const client = this.contextFor?.(path)?.client ?? null;
      const connected = selectConnectionStatus(state, path) === "connected";
      const entry = this.owed.get(path);
      if (!entry) {
        const fresh: Owed = { attempts: 0, timer: null, running: false, client, connected };
        this.owed.set(path, fresh);
        this.arm(path, fresh);
        continue;
      }
      const answersAgain = client !== null && (client !== entry.client || (connected && !entry.connected));
      entry.client = client;
      entry.connected = connected;
      if (answersAgain && !entry.running) void this.resend(path, entry);
    }
  }

  private arm(path: string, entry: Owed): void {
    if (entry.timer) clearTimeout(entry.timer);
    const cap = selectSyncState(companionStore.getState(), path).unreachable ? RESEND_UNREACHABLE_MAX_MS : RESEND_REFUSED_MAX_MS;
    const delay = Math.min(RESEND_FIRST_MS * 2 ** entry.attempts, cap);
    entry.timer = setTimeout(() => {
      entry.timer = null;
      void this.probe(path, entry);
    }, delay);
  }

  /** The timer's turn: a heartbeat answered means the service is back. */
  private async probe(path: string, entry: Owed): Promise<void> {
    const context = this.contextFor?.(path) ?? null;
    if (!context || entry.running) return this.retryLater(path, entry);
    try {
      await context.client.heartbeat();
    } catch {
      return this.retryLater(path, entry);
    }
    await this.resend(path, entry);
  }

  private async resend(path: string, entry: Owed): Promise<void> {
    const context = this.contextFor?.(path) ?? null;
    if (!context || selectSyncInFlight(companionStore.getState(), path)) return this.retryLater(path, entry);
    entry.running = true;
    if (entry.timer) clearTimeout(entry.timer);
    entry.timer = null;
    try {
      await context.syncDocument();
    } catch {
      entry.running = false;
      return this.retryLater(path, entry);
    }
    entry.running = false;
    if (!this.mounted) return;
    this.forget(path);
    companionStore.getState().setLastChangeDetectedAtFor(path, new Date().toISOString());
  }

  private retryLater(path: string, entry: Owed): void {
    if (!this.mounted || this.owed.get(path) !== entry) return;
    entry.attempts += 1;
    this.arm(path, entry);
  }
}

/** Mounted with the change listeners: every watched source whose last sync failed. */
export function ResendFailedSyncs(): null {
  useContextEngine((contextFor) => new ResendEngine(contextFor));
  return null;
}
