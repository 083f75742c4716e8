// The wizard's preview: what will be read, the binder documents the writer may
// leave out, the book the manuscript syncs into, and "Start indexing".
import { ArrowLeft, Check, Folder, TriangleAlert } from "lucide-react";
import { lazy, Suspense, useId, type ReactNode } from "react";
import type { SourceKind } from "../../bridge/native";
import type { Project, ProjectsStatus } from "../../services/sources/projects";
import type { BinderTreeNode, PreviewAnalysis } from "../../state/selection";
import { Button } from "../../ui/button";
import { Input, Label } from "../../ui/input";
import { NoticeBox } from "../../ui/notice";
import { CheckboxField } from "../../ui/toggle";
import { formatCount, pluralCount } from "../../state/format";
import { pathBaseName } from "../../ui/labels";
import { AccountPanel } from "../AccountPanel";

const BookSelect = lazy(() => import("./BookSelect"));

/** What the native side accepts as a scope: at most 500 excluded ids of at most 256 characters. */
export const MAX_EXCLUDED_UNITS = 500;
export const MAX_UNIT_ID_CHARS = 256;
// Written when shown: a count formatted as the module loads would build the
// locale's number formatter at the window's start, for a screen it may never show.
export const exclusionCapText = () => `Quillory can leave out at most ${formatCount(MAX_EXCLUDED_UNITS)} documents.`;
export const NOTHING_LEFT_TEXT = "Leave at least one document checked so Quillory has something to read.";
const LONG_ID_TEXT = "This document can't be left out: its identifier is too long.";

export function Card({ children, className = "" }: { children: ReactNode; className?: string }) {
  return <section className={`flex flex-col gap-3 rounded-lg border bg-card p-4 text-sm ${className}`}>{children}</section>;
}

export interface BinderScopeTreeProps {
  nodes: readonly BinderTreeNode[];
  excluded: readonly string[];
  onChange(excluded: string[]): void;
}

export function BinderScopeTree({ nodes, excluded, onChange }: BinderScopeTreeProps) {
  const full = excluded.length >= MAX_EXCLUDED_UNITS;
  const level = (list: readonly BinderTreeNode[], depth: number): ReactNode => (
    <ul className="flex flex-col gap-0.5" style={depth > 0 ? { marginLeft: 12 } : undefined}>
      {list.map((node, i) => (
        <li key={node.id ?? `${depth}-${i}`}>
          {node.kind === "document" && node.id !== null ? (
            <DocumentBox id={node.id} title={node.title} excluded={excluded} full={full} onChange={onChange} />
          ) : (
            <p className="pt-2 text-xs font-medium uppercase tracking-wide text-muted-foreground">{node.title}</p>
          )}
          {node.children.length > 0 && level(node.children, depth + 1)}
        </li>
      ))}
    </ul>
  );
  return <>{level(nodes, 0)}</>;
}

function DocumentBox(props: { id: string; title: string; excluded: readonly string[]; full: boolean; onChange(excluded: string[]): void }) {
  const { id, title, excluded, full, onChange } = props;
  const checked = !excluded.includes(id);
  const tooLong = id.length > MAX_UNIT_ID_CHARS;
  // Unchecking is refused beyond what the native scope accepts; checking again always works.
  const locked = checked && (full || tooLong);
  return (
    <CheckboxField
      label={title || "Untitled"}
      checked={checked}
      disabled={locked}
      title={tooLong ? LONG_ID_TEXT : undefined}
      onChange={(e) => onChange(e.target.checked ? excluded.filter((x) => x !== id) : [...excluded, id])}
    />
  );
}

export type BookMode = "existing" | "new";

export const BOOKS_UNREADABLE = "Quillory couldn't load your books. Check your connection and try again.";

export interface BookChoiceProps {
  signedIn: boolean;
  projects: readonly Project[];
  status: ProjectsStatus;
  /** The account's books have been read; creating one is offered only then. */
  listKnown: boolean;
  onRetry(): void;
  defaultProjectId: string | null;
  mode: BookMode | null;
  effectiveSelection: string | null;
  bookName: string;
  creating: boolean;
  createFailed: boolean;
  canStart: boolean;
  onMode(mode: BookMode): void;
  onSelect(projectId: string): void;
  onBookName(name: string): void;
}

