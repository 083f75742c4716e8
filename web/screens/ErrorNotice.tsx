// The notice a view shows for one code of the error catalogue: its title,
// detail, tone and action, or the help link when the view offers no action.
import { AlertTriangle, CircleAlert, CircleHelp, Info } from "lucide-react";
import type { ReactNode } from "react";
import { catalogueEntry, helpLinkFor, openInBrowser, type ErrorCode } from "../state/errors";
// Piece by piece: the frame shows this notice before the rest of the kit loads.
import { Button } from "../ui/button";
import { mergeClassNames } from "../ui/classNames";
import { NoticeBox } from "../ui/notice";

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
