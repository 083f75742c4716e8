// The update controller behind "Updates & startup": checks the channel's
// manifest, approves one version, and installs only that version through the
// native updater, with the session marker lifted around the installation.
// One operation at a time; a result that arrives after a change of channel or
// after another operation took over falls away.
import { recordDiagnosticEvent } from "../conventions";
import { native, onNativeEvent, plugins, type UpdateDescription, type UpdaterDownloadEvent } from "../../bridge/native";
import { SITE_HOST } from "../../state/site";
import type { ReleaseChannel } from "../../state/store";
import { captureAnalyticsEvent } from "../analytics/capture";
import { compareVersions, decideUpdateOffer, releaseChannels, updateManifestUrl } from "./policy";

export type UpdateStatus = "idle" | "checking" | "available" | "up-to-date" | "downloading" | "restart-required" | "failed";

export type UpdateErrorKind =
  | "check_failed"
  | "check_unavailable"
  | "no_update"
  | "unapproved_version"
  | "install_failed"
  | "restart_required";

export class UpdateError extends Error {
  constructor(
    readonly kind: UpdateErrorKind,
    readonly stage: string,
  ) {
    super(`${kind} at ${stage}`);
    this.name = "UpdateError";
  }
}

const ERROR_TEXTS: Record<UpdateErrorKind, string> = {
  check_failed: "Quillory couldn't reach the update server. Try again.",
  check_unavailable: "Quillory couldn't check for updates right now. Try again.",
  no_update: "There's no update to install right now.",
  unapproved_version: "Quillory found a different update than the one it approved, so it stopped. Try again in a few minutes.",
  install_failed: `Quillory couldn't install the update. Try again, or download the latest version from ${SITE_HOST}.`,
  restart_required: "The update installed. Restart Quillory to finish switching to the new version.",
};
const OFFLINE_CHECK_TEXT = "Quillory couldn't check for updates. Check your connection and try again.";

const platformOffline = () => globalThis.navigator?.onLine === false;

export function updateErrorText(kind: UpdateErrorKind, offline: boolean = platformOffline()): string {
  return kind === "check_failed" && offline ? OFFLINE_CHECK_TEXT : ERROR_TEXTS[kind];
}

export interface OfferedUpdate {
  version: string;
  date: string;
  body: string;
  forced: boolean;
}

export interface UpdaterState {
  status: UpdateStatus;
  offered: OfferedUpdate | null;
  progress: number;
  errorKind: UpdateErrorKind | null;
  /** Unknown until the first check ends. */
  lastCheckOk: boolean | null;
}

export const AUTO_RETRY_DELAY_MS = 5_000;
export const AUTO_RETRIES = 3;

const asChannel = (value: string): ReleaseChannel => (releaseChannels.includes(value as ReleaseChannel) ? (value as ReleaseChannel) : "stable");
const textOr = (value: unknown) => (typeof value === "string" ? value : "");

function sameVersion(a: string, b: string): boolean {
  try {
    return compareVersions(a, b) === 0;
  } catch {
    return false;
  }
}

async function fetchManifest(channel: ReleaseChannel): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(updateManifestUrl(channel), { cache: "no-store" });
  } catch {
    throw new UpdateError("check_failed", "fetch");
  }
  if (!response.ok) throw new UpdateError("check_unavailable", `status_${response.status}`);
  try {
    return await response.json();
  } catch {
    throw new UpdateError("check_unavailable", "parse");
  }
}

async function step<T>(operation: () => Promise<T>, kind: UpdateErrorKind, stage: string): Promise<T> {
  try {
    return await operation();
  } catch {
    throw new UpdateError(kind, stage);
  }
}

export class UpdateController {
  private state: UpdaterState = { status: "idle", offered: null, progress: 0, errorKind: null, lastCheckOk: null };
  private readonly listeners = new Set<() => void>();
  private readonly checkListeners = new Set<(ok: boolean) => void>();
  private approved: string | null = null;
  private operation: { kind: "check" | "download"; token: number } | null = null;
  private nextToken = 0;
  private channelGeneration = 0;
  private channel: ReleaseChannel;

  constructor(channel: string = "stable") {
    this.channel = asChannel(channel);
  }

