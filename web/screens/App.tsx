// The main window: session restore and sign-in callbacks, then the frame (the
// header, the notices over every body, the body — a start-up state, the
// add-manuscript wizard, Settings or the four tabs — and the status footer),
// with the background services mounted inside it for every body state. Each
// screen's code loads when it is first shown, so the first paint carries only
// the frame.
import { catalogueEntry } from "../state/errors";
import { BookOpen, CalendarClock, LayoutDashboard, LoaderCircle, Search, Settings as SettingsIcon } from "lucide-react";
import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { native } from "../bridge/native";
import { signalHostReady } from "../bridge/seam";
import type { ValidationResult } from "../client/validation";
import { SignInKeptContext, useSessionBootstrap, type SessionBootstrapRecord } from "../services/account/bootstrap";
import { useLoadAccountProfile } from "../services/account/profile";
import { useSignInCallbacks } from "../services/account/signIn";
import { storeBlocksStart, storeMayRecover, storeNoticeText, useStoreStatus } from "../services/account/storeStatus";
import { captureAnalyticsEvent } from "../services/analytics/capture";
import { useWatcherAdvisoryRecorder } from "../services/sources/watcherAlerts";
import { readLegacySourceEntries, readPersistedIndexedSourceIds, useSourceRegistryRestore, useWakeCheck, type RestoreResult } from "../services/sources/restore";
import { formatCount } from "../state/format";
import { connectionLabel, selectBusyOrFocusedPath, sourceName, statusDotTone, summaryStatus, type DotTone, type OverallStatus } from "../state/status";
import {
  companionStore,
  selectActivelyWatchedPaths,
  selectFocusedPath,
  selectSyncState,
  selectSource,
  selectValidationState,
  STORE_KEY,
  useCompanion,
  useCompanionRecord,
  type ActiveTab,
  type CompanionData,
} from "../state/store";
// The frame takes its pieces one by one, so the first screen does not carry the whole kit.
import { Button } from "../ui/button";
import { mergeClassNames } from "../ui/classNames";
import { ErrorNotice } from "./ErrorNotice";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../ui/tabs";
import { RoadViewsContext, type RoadViews } from "./roadViews";
import { ScreenBoundary } from "./ScreenBoundary";
import { createSpinClock, SpinClockContext, Spinner } from "./Spinner";
import { CodePageCaveatNotices, FirstCloseNotice, SceneIdentityNotices, WatcherAdvisoryNotices } from "./ShellNotices";
import { KeptStoreNotice, StoreFaultState } from "./StoreNotice";

// ---------------------------------------------------------------- screens, loaded when first shown

const FindingsDashboard = lazy(() => import("./FindingsDashboard").then((m) => ({ default: m.FindingsDashboard })));
const StoryBibleView = lazy(() => import("./StoryBibleView").then((m) => ({ default: m.StoryBibleView })));
const SearchView = lazy(() => import("./SearchView").then((m) => ({ default: m.SearchView })));
const TimelineView = lazy(() => import("./TimelineView").then((m) => ({ default: m.TimelineView })));
const SettingsView = lazy(() => import("./SettingsView").then((m) => ({ default: m.SettingsView })));
const AddManuscriptWizard = lazy(() => import("./wizard/AddManuscriptWizard").then((m) => ({ default: m.AddManuscriptWizard })));
// Nothing without results: the dashboard renders it early, so that its code is in and
// React's first render of it (which suspends once) is over before a first check answers.
const CoverageSummary = lazy(() =>
  import("./FirstCheck").then(({ CoverageSummary: Summary }) => ({
    default: ({ results, scopedUnit }: { results: ValidationResult | null; scopedUnit: string | null }) =>
      results ? <Summary results={results} scopedUnit={scopedUnit} /> : null,
  })),
);
const RelinkCard = lazy(() => import("./SourceCards").then((m) => ({ default: m.RelinkCard })));
const ShellServices = lazy(() => import("./ShellServices"));
const IdentityConflictCard = lazy(() => import("./SourceCards").then((m) => ({ default: m.IdentityConflictCard })));

