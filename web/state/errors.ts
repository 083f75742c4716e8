// The catalogue of problems the page explains to the writer, and the small
// functions that turn an error into one of its codes and a message.
import { AnswerShapeError, MALFORMED_ANSWER_TEXT, quotaMessage, type QuotaInfo } from "../client/errors";
import { plugins, type SourceKind } from "../bridge/native";
import { IDENTITY_CHOICE_REQUIRED, NOT_WATCHED_CODE } from "../bridge/nativeFailures";
import { formatCount } from "./format";
import { platformNames } from "./selection";
import { SITE_ADDRESS } from "./site";

export type CatalogueTone = "info" | "warning" | "error";
export type ErrorActionKind = "retry" | "open_help" | "relink" | "sign_in" | "resume_watching" | "none";

export interface CatalogueEntry {
  code: ErrorCode;
  helpDoc: string;
  tone: CatalogueTone;
  title: string;
  detail: string;
  actionLabel: string;
}

type Row = [tone: CatalogueTone, title: string, detail: string, action: ErrorActionKind, actionLabel: string, helpDoc: string];

const SCENE_OUTSIDE =
  "This project points at a scene stored outside the project itself. Quillory skipped that scene. Reopen the project in Scrivener to repair it, then remove it here and add it again.";

const ROWS = {
  platform_unavailable: ["info", "Not available yet", "This writing app is not enabled for your account yet. Nothing is wrong with your project — support is still rolling out.", "open_help", "See what's supported", "rollout.platform_unavailable"],
  update_required: ["warning", "Quillory needs an update", "This version of Companion is too old for Quillory to work with. Your saved results are still readable — install the update to resume checking.", "none", "Get the update", "app.update_required"],
  partial_write: ["info", "Finishing your save", "Quillory is waiting for your writing app to finish saving before it checks your latest changes.", "retry", "Check again", "watcher.partial_write"],
  corrupt_scrivx: ["warning", "Couldn't read your Scrivener project", "Quillory couldn't read this project's structure. It will try again the next time you save.", "retry", "Check again", "parser.scrivx_error"],
  multiple_scrivx: ["warning", "This project has two structure files", "Your Scrivener project contains two copies of its structure file, usually left behind by a cloud sync conflict. Quillory won't guess which one is yours.", "open_help", "How to remove the duplicate", "parser.scrivx_duplicate"],
  corrupt_fdx: ["warning", "Couldn't read your Final Draft file", "Quillory couldn't read this screenplay. It will try again the next time you save.", "retry", "Check again", "parser.fdx_error"],
  missing_content_rtf: ["warning", "A scene's text is missing", "One scene couldn't be found, so it was skipped. The rest of your project is unaffected.", "retry", "Check again", "parser.rtf_missing"],
  item_removed: ["info", "A scene is no longer in this project", "A scene Quillory had checked is no longer part of this project, so its results were dropped. The rest of your project is unaffected.", "open_help", "See help", "watcher.item_removed"],
  moved_project: ["error", "Project moved or unavailable", "The project you were watching was moved or renamed, so watching is paused.", "relink", "Reconnect in Settings", "watcher.path_missing"],
  permission_denied: ["error", "Can't open this project", "Quillory doesn't have permission to read this project's files.", "open_help", "How to grant access", "fs.permission_denied"],
  offline: ["warning", "Quillory can't be reached", "Your saves are kept and will be sent and checked once Quillory answers again. Your last results are still shown.", "retry", "Try again", "transport.offline"],
  expired_session: ["warning", "Session expired", "Your sign-in expired. Quillory is reconnecting you now.", "sign_in", "Sign in", "auth.session_expired"],
  rate_limit: ["info", "Checks paused for a moment", "Quillory is busy and briefly paused new checks. It will resume on its own.", "none", "Try later", "api.rate_limited"],
  daily_cap: ["info", "Daily limit reached", "You've used all of today's checks. Your limit resets at midnight UTC.", "none", "Check tomorrow", "api.daily_cap"],
  account_restricted: ["error", "Account temporarily restricted", "Your account is temporarily restricted after some unusual usage. Retrying won't lift it — contact support and we'll take a look.", "open_help", "Contact support", "api.account_restricted"],
  monthly_limit: ["info", "Monthly free limit reached", "You've used all of this month's free usage limit.", "none", "", "api.monthly_limit"],
  server_error: ["warning", "Quillory is temporarily unavailable", "Checking is paused while Quillory recovers. This usually clears up within a few minutes.", "retry", "Try again", "api.server_error"],
  cloud_conflict: ["warning", "Possible cloud-sync conflict", "Your cloud storage may have made a duplicate copy of this project. The duplicate was skipped.", "open_help", "How to fix the duplicate", "cloud.conflict_detected"],
  cloud_sync_advisory: ["info", "Your project is in Dropbox", "Dropbox keeps this project in sync reliably. If you edit it on two devices at the same time, Dropbox can leave a duplicate copy — Quillory will tell you if that happens.", "open_help", "See how Dropbox sync works", "cloud.sync_advisory"],
  cloud_placeholder: ["warning", "This file isn't on your computer yet", "Your cloud storage is keeping this file online only, so Quillory skipped it rather than start a download. Open it once in your writing app, or set it to stay on this device, and Quillory will pick it up.", "open_help", "See help", "fs.cloud_placeholder"],
  network_volume: ["info", "This project is on a shared drive", "Quillory is watching a project stored on a shared network drive. Saves can take longer to show up, and if the connection drops Quillory may not see a change until you save again.", "open_help", "See help", "fs.network_volume"],
  drive_disconnected: ["error", "The drive with this project isn't connected", "Quillory can't reach the drive this project is saved on, so watching is paused. Reconnect the drive and watching picks up again.", "open_help", "See help", "fs.drive_disconnected"],
  app_recovered: ["info", "Resuming your last project", "Quillory is resuming the project you were watching before.", "none", "Open dashboard", "app.recovered"],
  not_watched: ["info", "Watching is paused", "Resume watching this project to validate it. Quillory only reads a project while it is being watched.", "resume_watching", "Resume watching", "watcher.not_watched"],
  source_too_large: ["warning", "This scene is too large", "Quillory skipped this scene because the file is larger than 50 MB. Split the scene or remove embedded images.", "open_help", "How to split the file", "fs.source_too_large"],
  source_unreadable: ["warning", "Couldn't read this scene", "One scene couldn't be read, so it was skipped. The rest of your project is unaffected.", "open_help", "See help", "fs.source_unreadable"],
  unsupported_path: ["warning", "Quillory can't read one file's name", "A file in this project has a name Quillory can't read, so that file was skipped. Renaming it with ordinary letters and numbers will let Quillory pick it up.", "open_help", "See help", "fs.unsupported_path"],
  invalid_source_segment: ["warning", "This project names a scene outside its folder", SCENE_OUTSIDE, "open_help", "See help", "fs.invalid_source_segment"],
  source_path_not_confined: ["warning", "A scene file is outside this project", SCENE_OUTSIDE, "open_help", "See help", "fs.source_path_not_confined"],
  content_too_large: ["warning", "Too long to check at once", "Quillory refused this check because the text is longer than it checks at once. Your saves still reach Quillory; Companion checks a manuscript this long part by part, so check again.", "retry", "Check again", "validation.content_too_large"],
  app_error: ["error", "Companion ran into a problem", "Something interrupted Companion. Try again. If it keeps happening, quit Companion and open it again.", "retry", "Try again", "app.error"],
  project_missing: ["error", "Quillory project not found", "The Quillory project this manuscript syncs to no longer exists, so it is not synced or checked. In Settings, choose another project for it or create a new one.", "none", "Choose a project", "sync.project_missing"],
} as const satisfies Record<string, Row>;

