// The first check of a newly indexed manuscript, and the coverage of a check that
// found nothing: what it examined, and why it may not be an all-clear.
import { CircleCheck, CircleDashed } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ValidationResult } from "../client/validation";
import { catalogueEntry, errorCodeFor, errorMessageFor } from "../state/errors";
import { formatDateTime } from "../state/format";
import { companionStore, selectSourceSettings, selectValidationState, useCompanion, useCompanionRecord } from "../state/store";
import { useSourceServices } from "../services/sources/sessionManager";
import { PENDING_PUBLISH_TEXT, STILL_READING_TEXT } from "../services/validation/runner";
import { useValidation } from "../services/validation/useValidation";
import { Button } from "../ui/button";
import { coverageOf, firstCheckVerdict, STILL_LEARNING_TITLE } from "./coverage";

export const FIRST_CHECK_START_LIMIT_MS = 15_000;
const FIRST_FINDINGS_SHOWN = 3;
export const ALREADY_RAN_NOT_SHOWN = "Your first check of this manuscript ran before it was added again, and its findings are not shown here. Check it now to see them.";

type Phase = "waiting" | "started" | "not_started" | "already_ran";

function Titled({ title, text }: { title: string | null; text: string }) {
  return (
    <div className="flex flex-col gap-1">
      {title !== null && <p className="font-medium">{title}</p>}
      <p className="text-muted-foreground">{text}</p>
    </div>
  );
}

const PENDING_TEXTS: readonly string[] = [STILL_READING_TEXT, PENDING_PUBLISH_TEXT];

export function FirstCheckSummary({ path }: { path: string }) {
  const services = useSourceServices();
  const focusedPath = useCompanion((s) => s.focusedPath);
  const v = useCompanionRecord((s) => selectValidationState(s, path));
  const frequency = useCompanion((s) => selectSourceSettings(s, path).frequency);
  const validation = useValidation();
  const [phase, setPhase] = useState<Phase>("waiting");
  const started = useRef(false);
  // The first check's outcome stands once it is known: a later sync or check that fails is told on the dashboard.
  const [firstCompleted, setFirstCompleted] = useState(false);
  if (!firstCompleted && phase === "started" && v.status === "complete" && validation.coverageResults) setFirstCompleted(true);

  const attemptStart = () => {
    if (started.current || services === null) return;
    const store = companionStore.getState();
    if (store.focusedPath !== path) {
      store.setFocusedPath(path);
      return;
    }
    started.current = true;
    if (!store.claimFirstCheck(path)) {
      setPhase("already_ran");
      return;
    }
    setPhase("started");
    store.setLastChangeDetectedAtFor(path, null);
    validation.runValidation();
  };

  // Starting is the effect and the phase is the store's answer to the claim; a new
  // validation facade alone must not pull the focus back to this source.
  // eslint-disable-next-line react-hooks/set-state-in-effect, react-hooks/exhaustive-deps -- deliberate triggers, see above
  useEffect(attemptStart, [services, focusedPath, path]);

  useEffect(() => {
    const timer = setTimeout(() => {
      if (!started.current) setPhase("not_started");
    }, FIRST_CHECK_START_LIMIT_MS);
    return () => clearTimeout(timer);
  }, []);

  let content;
  if (phase === "already_ran" && v.results === null) {
    // Its findings went with the manuscript's removal: nothing here would show them, so offer the check instead.
    content = (
      <div className="flex flex-col items-start gap-2">
        <Titled title={null} text={ALREADY_RAN_NOT_SHOWN} />
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            setPhase("started");
            validation.runValidation();
          }}
        >
          Check now
        </Button>
      </div>
    );
  } else if (phase === "already_ran") {
    content = <p className="text-muted-foreground">Your first check already ran for this manuscript. Open Quillory to see it or check again.</p>;
  } else if (phase === "not_started") {
    content = (
      <div className="flex flex-col items-start gap-2">
        <Titled title="The check hasn't started" text="Quillory couldn't start checking just yet. Your manuscript is saved." />
        <Button variant="outline" size="sm" onClick={attemptStart}>
          Check now
        </Button>
      </div>
    );
  } else if (v.status === "error" && !firstCompleted) {
    const pending = validation.error?.name === "PendingIngestionError" || PENDING_TEXTS.includes(v.error ?? "");
    if (pending) {
      content = (
        <Titled
          title={STILL_LEARNING_TITLE}
          text="Quillory hasn't finished reading your manuscript, so it has nothing to check against yet. Run a check once it finishes."
        />
      );
    } else {
      const error = validation.error ?? new Error(v.error ?? "");
      const code = errorCodeFor(error) ?? v.errorCode ?? "app_error";
      content = (
        <div className="flex flex-col gap-1">
          <p className="font-medium">{catalogueEntry(code).title}</p>
          <p className="text-muted-foreground">{errorMessageFor(code, error)}</p>
          <p className="text-muted-foreground">Your manuscript is saved. Open Quillory and check again when you're ready.</p>
        </div>
      );
    }
  } else if ((v.status === "complete" || firstCompleted) && validation.coverageResults) {
    const findings = validation.findings;
    if (findings.length > 0) {
      const n = findings.length;
      content = (
        <div className="flex flex-col gap-2">
          <p className="font-medium">{`${n} possible ${n === 1 ? "issue" : "issues"} found`}</p>
          <ul className="flex flex-col gap-2">
            {findings.slice(0, FIRST_FINDINGS_SHOWN).map((f) => (
              <li key={f.id}>
                <p>{f.message}</p>
                {f.excerptVerified && f.excerpt ? <blockquote className="border-l-2 pl-2 italic text-muted-foreground">{f.excerpt}</blockquote> : null}
              </li>
            ))}
          </ul>
        </div>
      );
    } else {
      const verdict = firstCheckVerdict(validation.coverageResults);
      content = <Titled title={verdict.title} text={verdict.text} />;
    }
  } else {
    content = <p className="text-muted-foreground">Checking your manuscript…</p>;
  }

  const running = v.status === "validating" || v.status === "pending_ingestion";
  return (
    <div data-slot="first-check" aria-live="polite" className="w-full rounded-lg border p-4 text-left text-sm">
      {content}
      {!running && (
        <p className="mt-3 text-xs text-muted-foreground">
          {frequency === "manual"
            ? "This first check is part of setup. After this, Quillory checks when you choose Check now."
            : "This first check is part of setup. After this, Quillory checks after you save."}
        </p>
      )}
    </div>
  );
}

export function CoverageSummary({ results, scopedUnit }: { results: ValidationResult; scopedUnit: string | null }) {
  const coverage = coverageOf(results, scopedUnit, formatDateTime);
  const Icon = coverage.clear ? CircleCheck : CircleDashed;
  return (
    <section aria-live="polite" className="flex flex-col gap-2 rounded-lg border p-4 text-sm">
      <div className="flex items-center gap-2">
        <Icon aria-hidden="true" className={coverage.clear ? "size-5 text-success" : "size-5 text-muted-foreground"} />
        <p className="font-medium">{coverage.title}</p>
      </div>
      {coverage.caveat && <p className="text-muted-foreground">{coverage.caveat}</p>}
      <ul aria-label="What this check covered" className="flex flex-col gap-0.5 text-xs text-muted-foreground">
        {coverage.lines.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
    </section>
  );
}