function Loading() {
  return (
    <p role="status" className="flex justify-center py-6 text-muted-foreground">
      <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />
      <span className="sr-only">Loading…</span>
    </p>
  );
}

/** A view placed inside another screen waits for its code on its own, without blanking that screen. */
function inPlace<P extends object>(View: ComponentType<P>): (props: P) => ReactNode {
  return (props: P) => (
    <Suspense fallback={null}>
      <View {...props} />
    </Suspense>
  );
}

const ROAD_VIEWS: RoadViews = {
  AddManuscriptWizard: inPlace(AddManuscriptWizard),
  // The summary is drawn only once a check has results, and again only when they change, not at each step of a check.
  CoverageSummary: memo(function CoverageSummaryInPlace({ results, scopedUnit }: { results: ValidationResult | null; scopedUnit: string | null }) {
    return results ? (
      <Suspense fallback={null}>
        <CoverageSummary results={results} scopedUnit={scopedUnit} />
      </Suspense>
    ) : null;
  }),
  IdentityConflictCard: inPlace(IdentityConflictCard),
  RelinkCard: inPlace(RelinkCard),
};

// ---------------------------------------------------------------- MainApp

/** Rises when the signed-in account changes from one account to another. */
function useAccountGeneration(scopeKey: string | null): number {
  const [seen, setSeen] = useState<{ scopeKey: string | null; generation: number }>({ scopeKey: null, generation: 0 });
  if (!scopeKey || scopeKey === seen.scopeKey) return seen.generation;
  // Adjusted while rendering, so no frame shows the old account's generation.
  const previous = seen.scopeKey;
  const generation = previous && previous !== "offline-cache" ? seen.generation + 1 : seen.generation;
  setSeen({ scopeKey, generation });
  return generation;
}

export function App() {
  const bootstrap = useSessionBootstrap();
  useSignInCallbacks(bootstrap.status !== "loading");
  const generation = useAccountGeneration(bootstrap.scopeKey);
  // Declared after the shell's listeners (children's effects run first), so the host flushes its queued events to them.
  useEffect(() => {
    void signalHostReady();
  }, []);
  return (
    <>
      <ScreenBoundary>
        <AppShell key={generation} bootstrap={bootstrap} />
      </ScreenBoundary>
    </>
  );
}

// ---------------------------------------------------------------- the shell

/** Whether this profile holds a source: in the store now, or in the stored text the store was loaded from. */
export function hasLocalSources(): boolean {
  const s = companionStore.getState();
  if (s.watchedPaths.length > 0 || s.indexedPaths.length > 0 || s.indexedSourceIds.length > 0) return true;
  let text: string | null;
  try {
    text = window.localStorage.getItem(STORE_KEY);
  } catch {
    return false;
  }
  return readPersistedIndexedSourceIds(text).length > 0 || readLegacySourceEntries(text).length > 0;
}

type NativeSources = "pending" | "present" | "absent" | "unreadable";

const someWatchedPathIndexed = (s: CompanionData) => s.watchedPaths.some((p) => s.indexedPaths.includes(p));

const DOT_TONES: Record<DotTone, string> = {
  destructive: "bg-destructive",
  warning: "bg-warning",
  "muted-foreground": "bg-muted-foreground",
  success: "bg-success",
};

function StatusDot({ tone }: { tone: DotTone }) {
  return <span aria-hidden="true" data-tone={tone} className={mergeClassNames("inline-block size-2 shrink-0 rounded-full", DOT_TONES[tone])} />;
}

/** The list of saved sources in the native registry, asked only while signed out with nothing stored here. */
function useNativeSources(ask: boolean): NativeSources {
  const [found, setFound] = useState<NativeSources>("pending");
  useEffect(() => {
    if (!ask) return;
    let live = true;
    native.listWatchedSources().then(
      (list) => live && setFound(Array.isArray(list) ? (list.length > 0 ? "present" : "absent") : "unreadable"),
      () => live && setFound("unreadable"),
    );
    return () => {
      live = false;
    };
  }, [ask]);
  return found;
}

