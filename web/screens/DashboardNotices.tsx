// Small status views of the findings dashboard for the focused source: the
// overall status banner, the notice that a save will be checked, the lines that
// say which save the shown check covers, and the units the last sync did not send.
import {
  Ban,
  CircleAlert,
  CircleHelp,
  Clock,
  CloudAlert,
  Eye,
  FileWarning,
  LoaderCircle,
  PauseCircle,
  Unlink,
  WifiOff,
  type LucideIcon,
} from "lucide-react";
import { useId, type ReactNode } from "react";
import { CHANGE_DETECTED_TITLE, savePickedUpText, type ErrorActionKind } from "../state/errors";
import { coverageStateLabels, setAsideReasonText, setAsideUnitText } from "../state/findings";
import { formatDateTime } from "../state/format";
import type { BannerKind, StatusBanner } from "../state/status";
import { selectSource, useCompanion, useCompanionRecord } from "../state/store";
import { Badge, Button, mergeClassNames } from "../ui";
import { Spinner } from "./Spinner";

type BannerTone = StatusBanner["tone"];

const TONE_STYLES: Record<BannerTone, { box: string; icon: string }> = {
  error: { box: "border-destructive/30 bg-destructive/5", icon: "text-destructive" },
  warning: { box: "border-warning/40 bg-warning/10", icon: "text-warning" },
  info: { box: "border-border bg-muted/50", icon: "text-muted-foreground" },
  success: { box: "border-success/30 bg-success/5", icon: "text-success" },
};

const KIND_ICONS: Record<BannerKind, { Icon: LucideIcon; spins?: boolean }> = {
  relink_required: { Icon: Unlink },
  error: { Icon: CircleAlert },
  connecting: { Icon: LoaderCircle, spins: true },
  syncing: { Icon: LoaderCircle, spins: true },
  validating: { Icon: LoaderCircle, spins: true },
  offline: { Icon: WifiOff },
  cloud_sync_warning: { Icon: CloudAlert },
  watching: { Icon: Eye },
  idle: { Icon: PauseCircle },
};

