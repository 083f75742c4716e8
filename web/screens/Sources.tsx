// The registered sources in two views: a settings card per source (project,
// check frequency, pause, binder material, removal, each saved to the native
// registry at once) and a compact row per source on the findings dashboard.
import { AlertTriangle, FileText, Pause, Play, Plus, Trash2 } from "lucide-react";
import { useEffect, useId, useMemo, useState, type ReactNode } from "react";
import { currentOwnerEpoch, ownerLease, startWatching } from "../services/conventions";
import { native, type Frequency, type SourceKind } from "../bridge/native";
import { useProjects } from "../services/sources/projects";
import { catalogueEntry } from "../state/errors";
import { formatCount } from "../state/format";
import { connectionErrorReason, statusBanner } from "../state/status";
import {
  companionStore,
  kindOf,
  selectConnectionStatus,
  selectSource,
  selectSourceSettings,
  selectSyncState,
  useCompanion,
  useCompanionRecord,
  sourceSettingsFrom,
  type SourceSettings,
} from "../state/store";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Badge,
  Button,
  CheckboxField,
  ErrorLine,
  mergeClassNames,
  OptionSelect,
  sourceDisplayName,
} from "../ui";
import { useRoadViews } from "./roadViews";
import { createSettingsWriter, type SettingsWriter } from "./sourceSettingsWriter";

/** Whether a kind's project has compile settings that decide which documents are checked. */
const COMPILE_OPTIONS: Record<SourceKind, boolean> = { scrivener: true, final_draft: false };

function hasCompileOptions(path: string): boolean {
  const kind = kindOf(path);
  return kind !== null && COMPILE_OPTIONS[kind];
}

export const WATCHED_MANUSCRIPTS = "Watched manuscripts";
export const REMOVE_FAILED = "Quillory couldn't remove this manuscript. Try stopping it again.";
const PAUSE_FAILED = { pause: "Quillory couldn't pause watching this manuscript.", resume: "Quillory couldn't resume watching this manuscript." } as const;

export const frequencyOptions: { value: Frequency; text: string }[] = [
  { value: "manual", text: "Manual only" },
  { value: "on_save", text: "On save" },
  { value: "idle", text: "Idle after save (30s)" },
];

const DEFAULT_PROJECT = "__default__";

/** One settings writer for the life of a view, reporting into its save error. */
export function useSettingsWriter(path: string): { writer: SettingsWriter; saveError: string | null } {
  const [saveError, setSaveError] = useState<string | null>(null);
  const writer = useMemo(() => createSettingsWriter(path, { setSaveError }), [path]);
  return { writer, saveError };
}

/** The source's effective settings, recomputed only when its stored entry changes. */
export function useSourceSettings(path: string): SourceSettings {
  const stored = useCompanion((s) => selectSource(s, path).settings);
  return useMemo(() => sourceSettingsFrom(path, stored), [stored, path]);
}

// ---------------------------------------------------------------- settings

/** `onAdded`: the wizard finished ("Open Quillory"); without it the list shows again. */
export function SourcesList({ onAdded }: { onAdded?: () => void } = {}) {
  const paths = useCompanion((s) => s.watchedPaths);
  const [adding, setAdding] = useState(false);
  const { AddManuscriptWizard } = useRoadViews();
  if (adding && AddManuscriptWizard) {
    const close = () => setAdding(false);
    const done = () => {
      close();
      onAdded?.();
    };
    return <AddManuscriptWizard onComplete={done} onOpenSettings={close} onCancel={close} />;
  }
  return (
    <section aria-labelledby="sources-heading" className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <h2 id="sources-heading" className="text-base font-semibold">
          {WATCHED_MANUSCRIPTS}
        </h2>
        <Button variant="outline" size="sm" onClick={() => setAdding(true)} disabled={!AddManuscriptWizard}>
          <Plus aria-hidden="true" />
          Add manuscript
        </Button>
      </div>
      <p className="text-sm text-muted-foreground">Scrivener and Final Draft manuscripts you link are listed here.</p>
      {paths.length === 0 ? (
        <p className="text-sm text-muted-foreground">No manuscripts watched yet. Add a Scrivener or Final Draft manuscript.</p>
      ) : (
        paths.map((path) => <SourceCard key={path} path={path} />)
      )}
    </section>
  );
}

