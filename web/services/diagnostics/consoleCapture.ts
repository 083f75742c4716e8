// Mirrors console calls and uncaught page errors into the native debug log as
// bare event codes, while this launch has a debug log. The capture never
// writes through the wrapped console and ignores calls made while it is
// already sending, so a failing `append_frontend_log` cannot feed itself.
import { logFrontendEvent } from "../../bridge/frontendLog";
import { native, type FrontendLogCode } from "../../bridge/native";

const CAPTURED = ["log", "info", "warn", "error"] as const;
type Captured = (typeof CAPTURED)[number];

interface Installed {
  originals: Record<Captured, (...args: unknown[]) => void>;
  onError: () => void;
  onRejection: () => void;
  target: Window;
}

let installing: Promise<boolean> | null = null;
let installed: Installed | null = null;
let sending = false;

function send(code: FrontendLogCode): void {
  if (sending) return;
  sending = true;
  try {
    logFrontendEvent(code);
  } catch {
    // the debug log is best effort
  } finally {
    sending = false;
  }
}

function install(target: Window): void {
  const originals = {} as Installed["originals"];
  for (const name of CAPTURED) {
    const original = console[name] as (...args: unknown[]) => void;
    originals[name] = original;
    console[name] = (...args: unknown[]) => {
      send(`console.${name}`);
      original.apply(console, args);
    };
  }
  const onError = () => send("window.error");
  const onRejection = () => send("window.unhandledrejection");
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  installed = { originals, onError, onRejection, target };
  send("debug_log.started");
}

/**
 * Installs the capture once per page when this launch's debug log is on;
 * resolves with whether it did.
 */
export function installDebugLogCapture(target: Window = window): Promise<boolean> {
  installing ??= native
    .debugLogEnabled()
    .then((enabled) => {
      if (enabled !== true) return false;
      install(target);
      return true;
    })
    .catch(() => false);
  return installing;
}

/** Puts the console back (tests share one page). */
export function removeDebugLogCaptureForTests(): void {
  if (installed) {
    for (const name of CAPTURED) console[name] = installed.originals[name];
    installed.target.removeEventListener("error", installed.onError);
    installed.target.removeEventListener("unhandledrejection", installed.onRejection);
  }
  installed = null;
  installing = null;
  sending = false;
}