/**
 * The findings dashboard, with its check summary readied unseen while it is open: a summary
 * loaded only once a first check answers would be drawn a task and a suspense reveal later.
 */
function Dashboard(props: { onOpenSettings?: () => void }) {
  return (
    <>
      <FindingsDashboard {...props} />
      <Suspense fallback={null}>
        <CoverageSummary results={null} scopedUnit={null} />
      </Suspense>
    </>
  );
}

const TABS: { value: ActiveTab; label: string; Icon: ComponentType<{ className?: string }>; View: ComponentType<{ onOpenSettings?: () => void }> }[] = [
  { value: "dashboard", label: "Dashboard", Icon: LayoutDashboard, View: Dashboard },
  { value: "entities", label: "Story Bible", Icon: BookOpen, View: StoryBibleView },
  { value: "search", label: "Search", Icon: Search, View: SearchView },
  { value: "timeline", label: "Timeline", Icon: CalendarClock, View: TimelineView },
];

function ShellTabs({ onOpenSettings }: { onOpenSettings: () => void }) {
  const activeTab = useCompanion((s) => s.activeTab);
  const choose = (value: string) => {
    const tab = value as ActiveTab;
    companionStore.getState().setActiveTab(tab);
    void captureAnalyticsEvent("companion.navigated", { tab });
  };
  return (
    <Tabs value={activeTab} onValueChange={choose} className="flex min-h-0 flex-1 flex-col">
      <TabsList className="grid shrink-0 grid-cols-4">
        {TABS.map(({ value, label, Icon }) => (
          <TabsTrigger key={value} value={value} className="gap-1.5 px-1">
            <Icon aria-hidden="true" className="size-4" />
            {label}
          </TabsTrigger>
        ))}
      </TabsList>
      <div className="relative min-h-0 flex-1 overflow-y-auto">
        {TABS.map(({ value, View }) => (
          <TabsContent key={value} value={value} className="p-4">
            <ScreenBoundary>
              <Suspense fallback={<Loading />}>
                <View onOpenSettings={value === "dashboard" ? onOpenSettings : undefined} />
              </Suspense>
            </ScreenBoundary>
          </TabsContent>
        ))}
      </div>
    </Tabs>
  );
}

function StatusLine({ children }: { children: ReactNode }) {
  return (
    <p role="status" className="m-auto p-6 text-center text-sm text-muted-foreground">
      {children}
    </p>
  );
}

function RetryState({ text, action, onRetry }: { text: string; action: string; onRetry: () => void }) {
  return (
    <div role="alert" className="m-auto flex flex-col items-center gap-3 p-6 text-center text-sm">
      <p>{text}</p>
      <Button variant="outline" size="sm" onClick={onRetry}>
        {action}
      </Button>
    </div>
  );
}

// ---------------------------------------------------------------- which body

type ShellBody =
  | "settings"
  | "restoring_account"
  | "recovering_offline"
  | "store_fault"
  | "account_error"
  | "recovery_error"
  | "checking_saved"
  | "signed_out"
  | "wizard"
  | "tabs";

interface ShellBodyInputs {
  settingsOpen: boolean;
  /** The local store: not yet told, told unusable, or usable. */
  store: "pending" | "blocked" | "usable";
  bootstrap: SessionBootstrapRecord["status"];
  restore: Pick<RestoreResult, "complete" | "error" | "hasIndexedSource">;
  /** Sources saved in this profile or in the native registry. */
  savedSources: boolean;
  nativeSources: NativeSources;
  onboarding: boolean;
}

