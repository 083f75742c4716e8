// A titled message for a whole area (empty, failed, unreachable), with an
// optional retry; also the story bible's "unreachable" message.
import { TriangleAlert, type LucideIcon } from "lucide-react";
import { useId } from "react";
import { Button } from "./button";
import { mergeClassNames } from "./classNames";

export interface StateMessageProps {
  title: string;
  description?: string;
  onRetry?: () => void;
  retrying?: boolean;
  retryLabel?: string;
  icon?: LucideIcon;
  align?: "center" | "start";
  /** A heading of this level; a paragraph without one. */
  headingLevel?: 1 | 2 | 3 | 4 | 5 | 6;
  role?: string;
  /** Off when a container around the message announces instead. */
  live?: boolean;
  className?: string;
}

export function StateMessage({
  title,
  description,
  onRetry,
  retrying = false,
  retryLabel = "Try again",
  icon: Icon,
  align = "center",
  headingLevel,
  role,
  live = true,
  className,
}: StateMessageProps) {
  const id = useId();
  const titleId = `${id}-title`;
  const descriptionId = `${id}-description`;
  const centred = align === "center";
  const Title = headingLevel ? (`h${headingLevel}` as const) : "p";
  const icon = Icon ? <Icon aria-hidden="true" className={mergeClassNames("shrink-0 text-muted-foreground", centred ? "size-8" : "size-4")} /> : null;

  return (
    <div
      role={live ? (role ?? (centred ? "alert" : "status")) : undefined}
      aria-labelledby={titleId}
      aria-describedby={description ? descriptionId : undefined}
      data-slot="state-message"
      className={mergeClassNames(
        "flex flex-col gap-2",
        centred ? "mx-auto max-w-sm items-center py-8 text-center" : "items-start text-left",
        className,
      )}
    >
      {centred && icon}
      <div className={mergeClassNames("flex gap-2", centred ? "justify-center" : "items-center")}>
        {!centred && icon}
        <Title id={titleId} className={mergeClassNames("text-sm font-medium", centred && "text-balance")}>
          {title}
        </Title>
      </div>
      {description && (
        <p id={descriptionId} className="text-sm text-muted-foreground">
          {description}
        </p>
      )}
      {onRetry && (
        <Button
          variant="outline"
          size="sm"
          aria-disabled={retrying || undefined}
          onClick={() => {
            if (!retrying) onRetry();
          }}
        >
          {retrying ? "Trying again…" : retryLabel}
        </Button>
      )}
    </div>
  );
}

export function StoryBibleUnreachable({ onRetry }: { onRetry: () => void }) {
  return (
    <StateMessage
      align="start"
      role="alert"
      icon={TriangleAlert}
      title="We couldn't reach your Story Bible."
      description="Nothing was read, so this isn't a claim about your manuscript. Try again in a moment."
      retryLabel="Retry"
      onRetry={onRetry}
    />
  );
}
