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

/** The capture of one page: made once by the main window's mount. */
export class DebugLogCapture {
  private installing: Promise<boolean> | null = null;
  private installed: Installed | null = null;
  private sending = false;

  private send(code: FrontendLogCode): void {
    if (this.sending) return;
    this.sending = true;
    try {
      logFrontendEvent(code);
    } catch {
      // the debug log is best effort
    } finally {
      this.sending = false;
    }
  }

  private wrap(target: Window): void {
    const originals = {} as Installed["originals"];
    for (const name of CAPTURED) {
      const original = console[name] as (...args: unknown[]) => void;
      originals[name] = original;
      console[name] = (...args: unknown[]) => {
        this.send(`console.${name}`);
        original.apply(console, args);
      };
    }
    const onError = () => this.send("window.error");
    const onRejection = () => this.send("window.unhandledrejection");
    target.addEventListener("error", onError);
    target.addEventListener("unhandledrejection", onRejection);
    this.installed = { originals, onError, onRejection, target };
    this.send("debug_log.started");
  }

  /** Installs the capture once when this launch's debug log is on; resolves with whether it did. */
  install(target: Window = window): Promise<boolean> {
    this.installing ??= native
      .debugLogEnabled()
      .then((enabled) => {
        if (enabled !== true) return false;
        this.wrap(target);
        return true;
      })
      .catch(() => false);
    return this.installing;
  }

  /** Puts the console and the page's error handlers back. */
  remove(): void {
    const installed = this.installed;
    if (installed) {
      for (const name of CAPTURED) console[name] = installed.originals[name];
      installed.target.removeEventListener("error", installed.onError);
      installed.target.removeEventListener("unhandledrejection", installed.onRejection);
    }
    this.installed = null;
    this.installing = null;
    this.sending = false;
  }
}
