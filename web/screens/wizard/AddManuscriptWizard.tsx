// Linking a manuscript: pick it through the desktop's file dialog, preview what
// will be read and where it syncs, then upload and check it for the first time.
// The manuscript is never changed. Until its first upload succeeds the source is
// registered only provisionally, and removed again when the writer turns back,
// fails, or leaves.
import { useSignInKept } from "../../services/account/bootstrap";
import { BookOpen, Clapperboard, LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "react";
import { ownerLease, recordDiagnosticEvent, startWatching } from "../../services/conventions";
import { native, plugins, type OwnerLease, type SourceKind, type ScrivenerProject } from "../../bridge/native";
import { SessionError } from "../../client/errors";
import { useProjects } from "../../services/sources/projects";
import { useSourceServices } from "../../services/sources/sessionManager";
import type { SyncDocumentOutcome } from "../../services/sources/sync";
import { waitForIngestion } from "../../services/validation/runner";
import {
  analyzeScreenplay,
  analyzeScrivenerProject,
  characterCues,
  checkManuscriptPath,
  fileDialogOptions,
  manuscriptMessage,
  scrivenerBinderTree,
  type BinderTreeNode,
  type PreviewAnalysis,
} from "../../state/selection";
import { companionStore, selectProjectIdFor, useCompanion, type SourceSettings } from "../../state/store";
import { Button } from "../../ui/button";
import { AccountPanel } from "../AccountPanel";
import { FirstCheckSummary } from "../FirstCheck";
import { IndexingStep } from "../IndexingStep";
import { Card, ManuscriptPreview, type BookChoiceProps, type BookMode } from "./ManuscriptPreview";

export const NO_SESSION_TEXT = "No Quillory session: sign in and connect before indexing.";
export const FLOW_CLOSED = "source link flow closed";

type Step =
  | { name: "welcome" }
  | {
      name: "preview";
      kind: SourceKind;
      path: string;
      project: ScrivenerProject | null;
      tree: BinderTreeNode[];
      cues: { count: number; names: string[] } | null;
      analysis: PreviewAnalysis;
      cloudWarning: string | null;
    }
  | { name: "indexing"; kind: SourceKind; path: string; analysis: PreviewAnalysis };

const KIND_CHOICES: Record<SourceKind, { label: string; hint: string; Icon: typeof BookOpen }> = {
  scrivener: { label: "Add Scrivener manuscript", hint: "Point Quillory at a .scriv manuscript folder.", Icon: BookOpen },
  final_draft: { label: "Add Final Draft manuscript", hint: "Point Quillory at a .fdx manuscript.", Icon: Clapperboard },
};
const KINDS = (Object.keys(KIND_CHOICES) as SourceKind[]).map((kind) => ({ kind, ...KIND_CHOICES[kind] }));

const PREVIEW_SCOPE = { includeResearch: false, includeNonCompile: false } as const;

/** The chosen manuscript read by its kind's parser, as the preview step shows it. */
async function readPreview(kind: SourceKind, path: string): Promise<Extract<Step, { name: "preview" }>> {
  switch (kind) {
    case "scrivener": {
      const project = await native.parseScrivenerProject(path);
      return {
        name: "preview",
        kind,
        path,
        project,
        tree: scrivenerBinderTree(project, PREVIEW_SCOPE),
        cues: null,
        analysis: analyzeScrivenerProject(project, PREVIEW_SCOPE),
        cloudWarning: project.cloud_sync_warning || null,
      };
    }
    case "final_draft": {
      const document = await native.parseFdxFile(path);
      return { name: "preview", kind, path, project: null, tree: [], cues: characterCues(document), analysis: analyzeScreenplay(document), cloudWarning: null };
    }
  }
}

const ignore = () => undefined;

export interface AddManuscriptWizardProps {
  onComplete(): void;
  onOpenSettings(): void;
  onCancel?: () => void;
}

type PreviewStep = Extract<Step, { name: "preview" }>;

const settingsFor = (analysis: PreviewAnalysis, projectId: string | null) => {
  const title = analysis.summary.title.trim();
  return { title: title === "" ? null : title, ...(projectId ? { projectId } : {}) };
};

/**
 * The source the wizard registered before its first upload: watched under a lease of its own,
 * removed again (one removal after another) unless the first upload kept it, also when the wizard goes.
 */
function useProvisionalSource() {
  const provisional = useRef<OwnerLease | null>(null);
  const kept = useRef(false);
  const removals = useRef<Promise<void>>(Promise.resolve());
  const alive = useRef(true);
  /** The path this wizard put into the store's sources (from Start until it is kept or dropped). */
  const addedPath = useRef<string | null>(null);

  /** Queues the removal of a source the wizard registered; failures are ignored. */
  const discard = useCallback((path: string) => {
    let lease = ownerLease(path);
    if (provisional.current?.path === path) {
      lease = provisional.current;
      provisional.current = null;
    }
    removals.current = removals.current.then(() => native.removeSource(lease).then(ignore, ignore));
    return removals.current;
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (provisional.current && !kept.current) {
        const path = provisional.current.path;
        void discard(path);
        // Left before its first upload was kept: the source goes from the list too, as after a failed upload.
        if (addedPath.current === path) companionStore.getState().removeWatchedPath(path);
      }
    };
  }, [discard]);

  return useMemo(
    () => ({
      discard,
      isAlive: () => alive.current,
      isKept: () => kept.current,
      hold: (lease: OwnerLease) => {
        provisional.current = lease;
      },
      /** Into the store's sources, focused, with the settings of the preview (each patch one store update). */
      add: (path: string, patches: Partial<SourceSettings>[]) => {
        const store = companionStore.getState();
        store.addWatchedPath(path);
        addedPath.current = path;
        store.setFocusedPath(path);
        for (const patch of patches) store.updateSourceSettings(path, patch);
      },
      /** The first upload failed: the source goes from the native registry and the list. */
      drop: (path: string) => {
        void discard(path);
        companionStore.getState().removeWatchedPath(path);
        addedPath.current = null;
      },
      /** The first upload succeeded: the source stays and is watched from now on. */
      keep: (path: string, failure: string) => {
        kept.current = true;
        startWatching(provisional.current ?? ownerLease(path)).then(
          () => companionStore.getState().setFileWatcherActive(true),
          () => {
            console.error(failure);
            companionStore.getState().setFileWatcherActive(false);
          },
        );
      },
      removalsDone: () => removals.current,
    }),
    [discard],
  );
}

