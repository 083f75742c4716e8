// Allow-listed event codes for the native debug log: never text, at most a number.
import { native, type FrontendLogCode, type FrontendLogLevel } from "./native";

const CODES: readonly string[] = [
  "console.log",
  "console.info",
  "console.warn",
  "console.error",
  "window.error",
  "window.unhandledrejection",
  "debug_log.started",
  "oauth.authorize_opened",
  "oauth.callback_received",
  "oauth.callback_rejected",
  "oauth.token_exchange",
  "oauth.token_refresh",
  "oauth.refresh_rejected",
  "oauth.session_restored",
  "oauth.account_scope_failed",
  "ui.error_boundary",
] satisfies readonly FrontendLogCode[];

function levelOf(code: string): FrontendLogLevel {
  if (code === "console.info") return "INFO";
  if (code === "console.warn") return "WARN";
  if (code === "console.error" || code.startsWith("window.")) return "ERROR";
  if (code === "console.log") return "INFO";
  return "DEBUG";
}

/** Fire-and-forget line in the debug log; codes outside the list send nothing. */
export function logFrontendEvent(code: FrontendLogCode, num?: number): void {
  if (!CODES.includes(code)) return;
  const value = typeof num === "number" && Number.isFinite(num) ? Math.trunc(num) : null;
  try {
    void native.appendFrontendLog(levelOf(code), code, value).catch(() => undefined);
  } catch {
    // the debug log is best effort
  }
}
