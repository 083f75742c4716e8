// The "Updates & startup" section: the version, automatic updates, launching
// at sign-in, and the update itself from check to restart; in a build that
// does not update itself, where its updates come from instead.
import { AlertTriangle, CircleCheck } from "lucide-react";
import { useId } from "react";
import { LAUNCH_AT_LOGIN, useNativeSetting } from "../services/nativeSettings";
import { useAppVersion, useUpdater } from "../services/updates/useUpdater";
import { formatPercent } from "../state/format";
import { SELF_UPDATE } from "../state/site";
import { useCompanion } from "../state/store";
import { Button, CheckboxField, ErrorLine, NoticeBox } from "../ui";

export const UPDATES_HEADING_ID = "settings-updates";

export const UPDATES_TEXT = {
  heading: "Updates & startup",
  forced: "This version is below the minimum supported version. Updating is required — automatic updates cannot be turned off until you do.",
  autoUpdate: "Auto-update when new versions are available",
  launchAtLogin: "Launch Quillory Companion when you sign in to your computer",
  launchUnknown: "Couldn't check whether Quillory Companion launches at sign-in.",
  launchOnFailed: "Could not turn on launch at sign-in.",
  launchOffFailed: "Could not turn off launch at sign-in.",
  upToDate: "Quillory is up to date.",
  installed: "Update installed. Restart Quillory to finish updating.",
  bySystem: "Updates to Quillory Companion come from your system's package manager, with your other software.",
} as const;

/** The launch-at-login switch and what it says when the plugin fails. */
function LaunchAtLoginField() {
  const launch = useNativeSetting(LAUNCH_AT_LOGIN);
  const launchId = useId();
  const message = launch.failed
    ? launch.failed.wanted
      ? UPDATES_TEXT.launchOnFailed
      : UPDATES_TEXT.launchOffFailed
    : launch.readFailed
      ? UPDATES_TEXT.launchUnknown
      : null;
  return (
    <>
      <CheckboxField
        id={launchId}
        label={UPDATES_TEXT.launchAtLogin}
        checked={launch.value === true}
        disabled={launch.value === undefined || launch.busy}
        onChange={(event) => launch.change(event.target.checked)}
      />
      {message && <p className="text-sm text-muted-foreground">{message}</p>}
    </>
  );
}

/** Automatic updates, the check and the installation, in a build that updates itself. */
function SelfUpdates() {
  const updater = useUpdater();
  const autoUpdateEnabled = useCompanion((s) => s.autoUpdateEnabled);
  const setAutoUpdateEnabled = useCompanion((s) => s.setAutoUpdateEnabled);
  const autoId = useId();
  const offered = updater.updateAvailable;

  return (
    <>
      {updater.updateRequired ? (
        <NoticeBox tone="warning" role="alert" icon={<AlertTriangle />} title={UPDATES_TEXT.forced} />
      ) : (
        <CheckboxField
          id={autoId}
          label={UPDATES_TEXT.autoUpdate}
          checked={autoUpdateEnabled}
          onChange={(event) => setAutoUpdateEnabled(event.target.checked)}
        />
      )}
      <LaunchAtLoginField />
      <ErrorLine text={updater.error} />
      {updater.status === "up-to-date" && (
        <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
          <CircleCheck aria-hidden="true" className="size-4 text-success" />
          {UPDATES_TEXT.upToDate}
        </p>
      )}
      {updater.status === "restart-required" ? (
        <NoticeBox tone="neutral" icon={<CircleCheck />} title={UPDATES_TEXT.installed} />
      ) : offered ? (
        <div className="flex flex-col gap-2">
          <p className="text-sm font-medium">v{offered.version} available</p>
          {offered.body && <p className="line-clamp-3 text-sm whitespace-pre-line text-muted-foreground">{offered.body}</p>}
          <Button size="sm" className="self-start" disabled={updater.isDownloading} onClick={updater.downloadAndInstall}>
            {updater.isDownloading ? `Downloading... ${formatPercent(updater.downloadProgress)}` : "Download and install"}
          </Button>
        </div>
      ) : (
        <Button variant="outline" size="sm" className="self-start" disabled={updater.isChecking} onClick={updater.checkForUpdate}>
          {updater.isChecking ? "Checking..." : "Check for updates"}
        </Button>
      )}
    </>
  );
}

/**
 * The section. A build without the self-updater (`selfUpdate` false, as a
 * distribution's package is built) checks nothing and says where updates come from.
 */
export function UpdatesPanel({ selfUpdate = SELF_UPDATE }: { selfUpdate?: boolean }) {
  const version = useAppVersion();
  return (
    <section aria-labelledby={UPDATES_HEADING_ID} className="flex flex-col gap-3 rounded-lg border bg-card p-4 text-card-foreground">
      <h2 id={UPDATES_HEADING_ID} className="text-base font-semibold">
        {UPDATES_TEXT.heading}
      </h2>
      <p className="text-sm">
        Current version: <span className="font-mono">{version || "—"}</span>
      </p>
      {selfUpdate ? (
        <SelfUpdates />
      ) : (
        <>
          <p className="text-sm text-muted-foreground">{UPDATES_TEXT.bySystem}</p>
          <LaunchAtLoginField />
        </>
      )}
    </section>
  );
}
