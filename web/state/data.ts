// What the page's store holds: plain data, grouped by what it is about. What
// can be derived from it (the focused source's status, a source's settings
// with their defaults, ...) is not held but read through the selectors of
// selectors.ts; what is saved across runs is described in persisted.ts.
import type { ErrorCode } from "./errors";
import { WEB_APP_ADDRESS } from "./site";
import type { SourceRecords } from "./sources";

export interface UserProfile {
  email: string;
  name: string;
}

export type ActiveTab = "dashboard" | "entities" | "search" | "timeline";
export type ReleaseChannel = "stable" | "beta";
export type SessionFailureCode = Extract<ErrorCode, "moved_project" | "permission_denied" | "app_error" | "update_required">;

export interface CompanionData {
  // ---- the account
  token: string | null;
  accountId: string | null;
  /** Rises at every account change; work begun under an older value drops its results. */
  authGeneration: number;
  /**
   * The native owner epoch the page acts under: adopted after a reload, set by
   * each account transition, never lowered. Watcher events of another are dropped.
   */
  ownerEpoch: number;
  /** The web app (and its API) this window signs in with and talks to. */
  webAppAddress: string;
  userProfile: UserProfile | null;
  /** The destination project of every source without one of its own. */
  activeProjectId: string | null;

  // ---- the sources
  /** The registered sources, in the order they were added. */
  watchedPaths: string[];
  /** The sources whose first indexing finished, in the order they did. */
  indexedPaths: string[];
  /** Everything known of each source, by path (see sources.ts). */
  sources: SourceRecords;
  /** The source the screens show when it is watched; else the first watched one (`selectFocusedPath`). */
  focusedPath: string | null;
  /** Whether any watcher runs. */
  fileWatcherActive: boolean;
  /** The registry ids of the sources the tray paused, to be resumed by it. */
  globallyPausedSourceIds: string[];

  // ---- marks kept apart from the records: they outlive a source's removal
  /** Validation offers dismissed, by registry id (saved) or, for a source without one, by path. */
  validationOfferDismissedSourceIds: string[];
  validationOfferDismissedPaths: string[];
  /** First checks claimed, as "account|registry id" (saved) and "account|path". */
  firstCheckClaimedKeys: string[];
  firstCheckClaimedPaths: string[];
  /** Findings the writer classified this session, by `classificationKey`. */
  classifiedKeys: string[];
  /** The previous run's indexed and focused sources, by registry id, for the registry restore. */
  indexedSourceIds: string[];
  focusedSourceId: string | null;
  /** When any source last received check results. */
  lastValidatedAt: string | null;

  // ---- views
  activeTab: ActiveTab;
  entitySearchQuery: string;
  entitySearchDraft: string;
  entityTypeFilter: string | null;

  // ---- preferences
  autoUpdateEnabled: boolean;
  releaseChannel: ReleaseChannel;
}

export function initialCompanionData(): CompanionData {
  return {
    token: null,
    accountId: null,
    authGeneration: 0,
    ownerEpoch: 0,
    webAppAddress: WEB_APP_ADDRESS,
    userProfile: null,
    activeProjectId: null,

    watchedPaths: [],
    indexedPaths: [],
    sources: {},
    focusedPath: null,
    fileWatcherActive: false,
    globallyPausedSourceIds: [],

    validationOfferDismissedSourceIds: [],
    validationOfferDismissedPaths: [],
    firstCheckClaimedKeys: [],
    firstCheckClaimedPaths: [],
    classifiedKeys: [],
    indexedSourceIds: [],
    focusedSourceId: null,
    lastValidatedAt: null,

    activeTab: "dashboard",
    entitySearchQuery: "",
    entitySearchDraft: "",
    entityTypeFilter: null,

    autoUpdateEnabled: true,
    releaseChannel: "stable",
  };
}
