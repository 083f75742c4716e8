// Typed wrappers for the native commands and events. Every command name and
// event name is spelled here once; the rest of the page calls these.
import { invokeNative as call, listenNative, type Unlisten } from "./seam";

// ---------------------------------------------------------------- records

/** A manuscript's kind, by its wire name. A new kind fails to compile wherever a `Record` or `switch` over it must handle it. */
export type SourceKind = "scrivener" | "final_draft";
export type Frequency = "manual" | "on_save" | "idle";

export interface TransitionEpochs {
  previousEpoch: number;
  currentEpoch: number;
}

/** Tray status codes accepted by `update_tray_status` and carried by `MiniStatus.state`. */
export type TrayStatusCode =
  | "error"
  | "connecting"
  | "no_project"
  | "signed_out"
  | "offline"
  | "warning"
  | "syncing"
  | "validating"
  | "watching"
  | "paused";

export interface MiniStatus {
  state: string | null;
  openCount: number | null;
  kinds: string[];
  /** The manuscript the count is of, when the main window names one. */
  scope?: string | null;
}

export type NotifyOutcome = "held" | "seen" | "dropped" | "unavailable" | "sent";
export type NotificationSetting = "on" | "off" | "denied" | "unavailable";

export type FdxParagraphType =
  | { type: "SceneHeading" | "Action" | "Character" | "Dialogue" | "Parenthetical" | "Transition" | "Shot" }
  | { type: "Unknown"; value?: string };

export interface FdxParagraph {
  paragraph_type: FdxParagraphType | { type: string; value?: string };
  text: string;
  scene_number?: string | null;
  paragraph_id?: string | null;
  [key: string]: unknown;
}

export interface FdxDocument {
  title: string;
  paragraphs: FdxParagraph[];
  parser_version: string;
}

export interface ScrivenerDocument {
  title?: string | null;
  content?: string | null;
  children?: ScrivenerDocument[];
  uuid?: string | null;
  item_type?: string | null;
  include_in_compile?: boolean | null;
}

export interface ScrivenerProject {
  title: string;
  documents: ScrivenerDocument[];
  cloud_sync_warning?: string | null;
}

export interface ParagraphSpan {
  index: number;
  start: number;
  end: number;
}

export interface WatchResult {
  success: boolean;
  cloud_sync_warning?: string | null;
}

export interface OwnerLease {
  path: string;
  ownerEpoch: number;
}

/** Settings as the native registry stores them (the store adds `projectId`). */
export interface NativeSourceSettings {
  frequency: Frequency;
  paused: boolean;
  includeNonCompile: boolean;
  includeResearch: boolean;
  title?: string | null;
  excludedUnitIds: string[];
}

export interface WatchedSource {
  id: string;
  platform: SourceKind;
  path: string;
  projectId: string | null;
  status: "active" | "needs_relink";
  settings: NativeSourceSettings;
  globallyPaused: boolean;
}

export interface LegacySourceEntry {
  path: string;
  settings: NativeSourceSettings;
  projectId?: string | null;
}

export interface SourceScope {
  includeResearch: boolean;
  includeNonCompile: boolean;
  excludedUnitIds: string[];
}

export interface SyncStatus {
  syncing: boolean;
  last_synced_at: number | null;
  error: string | null;
}

export interface ChangedUnit {
  external_id: string;
  title: string;
  order_index: number;
  content_hash: string;
  quillory_document_id?: string | null;
  quillory_version?: string | null;
  operation: "create" | "update" | "delete";
  idempotency_key: string;
  parser_version?: string | null;
  paragraph_map: ParagraphSpan[];
  code_page_warning?: number | null;
}

export interface UnreadableUnit {
  external_id: string;
  code: string;
}

export interface SetAsideUnit {
  external_id: string;
  title: string;
  reason: "research" | "not_in_compile";
  /** Research outside the Research folder: the top-level item holding it, "" when it is one itself. */
  outside_draft?: string;
}