  getState = (): UpdaterState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<UpdaterState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of Array.from(this.listeners)) listener();
  }

  private begin(kind: "check" | "download"): { token: number; generation: number } {
    this.nextToken += 1;
    this.operation = { kind, token: this.nextToken };
    return { token: this.nextToken, generation: this.channelGeneration };
  }

  private isRunning(token: number): boolean {
    return this.operation?.token === token;
  }

  /** The store's channel changed: the approval lapses; outside an installation the section starts over. */
  setChannel(value: string): void {
    const channel = asChannel(value);
    if (channel === this.channel) return;
    this.channel = channel;
    this.channelGeneration += 1;
    this.approved = null;
    if (this.operation?.kind === "download") return;
    this.operation = null;
    this.set({ status: "idle", offered: null, errorKind: null, progress: 0 });
  }

  async checkForUpdate(): Promise<void> {
    if (this.operation) return;
    const { token, generation } = this.begin("check");
    const channel = this.channel;
    this.set({ status: "checking", errorKind: null });
    const superseded = () => !this.isRunning(token) || this.channelGeneration !== generation;
    try {
      const identity = await step(() => native.updaterIdentity(), "check_unavailable", "identity");
      const version = await step(() => plugins.appVersion(), "check_unavailable", "version");
      const manifest = await fetchManifest(channel);
      const decision = await step(
        () =>
          decideUpdateOffer(manifest, {
            clientVersion: version,
            clientChannel: channel,
            clientTarget: identity.target,
            installId: identity.install_id,
          }),
        "check_unavailable",
        "policy",
      );
      if (superseded()) return;
      if (decision.offer) {
        const m = manifest as Record<string, unknown>;
        this.approved = String(m.version);
        this.set({
          status: "available",
          offered: { version: this.approved, date: textOr(m.pub_date), body: textOr(m.notes), forced: decision.forced },
          lastCheckOk: true,
        });
      } else {
        this.approved = null;
        this.set({ status: "up-to-date", offered: null, lastCheckOk: true });
      }
      void captureAnalyticsEvent("companion.update_check_completed", { update_available: decision.offer });
      this.checkSettled(true);
    } catch (error) {
      if (superseded()) return;
      const kind = error instanceof UpdateError ? error.kind : "check_unavailable";
      this.set({ status: "failed", errorKind: kind, lastCheckOk: false });
      void captureAnalyticsEvent("companion.update_failed", {
        error_code: kind,
        stage: error instanceof UpdateError ? error.stage : "unknown",
      });
      recordDiagnosticEvent("update", "update_check_failed");
      this.checkSettled(false);
    } finally {
      if (this.isRunning(token)) this.operation = null;
    }
  }

  async downloadAndInstall(): Promise<void> {
    if (this.operation) return;
    const approved = this.approved;
    if (approved === null) {
      this.set({ status: "failed", errorKind: "no_update" });
      return;
    }
    const { token, generation } = this.begin("download");
    const channel = this.channel;
    this.set({ status: "downloading", progress: 0, errorKind: null });
    const current = () => this.isRunning(token);
    const fail = (kind: UpdateErrorKind) => {
      if (!current()) return false;
      const patch: Partial<UpdaterState> = { status: "failed", errorKind: kind };
      if (this.channelGeneration !== generation) Object.assign(patch, { offered: null, progress: 0 });
      this.set(patch);
      return true;
    };
    try {
      let installed: boolean;
      try {
        installed = await this.installApproved(approved, channel, current, fail);
      } catch {
        await native.reopenSessionMarker().catch(() => undefined);
        if (fail("install_failed")) {
          void captureAnalyticsEvent("companion.update_failed", { error_code: "install_failed" });
          recordDiagnosticEvent("update", "update_install_failed");
        }
        return;
      }
      if (!installed) return;
      try {
        await plugins.processRestart();
        if (current()) this.set({ status: "restart-required" });
      } catch {
        if (current()) this.set({ status: "restart-required", errorKind: "restart_required" });
      }
    } finally {
      if (current()) this.operation = null;
    }
  }

  /** Installs the approved version only; false when there was nothing (approved) to install. */
  private async installApproved(
    approved: string,
    channel: ReleaseChannel,
    current: () => boolean,
    fail: (kind: UpdateErrorKind) => boolean,
  ): Promise<boolean> {
    const fromVersion = await plugins.appVersion();
    const record = await native.checkUpdateForChannel(channel);
    if (!record) {
      fail("no_update");
      return false;
    }
    // The same version however it is written ("v0.1.24" is 0.1.24).
    if (!sameVersion(textOr(record.version), approved)) {
      if (fail("unapproved_version")) void captureAnalyticsEvent("companion.update_failed", { error_code: "unapproved_version" });
      return false;
    }
    await native.markSessionClean().catch(() => undefined);
    await this.install(record, current);
    void captureAnalyticsEvent("companion.update_installed", { from_version: fromVersion, to_version: approved });
    return true;
  }

  /** The plugin's download with its progress shown while this installation is current. */
  private async install(record: UpdateDescription, current: () => boolean): Promise<void> {
    let total: number | null = null;
    let received = 0;
    const onProgress = (message: UpdaterDownloadEvent) => {
      if (!current()) return;
      if (message.event === "Started") {
        total = typeof message.data?.contentLength === "number" && message.data.contentLength > 0 ? message.data.contentLength : null;
      } else if (message.event === "Progress") {
        received += Number(message.data?.chunkLength) || 0;
        if (total !== null) this.set({ progress: Math.round((received / total) * 100) });
      } else if (message.event === "Finished") {
        this.set({ progress: 100 });
      }
    };
    const stop = await onNativeEvent("updater:download-progress", onProgress);
    try {
      await plugins.updaterDownloadAndInstall(record.rid);
    } finally {
      stop();
    }
  }

  private checkSettled(ok: boolean): void {
    for (const listener of Array.from(this.checkListeners)) listener(ok);
  }

  /**
   * Automatic checks while the switch is on: one now, a retry 5 s after a
   * failed check (at most 3 in a row), and one when the network comes back
   * after a failed check. Returns the function that stops them.
   */
  startAutomatic(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
    let retries = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const cancelRetry = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const onSettled = (ok: boolean) => {
      cancelRetry();
      if (ok || retries >= AUTO_RETRIES) {
        if (ok) retries = 0;
        return;
      }
      retries += 1;
      timer = setTimeout(() => {
        timer = null;
        void this.checkForUpdate();
      }, AUTO_RETRY_DELAY_MS);
    };
    const onOnline = () => {
      if (this.state.lastCheckOk !== false) return;
      cancelRetry();
      retries = 0;
      void this.checkForUpdate();
    };
    this.checkListeners.add(onSettled);
    target.addEventListener("online", onOnline);
    void this.checkForUpdate();
    return () => {
      cancelRetry();
      this.checkListeners.delete(onSettled);
      target.removeEventListener("online", onOnline);
    };
  }
}
