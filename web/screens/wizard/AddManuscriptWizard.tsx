// Linking a manuscript: pick it through the desktop's file dialog, preview what
// will be read and where it syncs, then upload and check it for the first time.
// The manuscript is never changed. Until its first upload succeeds the source is
// registered only provisionally, and removed again when the writer turns back,
// fails, or leaves.
import { useSignInKept } from "../../services/account/bootstrap";
import { BookOpen, Clapperboard, LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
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
import { companionStore, selectProjectIdFor, useCompanion } from "../../state/store";
import { Button } from "../../ui/button";
import { AccountPanel } from "../AccountPanel";
import { FirstCheckSummary } from "../FirstCheck";
import { IndexingStep } from "../IndexingStep";
import { Card, ManuscriptPreview, type BookMode } from "./ManuscriptPreview";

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

export function AddManuscriptWizard({ onComplete, onOpenSettings, onCancel }: AddManuscriptWizardProps) {
  const token = useCompanion((s) => s.token);
  const activeProjectId = useCompanion((s) => s.activeProjectId);
  const projects = useProjects();
  const services = useSourceServices();
  const [step, setStep] = useState<Step>({ name: "welcome" });
  const [busy, setBusy] = useState(false);
  const [rejection, setRejection] = useState<string | null>(null);
  const [excluded, setExcluded] = useState<string[]>([]);
  const [selectedProjectId, setSelectedProjectId] = useState<string | null>(null);
  const [chosenMode, setChosenMode] = useState<BookMode | null>(null);
  const [bookName, setBookName] = useState("");
  const [creating, setCreating] = useState(false);
  const [createFailed, setCreateFailed] = useState(false);

  const provisional = useRef<OwnerLease | null>(null);
  const kept = useRef(false);
  const removalChain = useRef<Promise<void>>(Promise.resolve());
  const alive = useRef(true);
  /** The path this wizard put into the store's sources (from Start until it is kept or dropped). */
  const addedPath = useRef<string | null>(null);
  const creatingNow = useRef(false);
  const bookSnapshot = useRef<string[] | null>(null);
  // Read by the stable callbacks the indexing step runs; set before any child's effect runs.
  const servicesNow = useRef(services);
  useLayoutEffect(() => {
    servicesNow.current = services;
  }, [services]);
  const firstKindButton = useRef<HTMLButtonElement>(null);

  /** Queues the removal of a source the wizard registered; failures are ignored. */
  const discard = useCallback((path: string) => {
    let lease = ownerLease(path);
    if (provisional.current?.path === path) {
      lease = provisional.current;
      provisional.current = null;
    }
    removalChain.current = removalChain.current.then(() => native.removeSource(lease).then(ignore, ignore));
    return removalChain.current;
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

  // Signing in on the welcome step hands the keyboard to the first kind button.
  const previousToken = useRef(token);
  useEffect(() => {
    if (previousToken.current === null && token !== null && step.name === "welcome") firstKindButton.current?.focus();
    previousToken.current = token;
  }, [token, step.name]);

  const newPreview = (next: Extract<Step, { name: "preview" }>) => {
    setExcluded([]);
    setSelectedProjectId(null);
    setChosenMode(null);
    setBookName(next.analysis.summary.title);
    setCreateFailed(false);
    bookSnapshot.current = null;
    setStep(next);
  };

  const pick = async (kind: SourceKind) => {
    setRejection(null);
    setBusy(true);
    let chosen: string | null = null;
    try {
      const answer = await plugins.dialogOpen({ ...fileDialogOptions(kind) });
      if (typeof answer !== "string") return;
      const check = checkManuscriptPath(answer, kind);
      if (!check.ok) {
        setRejection(check.message);
        return;
      }
      chosen = answer;
      const lease = ownerLease(answer);
      try {
        await startWatching(lease);
      } catch {
        chosen = null;
        recordDiagnosticEvent("watcher", "source_link_failed");
        setRejection(manuscriptMessage(kind, "unreadable"));
        return;
      }
      if (!alive.current) {
        if (!kept.current) void discard(answer);
        return;
      }
      provisional.current = lease;

      let preview: Extract<Step, { name: "preview" }>;
      try {
        preview = await readPreview(kind, answer);
      } catch {
        recordDiagnosticEvent("parser", "source_parse_failed");
        void discard(answer);
        setRejection(manuscriptMessage(kind, "unreadable"));
        return;
      }
      if (preview.analysis.summary.includedUnits === 0) {
        recordDiagnosticEvent("watcher", "source_link_failed");
        void discard(answer);
        setRejection(manuscriptMessage(kind, "empty"));
        return;
      }
      if (!alive.current) return;
      newPreview(preview);
    } catch (error) {
      recordDiagnosticEvent("watcher", "source_link_failed");
      console.error("Failed to open source for onboarding", error);
      if (chosen !== null) void discard(chosen);
      setRejection(manuscriptMessage(kind, "unreadable"));
    } finally {
      setBusy(false);
    }
  };

  // ------------------------------------------------------------ the book

  const signedIn = token !== null;
  const signInKept = useSignInKept();
  const effectiveSelection = selectedProjectId ?? activeProjectId;
  // A list that failed to load is unknown, not empty: a new book then might duplicate one.
  const listKnown = signedIn && projects.known;
  let mode: BookMode | null = chosenMode;
  if (mode === null && effectiveSelection !== null) mode = "existing";
  else if (mode === null && listKnown && projects.projects.length === 0) mode = "new";
  const canStart = signedIn && ((mode === "existing" && effectiveSelection !== null) || (mode === "new" && listKnown && bookName.trim() !== ""));

  const chooseBook = (id: string) => {
    setSelectedProjectId(id);
    setChosenMode("existing");
    return id;
  };

  /** Creates the book once; a retry after a failure first looks for the book the failed attempt may have made. */
  const createBook = async (): Promise<string | null> => {
    const name = bookName.trim();
    if (name === "" || creatingNow.current) return null;
    creatingNow.current = true;
    setCreating(true);
    setCreateFailed(false);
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
      setCreateFailed(true);
      return null;
    } finally {
      creatingNow.current = false;
      setCreating(false);
    }
  };

  // ------------------------------------------------------------ starting and indexing

  const settingsFor = (analysis: PreviewAnalysis, projectId: string | null) => {
    const title = analysis.summary.title.trim();
    return { title: title === "" ? null : title, ...(projectId ? { projectId } : {}) };
  };

  const start = (given?: string) => {
    if (step.name !== "preview") return;
    const book = given ?? selectedProjectId;
    const analysis =
      step.project && excluded.length > 0
        ? analyzeScrivenerProject(step.project, { ...PREVIEW_SCOPE, excludedUnitIds: excluded })
        : step.analysis;
    const store = companionStore.getState();
    store.addWatchedPath(step.path);
    addedPath.current = step.path;
    store.setFocusedPath(step.path);
    store.updateSourceSettings(step.path, settingsFor(analysis, book));
    store.updateSourceSettings(step.path, { excludedUnitIds: excluded });
    setStep({ name: "indexing", kind: step.kind, path: step.path, analysis });
  };

  const onStart = async () => {
    if (mode === "new") {
      const id = await createBook();
      if (id !== null) start(id);
      return;
    }
    start();
  };

  const indexingPath = step.name === "indexing" ? step.path : null;

  const commit = useCallback(() => {
    const current = servicesNow.current;
    if (!current) return Promise.reject(new SessionError(NO_SESSION_TEXT));
    return current.syncDocument();
  }, []);

  const waitUntilReady = useCallback(
    async (result: SyncDocumentOutcome) => {
      const client = servicesNow.current?.client;
      if (!client || indexingPath === null) return false;
      const projectId = selectProjectIdFor(companionStore.getState(), indexingPath);
      if (!projectId) return false;
      return waitForIngestion(result, { client, projectId });
    },
    [indexingPath],
  );

  const keepWatching = (path: string, failure: string) => {
    kept.current = true;
    startWatching(provisional.current ?? ownerLease(path)).then(
      () => companionStore.getState().setFileWatcherActive(true),
      () => {
        console.error(failure);
        companionStore.getState().setFileWatcherActive(false);
      },
    );
  };

  const units = useMemo(() => (step.name === "indexing" ? step.analysis.units : []), [step]);

  if (step.name === "indexing") {
    const { path, analysis } = step;
    return (
      <WizardColumn>
        <IndexingStep
          title={analysis.summary.title}
          units={units}
          commit={commit}
          waitUntilReady={waitUntilReady}
          isReady={services?.isSessionReady === true}
          onIndexed={() => {
            companionStore.getState().markPathIndexed(path);
            keepWatching(path, "Failed to start watching source after indexing");
          }}
          onContinuePending={() => {
            // The first upload has succeeded by now: marked indexed, the next start
            // opens the dashboard instead of putting this wizard back.
            companionStore.getState().markPathIndexed(path);
            keepWatching(path, "Failed to start watching source while ingestion pending");
          }}
          onIndexFailed={() => {
            void discard(path);
            companionStore.getState().removeWatchedPath(path);
            addedPath.current = null;
          }}
          onRetry={async () => {
            await removalChain.current;
            if (!alive.current) throw new Error(FLOW_CLOSED);
            const lease = ownerLease(path);
            await startWatching(lease);
            if (!alive.current) {
              void discard(path);
              throw new Error(FLOW_CLOSED);
            }
            provisional.current = lease;
            const store = companionStore.getState();
            store.addWatchedPath(path);
            addedPath.current = path;
            store.setFocusedPath(path);
            store.updateSourceSettings(path, { ...settingsFor(analysis, selectedProjectId), excludedUnitIds: excluded });
          }}
          firstCheck={<FirstCheckSummary path={path} />}
          onFinish={onComplete}
          onOpenSettings={onOpenSettings}
        />
      </WizardColumn>
    );
  }

  if (step.name === "preview") {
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
          onExcluded={setExcluded}
          nothingLeft={step.analysis.units.every((u) => excluded.includes(u.id))}
          onChooseAnother={() => {
            void discard(step.path);
            setRejection(null);
            setStep({ name: "welcome" });
          }}
          onStart={() => void onStart()}
          book={{
            signedIn,
            projects: projects.projects,
            status: projects.status,
            listKnown,
            onRetry: projects.retry,
            defaultProjectId: activeProjectId,
            mode,
            effectiveSelection,
            bookName,
            creating,
            createFailed,
            canStart,
            onMode: (next) => {
              setChosenMode(next);
              setCreateFailed(false);
            },
            onSelect: setSelectedProjectId,
            onBookName: setBookName,
          }}
        />
      </WizardColumn>
    );
  }

  return (
    <WizardColumn>
      {!signedIn && (
        <Card>
          <h2 className="text-sm font-semibold">{signInKept ? "Quillory can't be reached" : "Sign in to Quillory"}</h2>
          <AccountPanel />
        </Card>
      )}
      <ManuscriptKindPicker busy={busy} rejection={rejection} onPick={(kind) => void pick(kind)} firstButton={firstKindButton} />
      {onCancel && (
        <Button variant="link" size="sm" className="self-center" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
      )}
    </WizardColumn>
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