/** The body the frame shows: the first that applies. */
function shellBody(i: ShellBodyInputs): ShellBody {
  const signedIn = i.bootstrap === "authenticated" || i.bootstrap === "offline";
  const signedOut = i.bootstrap === "signed_out";
  if (i.settingsOpen) return "settings";
  // A local file's fault is never told as a failed sign-in.
  if (i.store === "blocked") return "store_fault";
  if (i.bootstrap === "error" && i.store === "pending") return "restoring_account";
  if (i.bootstrap === "loading" || (signedIn && !i.restore.complete)) return i.bootstrap === "offline" ? "recovering_offline" : "restoring_account";
  if (i.bootstrap === "error") return "account_error";
  if (i.restore.error) return "recovery_error";
  if (signedOut && !i.savedSources && i.nativeSources === "pending") return "checking_saved";
  if (signedOut && i.savedSources) return "signed_out";
  if (i.onboarding && !i.restore.hasIndexedSource) return "wizard";
  return "tabs";
}

// Settings, the wizard and the tabs need the services; the start-up states do not.
const NEEDS_SERVICES: Record<ShellBody, boolean> = {
  settings: true,
  restoring_account: false,
  recovering_offline: false,
  store_fault: false,
  account_error: false,
  recovery_error: false,
  checking_saved: false,
  signed_out: false,
  wizard: true,
  tabs: true,
};

interface ShellBodyActions {
  closeSettings(): void;
  openSettings(): void;
  retrySignIn(): void;
  retryRecovery(): void;
  retryStore(): void;
  finishOnboarding(): void;
}

function ShellBodyView({ body, actions, storeNotice }: { body: ShellBody; actions: ShellBodyActions; storeNotice: { text: string | null; retry: boolean } }) {
  switch (body) {
    case "settings":
      return (
        <div className="relative min-h-0 flex-1 overflow-y-auto p-4">
          <ScreenBoundary>
            <Suspense fallback={<Loading />}>
              <SettingsView onBack={actions.closeSettings} />
            </Suspense>
          </ScreenBoundary>
        </div>
      );
    case "restoring_account":
      return <StatusLine>Restoring your Quillory account…</StatusLine>;
    case "recovering_offline":
      return <StatusLine>Recovering your saved projects for offline use…</StatusLine>;
    case "store_fault":
      return <StoreFaultState text={storeNotice.text ?? ""} onRetry={storeNotice.retry ? actions.retryStore : undefined} />;
    case "account_error":
      return <RetryState text="Quillory couldn't restore your account. Check your connection and try again." action="Retry sign-in" onRetry={actions.retrySignIn} />;
    case "recovery_error":
      return <RetryState text="Quillory couldn't recover your saved projects." action="Retry recovery" onRetry={actions.retryRecovery} />;
    case "checking_saved":
      return <StatusLine>Checking for saved projects…</StatusLine>;
    case "signed_out":
      return (
        <div className="m-auto flex flex-col items-center gap-3 p-6 text-center text-sm">
          <p>You're signed out.</p>
          <Button variant="outline" size="sm" onClick={actions.openSettings}>
            Sign in
          </Button>
        </div>
      );
    case "wizard":
      return (
        <div className="relative min-h-0 flex-1 overflow-y-auto p-4">
          <Suspense fallback={<Loading />}>
            <AddManuscriptWizard onComplete={actions.finishOnboarding} onOpenSettings={actions.openSettings} />
          </Suspense>
        </div>
      );
    case "tabs":
      return <ShellTabs onOpenSettings={actions.openSettings} />;
  }
}

// ---------------------------------------------------------------- the shell's own state

/** The wizard shows until a watched source is indexed; leaving Settings looks again. */
function useOnboarding() {
  const [active, setActive] = useState(() => !someWatchedPathIndexed(companionStore.getState()));
  const settle = useCallback(() => {
    if (someWatchedPathIndexed(companionStore.getState())) setActive(false);
  }, []);
  const finish = useCallback(() => setActive(false), []);
  return { active, settle, finish };
}