type ProvisionalSource = ReturnType<typeof useProvisionalSource>;

interface BookState {
  selectedProjectId: string | null;
  chosenMode: BookMode | null;
  bookName: string;
  creating: boolean;
  createFailed: boolean;
}

type BookAction =
  | { type: "reset"; title: string }
  | { type: "select"; id: string }
  | { type: "chosen"; id: string }
  | { type: "mode"; mode: BookMode }
  | { type: "name"; name: string }
  | { type: "create_started" }
  | { type: "create_failed" }
  | { type: "create_ended" };

const bookStart = (title: string): BookState => ({ selectedProjectId: null, chosenMode: null, bookName: title, creating: false, createFailed: false });

function bookReducer(state: BookState, action: BookAction): BookState {
  switch (action.type) {
    case "reset":
      return { ...bookStart(action.title), creating: state.creating };
    case "select":
      return { ...state, selectedProjectId: action.id };
    case "chosen":
      return { ...state, selectedProjectId: action.id, chosenMode: "existing" };
    case "mode":
      return { ...state, chosenMode: action.mode, createFailed: false };
    case "name":
      return { ...state, bookName: action.name };
    case "create_started":
      return { ...state, creating: true, createFailed: false };
    case "create_failed":
      return { ...state, createFailed: true };
    case "create_ended":
      return { ...state, creating: false };
  }
}

