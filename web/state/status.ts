// One word for how things stand, derived the same way for the banner, the
// status line, the tray and the mini window.
import type { ValidationResult } from "../client/validation";
import type { CompanionData } from "./data";
import type { ErrorActionKind } from "./errors";
import { classificationKey, shownFindings, type Finding } from "./findings";
import { formatCount } from "./format";
import {
  selectCloudSyncWarningCount,
  selectConnectionStatus,
  selectFocusedPath,
  selectFocusedSummary,
  selectSource,
  selectSourceSettings,
  selectSyncState,
  selectValidationState,
} from "./selectors";
import type { ConnectionStatus, SyncPhase, ValidationState } from "./sources";

export interface StatusInputs {
  needsRelink: boolean;
  connectionStatus: ConnectionStatus;
  syncStatus: SyncPhase;
  /** The failed sync never reached the service: its saves wait to be sent, nothing is broken. */
  syncUnreachable?: boolean;
  validating: boolean;
  fileWatcherActive: boolean;
  cloudSyncWarningCount: number;
  signedIn?: boolean;
  hasWatchedPaths?: boolean;
  connectionErrorReason?: "auth_expired";
}

/** In order of precedence. */
export const OVERALL_STATUS_ORDER = [
  "relink_required",
  "error",
  "connecting",
  "offline",
  "warning",
  "syncing",
  "validating",
  "watching",
  "idle",
] as const;

export type OverallStatus = (typeof OVERALL_STATUS_ORDER)[number] | "no_project_linked" | "signed_out";

export function overallStatus(s: StatusInputs): OverallStatus {
  if (s.needsRelink) return "relink_required";
  const unreachable = s.syncStatus === "error" && s.syncUnreachable === true;
  if (s.connectionStatus === "error" || (s.syncStatus === "error" && !unreachable)) return "error";
  if (s.connectionStatus === "connecting") return "connecting";
  if (s.signedIn === true && s.hasWatchedPaths === false) return "no_project_linked";
  if (s.connectionStatus !== "connected") {
    return s.hasWatchedPaths === false && s.signedIn === false ? "signed_out" : "offline";
  }
  if (unreachable) return "offline";
  if (s.cloudSyncWarningCount > 0) return "warning";
  if (s.syncStatus === "syncing") return "syncing";
  if (s.validating) return "validating";
  if (s.fileWatcherActive) return "watching";
  return "idle";
}

/** The whole companion's status from the focused source's summary; no source counts as needing a relink here. */
export function summaryStatus(s: CompanionData): OverallStatus {
  const focused = selectFocusedSummary(s);
  return overallStatus({
    needsRelink: false,
    connectionStatus: focused.connectionStatus,
    syncStatus: focused.syncStatus,
    syncUnreachable: focused.syncUnreachable,
    validating: focused.validationStatus === "validating",
    fileWatcherActive: s.fileWatcherActive,
    cloudSyncWarningCount: selectCloudSyncWarningCount(s),
    signedIn: s.token !== null,
    hasWatchedPaths: s.watchedPaths.length > 0,
  });
}

const RELINK_FAILURES: readonly string[] = ["moved_project", "drive_disconnected"];

/** One watched source's status: its session failure, connection, sync and check. */
export function sourceStatus(state: CompanionData, path: string): OverallStatus {
  const { sessionFailure: failure, cloudSyncWarning } = selectSource(state, path);
  // A book gone from the service leaves the connection as it is: the book's notice tells it, and the
  // whole companion needs attention, not a connection error the status line would contradict.
  if (failure === "project_missing") return "warning";
  const validation = selectValidationState(state, path);
  const sync = selectSyncState(state, path);
  return overallStatus({
    needsRelink: failure !== undefined && RELINK_FAILURES.includes(failure),
    connectionStatus: failure !== undefined && !RELINK_FAILURES.includes(failure) ? "error" : selectConnectionStatus(state, path),
    syncStatus: validation.status === "error" ? "error" : sync.status,
    syncUnreachable: sync.status === "error" && sync.unreachable === true,
    validating: validation.status === "validating",
    fileWatcherActive: state.fileWatcherActive && !selectSourceSettings(state, path).paused,
    cloudSyncWarningCount: cloudSyncWarning !== undefined ? 1 : 0,
  });
}

const severity = (status: OverallStatus) => OVERALL_STATUS_ORDER.indexOf(status as (typeof OVERALL_STATUS_ORDER)[number]);

/** The whole companion's status for the tray and the mini window: the most severe watched source's, or the account's while nothing is watched. */
export function aggregateStatus(state: CompanionData): OverallStatus {
  if (state.watchedPaths.length === 0) return summaryStatus(state);
  let worst: OverallStatus = "idle";
  for (const path of state.watchedPaths) {
    const status = sourceStatus(state, path);
    if (severity(status) < severity(worst)) worst = status;
  }
  return worst;
}