function ToneBox({ tone, icon, children, label }: { tone: BannerTone; icon: ReactNode; children: ReactNode; label?: string }) {
  return (
    <div role="status" aria-label={label} className={mergeClassNames("flex items-start gap-3 rounded-md border px-3 py-2.5 text-sm", TONE_STYLES[tone].box)}>
      <span aria-hidden="true" className={mergeClassNames("mt-0.5 shrink-0 [&_svg]:size-4", TONE_STYLES[tone].icon)}>
        {icon}
      </span>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

export function SourceStatusBanner({ status, onAction, still = false }: { status: StatusBanner; onAction?: (kind: ErrorActionKind) => void; still?: boolean }) {
  const { Icon, spins } = KIND_ICONS[status.kind];
  return (
    <ToneBox tone={status.tone} icon={spins ? <Spinner still={still} /> : <Icon />}>
      <div className="flex flex-wrap items-start gap-x-3 gap-y-2">
        <div className="min-w-0 flex-1">
          <p className="font-medium">{status.title}</p>
          <p className="text-xs text-muted-foreground">{status.detail}</p>
        </div>
        {status.action && onAction ? (
          <Button variant="outline" size="xs" onClick={() => onAction(status.action!.kind)}>
            {status.action.label}
          </Button>
        ) : null}
      </div>
    </ToneBox>
  );
}

export function ChangeQueuedNotice({ delayMs }: { delayMs: number }) {
  return (
    <ToneBox tone="info" icon={<Clock />}>
      <p className="font-medium">{CHANGE_DETECTED_TITLE}</p>
      <p className="text-xs text-muted-foreground">{savePickedUpText(delayMs)}</p>
    </ToneBox>
  );
}

/** A time element for a valid ISO-8601 text; null otherwise. */
export function formatCheckedAt(iso: string): ReactNode {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return null;
  return <time dateTime={iso}>{formatDateTime(new Date(time))}</time>;
}

export interface CheckCurrencyInputs {
  completedAt?: string | null;
  completedSaveRevision?: number | null;
  completedPartial?: boolean;
  lastCheckedAt?: string | null;
  restoredFromService?: boolean;
  status?: string;
  observedSaveRevision?: number;
}

/** The lines under the check buttons saying which save the shown check covers. */
export function checkCurrencyLines(v: CheckCurrencyInputs): ReactNode[] {
  const lines: ReactNode[] = ["Checks read the saved file. Save in your writing app before checking."];
  const newer = (v.observedSaveRevision ?? 0) > (v.completedSaveRevision ?? 0);
  if (v.completedAt) {
    const at = formatCheckedAt(v.completedAt);
    lines.push(
      // The time is the check's, so it stands beside the check, before the save it covered.
      <>
        {v.completedPartial === true ? "Partly checked" : "Checked"}
        {at ? <> at {at}</> : null}
        {v.completedSaveRevision != null ? `${at ? "," : ""} as of ${newer ? "an earlier save" : "your last save"}` : null}
        {"."}
        {newer ? " Newer saves have not been checked." : null}
      </>,
    );
  } else if (v.restoredFromService === true) {
    lines.push("Showing the last check Quillory kept for this manuscript. Check again to bring it up to date.");
  } else if (v.lastCheckedAt) {
    const at = formatCheckedAt(v.lastCheckedAt);
    lines.push(<>Only part of it checked in this session{at ? <>, {at}</> : null}.</>);
  } else {
    lines.push("Not checked yet in this session.");
  }
  if (v.status === "error") lines.push("The latest check did not finish.");
  return lines;
}

export function CheckCurrencyNote({ path }: { path: string }) {
  // Only what the lines read: the check's record changes at each of its steps, the lines at few.
  const inputs = useCompanionRecord((s): CheckCurrencyInputs => {
    const { validation: v, sync } = selectSource(s, path);
    return {
      completedAt: v?.completedAt,
      completedSaveRevision: v?.completedSaveRevision,
      completedPartial: v?.completedPartial,
      lastCheckedAt: v?.lastCheckedAt,
      restoredFromService: v?.restoredFromService,
      status: v?.status === "error" ? "error" : undefined,
      observedSaveRevision: sync?.observedSaveRevision ?? 0,
    };
  });
  const lines = checkCurrencyLines(inputs);
  return (
    <div role="status" className="flex flex-col gap-0.5 text-xs text-muted-foreground">
      {lines.map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </div>
  );
}

interface NotSentItem {
  key: string;
  name: string;
  state: "skipped" | "unreadable";
  reason: string | null;
}

const STATE_LOOKS = {
  skipped: { Icon: Ban, label: coverageStateLabels.skipped },
  unreadable: { Icon: FileWarning, label: coverageStateLabels.unreadable },
} as const;

export function NotSentItemsList({ path }: { path: string }) {
  const setAside = useCompanion((s) => selectSource(s, path).sync?.setAside);
  const unreadable = useCompanion((s) => selectSource(s, path).sync?.unreadable);
  const headingId = useId();
  if (setAside === undefined && unreadable === undefined) {
    return (
      <p className="flex items-center gap-2 text-xs text-muted-foreground">
        <CircleHelp aria-hidden="true" className="size-3.5" />
        {`${coverageStateLabels.unknown}: sync to see which items were not sent.`}
      </p>
    );
  }
  const items: NotSentItem[] = [
    ...(setAside ?? []).map((u) => ({ key: u.external_id, name: u.title || "Untitled", state: "skipped" as const, reason: setAsideUnitText(u) })),
    ...(unreadable ?? []).map((u) => ({ key: u.external_id, name: "Unnamed item", state: "unreadable" as const, reason: setAsideReasonText(u.code) })),
  ];
  if (items.length === 0) return null;
  return (
    <section aria-labelledby={headingId} className="flex flex-col gap-2 rounded-lg border border-border bg-card p-4 text-sm">
      <h3 id={headingId} className="font-semibold">{`Not sent to Quillory (${items.length})`}</h3>
      <p className="text-muted-foreground">These items were not checked. To send one, change its setting in Scrivener and sync again.</p>
      <ul className="flex flex-col gap-2">
        {items.map((item) => {
          const { Icon, label } = STATE_LOOKS[item.state];
          return (
            <li key={`${item.state}:${item.key}`}>
              <span className="font-medium [overflow-wrap:anywhere]">{item.name}</span>{" "}
              <Badge variant="outline">
                <Icon aria-hidden="true" />
                {label}
              </Badge>
              {item.reason ? <p className="text-xs text-muted-foreground">{item.reason}</p> : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