/** The book the manuscript syncs to: one of the writer's, or a new one made once. */
function useBookChoice() {
  const signedIn = useCompanion((s) => s.token !== null);
  const activeProjectId = useCompanion((s) => s.activeProjectId);
  const projects = useProjects();
  const [book, dispatch] = useReducer(bookReducer, "", bookStart);
  const creatingNow = useRef(false);
  const bookSnapshot = useRef<string[] | null>(null);

  const effectiveSelection = book.selectedProjectId ?? activeProjectId;
  // A list that failed to load is unknown, not empty: a new book then might duplicate one.
  const listKnown = signedIn && projects.known;
  let mode: BookMode | null = book.chosenMode;
  if (mode === null && effectiveSelection !== null) mode = "existing";
  else if (mode === null && listKnown && projects.projects.length === 0) mode = "new";
  const canStart = signedIn && ((mode === "existing" && effectiveSelection !== null) || (mode === "new" && listKnown && book.bookName.trim() !== ""));

  const chooseBook = (id: string) => {
    dispatch({ type: "chosen", id });
    return id;
  };

  /** Creates the book once; a retry after a failure first looks for the book the failed attempt may have made. */
  const createBook = async (): Promise<string | null> => {
    const name = book.bookName.trim();
    if (name === "" || creatingNow.current) return null;
    creatingNow.current = true;
    dispatch({ type: "create_started" });
    try {
      if (bookSnapshot.current !== null) {
        const before = new Set(bookSnapshot.current);
        const found = (await projects.refresh()).find((b) => !before.has(b.id) && b.name === name);
        if (found) {
          bookSnapshot.current = null;
          return chooseBook(found.id);
        }
      } else {
        bookSnapshot.current = projects.projects.map((b) => b.id);
      }
      const created = await projects.createProject(name);
      bookSnapshot.current = null;
      return chooseBook(created.id);
    } catch {
      dispatch({ type: "create_failed" });
      return null;
    } finally {
      creatingNow.current = false;
      dispatch({ type: "create_ended" });
    }
  };

  const view: BookChoiceProps = {
    signedIn,
    projects: projects.projects,
    status: projects.status,
    listKnown,
    onRetry: projects.retry,
    defaultProjectId: activeProjectId,
    mode,
    effectiveSelection,
    bookName: book.bookName,
    creating: book.creating,
    createFailed: book.createFailed,
    canStart,
    onMode: (next) => dispatch({ type: "mode", mode: next }),
    onSelect: (id) => dispatch({ type: "select", id }),
    onBookName: (name) => dispatch({ type: "name", name }),
  };
  return {
    view,
    selectedProjectId: book.selectedProjectId,
    /** A new manuscript's preview starts with no book chosen and its title as a new book's name. */
    reset: (title: string) => {
      bookSnapshot.current = null;
      dispatch({ type: "reset", title });
    },
    createBook,
  };
}

interface WizardState {
  step: Step;
  busy: boolean;
  rejection: string | null;
  excluded: string[];
}

type WizardAction =
  | { type: "pick_started" }
  | { type: "pick_ended" }
  | { type: "rejected"; message: string }
  | { type: "previewed"; step: PreviewStep }
  | { type: "excluded"; ids: string[] }
  | { type: "back" }
  | { type: "indexing"; step: Extract<Step, { name: "indexing" }> };

const WIZARD_START: WizardState = { step: { name: "welcome" }, busy: false, rejection: null, excluded: [] };

function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case "pick_started":
      return { ...state, rejection: null, busy: true };
    case "pick_ended":
      return { ...state, busy: false };
    case "rejected":
      return { ...state, rejection: action.message };
    case "previewed":
      return { ...state, excluded: [], step: action.step };
    case "excluded":
      return { ...state, excluded: action.ids };
    case "back":
      return { ...state, rejection: null, step: { name: "welcome" } };
    case "indexing":
      return { ...state, step: action.step };
  }
}

export function AddManuscriptWizard({ onComplete, onOpenSettings, onCancel }: AddManuscriptWizardProps) {
  const [wizard, dispatch] = useReducer(wizardReducer, WIZARD_START);
  const source = useProvisionalSource();
  const book = useBookChoice();
  const { step, excluded } = wizard;

  const pick = async (kind: SourceKind) => {
    dispatch({ type: "pick_started" });
    const reject = (message: string) => dispatch({ type: "rejected", message });
    let chosen: string | null = null;
    try {
      const answer = await plugins.dialogOpen({ ...fileDialogOptions(kind) });
      if (typeof answer !== "string") return;
      const check = checkManuscriptPath(answer, kind);
      if (!check.ok) return reject(check.message);
      chosen = answer;
      const lease = ownerLease(answer);
      try {
        await startWatching(lease);
      } catch {
        chosen = null;
        recordDiagnosticEvent("watcher", "source_link_failed");
        return reject(manuscriptMessage(kind, "unreadable"));
      }
      if (!source.isAlive()) {
        if (!source.isKept()) void source.discard(answer);
        return;
      }
      source.hold(lease);

      let preview: PreviewStep;
      try {
        preview = await readPreview(kind, answer);
      } catch {
        recordDiagnosticEvent("parser", "source_parse_failed");
        void source.discard(answer);
        return reject(manuscriptMessage(kind, "unreadable"));
      }
      if (preview.analysis.summary.includedUnits === 0) {
        recordDiagnosticEvent("watcher", "source_link_failed");
        void source.discard(answer);
        return reject(manuscriptMessage(kind, "empty"));
      }
      if (!source.isAlive()) return;
      book.reset(preview.analysis.summary.title);
      dispatch({ type: "previewed", step: preview });
    } catch (error) {
      recordDiagnosticEvent("watcher", "source_link_failed");
      console.error("Failed to open source for onboarding", error);
      if (chosen !== null) void source.discard(chosen);
      reject(manuscriptMessage(kind, "unreadable"));
    } finally {
      dispatch({ type: "pick_ended" });
    }
  };

  if (step.name === "indexing") {
    return (
      <WizardColumn>
        <IndexingStepView
          step={step}
          source={source}
          retrySettings={{ ...settingsFor(step.analysis, book.selectedProjectId), excludedUnitIds: excluded }}
          onComplete={onComplete}
          onOpenSettings={onOpenSettings}
        />
      </WizardColumn>
    );
  }

  if (step.name === "preview") {
    return (
      <PreviewStepView
        step={step}
        excluded={excluded}
        source={source}
        book={book}
        onExcluded={(ids) => dispatch({ type: "excluded", ids })}
        onBack={() => dispatch({ type: "back" })}
        onStarted={(next) => dispatch({ type: "indexing", step: next })}
      />
    );
  }

  return <WelcomeStep busy={wizard.busy} rejection={wizard.rejection} onPick={(kind) => void pick(kind)} onCancel={onCancel} />;
}