export interface SyncOutcome {
  source_id: string;
  accepted_unit_hashes: Record<string, string>;
  status: SyncStatus;
  changed_units: ChangedUnit[];
  unreadable_units: UnreadableUnit[];
  set_aside_units: SetAsideUnit[];
  /** Units waiting for their retry, so neither planned nor at their baseline. */
  held_back_units?: string[];
  /** Asked for in pages: the plan's token and each long list's whole length; the rest comes from `syncPlanPage`. */
  paging?: SyncPlanPaging;
}

export interface SyncPlanPaging {
  token: number;
  changed_units: number;
  accepted_unit_hashes: number;
}

/** The two lists of a plan that can be longer than one answer. */
export type SyncPlanList = "changed_units" | "accepted_unit_hashes";

export type ScanResult = "changed" | "unchanged" | "unknown" | "unreadable";

export interface IdentityConflictInfo {
  stored_path: string;
  new_path: string;
}

export interface CredentialStorage {
  durable: boolean;
  backend: "os_keyring" | "session_memory";
}

export type DiagnosticSubsystem = "parser" | "watcher" | "sync" | "validation" | "auth" | "update" | "diagnostics";
export type DiagnosticCode =
  | "update_check_failed"
  | "update_install_failed"
  | "session_restore_failed"
  | "source_parse_failed"
  | "source_link_failed"
  | "sync_failed"
  | "diagnostics_upload_failed"
  | "validation_failed"
  | "store_damaged";

export interface DiagnosticBundle {
  schema: string;
  manuscript_text_included: boolean;
  [key: string]: unknown;
}

export interface DiagnosticBundleExport {
  bundle: DiagnosticBundle;
  exportId: string;
}

export type FrontendLogLevel = "TRACE" | "DEBUG" | "INFO" | "WARN" | "ERROR";
export type FrontendLogCode =
  | "console.log"
  | "console.info"
  | "console.warn"
  | "console.error"
  | "window.error"
  | "window.unhandledrejection"
  | "debug_log.started"
  | "oauth.authorize_opened"
  | "oauth.callback_received"
  | "oauth.callback_rejected"
  | "oauth.token_exchange"
  | "oauth.token_refresh"
  | "oauth.refresh_rejected"
  | "oauth.session_restored"
  | "oauth.account_scope_failed"
  | "ui.error_boundary";

export interface PreviousRunOutcome {
  kind: string;
  location: string;
  app_version: string;
}

/** What the native store's opening found; "kept_damaged" has a working fresh store, the other faults none. */
export type StoreState = "ok" | "kept_damaged" | "newer_version" | "read_only" | "unavailable";

export interface StoreStatus {
  state: StoreState;
  path: string | null;
  kept_path: string | null;
  detail: string;
}

export interface UpdaterIdentity {
  install_id: string;
  target: string;
}

export interface UpdateDescription {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export const REFRESH_TOKEN_KEY = "quillory_refresh_token";

/** What the desktop offers: a tray host that shows the tray icon, and a display where the mini window places itself (X11). */
export interface DesktopSupport {
  tray_host: boolean;
  window_placement: boolean;
}

export type UpdaterDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: null };

// ---------------------------------------------------------------- commands