function BookChoice(p: BookChoiceProps) {
  const ids = { heading: useId(), name: useId() };
  let body: ReactNode;
  if (!p.signedIn) {
    body = <p className="text-muted-foreground">Sign in to choose or create a book.</p>;
  } else if (p.status === "loading") {
    body = <p className="text-muted-foreground">Loading your books...</p>;
  } else if (!p.listKnown) {
    body = (
      <div role="alert" className="flex flex-wrap items-center gap-3 rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-destructive">
        <p className="min-w-0 flex-1">{BOOKS_UNREADABLE}</p>
        <Button variant="outline" size="xs" onClick={p.onRetry}>
          Try again
        </Button>
      </div>
    );
  } else {
    let hint = "Choose or create a book so this manuscript can sync.";
    if (p.mode === "existing" && p.canStart) hint = "This manuscript syncs into the book above. You can change it anytime in Settings.";
    else if (p.mode === "new") hint = "Your book is created when you start.";
    body = (
      <>
        {p.projects.length > 0 && (
          <div role="radiogroup" aria-labelledby={ids.heading} className="flex flex-col gap-1">
            {(
              [
                ["existing", "Add to a book I already have"],
                ["new", "Start a new book"],
              ] as const
            ).map(([value, label]) => (
              <label key={value} className="flex items-center gap-2 max-lg:min-h-11">
                <input
                  type="radio"
                  name={ids.heading}
                  value={value}
                  className="size-4 accent-primary"
                  checked={p.mode === value}
                  disabled={p.creating}
                  onChange={() => p.onMode(value)}
                />
                {label}
              </label>
            ))}
          </div>
        )}
        {p.mode === "existing" && (
          <div className="flex flex-col gap-1.5">
            <Label>Book</Label>
            <Suspense fallback={<p className="text-muted-foreground">Loading your books...</p>}>
              <BookSelect projects={p.projects} defaultProjectId={p.defaultProjectId} selection={p.effectiveSelection} onSelect={p.onSelect} />
            </Suspense>
          </div>
        )}
        {p.mode === "new" && (
          <div className="flex flex-col gap-1.5">
            <Label htmlFor={ids.name}>Book name</Label>
            <Input id={ids.name} value={p.bookName} disabled={p.creating} onChange={(e) => p.onBookName(e.target.value)} />
            <p className="text-xs text-muted-foreground">This name is sent to Quillory to create your book.</p>
          </div>
        )}
        {p.createFailed && (
          <p role="alert" className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-destructive">
            We couldn't create the book. Try again; nothing is duplicated.
          </p>
        )}
        <p className="text-xs text-muted-foreground">{hint}</p>
      </>
    );
  }
  return (
    <Card>
      <h3 id={ids.heading} className="text-sm font-semibold">
        Where should this book live?
      </h3>
      {body}
    </Card>
  );
}

export interface ManuscriptPreviewProps {
  kind: SourceKind;
  path: string;
  analysis: PreviewAnalysis;
  tree: readonly BinderTreeNode[];
  cues: { count: number; names: string[] } | null;
  cloudWarning: string | null;
  excluded: readonly string[];
  onExcluded(excluded: string[]): void;
  book: BookChoiceProps;
  /** Every document is unchecked: there would be nothing to upload. */
  nothingLeft?: boolean;
  onChooseAnother(): void;
  onStart(): void;
}

const CUES_SHOWN = 6;

/** What the preview counts for each kind, and what it calls the units it sets aside. */
const PREVIEW_TERMS: Record<SourceKind, { chapters: boolean; setAsideAs: string }> = {
  scrivener: { chapters: true, setAsideAs: " as notes, research, or do-not-compile text" },
  final_draft: { chapters: false, setAsideAs: " as unrecognized notes" },
};

