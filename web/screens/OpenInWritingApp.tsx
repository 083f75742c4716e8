// The jump from a finding or a timeline event to its place in the writing
// application: a Scrivener document (after the native registry has translated
// the service's document id into the binder item's UUID) or a whole script;
// and the copy of a finding's quoted passage. Both are offered only while the
// passage is still in the saved file exactly once (the finding's currency).
import { Copy, ExternalLink } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { native, type SourceKind } from "../bridge/native";
import { SOURCE_NOT_FOUND, SOURCE_UNREACHABLE, UNSUPPORTED_NETWORK_PATH } from "../bridge/nativeFailures";
import { failureText } from "../state/errors";
import type { Finding } from "../state/findings";
import type { SourceUnit } from "../state/scope";
import { OPENS_AT_DOCUMENT } from "../state/sources";
import { Button } from "../ui";

export type FindingCurrency = "current" | "changed" | "unknown" | "pending";

/** Occurrences of `part` in `text`, overlapping ones included. */
export function countOccurrences(text: string, part: string): number {
  if (part === "") return 0;
  let count = 0;
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + 1)) count += 1;
  return count;
}

/** Whether the finding's verified excerpt is still in its unit's saved text exactly once. */
export function findingCurrency(
  finding: Pick<Finding, "excerpt" | "excerptVerified" | "sourceUnit">,
  units: readonly Pick<SourceUnit, "title" | "content">[],
): Exclude<FindingCurrency, "pending"> {
  const excerpt = finding.excerptVerified ? finding.excerpt : null;
  if (excerpt == null || excerpt.trim() === "" || finding.sourceUnit === null || units.length === 0) return "unknown";
  const matching = units.filter((u) => u.title === finding.sourceUnit);
  if (matching.length !== 1 || matching[0].content === "") return "unknown";
  const count = countOccurrences(matching[0].content, excerpt);
  if (count === 0) return "changed";
  return count === 1 ? "current" : "unknown";
}

export type OpenFailure = "missing" | "unreachable" | "network" | "other";

/** Native failure texts the page tells apart, first match wins. */
const FAILURE_MARKS: [string, OpenFailure][] = [
  [SOURCE_NOT_FOUND, "missing"],
  [SOURCE_UNREACHABLE, "unreachable"],
  [UNSUPPORTED_NETWORK_PATH, "network"],
];

export function openFailureReason(error: unknown): OpenFailure {
  const text = failureText(error);
  return FAILURE_MARKS.find(([mark]) => text.includes(mark))?.[1] ?? "other";
}

/** Help for a failed opening; a text per platform where the two differ. */
const FAILURE_HELP: Record<OpenFailure, string | Record<SourceKind, string>> = {
  unreachable: "We can't reach this project right now. Check that its drive is connected, then try again.",
  network: "Scrivener can't open projects from a network location. Copy the project to this computer to use this link.",
  missing: {
    scrivener: "We can't find this project at its saved location. Remove it and add it again from its new location.",
    final_draft: "We can't find this script at its saved location. Remove it and add it again from its new location.",
  },
  other: {
    scrivener: "We couldn't open Scrivener. Open your project and find the document there.",
    final_draft: "Couldn't open the script. Open it in your writing app and select the scene manually.",
  },
};

function failureHelp(reason: OpenFailure, platform: SourceKind): string {
  const help = FAILURE_HELP[reason];
  return typeof help === "string" ? help : help[platform];
}

interface Keyed<T> {
  key: string;
  value: T;
}

/**
 * The writing application's id (a Scrivener binder UUID) of one of the service's
 * documents, asked of the native registry: undefined while asking (or when not
 * asked), null when none is known or the question failed. An answer that arrives
 * for a document the caller no longer names is dropped.
 */
export function useResolvedExternalId(request: { projectPath: string; documentId: string } | null): string | null | undefined {
  const key = request === null ? null : JSON.stringify([request.projectPath, request.documentId]);
  const [kept, setKept] = useState<Keyed<string | null> | null>(null);
  useEffect(() => {
    if (key === null) return;
    const [projectPath, documentId] = JSON.parse(key) as [string, string];
    let current = true;
    native
      .resolveExternalId({ projectPath, documentId })
      .then(
        (id) => (typeof id === "string" ? id : null),
        () => null,
      )
      .then((id) => {
        if (current) setKept({ key, value: id });
      });
    return () => {
      current = false;
    };
  }, [key]);
  return key !== null && kept?.key === key ? kept.value : undefined;
}

