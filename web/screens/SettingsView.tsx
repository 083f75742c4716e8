// The Settings screen: one column of cards (account, projects and manuscripts,
// updates, the mini window, the tray icon on a desktop without one,
// notifications, privacy, diagnostics). The mini
// window and notification switches ask the native side afresh each time the
// screen opens and follow its events while it is open.
import { ArrowLeft } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { plugins, type DesktopSupport, type NotificationSetting as NativeNotificationState } from "../bridge/native";
import { useDesktopSupport } from "../services/desktop";
import { MINI_WINDOW, NOTIFICATIONS, useNativeSetting } from "../services/nativeSettings";
import { SELF_UPDATE } from "../state/site";
import { companionStore, useCompanion, type ReleaseChannel } from "../state/store";
import { Button, CheckboxField } from "../ui";
import { AccountPanel } from "./AccountPanel";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import { PrivacyPanel } from "./PrivacyPanel";
import { DefaultProjectPicker, NATIVE_SELECT } from "./ProjectPicker";
import { SourcesList } from "./Sources";
import { UpdatesPanel } from "./UpdatesPanel";

const NOTIFICATION_MESSAGES: Record<NativeNotificationState, string | null> = {
  denied: "Notifications are blocked for Quillory in your system settings.",
  unavailable: "Notifications aren't available on this computer.",
  on: null,
  off: null,
};

const messageFor = (state: unknown) => (typeof state === "string" && Object.hasOwn(NOTIFICATION_MESSAGES, state) ? NOTIFICATION_MESSAGES[state as NativeNotificationState] : null);

const RELEASE_CHANNELS: readonly ReleaseChannel[] = ["stable", "beta"];

const CARD = "flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-card-foreground";

/** A section card; one around a panel that is a region of its own takes no label. */
function Card({ label, children }: { label?: string; children: ReactNode }) {
  return label ? (
    <section aria-label={label} className={CARD}>
      {children}
    </section>
  ) : (
    <div className={CARD}>{children}</div>
  );
}

function CardHeading({ id, children }: { id?: string; children: ReactNode }) {
  return (
    <h3 id={id} className="text-base font-semibold">
      {children}
    </h3>
  );
}

export function ReleaseChannelSetting() {
  const channel = useCompanion((s) => s.releaseChannel);
  const id = useId();
  return (
    <div className="flex flex-col gap-2">
      <h4 className="text-sm font-semibold">Release channel</h4>
      <select
        id={id}
        aria-label="Release channel"
        className={NATIVE_SELECT}
        value={channel}
        onChange={(e) => companionStore.getState().setReleaseChannel(e.target.value as ReleaseChannel)}
      >
        {RELEASE_CHANNELS.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      <p className="text-sm text-muted-foreground">Updates are released in waves. Your install may not be offered a new version immediately even when one has been published.</p>
    </div>
  );
}

/** What the mini window's switch may promise: where the desktop places windows, neither a place nor staying on top; without a tray, no tray menu. */
export function miniWindowTexts({ tray_host, window_placement }: DesktopSupport): { label: string; body: string } {
  const label = window_placement ? "Keep a small status window on top of other apps" : "Show a small status window";
  const place = window_placement
    ? "It may not appear over a full-screen app."
    : "Your desktop decides where it appears and whether it stays above other windows.";
  const lost = !tray_host
    ? "Lost it? Turn it off and on again here."
    : window_placement
      ? "Lost it? Choose “Bring back the mini window” from the tray menu."
      : "Lost it? Choose “Reopen the mini window” from the tray menu.";
  return { label, body: `It shows whether a check is running, how many possible issues there are and what kind, never your manuscript text. ${place} ${lost}` };
}

export function MiniWindowSetting() {
  const { value, failed, change } = useNativeSetting(MINI_WINDOW);
  const texts = miniWindowTexts(useDesktopSupport());
  const id = useId();
  // A switch that springs back unexplained reads as a misclick (the setting could not be saved, say on a full disk).
  const message = failed ? (failed.wanted ? "Couldn't turn on the mini window. Try again." : "Couldn't turn off the mini window. Try again.") : null;
  return (
    <Card label="Mini window">
      <CardHeading>Mini window</CardHeading>
      <CheckboxField id={id} label={texts.label} checked={value === true} disabled={value === undefined} onChange={(e) => change(e.target.checked)} />
      <p role="status" className="text-sm text-muted-foreground empty:hidden">
        {message}
      </p>
      <p className="text-sm text-muted-foreground">{texts.body}</p>
    </Card>
  );
}

/** Only on a desktop that shows no tray icons: what closing does there, how to get the tray on GNOME, and the way to quit. */
export function TrayIconSetting() {
  const { tray_host } = useDesktopSupport();
  if (tray_host) return null;
  return (
    <Card label="Tray icon">
      <CardHeading>Tray icon</CardHeading>
      <p className="text-sm text-muted-foreground">
        This desktop shows no tray icons, so Quillory has no icon or menu there. Closing the main window minimises it: it stays in your dock, taskbar or window
        switcher, and opening Quillory from your applications menu brings it back.
      </p>
      <p className="text-sm text-muted-foreground">
        On GNOME, the tray icon needs the “AppIndicator and KStatusNotifierItem Support” extension: install it (on Debian and Ubuntu, the
        gnome-shell-extension-appindicator package), then turn it on in Extensions. Quillory shows its icon as soon as the extension runs.
      </p>
      <div>
        <Button size="sm" variant="outline" onClick={() => void plugins.processExit().catch(() => undefined)}>
          Quit Quillory
        </Button>
      </div>
    </Card>
  );
}

export function NotificationSetting() {
  const { value, busy, failed, change } = useNativeSetting(NOTIFICATIONS);
  const id = useId();
  const message = failed ? (failed.wanted ? "Couldn't turn on notifications. Try again." : "Couldn't turn off notifications. Try again.") : messageFor(value);
  const enabled = value === undefined ? null : value === "on";

  return (
    <Card label="Notifications">
      <CardHeading>Notifications</CardHeading>
      <CheckboxField
        id={id}
        label="Tell me when a check finds something new"
        checked={enabled === true}
        disabled={enabled === null || busy}
        onChange={(e) => change(e.target.checked)}
      />
      <p role="status" className="text-sm text-muted-foreground empty:hidden">
        {message}
      </p>
      <p className="text-sm text-muted-foreground">
        The notice only says how many new things there are, never your manuscript text. Your system’s Do Not Disturb or Focus settings apply.
      </p>
    </Card>
  );
}

export function SettingsView({ onBack }: { onBack: () => void }) {
  const headingRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => headingRef.current?.focus(), []);
  // A manuscript added here is opened where its findings show.
  const openDashboard = () => {
    companionStore.getState().setActiveTab("dashboard");
    onBack();
  };
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-2">
        <Button variant="ghost" size="icon-sm" aria-label="Back" onClick={onBack}>
          <ArrowLeft aria-hidden="true" />
        </Button>
        <h2 ref={headingRef} tabIndex={-1} className="text-lg font-semibold outline-none">
          Settings
        </h2>
      </div>
      <Card>
        <AccountPanel />
      </Card>
      <Card label="Projects">
        <CardHeading>Projects</CardHeading>
        <DefaultProjectPicker />
        <SourcesList onAdded={openDashboard} />
      </Card>
      <UpdatesPanel />
      {SELF_UPDATE && (
        <Card>
          <ReleaseChannelSetting />
        </Card>
      )}
      <MiniWindowSetting />
      <TrayIconSetting />
      <NotificationSetting />
      <PrivacyPanel />
      <DiagnosticsPanel />
    </div>
  );
}