/** Native commands, grouped as the native program groups them. */
export const native = {
  // application shell
  beginAccountTransition: () => call<TransitionEpochs>("begin_account_transition"),
  getAccountTransitionEpoch: () => call<number>("get_account_transition_epoch"),
  notifyNewFindings: (count: number) => call<NotifyOutcome>("notify_new_findings", { count }),
  noticeUnseen: (keys: string[]) => call<string[]>("notice_unseen", { keys }),
  noticeMarkSeen: (keys: string[]) => call<null>("notice_mark_seen", { keys }),
  getNotifications: () => call<boolean>("get_notifications"),
  setNotifications: (enabled: boolean) => call<NotificationSetting>("set_notifications", { enabled }),
  miniOpenMain: () => call<null>("mini_open_main"),
  miniGetStatus: () => call<MiniStatus | null>("mini_get_status"),
  publishMiniStatus: (status: MiniStatus) => call<null>("publish_mini_status", { status }),
  setFloatingWindow: (enabled: boolean) => call<null>("set_floating_window", { enabled }),
  getFloatingWindow: () => call<boolean>("get_floating_window"),
  getDesktopSupport: () => call<DesktopSupport>("get_desktop_support"),
  trayNoticeAck: (quit: boolean) => call<null>("tray_notice_ack", { quit }),
  updateTrayStatus: (a: { status: TrayStatusCode; watcherActive: boolean; sessionReady: boolean; sourceFocused: boolean; signedIn: boolean }) =>
    call<null>("update_tray_status", { ...a }),

  // manuscript parsers
  parseFdxFile: (path: string) => call<FdxDocument>("parse_fdx_file", { path }),
  parseScrivenerProject: (path: string) => call<ScrivenerProject>("parse_scrivener_project", { path }),

  // source watching
  startWatching: (lease: OwnerLease) => call<WatchResult>("start_watching", { ...lease }),
  stopWatching: (lease: OwnerLease) => call<boolean>("stop_watching", { ...lease }),
  reassignWatcherOwner: (a: { path: string; previousOwnerEpoch: number; newOwnerEpoch: number }) =>
    call<boolean>("reassign_watcher_owner", { ...a }),
  openInNativeApp: (bundlePath: string, uuid: string) => call<null>("open_in_native_app", { bundlePath, uuid }),

  // sync engine and source registry
  setAccountScope: (a: { accountId: string; legacyAccountId: string | null; adoptLegacy: boolean; transitionEpoch?: number | null }) =>
    call<string>("set_account_scope", { transitionEpoch: null, ...a }),
  clearAccountScope: (a: { clearLastScope: boolean; transitionEpoch?: number | null }) =>
    call<null>("clear_account_scope", { transitionEpoch: null, ...a }),
  restoreLastAccountScope: (transitionEpoch: number | null = null) =>
    call<boolean>("restore_last_account_scope", { transitionEpoch }),
  purgeAccountData: (a: { accountId: string | null; transitionEpoch?: number | null }) =>
    call<boolean>("purge_account_data", { transitionEpoch: null, ...a }),
  listWatchedSources: () => call<WatchedSource[]>("list_watched_sources"),
  importLegacySources: (entries: LegacySourceEntry[]) => call<number>("import_legacy_sources", { entries }),
  updateSourceSettings: (a: {
    path: string;
    projectId: string | null;
    settings: NativeSourceSettings;
    globallyPaused?: boolean | null;
    transitionEpoch: number;
  }) => call<string>("update_source_settings", { globallyPaused: null, ...a }),
  removeSource: (lease: OwnerLease) => call<boolean>("remove_source", { ...lease }),
  scanSourceForChanges: (projectPath: string) => call<ScanResult>("scan_source_for_changes", { projectPath }),
  syncToQuillory: (a: {
    projectPath: string;
    apiUrl: string;
    sourceScope: SourceScope;
    destinationProjectId?: string | null;
    transitionEpoch: number;
    /** At most this many changed units and accepted hashes in the answer; the rest in pages. */
    pageSize?: number;
  }) => call<SyncOutcome>("sync_to_quillory", { destinationProjectId: null, ...a }),
  syncPlanPage: <L extends SyncPlanList>(a: { projectPath: string; token: number; part: L; offset: number; limit: number }) =>
    call<SyncOutcome[L]>("sync_plan_page", { ...a }),
  markSyncComplete: (a: {
    projectPath: string;
    accepted: boolean;
    error: string | null;
    failedUnitIds: string[] | null;
    transitionEpoch: number;
  }) => call<SyncStatus>("mark_sync_complete", { ...a }),
  markCanonVersionChanged: (a: { canonVersion: string | number; transitionEpoch: number }) =>
    call<number>("mark_canon_version_changed", { ...a }),
  getIdentityConflict: (a: { projectPath: string; transitionEpoch: number }) =>
    call<IdentityConflictInfo | null>("get_identity_conflict", { ...a }),
  resolveIdentityConflict: (a: { projectPath: string; choice: "replace" | "separate"; transitionEpoch: number }) =>
    call<boolean>("resolve_identity_conflict", { ...a }),
  relinkSource: (a: { originalPath: string; newPath: string; transitionEpoch: number }) =>
    call<boolean>("relink_source", { ...a }),
  markSourceNeedsRelink: (a: { originalPath: string; transitionEpoch: number }) =>
    call<null>("mark_source_needs_relink", { ...a }),
  markSourceRecovered: (a: { originalPath: string; transitionEpoch: number }) =>
    call<boolean>("mark_source_recovered", { ...a }),
  recordUnitMapping: (a: {
    projectPath: string;
    externalId: string;
    documentId: string;
    version: string;
    destinationProjectId: string | null;
    transitionEpoch: number;
  }) => call<boolean>("record_unit_mapping", { ...a }),
  resolveExternalId: (a: { projectPath: string; documentId: string }) => call<string | null>("resolve_external_id", { ...a }),
  saveOfflineQueue: (a: { key: string; queueJson: string; transitionEpoch: number }) =>
    call<null>("save_offline_queue", { ...a }),
  loadOfflineQueue: (a: { key: string; transitionEpoch: number }) => call<string | null>("load_offline_queue", { ...a }),
  clearOfflineQueue: (a: { key: string; transitionEpoch: number }) => call<null>("clear_offline_queue", { ...a }),

  // diagnostics, crash handling, credentials and updates
  getCredential: (key: string = REFRESH_TOKEN_KEY) => call<string | null>("get_credential", { key }),
  storeCredential: (a: { value: string; key?: string; transitionEpoch?: number | null }) =>
    call<CredentialStorage>("store_credential", { key: REFRESH_TOKEN_KEY, transitionEpoch: null, ...a }),
  deleteCredential: (a: { key?: string; transitionEpoch?: number | null } = {}) =>
    call<null>("delete_credential", { key: REFRESH_TOKEN_KEY, transitionEpoch: null, ...a }),
  invalidateAccountSession: (transitionEpoch: number) => call<null>("invalidate_account_session", { transitionEpoch }),
  recordDiagnosticEvent: (subsystem: DiagnosticSubsystem, code: DiagnosticCode) =>
    call<null>("record_diagnostic_event", { subsystem, code }),
  createDiagnosticBundle: () =>
    call<DiagnosticBundleExport>("create_diagnostic_bundle", { userConfirmed: true, includeFullPaths: false }),
  prepareDiagnosticUpload: (bundle: DiagnosticBundle) =>
    call<DiagnosticBundle>("prepare_diagnostic_upload", { bundle, userConfirmed: true }),
  acknowledgeDiagnosticExport: (exportId: string, bundle: DiagnosticBundle) =>
    call<null>("acknowledge_diagnostic_export", { exportId, bundle }),
  appendFrontendLog: (level: FrontendLogLevel, code: FrontendLogCode, num: number | null = null) =>
    call<null>("append_frontend_log", { level, code, num }),
  debugLogEnabled: () => call<boolean>("debug_log_enabled"),
  debugLogPath: () => call<string>("debug_log_path"),
  debugLogPersistedEnabled: () => call<boolean>("debug_log_persisted_enabled"),
  setDebugLogEnabled: (enabled: boolean) => call<null>("set_debug_log_enabled", { enabled }),
  takePreviousRunOutcome: () => call<PreviousRunOutcome | null>("take_previous_run_outcome"),
  getStoreStatus: () => call<StoreStatus | null>("get_store_status"),
  markSessionClean: () => call<null>("mark_session_clean"),
  reopenSessionMarker: () => call<null>("reopen_session_marker"),
  updaterIdentity: () => call<UpdaterIdentity>("updater_identity"),
  checkUpdateForChannel: (channel: "stable" | "beta") => call<UpdateDescription | null>("check_update_for_channel", { channel }),
} as const;

