// The registered sources in two views: a settings card per source (project,
// check frequency, pause, binder material, removal, each saved to the native
// registry at once) and a compact row per source on the findings dashboard.
import { AlertTriangle, FileText, Pause, Play, Plus, Trash2 } from "lucide-react";
import { useEffect, useId, useMemo, useReducer, useState, type ReactNode } from "react";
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

/** What the card shows beside the stored settings: its confirmations and the failures of its own actions. */
interface CardState {
  dialog: "remove" | "project" | null;
  /** The project a confirmation would move the manuscript to (DEFAULT_PROJECT for the default). */
  pendingProject: string | null;
  /** A failed removal, shown in place of a failed save. */
  removeFailed: boolean;
  pauseError: string | null;
}

type CardAction =
  | { type: "confirm_project"; project: string }
  | { type: "confirm_remove" }
  | { type: "close_dialog" }
  | { type: "pause_started" }
  | { type: "pause_failed"; text: string }
  | { type: "remove_started" }
  | { type: "remove_failed" };

const CARD_START: CardState = { dialog: null, pendingProject: null, removeFailed: false, pauseError: null };

function cardReducer(state: CardState, action: CardAction): CardState {
  switch (action.type) {
    case "confirm_project":
      return { ...state, dialog: "project", pendingProject: action.project };
    case "confirm_remove":
      return { ...state, dialog: "remove" };
    case "close_dialog":
      return { ...state, dialog: null };
    case "pause_started":
      return { ...state, pauseError: null, removeFailed: false };
    case "pause_failed":
      return { ...state, pauseError: action.text };
    case "remove_started":
      return { ...state, dialog: null, removeFailed: false };
    case "remove_failed":
      return { ...state, removeFailed: true };
  }
}

/** A source's settings card: its stored settings, the card's own state and what its controls do. */
function useSourceCard(path: string) {
  const settings = useSourceSettings(path);
  const defaultProjectId = useCompanion((s) => s.activeProjectId);
  const indexed = useCompanion((s) => s.indexedPaths.includes(path));
  const { projects } = useProjects();
  const { writer, saveError } = useSettingsWriter(path);
  const [state, dispatch] = useReducer(cardReducer, CARD_START);

  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? id;
  const defaultName = defaultProjectId ? projectName(defaultProjectId) : null;
  const effectiveProject = settings.projectId ?? defaultProjectId;

  const chooseProject = (value: string) => {
    const chosen = value === DEFAULT_PROJECT ? null : value;
    if (chosen === settings.projectId) return;
    // Moving an indexed manuscript leaves its findings behind: asked first.
    if (indexed) dispatch({ type: "confirm_project", project: chosen ?? DEFAULT_PROJECT });
    else void writer.change("projectId", chosen);
  };

  const changeProject = () => {
    dispatch({ type: "close_dialog" });
    void writer.change("projectId", state.pendingProject === DEFAULT_PROJECT ? null : state.pendingProject);
  };

  const togglePause = async () => {
    const pausing = !settings.paused;
    const verb = pausing ? "pause" : "resume";
    dispatch({ type: "pause_started" });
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
      onFailure: () => dispatch({ type: "pause_failed", text: PAUSE_FAILED[verb] }),
    });
    // Keep the watcher in step with the stored flag.
    if (!saved && watcherMoved) {
      await (pausing ? startWatching(ownerLease(path)) : native.stopWatching(ownerLease(path))).catch(() => undefined);
    }
  };

  const remove = async () => {
    dispatch({ type: "remove_started" });
    try {
      await native.removeSource(ownerLease(path));
      companionStore.getState().removeWatchedPath(path);
    } catch {
      dispatch({ type: "remove_failed" });
    }
  };

  return {
    settings,
    writer,
    state,
    shownError: state.removeFailed ? REMOVE_FAILED : saveError,
    projects,
    projectName,
    defaultName,
    effectiveProject,
    chooseProject,
    changeProject,
    togglePause,
    remove,
    setDialog: (dialog: CardState["dialog"]) => dispatch(dialog === "remove" ? { type: "confirm_remove" } : { type: "close_dialog" }),
  };
}

type SourceCardModel = ReturnType<typeof useSourceCard>;

export function SourceCard({ path }: { path: string }) {
  const card = useSourceCard(path);
  const warning = useCompanion((s) => selectSource(s, path).cloudSyncWarning ?? null);
  const name = sourceDisplayName(path, card.settings.title);
  return (
    <article aria-label={name} className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4 text-sm">
      <div className="flex items-center gap-2">
        <FileText aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
        <h3 className="min-w-0 flex-1 truncate font-medium" title={path}>
          {name}
          <span className="sr-only">{`Location: ${path}`}</span>
        </h3>
        <Button variant="ghost" size="icon-sm" aria-label={`Stop watching ${name}`} onClick={() => card.setDialog("remove")}>
          <Trash2 aria-hidden="true" />
        </Button>
      </div>

      {warning ? (
        <WarningStrip>
          <p>{warning}</p>
          <p>To avoid corruption, move this manuscript out of the synced folder (e.g. into your local Documents), then re-add it here.</p>
        </WarningStrip>
      ) : null}

      <ErrorLine text={card.shownError} />
      <ProjectSection card={card} name={name} />
      <FrequencySection card={card} name={name} />
      {hasCompileOptions(path) ? <CompileSection card={card} /> : null}
      <RemoveDialog card={card} name={name} />
      <ProjectChangeDialog card={card} />
    </article>
  );
}