export function ManuscriptPreview(p: ManuscriptPreviewProps) {
  const { summary } = p.analysis;
  const terms = PREVIEW_TERMS[p.kind];
  const syncs = terms.chapters
    ? `${pluralCount(summary.chapters, "chapter")} and ${pluralCount(summary.scenes, "scene")} will sync. `
    : `${pluralCount(summary.scenes, "scene")} will sync. `;
  const aside =
    summary.skippedUnits > 0
      ? `${formatCount(summary.skippedUnits)} set aside${terms.setAsideAs}.`
      : "Nothing was set aside.";
  const figures: Array<[string, number, boolean]> = [
    ...(terms.chapters ? [["Chapters", summary.chapters, false] as [string, number, boolean]] : []),
    ["Scenes", summary.scenes, false],
    ["Set aside", summary.skippedUnits, true],
  ];

  return (
    <div className="flex flex-col gap-4">
      <Button variant="ghost" size="sm" className="self-start" onClick={p.onChooseAnother}>
        <ArrowLeft aria-hidden="true" />
        Choose a different manuscript
      </Button>
      <div className="flex flex-col gap-1">
        <h2 className="text-xl font-semibold">{summary.title}</h2>
        <p className="flex items-center gap-1.5 text-sm text-muted-foreground">
          <Folder aria-hidden="true" className="size-4" />
          {pathBaseName(p.path)}
        </p>
      </div>

      <Card>
        <p>
          Quillory will read <strong>{pluralCount(summary.includedUnits, "manuscript section")}</strong> from this manuscript.
        </p>
        <dl className="flex gap-6">
          {figures.map(([label, value, muted]) => (
            <div key={label} className={muted ? "text-muted-foreground" : undefined}>
              <dt className="text-xs">{label}</dt>
              <dd className="text-lg font-semibold tabular-nums">{value}</dd>
            </div>
          ))}
        </dl>
        <p className="text-muted-foreground">
          {syncs}
          {aside}
        </p>
      </Card>

      {p.tree.length > 0 && (
        <details className="rounded-lg border p-4 text-sm">
          <summary className="cursor-pointer font-medium">Choose sections</summary>
          <p className="mt-2 text-muted-foreground">
            Uncheck anything you would rather Quillory left out. Unchecked documents are not sent and are not read for continuity.
          </p>
          <div className="mt-2 max-h-64 overflow-y-auto rounded-md border p-2">
            <BinderScopeTree nodes={p.tree} excluded={p.excluded} onChange={p.onExcluded} />
          </div>
          {p.excluded.length > 0 && <p className="mt-2 text-muted-foreground">{`${pluralCount(p.excluded.length, "document")} excluded.`}</p>}
          {p.excluded.length >= MAX_EXCLUDED_UNITS && <p className="mt-1 text-muted-foreground">{exclusionCapText()}</p>}
        </details>
      )}

      {p.cues && p.cues.count > 0 && (
        <Card>
          <p>
            Quillory recognised <strong>{pluralCount(p.cues.count, "character cue")}</strong> in this manuscript.
          </p>
          <p>{p.cues.names.slice(0, CUES_SHOWN).join(", ") + (p.cues.names.length > CUES_SHOWN ? ", …" : "")}</p>
          <p className="text-muted-foreground">
            Read from your manuscript's character elements — these are the names as Final Draft has them, not a guess.
          </p>
        </Card>
      )}

      {p.cloudWarning && (
        <NoticeBox
          tone="warning"
          role="alert"
          icon={<TriangleAlert />}
          title="Heads up about cloud sync"
          detail={
            <>
              <p>{p.cloudWarning}</p>
              <p>You can keep going. Quillory still reads your manuscript safely; this is just about how your cloud service handles the files.</p>
            </>
          }
        />
      )}

      {!p.book.signedIn && (
        <Card>
          <AccountPanel />
        </Card>
      )}

      <BookChoice {...p.book} />

      <div className="flex flex-col gap-2">
        {p.nothingLeft && <p className="text-center text-sm text-muted-foreground">{NOTHING_LEFT_TEXT}</p>}
        <Button disabled={!p.book.canStart || p.book.creating || p.nothingLeft === true} onClick={p.onStart}>
          <Check aria-hidden="true" />
          {p.book.creating ? "Creating your book..." : "Start indexing"}
        </Button>
        <p className="text-center text-xs text-muted-foreground">Indexing reads your manuscript. Your files are never modified.</p>
      </div>
    </div>
  );
}