/** Framework plugin commands the page calls. */
export const plugins = {
  openUrl: (path: string) => call<null>("plugin:shell|open", { path }),
  appVersion: () => call<string>("plugin:app|version"),
  dialogOpen: (options: Record<string, unknown>) => call<string | string[] | null>("plugin:dialog|open", { options }),
  deepLinkCurrent: () => call<string[] | null>("plugin:deep-link|get_current"),
  autostartIsEnabled: () => call<boolean>("plugin:autostart|is_enabled"),
  autostartEnable: () => call<null>("plugin:autostart|enable"),
  autostartDisable: () => call<null>("plugin:autostart|disable"),
  processRestart: () => call<null>("plugin:process|restart"),
  processExit: (code = 0) => call<null>("plugin:process|exit", { code }),
  /** Downloads, verifies and installs the update of `rid`, reporting progress as "updater:download-progress". */
  updaterDownloadAndInstall: (rid: number) =>
    call<null>("plugin:updater|download_and_install", { rid, onEvent: "updater:download-progress" satisfies NativeEventName }),
} as const;

// ---------------------------------------------------------------- events

interface Epoched {
  transition_epoch: number;
}

export type BinderChangeKind = "added" | "removed" | "renamed" | "moved" | "compile_flag_changed" | "section_changed";