/** The source whose sync or check is under way (the focused one first), else the focused source: what the footer and the mini window follow. */
export function selectBusyOrFocusedPath(state: CompanionData): string | null {
  const focused = selectFocusedPath(state);
  const busy = (path: string) => {
    const phase = selectValidationState(state, path).status;
    return selectSyncState(state, path).status === "syncing" || phase === "validating" || phase === "pending_ingestion";
  };
  if (focused !== null && busy(focused)) return focused;
  return state.watchedPaths.find(busy) ?? focused;
}

export function connectionErrorReason(status: ConnectionStatus, hasToken: boolean): "auth_expired" | undefined {
  return status === "error" && !hasToken ? "auth_expired" : undefined;
}

export type BannerKind =
  | "relink_required"
  | "error"
  | "connecting"
  | "offline"
  | "cloud_sync_warning"
  | "syncing"
  | "validating"
  | "watching"
  | "idle";

export interface StatusBanner {
  kind: BannerKind;
  tone: "error" | "warning" | "info" | "success";
  title: string;
  detail: string;
  action: { label: string; kind: ErrorActionKind } | null;
}

export function statusBanner(s: StatusInputs): StatusBanner | null {
  if (s.hasWatchedPaths !== true) return null;
  const status = overallStatus(s);
  switch (status) {
    case "relink_required":
      return {
        kind: "relink_required",
        tone: "error",
        title: "Project not found",
        detail: "This project was moved or renamed, so Quillory can no longer open it.",
        action: { label: "Reconnect in Settings", kind: "relink" },
      };
    case "error":
      if (s.syncStatus === "error" && s.connectionStatus !== "error") {
        return {
          kind: "error",
          tone: "error",
          title: "Update did not finish",
          detail: "The last update to Quillory did not finish.",
          action: { label: "Try again", kind: "retry" },
        };
      }
      if (s.connectionErrorReason === "auth_expired") {
        return {
          kind: "error",
          tone: "error",
          title: "Connection error",
          detail: "Your Quillory sign-in is no longer valid.",
          action: { label: "Sign in", kind: "sign_in" },
        };
      }
      return { kind: "error", tone: "error", title: "Connection error", detail: "Quillory is not connected.", action: null };
    case "connecting":
      return { kind: "connecting", tone: "info", title: "Connecting…", detail: "Reconnecting to Quillory.", action: null };
    case "offline":
      return {
        kind: "offline",
        tone: "warning",
        title: "Quillory can't be reached",
        detail: "Your saves are kept and will be sent once Quillory answers again. Showing the last cached findings.",
        action: { label: "Try again", kind: "retry" },
      };
    case "warning":
      return {
        kind: "cloud_sync_warning",
        tone: "warning",
        title: "Cloud-sync warning",
        detail:
          s.cloudSyncWarningCount === 1
            ? "A watched project is in a cloud-synced folder. It is flagged in the list below."
            : `${formatCount(s.cloudSyncWarningCount)} watched projects are in cloud-synced folders. They are flagged in the list below.`,
        action: null,
      };
    case "syncing":
      return { kind: "syncing", tone: "info", title: "Syncing", detail: "Sending changed scenes to Quillory.", action: null };
    case "validating":
      return {
        kind: "validating",
        tone: "info",
        title: "Validating",
        detail: "Checking your latest changes against your Story Bible.",
        action: null,
      };
    case "watching":
      return {
        kind: "watching",
        tone: "success",
        title: "Watching for saves",
        detail: "Companion notices when you save. Checks read your saved file.",
        action: null,
      };
    case "idle":
      return {
        kind: "idle",
        tone: "info",
        title: "Not watching",
        detail: "The file watcher is paused.",
        action: { label: "Resume watching", kind: "resume_watching" },
      };
    default:
      // "no_project_linked" and "signed_out" need hasWatchedPaths false.
      return null;
  }
}

export function connectionLabel(status: OverallStatus): string {
  switch (status) {
    case "connecting":
      return "Connecting";
    case "error":
    case "relink_required":
      return "Error";
    case "signed_out":
      return "Signed out";
    case "no_project_linked":
      return "No manuscript linked";
    case "offline":
      return "Offline";
    default:
      return "Connected";
  }
}

export type DotTone = "destructive" | "warning" | "muted-foreground" | "success";

/** The theme colour of the status dot. */
export function statusDotTone(status: OverallStatus): DotTone {
  switch (status) {
    case "error":
    case "relink_required":
      return "destructive";
    case "connecting":
      return "warning";
    case "signed_out":
    case "no_project_linked":
    case "offline":
      return "muted-foreground";
    default:
      return "success";
  }
}

// ---------------------------------------------------------------- mini window

export type MiniState =
  | "watching"
  | "syncing"
  | "validating"
  | "warning"
  | "no_project"
  | "signed_out"
  | "offline"
  | "error"
  | "connecting"
  | "paused";

const MINI_TEXTS: Record<MiniState, string> = {
  watching: "Watching your manuscript",
  syncing: "Saving changes",
  validating: "Checking your story",
  warning: "Needs attention",
  no_project: "No manuscript linked",
  signed_out: "Signed out",
  offline: "Offline",
  error: "Needs attention",
  connecting: "Connecting",
  paused: "Paused",
};