/** Settings open over the body; closing them gives the keyboard back to their button. */
function useSettingsPanel(onLeave: () => void) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const show = useCallback(() => setOpen(true), []);
  const toggle = () => {
    setOpen((was) => !was);
    onLeave();
  };
  const close = () => {
    setOpen(false);
    onLeave();
    button.current?.focus();
  };
  return { open, button, show, toggle, close };
}

/** Whether this profile or the native registry holds saved sources; the registry is asked only while signed out with nothing stored here. */
function useSavedSources(signedOut: boolean, onboarding: boolean): { saved: boolean; native: NativeSources } {
  const [local, setLocal] = useState(hasLocalSources);
  const native = useNativeSources(signedOut && !local && !hasLocalSources());
  // Sources can arrive while the shell is drawn (an import, a wizard); once seen, they stay counted.
  if (!local && !(signedOut && onboarding && native === "absent") && hasLocalSources()) setLocal(true);
  return { saved: local || native === "present" || native === "unreadable", native };
}

/**
 * The notice of a recovered session: only when the restore at start resumed watching,
 * never after a sign-in in this window, until the writer closes it or the resumed
 * project is past connecting (watching, checking, or a failure that tells its own story).
 */
export function useRecoveredNotice(recovered: boolean, status: OverallStatus) {
  const [dismissed, setDismissed] = useState(false);
  const underWay = status === "connecting" || status === "offline";
  // Resumed ends the notice for good, in the same render that sees it.
  if (recovered && !dismissed && !underWay) setDismissed(true);
  const shown = recovered && !dismissed && underWay;
  const dismiss = useCallback(() => setDismissed(true), []);
  // Once gone it never shows again, whatever the status.
  return { shown, dismiss, over: dismissed };
}

// ---------------------------------------------------------------- the frame

/** The notices that concern the whole window, above every body. */
export function WindowNotices({ recovered, keptStore, onOpenSettings }: { recovered: { shown: boolean; dismiss(): void }; keptStore: string | null; onOpenSettings: () => void }) {
  const activeTab = useCompanion((s) => s.activeTab);
  const focusedFailure = useCompanion((s) => {
    const path = selectFocusedPath(s);
    return path === null ? undefined : selectSource(s, path).sessionFailure;
  });
  // Every manuscript whose book is gone is told, not only the selected one: one notice, naming them while several are watched.
  const booksMissing = useCompanionRecord((s) => s.watchedPaths.filter((p) => selectSource(s, p).sessionFailure === "project_missing"));
  const several = useCompanion((s) => s.watchedPaths.length > 1);
  const toDashboard = () => {
    companionStore.getState().setActiveTab("dashboard");
    recovered.dismiss();
  };
  return (
    <div className="flex max-h-[40%] shrink-0 flex-col gap-2 overflow-y-auto px-4 empty:hidden [&>*:first-child]:mt-3">
      {keptStore && <KeptStoreNotice text={keptStore} />}
      {focusedFailure === "update_required" && <ErrorNotice code="update_required" onAction={onOpenSettings} />}
      {booksMissing.length > 0 && (
        <ErrorNotice
          code="project_missing"
          detail={
            several
              ? `${booksMissing.map((path) => sourceName(companionStore.getState(), path)).join(", ")}: ${catalogueEntry("project_missing").detail}`
              : undefined
          }
          onAction={onOpenSettings}
        />
      )}
      <FirstCloseNotice />
      <WatcherAdvisoryNotices />
      <SceneIdentityNotices />
      <CodePageCaveatNotices />
      {recovered.shown && <ErrorNotice code="app_recovered" onAction={activeTab !== "dashboard" ? toDashboard : undefined} onClose={recovered.dismiss} />}
    </div>
  );
}

// The overall status changes several times a save: its tone is read where it is
// drawn, so neither the shell below it nor the dot is drawn again for a status of the same tone.
function ShellStatusDot() {
  return <StatusDot tone={useCompanion((s) => statusDotTone(summaryStatus(s)))} />;
}