export function SourceCard({ path }: { path: string }) {
  const settings = useSourceSettings(path);
  const defaultProjectId = useCompanion((s) => s.activeProjectId);
  const indexed = useCompanion((s) => s.indexedPaths.includes(path));
  const warning = useCompanion((s) => selectSource(s, path).cloudSyncWarning ?? null);
  const { projects } = useProjects();
  const { writer, saveError } = useSettingsWriter(path);
  const [saveErrorOverride, setSaveErrorOverride] = useState<string | null>(null);
  const [pauseError, setPauseError] = useState<string | null>(null);
  const [pendingProject, setPendingProject] = useState<string | null>(null);
  const [confirmProject, setConfirmProject] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const ids = useId();

  const name = sourceDisplayName(path, settings.title);
  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? id;
  const effectiveProject = settings.projectId ?? defaultProjectId;
  const defaultName = defaultProjectId ? projectName(defaultProjectId) : null;
  const shownError = saveErrorOverride ?? saveError;

  const chooseProject = (value: string) => {
    const chosen = value === DEFAULT_PROJECT ? null : value;
    if (chosen === settings.projectId) return;
    if (indexed) {
      setPendingProject(chosen ?? DEFAULT_PROJECT);
      setConfirmProject(true);
      return;
    }
    void writer.change("projectId", chosen);
  };

  const togglePause = async () => {
    const pausing = !settings.paused;
    const verb = pausing ? "pause" : "resume";
    setPauseError(null);
    setSaveErrorOverride(null);
    let watcherMoved = false;
    const saved = await writer.change("paused", pausing, {
      beforeWrite: async () => {
        try {
          await (pausing ? native.stopWatching(ownerLease(path)) : startWatching(ownerLease(path)));
          watcherMoved = true;
        } catch (error) {
          console.error(`[SourceCard] Failed to ${verb} watcher:`, error);
          throw error;
        }
      },
      onFailure: () => setPauseError(PAUSE_FAILED[verb]),
    });
    // Keep the watcher in step with the stored flag.
    if (!saved && watcherMoved) {
      await (pausing ? startWatching(ownerLease(path)) : native.stopWatching(ownerLease(path))).catch(() => undefined);
    }
  };

  const remove = async () => {
    setConfirmRemove(false);
    setSaveErrorOverride(null);
    try {
      await native.removeSource(ownerLease(path));
      companionStore.getState().removeWatchedPath(path);
    } catch {
      setSaveErrorOverride(REMOVE_FAILED);
    }
  };

  const pendingName =
    pendingProject === DEFAULT_PROJECT ? (defaultName ? `the default (${defaultName})` : "the default project") : pendingProject ? projectName(pendingProject) : "";

  return (
    <article aria-label={name} className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-sm">
      <div className="flex items-center gap-2">
        <FileText aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
        <h3 className="min-w-0 flex-1 truncate font-medium" title={path}>
          {name}
          <span className="sr-only">{`Location: ${path}`}</span>
        </h3>
        <Button variant="ghost" size="icon-sm" aria-label={`Stop watching ${name}`} onClick={() => setConfirmRemove(true)}>
          <Trash2 aria-hidden="true" />
        </Button>
      </div>

      {warning ? (
        <WarningStrip>
          <p>{warning}</p>
          <p>To avoid corruption, move this manuscript out of the synced folder (e.g. into your local Documents), then re-add it here.</p>
        </WarningStrip>
      ) : null}

      <ErrorLine text={shownError} />

      <div className="flex flex-col gap-1.5">
        <label htmlFor={`${ids}-project`} className="text-xs font-medium text-muted-foreground">
          Project
        </label>
        <OptionSelect
          id={`${ids}-project`}
          label={`Project for ${name}`}
          value={settings.projectId ?? DEFAULT_PROJECT}
          onValueChange={chooseProject}
          options={[{ value: DEFAULT_PROJECT, text: defaultName ? `Use default (${defaultName})` : "Use default project" }, ...projects.map((p) => ({ value: p.id, text: p.name }))]}
        />
        {effectiveProject ? (
          <p className="text-xs text-muted-foreground">{`Syncing to ${projectName(effectiveProject)}${settings.projectId ? "" : " (default)"}`}</p>
        ) : (
          <p role="alert" className="text-xs text-destructive">
            No project — pick one above or set a default to sync this folder.
          </p>
        )}
      </div>

      <div className="flex flex-col gap-1.5">
        <label htmlFor={`${ids}-frequency`} className="text-xs font-medium text-muted-foreground">
          Validation frequency
        </label>
        <div className="flex items-center gap-2">
          <div className="min-w-0 flex-1">
            <OptionSelect
              id={`${ids}-frequency`}
              label={`Validation frequency for ${name}`}
              value={settings.frequency}
              onValueChange={(v) => void writer.change("frequency", v as Frequency)}
              options={frequencyOptions}
            />
          </div>
          <Button variant="outline" aria-label={`${settings.paused ? "Resume" : "Pause"} watching ${name}`} onClick={() => void togglePause()}>
            {settings.paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
            {settings.paused ? "Resume" : "Pause"}
          </Button>
        </div>
        {settings.paused ? <p className="text-xs text-muted-foreground">Paused — this manuscript is not watched or validated.</p> : null}
        {pauseError ? (
          <div role="alert" className="flex flex-wrap items-center gap-2 text-xs text-destructive">
            <span>{pauseError}</span>
            <Button variant="outline" size="xs" onClick={() => void togglePause()}>
              Try again
            </Button>
          </div>
        ) : null}
      </div>

      {hasCompileOptions(path) ? (
        <fieldset className="flex flex-col gap-1">
          <legend className="text-xs font-medium text-muted-foreground">Compile behavior</legend>
          <CheckboxField
            label="Include documents marked “Do not compile”"
            checked={settings.includeNonCompile}
            onChange={(e) => void writer.change("includeNonCompile", e.currentTarget.checked)}
          />
          <CheckboxField
            label="Include notes & research material"
            checked={settings.includeResearch}
            onChange={(e) => void writer.change("includeResearch", e.currentTarget.checked)}
          />
          {settings.excludedUnitIds.length > 0 ? (
            <p className="text-xs text-muted-foreground">
              {`${formatCount(settings.excludedUnitIds.length)} binder ${settings.excludedUnitIds.length === 1 ? "document" : "documents"} excluded when this manuscript was linked.`}
            </p>
          ) : null}
        </fieldset>
      ) : null}

      <AlertDialog open={confirmRemove} onOpenChange={setConfirmRemove}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Stop watching this manuscript?</AlertDialogTitle>
            <AlertDialogDescription>
              <strong>{name}</strong> will be removed from this Companion: the file watcher stops, its local settings and findings here are discarded, and no
              further changes are synced. Nothing on your disk is touched.{" "}
              {effectiveProject ? (
                <>
                  Material already synced to <strong>{projectName(effectiveProject)}</strong> on Quillory is <strong>not</strong> deleted — remove it there if you
                  want it gone.
                </>
              ) : (
                <>
                  Anything already synced to Quillory is <strong>not</strong> deleted — remove it there if you want it gone.
                </>
              )}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <Button variant="destructive" onClick={() => void remove()}>
              Stop watching
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>

      <AlertDialog open={confirmProject} onOpenChange={setConfirmProject}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Change the Quillory project?</AlertDialogTitle>
            <AlertDialogDescription>
              {`Send this manuscript to ${pendingName}? Findings already mapped to ${effectiveProject ? projectName(effectiveProject) : "the current project"} will no longer apply to this manuscript.`}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <Button
              onClick={() => {
                setConfirmProject(false);
                void writer.change("projectId", pendingProject === DEFAULT_PROJECT ? null : pendingProject);
              }}
            >
              Change project
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </article>
  );
}

function WarningStrip({ children }: { children: ReactNode }) {
  return (
    <div className="flex items-start gap-2 rounded-md border border-warning/40 bg-warning/10 px-3 py-2 text-xs">
      <AlertTriangle aria-hidden="true" className="mt-0.5 size-3.5 shrink-0 text-warning" />
      <div className="flex min-w-0 flex-col gap-1">{children}</div>
    </div>
  );
}

// ---------------------------------------------------------------- dashboard rows

const BADGE_VARIANTS = { error: "destructive", warning: "warning", success: "success", info: "secondary" } as const;

export interface SourceRowProps {
  path: string;
  active: boolean;
  interactive: boolean;
  warning?: string | null;
  needsRelink: boolean;
  onSelect: () => void;
}

export function SourceRow({ path, active, interactive, warning, needsRelink, onSelect }: SourceRowProps) {
  const view = useCompanionRecord((s) => {
    const sync = selectSyncState(s, path);
    const settings = selectSourceSettings(s, path);
    const validation = selectSource(s, path).validation?.status;
    return {
      connection: selectConnectionStatus(s, path),
      syncStatus: sync.status,
      syncUnreachable: sync.status === "error" && sync.unreachable === true,
      identityChoicePending: sync.identityChoicePending === true,
      validating: validation === "validating" || validation === "pending_ingestion",
      watching: s.fileWatcherActive && !settings.paused,
      title: settings.title,
      hasToken: s.token !== null,
      hasWatchedPaths: s.watchedPaths.length > 0,
      bookMissing: selectSource(s, path).sessionFailure === "project_missing",
    };
  });

  useEffect(() => {
    let current = true;
    native.getIdentityConflict({ projectPath: path, transitionEpoch: currentOwnerEpoch() }).then(
      (answer) => {
        if (current) companionStore.getState().setSyncStateFor(path, { identityChoicePending: typeof answer?.stored_path === "string" });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [path, view.syncStatus]);

  const banner = statusBanner({
    needsRelink,
    connectionStatus: view.connection,
    syncStatus: view.syncStatus,
    syncUnreachable: view.syncUnreachable,
    validating: view.validating,
    fileWatcherActive: view.watching,
    cloudSyncWarningCount: warning ? 1 : 0,
    hasWatchedPaths: view.hasWatchedPaths,
    connectionErrorReason: connectionErrorReason(view.connection, view.hasToken),
  });
  const name = sourceDisplayName(path, view.title);
  const body = (
    <>
      <FileText aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate text-left text-sm font-medium" title={path}>
        {name}
      </span>
      {view.bookMissing ? (
        // Its saves are not sent while the book is gone: no "watching" beside that.
        <Badge variant={BADGE_VARIANTS.error}>{catalogueEntry("project_missing").title}</Badge>
      ) : banner ? (
        <Badge variant={BADGE_VARIANTS[banner.tone]}>{banner.title}</Badge>
      ) : null}
    </>
  );
  const look = mergeClassNames(
    "flex w-full items-center gap-2 rounded-md border px-3 py-2 max-lg:min-h-11",
    active ? "border-primary/40 bg-primary/5" : "border-border bg-card",
  );
  return (
    <div className="flex flex-col gap-1.5">
      {interactive ? (
        <button
          type="button"
          aria-pressed={active}
          onClick={onSelect}
          className={mergeClassNames(look, "outline-none hover:bg-accent/50 focus-visible:ring-[3px] focus-visible:ring-ring/50")}
        >
          {body}
        </button>
      ) : (
        <div className={look} aria-current={active ? "true" : undefined}>
          {body}
        </div>
      )}
      {view.identityChoicePending ? (
        <WarningStrip>
          <p>This looks like a copy of a manuscript you already added. Nothing is sent until you choose.</p>
          {!active ? (
            <Button variant="outline" size="xs" className="self-start" onClick={onSelect}>
              Choose what to do
            </Button>
          ) : null}
        </WarningStrip>
      ) : null}
      {warning ? (
        <WarningStrip>
          <p>{warning}</p>
        </WarningStrip>
      ) : null}
    </div>
  );
}

/** The paused text of the dashboard and its buttons' tooltip. */
export const pausedText = () => catalogueEntry("not_watched").detail;
