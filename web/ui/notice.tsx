import { AlertTriangle, CircleAlert, CircleHelp, Info, X } from "lucide-react";
import { useId, type AriaRole, type ReactNode } from "react";
import { catalogueEntry, helpLinkFor, openInBrowser, type ErrorCode } from "../state/errors";
import { Button } from "./button";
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

const ERROR_TONES = {
  error: { tone: "destructive", Icon: CircleAlert, role: "alert" },
  warning: { tone: "warning", Icon: AlertTriangle, role: "status" },
  info: { tone: "neutral", Icon: Info, role: "status" },
} as const;

export interface ErrorNoticeProps {
  code: ErrorCode;
  onAction?: () => void;
  onClose?: () => void;
  detail?: ReactNode;
  /** Lets a view move focus to the notice. */
  focusRef?: React.Ref<HTMLDivElement>;
  className?: string;
}

/** The notice a view shows for one catalogue code. */
export function ErrorNotice({ code, onAction, onClose, detail, focusRef, className }: ErrorNoticeProps) {
  const entry = catalogueEntry(code);
  const { tone, Icon, role } = ERROR_TONES[entry.tone];
  let actionRow: ReactNode = null;
  if (onAction) {
    actionRow = (
      <div className="flex flex-wrap items-center gap-3">
        <Button variant="outline" size="xs" onClick={onAction}>
          {entry.actionLabel}
        </Button>
        <span className="inline-flex items-center gap-1 text-xs text-muted-foreground">
          <CircleHelp aria-hidden="true" className="size-3" />
          More help is in the Quillory help center.
        </span>
      </div>
    );
  } else if (!onClose) {
    actionRow = (
      <Button variant="outline" size="xs" onClick={() => openInBrowser(helpLinkFor(entry))}>
        <CircleHelp aria-hidden="true" />
        Learn more
      </Button>
    );
  }
  return (
    <div ref={focusRef} tabIndex={-1} role={role} data-slot="error-notice" data-code={code} className={mergeClassNames("rounded-md outline-none", className)}>
      <NoticeBox
        live={false}
        tone={tone}
        icon={<Icon />}
        title={entry.title}
        detail={detail ?? entry.detail}
        action={actionRow}
        onDismiss={onClose}
        dismissLabel={`Dismiss: ${entry.title}`}
      />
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