/** The notice of a resumed project, with the overall status read only while the notice may still show. */
function useShellRecoveredNotice(resumed: boolean) {
  const [over, setOver] = useState(false);
  const status = useCompanion((s) => (resumed && !over ? summaryStatus(s) : "idle"));
  const notice = useRecoveredNotice(resumed, status);
  if (notice.over !== over) setOver(notice.over);
  return notice;
}

export function AppShell({ bootstrap }: { bootstrap: SessionBootstrapRecord }) {
  const restore = useSourceRegistryRestore(bootstrap.status === "authenticated" || bootstrap.status === "offline", bootstrap.scopeKey);
  useLoadAccountProfile();
  useWakeCheck(restore.complete && !restore.error);
  useWatcherAdvisoryRecorder();

  const recovered = useShellRecoveredNotice(restore.recovered && bootstrap.restoredAtStart);
  const onboarding = useOnboarding();
  const settings = useSettingsPanel(onboarding.settle);
  const sources = useSavedSources(bootstrap.status === "signed_out", onboarding.active);
  const store = useStoreStatus();
  const storeText = storeNoticeText(store.status ?? null);
  const [spinClock] = useState(createSpinClock);

  const body = shellBody({
    settingsOpen: settings.open,
    store: store.status === undefined ? "pending" : storeBlocksStart(store.status) ? "blocked" : "usable",
    bootstrap: bootstrap.status,
    restore,
    savedSources: sources.saved,
    nativeSources: sources.native,
    onboarding: onboarding.active,
  });
  const actions: ShellBodyActions = {
    closeSettings: settings.close,
    openSettings: settings.show,
    retrySignIn: bootstrap.retry,
    retryRecovery: restore.retry,
    // The store answers again once space or permission is back; the account then restores as at start.
    retryStore: () => void store.recheck().then((next) => !storeBlocksStart(next) && bootstrap.retry()),
    finishOnboarding: onboarding.finish,
  };
  const shownBody = <ShellBodyView body={body} actions={actions} storeNotice={{ text: storeText, retry: storeMayRecover(store.status ?? null) }} />;

  // Pinned to the window: only the body (and a tall pile of notices) scrolls. The
  // scrolling boxes are positioned, so a screen-reader-only line inside them
  // never stretches the document past the window.
  const frame = (shown: ReactNode) => (
    <div className="fixed inset-0 flex flex-col overflow-hidden bg-background text-foreground" data-bootstrap={bootstrap.status} aria-busy={bootstrap.status === "loading"}>
      {/* Header and footer are positioned: their screen-reader-only lines are laid out with them,
          not with the body, where each turn of a spinner drew them again and made every frame
          as tall as the window. */}
      <header className="relative flex shrink-0 items-center gap-2 border-b border-border px-4 py-2">
        <h1 className="sr-only">Quillory Companion</h1>
        <span aria-hidden="true" className="font-semibold">
          Quillory
        </span>
        <span aria-hidden="true" className="text-xs text-muted-foreground">
          Companion
        </span>
        <ShellStatusDot />
        <Button ref={settings.button} variant="ghost" size="icon-sm" className="ml-auto" aria-label="Settings" aria-expanded={settings.open} onClick={settings.toggle}>
          <SettingsIcon aria-hidden="true" />
        </Button>
      </header>
      <WindowNotices recovered={recovered} keptStore={store.status?.state === "kept_damaged" ? storeText : null} onOpenSettings={settings.show} />
      <main className="flex min-h-0 flex-1 flex-col">{shown}</main>
      <StatusFooter />
    </div>
  );

  // The frame paints at once; the services' code follows and the frame moves inside them.
  return (
    <SpinClockContext.Provider value={spinClock}>
      <RoadViewsContext.Provider value={ROAD_VIEWS}>
        <SignInKeptContext.Provider value={bootstrap.status === "offline"}>
          <Suspense fallback={frame(NEEDS_SERVICES[body] ? <Loading /> : shownBody)}>
            <ShellServices>{frame(shownBody)}</ShellServices>
          </Suspense>
        </SignInKeptContext.Provider>
      </RoadViewsContext.Provider>
    </SpinClockContext.Provider>
  );
}