export type ErrorCode = keyof typeof ROWS;

export const ERROR_CODES = Object.keys(ROWS) as ErrorCode[];

export function isErrorCode(value: unknown): value is ErrorCode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(ROWS, value);
}

export const ErrorCatalogue: Readonly<Record<ErrorCode, CatalogueEntry>> = Object.fromEntries(
  ERROR_CODES.map((code) => {
    const [tone, title, detail, , actionLabel, helpDoc] = ROWS[code] as Row;
    return [code, { code, helpDoc, tone, title, detail, actionLabel }];
  }),
) as Record<ErrorCode, CatalogueEntry>;

export function catalogueEntry(code: ErrorCode): CatalogueEntry {
  return ErrorCatalogue[code];
}

export function errorActionKind(code: ErrorCode): ErrorActionKind {
  return (ROWS[code] as Row)[3];
}

// ---------------------------------------------------------------- web site links

/** An absolute web address unchanged; otherwise the page of the product's web site. */
export function siteUrl(pathOrAddress: string): string {
  if (/^https?:\/\//i.test(pathOrAddress)) return pathOrAddress;
  const base = SITE_ADDRESS.replace(/\/+$/, "");
  return `${base}${pathOrAddress.startsWith("/") ? "" : "/"}${pathOrAddress}`;
}

/** Opens a page in the desktop's browser; a refusal is silent. */
export function openInBrowser(pathOrAddress: string): void {
  void plugins.openUrl(siteUrl(pathOrAddress)).catch(() => undefined);
}

export const HELP_PAGE = "/help/companion";

export function helpLinkFor(entry: Pick<CatalogueEntry, "helpDoc">): string {
  return `${siteUrl(HELP_PAGE)}#${entry.helpDoc}`;
}

/** Where a code's "open_help" action leads, or null when its action is another. */
export function openHelpLinkFor(code: ErrorCode): string | null {
  if (errorActionKind(code) !== "open_help") return null;
  return code === "account_restricted" ? siteUrl("/contact") : helpLinkFor(catalogueEntry(code));
}

export interface ErrorActionHandlers {
  retry?: () => void;
  signIn?: () => void;
  relink?: () => void;
  resumeWatching?: () => void;
}

export function resolveErrorAction(code: ErrorCode, handlers: ErrorActionHandlers = {}): (() => void) | undefined {
  switch (errorActionKind(code)) {
    case "retry":
      return handlers.retry;
    case "sign_in":
      return handlers.signIn;
    case "relink":
      return handlers.relink;
    case "resume_watching":
      return handlers.resumeWatching;
    case "open_help": {
      const link = openHelpLinkFor(code);
      return link ? () => openInBrowser(link) : undefined;
    }
    case "none":
      return undefined;
  }
}

// ---------------------------------------------------------------- the sync's own errors

export const CHECK_BLOCKED_TEXT =
  "The check could not start because another check of this manuscript is still running. Please try again.";

export class SyncInFlightError extends Error {
  constructor() {
    super("A sync is already running for this project; wait for it to finish.");
    this.name = "SyncInFlightError";
  }
}

export class IdentityChoiceRequiredError extends Error {
  constructor() {
    super("This looks like a copy of a manuscript you already added. Choose what to do with it first; nothing has been sent.");
    this.name = "IdentityChoiceRequiredError";
  }
}


/** The message of an error object, or the text form of anything else thrown; an answer the page could not read in plain words. */
export function failureText(error: unknown): string {
  if (error instanceof AnswerShapeError) return MALFORMED_ANSWER_TEXT;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

function errorName(error: unknown): string | undefined {
  if (error && typeof error === "object") {
    const name = (error as { name?: unknown }).name;
    if (typeof name === "string") return name;
  }
  return undefined;
}

export function isIdentityChoiceRequired(error: unknown): boolean {
  if (errorName(error) === "IdentityChoiceRequiredError") return true;
  if (error == null) return false;
  return failureText(error) === IDENTITY_CHOICE_REQUIRED;
}

/** How long a check waits for the source's running sync to end before it gives up. */
export const SYNC_IDLE_WAIT_MS = 60_000;

// ---------------------------------------------------------------- codes and messages

const QUOTA_KINDS: readonly unknown[] = ["daily_cap", "suspended", "cogs"];

function quotaOf(error: unknown): QuotaInfo | undefined {
  const quota = error && typeof error === "object" ? (error as { quota?: unknown }).quota : undefined;
  if (!quota || typeof quota !== "object" || !QUOTA_KINDS.includes((quota as { kind?: unknown }).kind)) return undefined;
  return quota as QuotaInfo;
}

// The figures of a length refusal, the client's own ("Content length n exceeds maximum allowed length max")
// or the service's answer quoting it.
const TOO_LARGE = /Content length (\d+) exceeds maximum allowed length (\d+)/;

function tooLargeFigures(error: unknown): { length: number; limit: number } | null {
  const m = error == null ? null : TOO_LARGE.exec(failureText(error));
  return m ? { length: Number(m[1]), limit: Number(m[2]) } : null;
}

export function errorCodeFor(error: unknown): ErrorCode | null {
  if (error != null && failureText(error).startsWith(NOT_WATCHED_CODE)) return "not_watched";
  if (tooLargeFigures(error)) return "content_too_large";
  switch (errorName(error)) {
    case "ClientUpdateRequiredError":
      return "update_required";
    case "PlatformUnavailableError":
      return "platform_unavailable";
    case "RateLimitError":
      switch (quotaOf(error)?.kind) {
        case "daily_cap":
          return "daily_cap";
        case "suspended":
          return "account_restricted";
        case "cogs":
          return "monthly_limit";
        default:
          return "rate_limit";
      }
    case "AuthError":
    case "SessionError":
      return "expired_session";
    case "ServerError":
      return "server_error";
    case "NetworkError":
      return "offline";
    default:
      return null;
  }
}

export function errorMessageFor(code: ErrorCode, error: unknown, now: number = Date.now()): string {
  const name = errorName(error);
  if (name === "SyncInFlightError") return CHECK_BLOCKED_TEXT;
  if (name === "IdentityChoiceRequiredError") return failureText(error);
  if (name === "RateLimitError") {
    const quota = quotaOf(error);
    if (quota) return quotaMessage(quota, undefined, now);
  }
  if (name === "ClientUpdateRequiredError") {
    const minimum = (error as { minimumVersion?: unknown }).minimumVersion;
    if (typeof minimum === "string" && minimum !== "") {
      return `This version of Companion is too old for Quillory to work with (version ${minimum} or later is required). Your saved results are still readable — install the update to resume checking.`;
    }
  }
  const tooLarge = code === "content_too_large" ? tooLargeFigures(error) : null;
  if (tooLarge) {
    return `This manuscript is ${formatCount(tooLarge.length)} characters; Quillory checks up to ${formatCount(tooLarge.limit)} at once. Your saves still reach Quillory, and Companion checks a manuscript this long part by part: check again to get its findings.`;
  }
  if (name === "PlatformUnavailableError") {
    const platform = String((error as { platform?: unknown }).platform);
    if (Object.hasOwn(platformNames, platform)) {
      return `${platformNames[platform as SourceKind]} support is not enabled for your account yet. Nothing is wrong with your project — support is still rolling out.`;
    }
  }
  return catalogueEntry(code).detail;
}

// ---------------------------------------------------------------- analytics maps

const WATCHER_ERROR_EVENTS: Partial<Record<string, string>> = {
  partial_write: "companion.watcher_partial_write",
  corrupt_scrivx: "companion.parser_scrivx_error",
  corrupt_fdx: "companion.parser_fdx_error",
  missing_content_rtf: "companion.parser_rtf_missing",
  moved_project: "companion.watcher_path_missing",
  permission_denied: "companion.fs_permission_denied",
  cloud_conflict: "companion.cloud_conflict_detected",
  item_removed: "companion.source_unit_deleted",
};

const WATCH_SIGNAL_EVENTS: Partial<Record<string, string>> = {
  partial_write: "companion.watcher_partial_write",
  duplicate_event: "companion.watcher_duplicate_event",
  source_unit_deleted: "companion.source_unit_deleted",
};

export function watcherErrorAnalyticsEvent(code: string): string | null {
  return Object.prototype.hasOwnProperty.call(WATCHER_ERROR_EVENTS, code) ? WATCHER_ERROR_EVENTS[code]! : null;
}

export function watchSignalAnalyticsEvent(kind: string): string | null {
  return Object.prototype.hasOwnProperty.call(WATCH_SIGNAL_EVENTS, kind) ? WATCH_SIGNAL_EVENTS[kind]! : null;
}

// ---------------------------------------------------------------- notice texts

export const FIRST_CLOSE_NOTICE = {
  title: "Quillory is still watching",
  body: "Closing this window keeps Quillory watching your project in the background. To stop it, use Quit — here or from the Quillory icon in your menu bar.",
  keepWatching: "Keep watching",
  quit: "Quit Quillory",
} as const;

/** Without a tray host the window is minimised, not hidden, and there is no tray icon to quit from. */
export const FIRST_CLOSE_NOTICE_WITHOUT_TRAY = {
  title: FIRST_CLOSE_NOTICE.title,
  body: "Closing this window keeps Quillory watching your project in the background. The window is minimised: it stays in your dock, taskbar or window switcher, and opening Quillory from your applications menu brings it back. To stop it, use Quit Quillory, here or in Settings.",
  keepWatching: "Keep watching in the background",
  quit: FIRST_CLOSE_NOTICE.quit,
} as const;

export const CHANGE_DETECTED_TITLE = "Change detected";

export function savePickedUpText(delayMs: number): string {
  const seconds = Math.round(delayMs / 1000);
  if (seconds < 1) return "Your save was picked up. Quillory starts checking in a moment.";
  return `Your save was picked up. Quillory starts checking about ${seconds} ${seconds === 1 ? "second" : "seconds"} after you stop saving.`;
}
