// Two cards for when a registered source and the manuscripts on disk disagree:
// a source whose path is gone (point the companion at the moved project), and a
// newly watched path that carries a registered source's identity (keep both, or
// let the new path take over). The native side decides what is the same source.
import { CircleAlert, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { currentOwnerEpoch, ownerLease, startWatching } from "../services/conventions";
import { native, plugins, type IdentityConflictInfo, type SourceKind } from "../bridge/native";
import { companionStore, platformForPath, selectSource, useCompanion } from "../state/store";
import { Button } from "../ui";
import { pathBaseName } from "../ui/labels";

const RELINK_REFUSED = {
  final_draft:
    "That script is not the one this source was registered with, so it was not relinked. Final Draft files carry no project identifier, so a script edited since the move cannot be matched — re-add it as a new source.",
  scrivener: "That project is not the one this source was registered with, so it was not relinked. Choose the moved copy of the original project.",
} as const;

const RELINK_DIALOGS: Record<SourceKind, Record<string, unknown>> = {
  scrivener: { multiple: false, directory: true },
  final_draft: { multiple: false, directory: false, filters: [{ name: "Final Draft script", extensions: ["fdx"] }] },
};
const RELINK_PROMPT = {
  final_draft: "This script is no longer where it was registered. Point the Companion at its new location to keep its existing checks.",
  scrivener: "This project is no longer where it was registered. Point the Companion at its new location to keep its existing checks.",
} as const;

const UNREADABLE = "The chosen location could not be read, so nothing was relinked";
export const CHOICE_NOT_SAVED = "That could not be saved, so nothing changed.";

function SmallAlert({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" className="rounded-md border border-destructive/30 bg-destructive/10 px-2 py-1.5 text-xs text-destructive">
      {text}
    </p>
  );
}

export function RelinkCard({ path, onRelinked }: { path: string; onRelinked(newPath: string): void }) {
  const platform = platformForPath(path);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const locate = async () => {
    setError(null);
    setBusy(true);
    const epoch = currentOwnerEpoch();
    const generation = companionStore.getState().authGeneration;
    const accountChanged = () => currentOwnerEpoch() !== epoch || companionStore.getState().authGeneration !== generation;
    try {
      const chosen = await plugins.dialogOpen(RELINK_DIALOGS[platform]);
      if (typeof chosen !== "string") return;
      const relinked = await native.relinkSource({ originalPath: path, newPath: chosen, transitionEpoch: epoch });
      if (accountChanged()) return;
      if (relinked === true) onRelinked(chosen);
      else setError(RELINK_REFUSED[platform]);
    } catch (failure) {
      if (accountChanged()) return;
      // A command's plain error text is not shown; only an error object's message is.
      const message = failure instanceof Error ? failure.message : "";
      setError(message !== "" ? `${UNREADABLE}: ${message}` : `${UNREADABLE}.`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-label="Project not found" className="flex gap-3 rounded-lg border border-destructive/30 bg-destructive/5 p-3 text-sm">
      <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
      <div className="flex min-w-0 flex-1 flex-col items-start gap-2">
        <p className="font-medium">Project not found</p>
        <p className="text-xs text-muted-foreground">{RELINK_PROMPT[platform]}</p>
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void locate()}>
          {busy ? "Relinking…" : "Locate moved project…"}
        </Button>
        <SmallAlert text={error} />
      </div>
    </section>
  );
}

/** A path's last non-empty component and the folder before it (with its separator). */
function nameAndFolder(path: string): [name: string, folder: string] {
  const name = pathBaseName(path);
  const at = path.lastIndexOf(name);
  const folder = at > 0 ? path.slice(0, at) : "";
  return [name, folder === "" ? path : folder];
}

export function IdentityConflictCard({ path }: { path: string }) {
  const pending = useCompanion((s) => selectSource(s, path).sync?.identityChoicePending === true);
  const [conflict, setConflict] = useState<IdentityConflictInfo | null>(null);
  const [hidden, setHidden] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const notNow = useRef<HTMLButtonElement>(null);

  // A new path or a new pending choice asks again, even after "Not now".
  const [askedFor, setAskedFor] = useState({ path, pending });
  if (askedFor.path !== path || askedFor.pending !== pending) {
    setAskedFor({ path, pending });
    setHidden(false);
  }

  useEffect(() => {
    let live = true;
    native.getIdentityConflict({ projectPath: path, transitionEpoch: currentOwnerEpoch() }).then(
      (answer) => {
        if (live) setConflict(answer && typeof answer.stored_path === "string" ? answer : null);
      },
      () => {
        if (live) setConflict(null);
      },
    );
    return () => {
      live = false;
    };
  }, [path, pending]);

  const shown = conflict !== null && !hidden;
  useEffect(() => {
    if (shown) notNow.current?.focus();
  }, [shown]);

  if (!shown) return null;

  const choose = async (choice: "separate" | "replace") => {
    setSaving(true);
    setError(null);
    try {
      const applied = await native.resolveIdentityConflict({ projectPath: path, choice, transitionEpoch: currentOwnerEpoch() });
      if (applied !== true) {
        setError(CHOICE_NOT_SAVED);
        return;
      }
      if (choice === "replace") {
        companionStore.getState().removeWatchedPath(conflict.stored_path);
        await native.stopWatching(ownerLease(conflict.stored_path)).catch(() => undefined);
      }
      // Restarted so that the watcher runs under the decision.
      await native.stopWatching(ownerLease(path)).catch(() => undefined);
      await startWatching(ownerLease(path)).catch(() => undefined);
      setConflict(null);
      companionStore.getState().setSyncStateFor(path, { identityChoicePending: false });
    } catch {
      setError(CHOICE_NOT_SAVED);
    } finally {
      setSaving(false);
    }
  };

  const [newName, newFolder] = nameAndFolder(conflict.new_path);
  const [storedName, storedFolder] = nameAndFolder(conflict.stored_path);
  return (
    <section role="group" aria-label="Possible copy" className="flex gap-3 rounded-lg border p-3 text-sm">
      <Copy aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
      <div className="flex min-w-0 flex-1 flex-col items-start gap-2">
        <p className="font-medium">This looks like a copy of a manuscript you already added</p>
        <p className="text-xs text-muted-foreground">
          {`‘${newName}’ in ${newFolder} matches ‘${storedName}’ in ${storedFolder}, which is still there. Nothing is sent until you choose.`}
        </p>
        <div className="flex flex-wrap gap-2">
          <Button ref={notNow} size="sm" variant="outline" disabled={saving} onClick={() => setHidden(true)}>
            Not now
          </Button>
          <Button size="sm" variant="outline" disabled={saving} onClick={() => void choose("separate")}>
            Keep both as separate manuscripts
          </Button>
          <Button size="sm" variant="outline" disabled={saving} onClick={() => void choose("replace")}>
            I moved it — use this one instead
          </Button>
        </div>
        <p className="text-xs text-muted-foreground">If you use this one instead, your old copy will stop syncing. Nothing in either file is changed.</p>
        <SmallAlert text={error} />
      </div>
    </section>
  );
}
