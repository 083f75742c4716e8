// The native failure texts the page acts on. Failures cross the bridge as plain
// text; where the page tells one apart, it compares with a constant here, each
// written exactly as the native side writes its own constant
// (nativeFailures.test.ts reads the native headers and fails when one is no
// longer produced there). A refusal may arrive wrapped ("Invalid parameter
// name: project id exceeds limits"), so whole texts are looked for within the
// error's text.

// ---------------------------------------------------------------- account transitions and the store

export const TRANSITION_BUSY = "account transition busy; try again";
export const STALE_TRANSITION = "stale account transition";
export const POISONED_LOCK = "poisoned lock: another task failed inside";
export const DB_LOCK_POISONED = "db lock poisoned";
export const STORE_UNAVAILABLE = "local metadata store is unavailable";

// ---------------------------------------------------------------- syncs and sources

export const SCOPE_EXCEEDS_LIMITS = "source scope exceeds limits";
export const PROJECT_ID_EXCEEDS_LIMITS = "project id exceeds limits";
/** The whole answer while a copy-or-moved decision is pending. */
export const IDENTITY_CHOICE_REQUIRED = "identity_choice_required";
/** The source is not in the watcher registry; told apart by its code, the text before the colon. */
export const NOT_WATCHED_CODE = "not_watched:";
export const SOURCE_NOT_FOUND = "source not found";
export const SOURCE_UNREACHABLE = "source unreachable";
export const UNSUPPORTED_NETWORK_PATH = "unsupported network path";
/** The error a sync is completed with when its pushes never reached the service: its operations wait for no retry time. */
export const SERVICE_UNREACHABLE = "service_unreachable";
/** A page of a sync's plan asked after a later sync of the source replaced the plan. */
export const SYNC_PLAN_GONE = "sync plan is no longer kept; sync again";

// ---------------------------------------------------------------- starting a watcher

/** The beginnings of a watcher's start failures for a source that is not there (a path follows). */
export const FDX_FILE_NOT_FOUND = "FDX file not found: ";
export const FILES_DATA_NOT_FOUND = "Files/Data directory not found in ";
/**
 * The system's texts (strerror) for a missing file and a refused read, which a
 * watcher passes on ("Failed to watch <folder>: Permission denied"); the
 * native side does not write them itself, so they are in neither list below.
 */
export const SYSTEM_NO_SUCH_FILE = "No such file or directory";
export const SYSTEM_PERMISSION_DENIED = "Permission denied";

/** Whole native texts, each the value of a native constant. */
export const NATIVE_FAILURE_TEXTS: readonly string[] = [
  TRANSITION_BUSY,
  STALE_TRANSITION,
  POISONED_LOCK,
  DB_LOCK_POISONED,
  STORE_UNAVAILABLE,
  SCOPE_EXCEEDS_LIMITS,
  PROJECT_ID_EXCEEDS_LIMITS,
  IDENTITY_CHOICE_REQUIRED,
  SOURCE_NOT_FOUND,
  SOURCE_UNREACHABLE,
  UNSUPPORTED_NETWORK_PATH,
  SERVICE_UNREACHABLE,
  SYNC_PLAN_GONE,
  FDX_FILE_NOT_FOUND,
  FILES_DATA_NOT_FOUND,
];

/** Beginnings the page tests, each the start of a native constant's value. */
export const NATIVE_FAILURE_PREFIXES: readonly string[] = [NOT_WATCHED_CODE];