// ---------------------------------------------------------------- the footer

/** Whole minutes, then whole hours; a time in the future reads "just now". */
export function relativeAge(iso: string, now: number = Date.now()): string {
  const minutes = Math.floor((now - Date.parse(iso)) / 60_000);
  if (!(minutes >= 1)) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  return `${formatCount(Math.floor(minutes / 60))}h ago`;
}

function watchText(s: CompanionData): string | null {
  const watched = s.watchedPaths.length;
  const active = selectActivelyWatchedPaths(s).length;
  if (watched === 0 || active === watched) return null;
  if (active === 0) return watched === 1 ? "Not watching 1 manuscript" : `Not watching ${watched} manuscripts`;
  return `Watching ${active} of ${watched} manuscript${watched === 1 ? "" : "s"}`;
}

function syncText(s: CompanionData, path: string | null): string {
  const sync = path === null ? null : selectSyncState(s, path);
  if (sync?.status === "error") return "Update did not finish";
  if (sync?.status === "syncing") return "Updating Quillory...";
  if (sync?.lastSyncedAt) return `Updated ${relativeAge(sync.lastSyncedAt)}`;
  // Sent before this window opened: nothing new to send, though when is not known here.
  if (sync?.acceptedBefore === true) return "Up to date with Quillory";
  // A check the service kept ran on what was sent; whether saves since are sent is not known until the next sync.
  if (path !== null && selectValidationState(s, path).restoredFromService) return "Sent to Quillory earlier";
  return "Not sent to Quillory yet";
}

/** The manuscript being saved or checked, else the selected one; named when it is not the selected one. */
export function footerText(s: CompanionData): string {
  const path = selectBusyOrFocusedPath(s);
  const text = path === null ? (watchText(s) ?? syncText(s, null)) : syncText(s, path);
  const focused = selectFocusedPath(s);
  if (path !== null && path !== focused) return `${text} · ${sourceName(s, path)}`;
  if (path !== null && selectSyncState(s, path).status === "idle") return watchText(s) ?? text;
  return text;
}

const TRANSPORT_NOTES = { sse: "secure live updates", polling: "polling fallback" } as const;

/** What the footer shows, all of it text: the store changes several times a save, the footer far less often. */
function footerShown(s: CompanionData) {
  const status = summaryStatus(s);
  const label = connectionLabel(status);
  const footerPath = selectBusyOrFocusedPath(s);
  const focused = selectFocusedPath(s);
  const transport = focused === null ? undefined : selectSource(s, focused).transport;
  return {
    tone: statusDotTone(status),
    label,
    note: label === "Connected" && transport ? TRANSPORT_NOTES[transport] : null,
    // Aged on every store change; no timer moves the ages on.
    validated: s.lastValidatedAt ? `Validated ${relativeAge(s.lastValidatedAt)}` : undefined,
    syncing: footerPath !== null && selectSyncState(s, footerPath).status === "syncing",
    text: footerText(s),
  };
}

function StatusFooter() {
  const { tone, label, note, validated, syncing, text } = useCompanionRecord(footerShown);
  return (
    <footer
      role="status"
      aria-live="polite"
      aria-label="Sync status"
      aria-description={validated}
      className="relative flex shrink-0 items-center justify-between gap-3 border-t border-border bg-muted px-4 py-1.5 text-xs text-muted-foreground"
    >
      <span className="flex items-center gap-1.5" title={note ?? undefined}>
        <StatusDot tone={tone} />
        {label}
        {note && <span className="sr-only"> — {note}</span>}
      </span>
      <span className="flex items-center gap-1.5" data-testid="footer-text">
        {syncing && <Spinner className="size-3" />}
        {text}
      </span>
    </footer>
  );
}