export interface OpenInWritingAppButtonProps {
  platform: SourceKind;
  /** The watched source's path. */
  projectPath: string | null;
  /** The service's document id. */
  documentId: string | null;
}

export function OpenInWritingAppButton({ platform, projectPath, documentId }: OpenInWritingAppButtonProps) {
  const key = JSON.stringify([platform, projectPath, documentId]);
  const [failure, setFailure] = useState<Keyed<OpenFailure> | null>(null);
  const [inFlight, setInFlight] = useState<string | null>(null);
  const inFlightRef = useRef<string | null>(null);
  const helpId = useId();
  const atDocument = OPENS_AT_DOCUMENT[platform];
  const resolves = atDocument && !!projectPath && !!documentId;
  const resolved = useResolvedExternalId(resolves ? { projectPath: projectPath!, documentId: documentId! } : null);

  // undefined while resolving; null when no document can be named.
  const targetId = resolves ? resolved : null;
  const resolving = targetId === undefined;
  const canOpen = atDocument ? typeof targetId === "string" : !!projectPath;
  const reason = failure?.key === key ? failure.value : null;

  const open = async () => {
    if (!canOpen || inFlightRef.current === key) return;
    setFailure(null);
    inFlightRef.current = key;
    setInFlight(key);
    try {
      await native.openInNativeApp(projectPath!, atDocument ? (targetId as string) : "");
    } catch (error) {
      setFailure({ key, value: openFailureReason(error) });
    } finally {
      if (inFlightRef.current === key) {
        inFlightRef.current = null;
        setInFlight(null);
      }
    }
  };

  let help: string;
  if (resolving) help = "Finding this document…";
  else if (reason) help = failureHelp(reason, platform);
  else if (atDocument && targetId === null) help = "We can't tell which document this is. Open your project in Scrivener and find it there.";
  else if (atDocument) help = "Opens this document in Scrivener. Find the passage yourself once it opens.";
  else help = "Opens the script in your default app. Select the scene manually.";

  return (
    <div className="flex flex-col items-start gap-1">
      <Button variant="outline" size="xs" disabled={!canOpen || inFlight === key} aria-describedby={helpId} onClick={() => void open()}>
        <ExternalLink aria-hidden="true" />
        {atDocument ? "Open document" : "Open script"}
      </Button>
      <p id={helpId} className="text-xs text-muted-foreground">
        {help}
      </p>
    </div>
  );
}

const COPY_TEXTS = {
  changed: "This passage has changed since it was checked.",
  copied: "Quote copied.",
  failed: "Couldn't copy. Select the passage above and copy it manually.",
} as const;

export interface CopyQuoteButtonProps {
  finding: Finding;
  /** The units as the last save has them, read when the writer copies. */
  currentUnits: () => readonly SourceUnit[];
  currency: FindingCurrency;
}

/** Copies a finding's verified excerpt, after making sure the saved file still holds it. */
export function CopyQuoteButton({ finding, currentUnits, currency }: CopyQuoteButtonProps) {
  // The message belongs to the finding it was shown for.
  const [message, setMessage] = useState<Keyed<keyof typeof COPY_TEXTS> | null>(null);
  if (currency !== "current" || !finding.excerptVerified || !finding.excerpt) return null;
  const excerpt = finding.excerpt;

  const copy = async () => {
    if (findingCurrency(finding, currentUnits()) !== "current") {
      setMessage({ key: finding.id, value: "changed" });
      return;
    }
    try {
      await navigator.clipboard.writeText(excerpt);
      setMessage({ key: finding.id, value: "copied" });
    } catch {
      setMessage({ key: finding.id, value: "failed" });
    }
  };

  const shown = message?.key === finding.id ? COPY_TEXTS[message.value] : null;
  return (
    <div className="flex flex-col items-start gap-1">
      <Button variant="outline" size="xs" onClick={() => void copy()}>
        <Copy aria-hidden="true" />
        Copy quote
      </Button>
      <p role="status" className="text-xs text-muted-foreground">
        {shown}
      </p>
    </div>
  );
}