interface PreviewStepViewProps {
  step: PreviewStep;
  excluded: string[];
  source: ProvisionalSource;
  book: ReturnType<typeof useBookChoice>;
  onExcluded(ids: string[]): void;
  onBack(): void;
  onStarted(step: Extract<Step, { name: "indexing" }>): void;
}

/** What will be read and where it syncs; Start registers the source with its settings and the book, made first when new. */
function PreviewStepView({ step, excluded, source, book, onExcluded, onBack, onStarted }: PreviewStepViewProps) {
  const start = (given?: string) => {
    const chosenBook = given ?? book.selectedProjectId;
    const analysis =
      step.project && excluded.length > 0
        ? analyzeScrivenerProject(step.project, { ...PREVIEW_SCOPE, excludedUnitIds: excluded })
        : step.analysis;
    source.add(step.path, [settingsFor(analysis, chosenBook), { excludedUnitIds: excluded }]);
    onStarted({ name: "indexing", kind: step.kind, path: step.path, analysis });
  };
  const onStart = async () => {
    if (book.view.mode === "new") {
      const id = await book.createBook();
      if (id !== null) start(id);
      return;
    }
    start();
  };
  return (
    <WizardColumn>
      <ManuscriptPreview
        kind={step.kind}
        path={step.path}
        analysis={step.analysis}
        tree={step.tree}
        cues={step.cues}
        cloudWarning={step.cloudWarning}
        excluded={excluded}
        onExcluded={onExcluded}
        nothingLeft={step.analysis.units.every((u) => excluded.includes(u.id))}
        onChooseAnother={() => {
          void source.discard(step.path);
          onBack();
        }}
        onStart={() => void onStart()}
        book={book.view}
      />
    </WizardColumn>
  );
}

/** Signing in (when needed) and the choice of manuscript kind. */
function WelcomeStep({ busy, rejection, onPick, onCancel }: { busy: boolean; rejection: string | null; onPick(kind: SourceKind): void; onCancel?: () => void }) {
  const token = useCompanion((s) => s.token);
  const signInKept = useSignInKept();
  const firstKindButton = useRef<HTMLButtonElement>(null);
  // Signing in on the welcome step hands the keyboard to the first kind button.
  const previousToken = useRef(token);
  useEffect(() => {
    if (previousToken.current === null && token !== null) firstKindButton.current?.focus();
    previousToken.current = token;
  }, [token]);
  return (
    <WizardColumn>
      {token === null && (
        <Card>
          <h2 className="text-sm font-semibold">{signInKept ? "Quillory can't be reached" : "Sign in to Quillory"}</h2>
          <AccountPanel />
        </Card>
      )}
      <ManuscriptKindPicker busy={busy} rejection={rejection} onPick={onPick} firstButton={firstKindButton} />
      {onCancel && (
        <Button variant="link" size="sm" className="self-center" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
      )}
    </WizardColumn>
  );
}

interface IndexingStepViewProps {
  step: Extract<Step, { name: "indexing" }>;
  source: ProvisionalSource;
  /** The settings a retry registers the source with again. */
  retrySettings: Partial<SourceSettings>;
  onComplete(): void;
  onOpenSettings(): void;
}