export interface ScrivenerChangesDetected extends Epoched {
  bundle_path: string;
  changed_uuids: string[];
  content_hash: string;
  timestamp: string;
}

export interface ScrivenerBinderChanged extends Epoched {
  bundle_path: string;
  changes: { uuid: string; change: BinderChangeKind }[];
  content_hash: string;
  timestamp: string;
}

export interface FdxChangesDetected extends Epoched {
  file_path: string;
  content_hash: string;
  timestamp: string;
}

export interface SourcePresence extends Epoched {
  path: string;
  timestamp: string;
}

export interface WatcherError extends Epoched {
  path: string;
  code: string;
  message: string;
}

export interface WatcherSignal extends Epoched {
  kind: string;
  count: number;
  path: string;
}

export interface NativeEvents {
  "tray:validate-requested": null;
  "tray:toggle-watching": null;
  "tray:first-close-notice": null;
  "mini:setting-changed": boolean;
  /** The tray host came or went. */
  "desktop:support-changed": DesktopSupport;
  "mini:status": MiniStatus;
  "notice:setting-changed": "on" | "off" | "unavailable";
  "scrivener:changes-detected": ScrivenerChangesDetected;
  "scrivener:binder-changed": ScrivenerBinderChanged;
  "fdx:changes-detected": FdxChangesDetected;
  "scrivener:source-missing": SourcePresence;
  "scrivener:source-recovered": SourcePresence;
  "fdx:source-missing": SourcePresence;
  "fdx:source-recovered": SourcePresence;
  "watcher:error": WatcherError;
  "watcher:signal": WatcherSignal;
  /** Sign-in callbacks delivered while the program runs: the URLs, the first one counts. */
  "deep-link://new-url": string[] | null;
  /** Progress of the updater plugin's download, sent to the window that asked for it. */
  "updater:download-progress": UpdaterDownloadEvent;
}

export type NativeEventName = keyof NativeEvents;

/** Events whose payload names the account epoch that owns the watcher. */
export const EPOCHED_EVENTS = [
  "scrivener:changes-detected",
  "scrivener:binder-changed",
  "scrivener:source-missing",
  "scrivener:source-recovered",
  "fdx:changes-detected",
  "fdx:source-missing",
  "fdx:source-recovered",
  "watcher:error",
  "watcher:signal",
] as const satisfies readonly NativeEventName[];

export function onNativeEvent<E extends NativeEventName>(
  event: E,
  handler: (payload: NativeEvents[E]) => void,
): Promise<Unlisten> {
  return listenNative<NativeEvents[E]>(event, handler);
}
