// The account's default project: the destination of every watched source that
// has not picked one of its own. New projects are created here and become the
// default at once.
import { useId, useState } from "react";
import { useProjects } from "../services/sources/projects";
import { companionStore, useCompanion } from "../state/store";
import { Button, Input } from "../ui";

export const NATIVE_SELECT =
  "h-9 w-full rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:opacity-50 dark:bg-input/30 max-lg:min-h-11";

const CREATE_FAILED = "Couldn't create that project. Try again.";

function RetryButton({ onRetry }: { onRetry: () => void }) {
  return (
    <button type="button" className="underline underline-offset-2" onClick={onRetry}>
      Retry
    </button>
  );
}

export function DefaultProjectPicker() {
  const token = useCompanion((s) => s.token);
  const activeProjectId = useCompanion((s) => s.activeProjectId);
  const { projects, status, errorKind, createProject, retry } = useProjects();
  const [name, setName] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const headingId = useId();

  const heading = (
    <h4 id={headingId} className="text-sm font-semibold">
      Default project
    </h4>
  );
  if (!token) {
    return (
      <div className="flex flex-col gap-1">
        {heading}
        <p className="text-sm text-muted-foreground">Sign in to choose a default project.</p>
      </div>
    );
  }

  const create = async () => {
    const trimmed = name.trim();
    setFailure(null);
    setCreating(true);
    try {
      const project = await createProject(trimmed);
      companionStore.getState().setActiveProjectId(project.id);
      setName("");
    } catch {
      setFailure(CREATE_FAILED);
    } finally {
      setCreating(false);
    }
  };

  return (
    <div className="flex flex-col gap-2">
      {heading}
      <p className="text-sm text-muted-foreground">Used for any watched folder that hasn't picked its own. Each folder can override this in its card below.</p>
      <select
        aria-label="Default Quillory project"
        className={NATIVE_SELECT}
        value={activeProjectId ?? ""}
        disabled={status === "loading"}
        onChange={(e) => companionStore.getState().setActiveProjectId(e.target.value === "" ? null : e.target.value)}
      >
        <option value="">{status === "loading" ? "Loading projects…" : "No default"}</option>
        {projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      {status === "error" && (
        <p role="alert" className="text-sm text-destructive">
          {errorKind === "connectivity" ? "Couldn't load your projects. Check your connection and try again." : "Couldn't load your projects. Try again."}{" "}
          <RetryButton onRetry={retry} />
        </p>
      )}
      {status === "stale" && (
        <p role="alert" className="text-sm text-muted-foreground">
          This list may be out of date. <RetryButton onRetry={retry} />
        </p>
      )}
      <div className="flex gap-2">
        <Input aria-label="New project name" placeholder="New project name" value={name} onChange={(e) => setName(e.target.value)} />
        <Button size="sm" disabled={creating || name.trim() === ""} onClick={() => void create()}>
          Create project
        </Button>
      </div>
      {failure && (
        <p role="alert" className="text-sm text-destructive">
          {failure}
        </p>
      )}
    </div>
  );
}