/** The first upload and check; the source is kept once the upload succeeds, dropped when it fails. */
function IndexingStepView({ step, source, retrySettings, onComplete, onOpenSettings }: IndexingStepViewProps) {
  const { path, analysis } = step;
  const services = useSourceServices();
  // Read by the stable callbacks the indexing step runs; set before any child's effect runs.
  const servicesNow = useRef(services);
  useLayoutEffect(() => {
    servicesNow.current = services;
  }, [services]);

  const commit = useCallback(() => {
    const current = servicesNow.current;
    if (!current) return Promise.reject(new SessionError(NO_SESSION_TEXT));
    return current.syncDocument();
  }, []);

  const waitUntilReady = useCallback(
    async (result: SyncDocumentOutcome) => {
      const client = servicesNow.current?.client;
      if (!client) return false;
      const projectId = selectProjectIdFor(companionStore.getState(), path);
      if (!projectId) return false;
      return waitForIngestion(result, { client, projectId });
    },
    [path],
  );

  return (
    <IndexingStep
      title={analysis.summary.title}
      units={analysis.units}
      commit={commit}
      waitUntilReady={waitUntilReady}
      isReady={services?.isSessionReady === true}
      onIndexed={() => {
        companionStore.getState().markPathIndexed(path);
        source.keep(path, "Failed to start watching source after indexing");
      }}
      onContinuePending={() => {
        // The first upload has succeeded by now: marked indexed, the next start
        // opens the dashboard instead of putting this wizard back.
        companionStore.getState().markPathIndexed(path);
        source.keep(path, "Failed to start watching source while ingestion pending");
      }}
      onIndexFailed={() => source.drop(path)}
      onRetry={async () => {
        await source.removalsDone();
        if (!source.isAlive()) throw new Error(FLOW_CLOSED);
        const lease = ownerLease(path);
        await startWatching(lease);
        if (!source.isAlive()) {
          void source.discard(path);
          throw new Error(FLOW_CLOSED);
        }
        source.hold(lease);
        source.add(path, [retrySettings]);
      }}
      firstCheck={<FirstCheckSummary path={path} />}
      onFinish={onComplete}
      onOpenSettings={onOpenSettings}
    />
  );
}

function WizardColumn({ children }: { children: React.ReactNode }) {
  return <div className="mx-auto flex w-full max-w-xl flex-col gap-4 overflow-y-auto p-6">{children}</div>;
}

interface KindPickerProps {
  busy: boolean;
  rejection: string | null;
  onPick(kind: SourceKind): void;
  firstButton: React.Ref<HTMLButtonElement>;
}

export function ManuscriptKindPicker({ busy, rejection, onPick, firstButton }: KindPickerProps) {
  return (
    <Card>
      <h2 className="text-lg font-semibold">Link your manuscript</h2>
      <p className="text-muted-foreground">Choose the manuscript you are writing. Quillory reads it and learns your characters, places, and story.</p>
      <p className="rounded-md border border-success/30 bg-success/10 px-3 py-2">
        <strong>Read-only, always.</strong> Quillory reads your manuscript. It never changes a single word.
      </p>
      <div className="flex flex-col gap-2">
        {KINDS.map(({ kind, label, hint, Icon }, i) => (
          <Button
            key={kind}
            ref={i === 0 ? firstButton : undefined}
            variant="outline"
            className="h-auto justify-start py-3 text-left whitespace-normal"
            disabled={busy}
            aria-labelledby={`kind-label-${kind}`}
            aria-describedby={`kind-hint-${kind}`}
            onClick={() => onPick(kind)}
          >
            <Icon aria-hidden="true" className="size-5" />
            <span className="flex flex-col">
              <span id={`kind-label-${kind}`}>{label}</span>
              <span id={`kind-hint-${kind}`} className="text-xs font-normal text-muted-foreground">
                {hint}
              </span>
            </span>
          </Button>
        ))}
      </div>
      {busy && (
        <p role="status" className="flex items-center gap-2 text-muted-foreground">
          <LoaderCircle aria-hidden="true" className="size-4 motion-safe:animate-spin" />
          Opening your manuscript…
        </p>
      )}
      {rejection && (
        <p role="alert" className="rounded-md border border-warning/30 bg-warning/10 px-3 py-2">
          {rejection}
        </p>
      )}
    </Card>
  );
}
