import { CircleAlert, X } from "lucide-react";
import { useId, type AriaRole, type ReactNode } from "react";
import { mergeClassNames } from "./classNames";

export type NoticeTone = "neutral" | "warning" | "destructive";

const TONES: Record<NoticeTone, { box: string; icon: string; role: AriaRole }> = {
  neutral: { box: "border-border bg-muted/50", icon: "text-muted-foreground", role: "status" },
  warning: { box: "border-warning/30 bg-warning/10", icon: "text-warning", role: "status" },
  destructive: { box: "border-destructive/30 bg-destructive/10", icon: "text-destructive", role: "alert" },
};

export interface NoticeBoxProps {
  title: ReactNode;
  detail?: ReactNode;
  tone?: NoticeTone;
  icon?: ReactNode;
  action?: ReactNode;
  onDismiss?: () => void;
  dismissLabel?: string;
  role?: AriaRole;
  /** Off when a container around the box announces it instead. */
  live?: boolean;
  className?: string;
}

export function NoticeBox({
  title,
  detail,
  tone = "neutral",
  icon,
  action,
  onDismiss,
  dismissLabel = "Dismiss",
  role,
  live = true,
  className,
}: NoticeBoxProps) {
  const titleId = useId();
  const look = TONES[tone];
  return (
    <div
      data-slot="notice-box"
      data-tone={tone}
      role={live ? (role ?? look.role) : undefined}
      aria-labelledby={live ? titleId : undefined}
      className={mergeClassNames("flex items-start gap-3 rounded-md border px-3 py-2.5 text-sm", look.box, className)}
    >
      {icon ? (
        <span aria-hidden="true" className={mergeClassNames("mt-0.5 shrink-0 [&_svg]:size-4", look.icon)}>
          {icon}
        </span>
      ) : null}
      <div className="min-w-0 flex-1">
        <p id={titleId} className="font-medium text-foreground">
          {title}
        </p>
        {detail ? <div className="text-muted-foreground">{detail}</div> : null}
        {action ? <div className="mt-2">{action}</div> : null}
      </div>
      {onDismiss ? (
        <button
          type="button"
          aria-label={dismissLabel}
          aria-describedby={titleId}
          onClick={onDismiss}
          className="-mt-1.5 -mr-2 inline-flex size-11 shrink-0 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-accent-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 lg:-mt-0.5 lg:-mr-1 lg:size-6"
        >
          <X aria-hidden="true" className="size-4" />
        </button>
      ) : null}
    </div>
  );
}

/** A failure text under a control, announced as an alert. */
export function ErrorLine({ text, className }: { text: string | null | undefined; className?: string }) {
  if (!text) return null;
  return (
    <p role="alert" className={mergeClassNames("flex items-start gap-2 text-sm text-destructive", className)}>
      <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
      <span>{text}</span>
    </p>
  );
}