export function isMiniState(state: unknown): state is MiniState {
  return typeof state === "string" && Object.prototype.hasOwnProperty.call(MINI_TEXTS, state);
}

export function miniStateText(state: MiniState | string | null | undefined): string {
  return state != null && Object.prototype.hasOwnProperty.call(MINI_TEXTS, state)
    ? MINI_TEXTS[state as MiniState]
    : "Waiting for the Companion";
}

export function issueCountText(openCount: number | null): string {
  if (openCount === null) return "Issues: not confirmed";
  if (openCount === 0) return "No issues found";
  return `${formatCount(openCount)} possible ${openCount === 1 ? "issue" : "issues"}`;
}

// A letter, then at most 30 letters, digits, underscores, blanks or hyphens.
const KIND_SHAPE = /^\p{L}[\p{L}0-9_ -]{0,30}$/u;

export function findingKindLabel(ruleType: string | null | undefined): string {
  if (typeof ruleType !== "string" || !KIND_SHAPE.test(ruleType)) return "Other";
  const words = ruleType.replace(/[_-]+/g, " ").trim().toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** Whether a source's check can be counted: complete, current, and with every rule examined. */
function checkConfirmed(v: ValidationState): boolean {
  const r = v.results;
  if (!r || v.status !== "complete" || v.stale) return false;
  if (typeof r.rules_checked !== "number" || r.rules_checked === 0) return false;
  if (typeof r.rules_unexamined === "number" && r.rules_unexamined > 0) return false;
  return !(r.is_valid === false && (r.errors ?? []).length === 0);
}

/** Each watched source's results when every one of them can be counted; else null. */
export function confirmedResults(state: CompanionData): { path: string; results: ValidationResult }[] | null {
  if (state.watchedPaths.length === 0) return null;
  const out: { path: string; results: ValidationResult }[] = [];
  for (const path of state.watchedPaths) {
    const v = selectValidationState(state, path);
    if (!checkConfirmed(v)) return null;
    out.push({ path, results: v.results as ValidationResult });
  }
  return out;
}

/** A source's name as the lists show it: its stated title, else the path's last component. */
export function sourceName(state: CompanionData, path: string): string {
  const stated = (selectSourceSettings(state, path).title ?? "").trim();
  return stated !== "" ? stated : (path.split(/[/\\]/).filter((p) => p !== "").pop() ?? path);
}

// The findings a check's state shows, by that state: the mini window's count is
// worked out again after most changes of the store, while the check's state stays
// one shared record (see selectValidationState) until the check itself changes.
const shownByCheck = new WeakMap<Readonly<ValidationState>, Finding[]>();

function shownFindingsOnce(v: Readonly<ValidationState>): Finding[] {
  let shown = shownByCheck.get(v);
  if (shown === undefined) {
    shown = shownFindings(v);
    shownByCheck.set(v, shown);
  }
  return shown;
}

export interface MiniCounts {
  openCount: number | null;
  kinds: string[];
  /** The manuscript counted, named while more than one is watched; null otherwise. */
  scope: string | null;
}

/**
 * What the mini window counts: the findings the dashboard lists for the manuscript
 * being saved or checked, else the selected one (those classified left out), so
 * both show the same number. None
 * while nothing is listed and no check has confirmed that there is nothing.
 */
export function miniCounts(state: CompanionData): MiniCounts {
  const path = selectBusyOrFocusedPath(state);
  if (path === null) return { openCount: null, kinds: [], scope: null };
  const scope = state.watchedPaths.length > 1 ? sourceName(state, path) : null;
  const { openCount, kinds } = openFindingCounts(selectValidationState(state, path), state.classifiedKeys);
  return { openCount, kinds: [...kinds], scope };
}

// The mini window's status is published after most changes of the store, and a
// check's findings are many: they are counted again only when the check's record
// or the classified keys are replaced.
const countedByCheck = new WeakMap<Readonly<ValidationState>, { keys: readonly string[]; counts: Omit<MiniCounts, "scope"> }>();

function openFindingCounts(v: Readonly<ValidationState>, classifiedKeys: readonly string[]): Omit<MiniCounts, "scope"> {
  const known = countedByCheck.get(v);
  if (known !== undefined && known.keys === classifiedKeys) return known.counts;
  const classified = new Set(classifiedKeys);
  const findings = shownFindingsOnce(v).filter((f) => !classified.has(classificationKey(f)));
  let counts: Omit<MiniCounts, "scope">;
  if (findings.length === 0 && !checkConfirmed(v)) counts = { openCount: null, kinds: [] };
  else {
    const kinds: string[] = [];
    for (const f of findings) {
      const label = findingKindLabel(f.canonContext.ruleType);
      if (!kinds.includes(label)) kinds.push(label);
    }
    counts = { openCount: findings.length, kinds: kinds.slice(0, 3) };
  }
  countedByCheck.set(v, { keys: classifiedKeys, counts });
  return counts;
}