function ProjectSection({ card, name }: { card: SourceCardModel; name: string }) {
  const { settings, projects, projectName, defaultName, effectiveProject } = card;
  const id = useId();
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-xs font-medium text-muted-foreground">
        Project
      </label>
      <OptionSelect
        id={id}
        label={`Project for ${name}`}
        value={settings.projectId ?? DEFAULT_PROJECT}
        onValueChange={card.chooseProject}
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
  );
}

function FrequencySection({ card, name }: { card: SourceCardModel; name: string }) {
  const { settings, writer, state } = card;
  const id = useId();
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-xs font-medium text-muted-foreground">
        Validation frequency
      </label>
      <div className="flex items-center gap-2">
        <div className="min-w-0 flex-1">
          <OptionSelect
            id={id}
            label={`Validation frequency for ${name}`}
            value={settings.frequency}
            onValueChange={(v) => void writer.change("frequency", v as Frequency)}
            options={frequencyOptions}
          />
        </div>
        <Button variant="outline" aria-label={`${settings.paused ? "Resume" : "Pause"} watching ${name}`} onClick={() => void card.togglePause()}>
          {settings.paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
          {settings.paused ? "Resume" : "Pause"}
        </Button>
      </div>
      {settings.paused ? <p className="text-xs text-muted-foreground">Paused — this manuscript is not watched or validated.</p> : null}
      {state.pauseError ? (
        <div role="alert" className="flex flex-wrap items-center gap-2 text-xs text-destructive">
          <span>{state.pauseError}</span>
          <Button variant="outline" size="xs" onClick={() => void card.togglePause()}>
            Try again
          </Button>
        </div>
      ) : null}
    </div>
  );
}

function CompileSection({ card }: { card: SourceCardModel }) {
  const { settings, writer } = card;
  const excluded = settings.excludedUnitIds.length;
  return (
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
      {excluded > 0 ? (
        <p className="text-xs text-muted-foreground">
          {`${formatCount(excluded)} binder ${excluded === 1 ? "document" : "documents"} excluded when this manuscript was linked.`}
        </p>
      ) : null}
    </fieldset>
  );
}

function RemoveDialog({ card, name }: { card: SourceCardModel; name: string }) {
  const { effectiveProject, projectName } = card;
  return (
    <AlertDialog open={card.state.dialog === "remove"} onOpenChange={(open) => card.setDialog(open ? "remove" : null)}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Stop watching this manuscript?</AlertDialogTitle>
          <AlertDialogDescription>
            <strong>{name}</strong> will be removed from this Companion: the file watcher stops, its local settings and findings here are discarded, and no further
            changes are synced. Nothing on your disk is touched.{" "}
            {effectiveProject ? (
              <>
                Material already synced to <strong>{projectName(effectiveProject)}</strong> on Quillory is <strong>not</strong> deleted — remove it there if you want
                it gone.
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
          <Button variant="destructive" onClick={() => void card.remove()}>
            Stop watching
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

function ProjectChangeDialog({ card }: { card: SourceCardModel }) {
  const { state, defaultName, effectiveProject, projectName } = card;
  const pendingName =
    state.pendingProject === DEFAULT_PROJECT
      ? defaultName
        ? `the default (${defaultName})`
        : "the default project"
      : state.pendingProject
        ? projectName(state.pendingProject)
        : "";
  return (
    <AlertDialog open={state.dialog === "project"} onOpenChange={(open) => !open && card.setDialog(null)}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Change the Quillory project?</AlertDialogTitle>
          <AlertDialogDescription>
            {`Send this manuscript to ${pendingName}? Findings already mapped to ${effectiveProject ? projectName(effectiveProject) : "the current project"} will no longer apply to this manuscript.`}
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <Button onClick={card.changeProject}>Change project</Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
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
      registered: selectSource(s, path).sourceId !== undefined,
      validating: validation === "validating" || validation === "pending_ingestion",
      watching: s.fileWatcherActive && !settings.paused,
      title: settings.title,
      hasToken: s.token !== null,
      hasWatchedPaths: s.watchedPaths.length > 0,
      bookMissing: selectSource(s, path).sessionFailure === "project_missing",
    };
  });

  // Asked when the row appears, and then only at the steps of a sync whose
  // answer can differ: while a choice is pending (a sync refused for it, or one
  // that went through once the copy was gone), while the source has no id yet,
  // and after a failed sync, which may have ended before the native side looked
  // at the copy. A registered path has no conflict.
  const [steps, setSteps] = useState({ status: view.syncStatus, asked: 0 });
  if (steps.status !== view.syncStatus) {
    const answerCanDiffer = view.identityChoicePending || !view.registered || view.syncStatus === "error";
    setSteps({ status: view.syncStatus, asked: answerCanDiffer ? steps.asked + 1 : steps.asked });
  }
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
  }, [path, steps.asked]);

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
