// The findings of a check: grouped by unit (and by the unit's parent folder),
// each in a collapsible card with its excerpt, the story-bible evidence behind
// the rule, the location actions and the writer's classification. The cards
// fetch nothing; a classification goes to the handler they are given.
import {
  AlertTriangle,
  BookOpen,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  CircleCheck,
  ExternalLink,
  FileText,
  Info,
  PenLine,
  ThumbsDown,
  type LucideIcon,
} from "lucide-react";
import { memo, useId, useMemo, useState, type ReactNode } from "react";
import { captureAnalyticsEvent } from "../services/analytics/capture";
import { webAppBase } from "../services/account/endpoints";
import { openInBrowser } from "../state/errors";
import {
  documentPassageLink,
  formatUnitLabel,
  groupFindingsByRole,
  groupFindingsByUnit,
  groupUnitGroupsByParent,
  verifiedEvidenceSpan,
  type Finding,
  type UnitGroup,
} from "../state/findings";
import { formatCount } from "../state/format";
import { truncateAtWordBoundary, truncateGraphemes } from "../state/text";
import { Button, Collapsible, CollapsibleContent, CollapsibleTrigger, mergeClassNames, ShowMoreButton, TonePill, useShowMorePager, type Tone } from "../ui";
import { ExpandableText } from "./ExpandableText";
import type { FindingCurrency } from "./OpenInWritingApp";

// ---------------------------------------------------------------- severities

export const severityLabels: Record<string, { label: string; tone: Tone; Icon: LucideIcon }> = {
  error: { label: "Most serious", tone: "destructive", Icon: CircleAlert },
  warning: { label: "Worth a look", tone: "warning", Icon: AlertTriangle },
  info: { label: "For reference", tone: "info", Icon: Info },
};

const severityOf = (severity: string) => (Object.prototype.hasOwnProperty.call(severityLabels, severity) ? severityLabels[severity] : null);

export function severityCountLabel(count: number, severity: string): string {
  const entry = severityOf(severity);
  return entry ? `${formatCount(count)} ${entry.label.toLowerCase()}` : "";
}

export function SeverityBadge({ severity, icon }: { severity: string; icon?: ReactNode }) {
  const entry = severityOf(severity);
  if (!entry) return null;
  return (
    <TonePill tone={entry.tone}>
      {icon ?? <entry.Icon aria-hidden="true" className="size-3" />}
      {entry.label}
    </TonePill>
  );
}

// ---------------------------------------------------------------- inputs

export type ClassifyHandler = (finding: Finding, classification: string, extra?: { beliefStatus: string }) => void;

interface SharedInputs {
  /** The actions of a finding's card, given the finding's currency. */
  actionsFor?: (finding: Finding, currency: FindingCurrency | undefined) => ReactNode;
  onClassify?: ClassifyHandler;
  projectId?: string | null;
  findingRoles?: ReadonlyMap<string, string | null>;
  currencyById?: ReadonlyMap<string, FindingCurrency>;
  sourceNoun?: string;
}

export interface FindingListProps extends SharedInputs {
  findings: readonly Finding[];
  unitNumbers?: ReadonlyMap<string, string | null>;
  unitParents?: ReadonlyMap<string, string | null>;
}

const UPPER_LABEL = "truncate text-xs font-medium uppercase tracking-wide text-muted-foreground";

/** Drawn again only when its inputs change: a check's steps that leave the findings alone leave the list alone. */
export const FindingList = memo(function FindingList({ findings, ...inputs }: FindingListProps) {
  if (findings.length === 0) {
    return (
      <p className="flex items-center gap-2 py-4 text-sm text-muted-foreground">
        <CircleCheck aria-hidden="true" className="size-4 text-success" />
        No issues match the selected filters.
      </p>
    );
  }
  return <FindingGroupList findings={findings} {...inputs} />;
});

interface Entry {
  parent: string | null;
  first: boolean;
  group: UnitGroup;
}

function FindingGroupList({ findings, unitNumbers, unitParents, ...inputs }: FindingListProps) {
  const entries = useMemo<Entry[]>(() => {
    if (!unitParents) return groupFindingsByUnit(findings).map((group) => ({ parent: null, first: true, group }));
    return groupUnitGroupsByParent(findings, unitParents).flatMap((p) => p.groups.map((group, i) => ({ parent: p.label, first: i === 0, group })));
  }, [findings, unitParents]);
  const pager = useShowMorePager(entries, 5);
  return (
    <div className="flex flex-col gap-3">
      {pager.visible.map(({ parent, first, group }) => (
        <div key={group.key} className={mergeClassNames("flex flex-col gap-1", parent && "pl-3")}>
          {parent && first ? <p className={mergeClassNames(UPPER_LABEL, "-ml-3")}>{parent}</p> : null}
          <FindingGroup label={unitNumbers ? formatUnitLabel(group.label, unitNumbers.get(group.key)) : group.label} findings={group.findings} {...inputs} />
        </div>
      ))}
      <ShowMoreButton hidden={pager.hidden} total={pager.total} onShowMore={pager.showMore} noun="scene groups" formatCount={formatCount} />
    </div>
  );
}

export interface FindingGroupProps extends SharedInputs {
  label: string;
  findings: readonly Finding[];
}

export function FindingGroup({ label, findings, findingRoles, actionsFor, currencyById, ...inputs }: FindingGroupProps) {
  const [open, setOpen] = useState(true);
  const pager = useShowMorePager(findings, 50);
  const runs = findingRoles ? groupFindingsByRole(pager.visible, findingRoles) : [{ key: "", label: null, findings: pager.visible }];
  return (
    <Collapsible open={open} onOpenChange={setOpen} className="flex flex-col gap-2">
      <CollapsibleTrigger className="flex w-full items-center gap-2 rounded-md py-1 text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 max-lg:min-h-11">
        {open ? <ChevronDown aria-hidden="true" className="size-4 shrink-0" /> : <ChevronRight aria-hidden="true" className="size-4 shrink-0" />}
        <span className={mergeClassNames(UPPER_LABEL, "min-w-0 flex-1")}>{label}</span>{" "}
        <span className="text-xs text-muted-foreground">{findings.length}</span>
      </CollapsibleTrigger>
      <CollapsibleContent className="flex flex-col gap-2">
        {runs.map((run) => (
          <div key={run.key} className="flex flex-col gap-2">
            {run.label ? <p className={UPPER_LABEL}>{run.label}</p> : null}
            {run.findings.map((f) => (
              <ListedFinding key={f.id} finding={f} actionsFor={actionsFor} currency={currencyById?.get(f.id)} {...inputs} />
            ))}
          </div>
        ))}
        <ShowMoreButton hidden={pager.hidden} total={pager.total} onShowMore={pager.showMore} noun="findings" formatCount={formatCount} />
      </CollapsibleContent>
    </Collapsible>
  );
}

// ---------------------------------------------------------------- one finding

type ListedFindingProps = Omit<FindingCardProps, "actions"> & Pick<SharedInputs, "actionsFor">;

/** A card of the list, drawn again only when its finding, its currency or its handlers change: a save changes the units, seldom a card. */
const ListedFinding = memo(function ListedFinding({ actionsFor, ...card }: ListedFindingProps) {
  return <FindingCard {...card} actions={actionsFor?.(card.finding, card.currency)} />;
});

export interface FindingCardProps {
  finding: Finding;
  actions?: ReactNode;
  onClassify?: ClassifyHandler;
  projectId?: string | null;
  currency?: FindingCurrency;
  sourceNoun?: string;
}

function ruleLink(projectId: string, ruleId: string): string {
  return `${webAppBase()}/projects/${encodeURIComponent(projectId)}/rules/${encodeURIComponent(ruleId)}`;
}

function Excerpt({ finding, currency, sourceNoun }: { finding: Finding; currency?: FindingCurrency; sourceNoun: string }) {
  const italic = "text-sm italic text-muted-foreground";
  if (finding.excerptVerified && (currency === "changed" || currency === "unknown" || currency === "pending")) {
    const text = {
      changed: `This part of your ${sourceNoun} has changed since this check. Check again.`,
      unknown: `We can't match this to one place in your ${sourceNoun} right now.`,
      pending: "",
    }[currency];
    return <p className={mergeClassNames(italic, "min-h-5")}>{text}</p>;
  }
  if (!finding.excerpt) return null;
  if (!finding.excerptVerified) return <p className={italic}>Excerpt not verified against the manuscript</p>;
  return (
    <div className="rounded-md bg-muted px-3 py-2 font-mono text-xs text-muted-foreground [overflow-wrap:anywhere]">
      <ExpandableText text={finding.excerpt} limit={240} expandLabel="Show the full excerpt" />
    </div>
  );
}

export function FindingCard({ finding, actions, onClassify, projectId, currency, sourceNoun = "manuscript" }: FindingCardProps) {
  const [open, setOpen] = useState(false);
  const toggle = (next: boolean) => {
    setOpen(next);
    if (next) void captureAnalyticsEvent("companion.issue_viewed", { finding_id: finding.id, severity: finding.severity });
  };
  const ruleName = finding.canonContext.ruleName;
  return (
    <Collapsible open={open} onOpenChange={toggle} data-slot="finding-card" className="rounded-lg border border-border bg-card">
      <CollapsibleTrigger className="flex w-full items-start gap-2 rounded-lg p-3 text-left outline-none hover:bg-accent/50 focus-visible:ring-[3px] focus-visible:ring-ring/50">
        <ChevronRight aria-hidden="true" className={mergeClassNames("mt-0.5 size-4 shrink-0 transition-transform", open && "rotate-90")} />
        <span className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="flex min-w-0 items-center gap-2">
            <SeverityBadge severity={finding.severity} />{" "}
            <span className="truncate text-xs text-muted-foreground">{ruleName}</span>
          </span>{" "}
          <span className="text-sm">{truncateGraphemes(finding.message, 120)}</span>{" "}
          {finding.sourceUnit ? (
            <span className="flex min-w-0 items-center gap-1 text-xs text-muted-foreground">
              <FileText aria-hidden="true" className="size-3 shrink-0" />
              <span className="truncate">{finding.sourceUnit}</span>
            </span>
          ) : null}
        </span>
      </CollapsibleTrigger>
      <CollapsibleContent>
        {/* Positioned, as the quote below: their screen-reader-only lines are laid out with them, not with the tab. */}
        <div className="relative mx-3 mb-3 ml-5 flex flex-col gap-3 border-l border-border pl-3 text-sm">
          <p>{finding.message}</p>
          <Excerpt finding={finding} currency={currency} sourceNoun={sourceNoun} />
          {finding.canonEvidence ? <CanonEvidenceBlock evidence={finding.canonEvidence} projectId={projectId} webAppAddress={webAppBase()} /> : null}
          {finding.sourceUnit ? (
            <dl className="flex items-center gap-1 text-xs text-muted-foreground">
              <FileText aria-hidden="true" className="size-3 shrink-0" />
              <dt className="sr-only">Source unit</dt>
              <dd>{finding.sourceUnit}</dd>
            </dl>
          ) : null}
          {actions ? <div className="flex flex-wrap items-start gap-3">{actions}</div> : null}
          {onClassify ? <ClassifyGroup finding={finding} onClassify={onClassify} projectId={projectId} /> : null}
        </div>
      </CollapsibleContent>
    </Collapsible>
  );
}

function ClassifyGroup({ finding, onClassify, projectId }: { finding: Finding; onClassify: ClassifyHandler; projectId?: string | null }) {
  const headingId = useId();
  return (
    <div role="group" aria-label="Classify this finding" className="flex flex-col gap-2">
      <p id={headingId} className="text-xs font-medium">
        Is this right?
      </p>
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" size="xs" onClick={() => onClassify(finding, "false_positive")}>
          <ThumbsDown aria-hidden="true" />
          Not a real issue
        </Button>
        <Button variant="outline" size="xs" onClick={() => onClassify(finding, "intentional")}>
          <PenLine aria-hidden="true" />
          Intentional (narrative choice)
        </Button>
      </div>
      {finding.povCharacterId !== null ? (
        <div className="flex flex-wrap items-center gap-2">
          <div role="group" aria-label="Record as a character belief" className="flex flex-wrap items-center gap-2">
            <span className="text-xs text-muted-foreground">The character believes it's</span>
            <Button variant="outline" size="xs" aria-label="Record belief: the character believes it's true" onClick={() => onClassify(finding, "belief", { beliefStatus: "believes_true" })}>
              True
            </Button>
            <Button variant="outline" size="xs" aria-label="Record belief: the character believes it's false" onClick={() => onClassify(finding, "belief", { beliefStatus: "believes_false" })}>
              False
            </Button>
          </div>
          <Button variant="outline" size="xs" onClick={() => onClassify(finding, "canon_update")}>
            Story Bible changed (retcon)
          </Button>
        </div>
      ) : projectId ? (
        <Button variant="link" size="xs" className="h-auto self-start px-0" onClick={() => openInBrowser(ruleLink(projectId, finding.canonContext.ruleId))}>
          Record a belief or update Story Bible in the app
          <ExternalLink aria-hidden="true" />
        </Button>
      ) : null}
    </div>
  );
}

// ---------------------------------------------------------------- evidence

export interface EvidenceRecord {
  quote?: string | null;
  verified?: boolean | null;
  position?: number | null;
  end_position?: number | null;
  document?: { id?: string | null; name?: string | null } | null;
  entity?: { name?: string | null } | null;
  supporting_rule_ids?: unknown[] | null;
  [key: string]: unknown;
}

export interface CanonEvidenceBlockProps {
  evidence: EvidenceRecord;
  projectId?: string | null;
  webAppAddress: string;
}

export function CanonEvidenceBlock({ evidence, projectId, webAppAddress }: CanonEvidenceBlockProps) {
  if (!evidence.quote && !evidence.document) return null;
  const verified = verifiedEvidenceSpan(evidence);
  const link = documentPassageLink(webAppAddress, projectId, evidence.document?.id ?? null, verified?.span ?? null);
  const supporting = Array.isArray(evidence.supporting_rule_ids) ? evidence.supporting_rule_ids.length : 0;
  const documentName = evidence.document?.name || null;
  const entityName = evidence.entity?.name || null;

  let sourceText: string | null;
  if (verified) sourceText = entityName ? `Established in your Story Bible for ${entityName}` : "Established in your Story Bible";
  else sourceText = documentName;
  const linkText = verified ? (documentName ?? "View") : "View";
  if (!sourceText && !link && !verified) return null;

  const source = sourceText ? (
    <span className="flex min-w-0 items-center gap-1 font-medium" title={sourceText}>
      <BookOpen aria-hidden="true" className="size-3.5 shrink-0" />
      <span className="truncate">{sourceText}</span>
    </span>
  ) : null;
  const linkPart = link ? (
    <Button variant="link" size="xs" className="h-auto px-0" onClick={() => openInBrowser(link)}>
      {linkText}
      <ExternalLink aria-hidden="true" />
    </Button>
  ) : null;

  if (verified) {
    const note = supporting > 0 ? `+${formatCount(supporting)} more ${supporting === 1 ? "rule" : "rules"} agree` : undefined;
    return <QuoteBlock quote={verified.quote} source={source} action={linkPart} note={note} />;
  }
  return (
    <div className="flex items-center gap-2 rounded-md border border-border px-3 py-2 text-xs">
      <span className="min-w-0 flex-1">{source}</span>
      {linkPart}
    </div>
  );
}

export interface QuoteBlockProps {
  quote: string;
  source?: ReactNode;
  action?: ReactNode;
  note?: string;
  maxLength?: number;
}

export function QuoteBlock({ quote, source, action, note, maxLength = 240 }: QuoteBlockProps) {
  const [expanded, setExpanded] = useState(false);
  const quoteId = useId();
  const sourceId = useId();
  const long = quote.length > maxLength;
  return (
    <figure className="relative flex flex-col gap-1.5 rounded-md border-l-2 border-primary/40 bg-muted/40 px-3 py-2">
      <blockquote id={quoteId} className="font-serif text-base leading-[1.6] [overflow-wrap:anywhere]">
        <span aria-hidden="true">“</span>
        {long && !expanded ? (
          <>
            {truncateAtWordBoundary(quote, maxLength)}
            <span aria-hidden="true">…</span>
            <span className="sr-only"> (quote continues)</span>
          </>
        ) : (
          quote
        )}
        <span aria-hidden="true">”</span>
      </blockquote>
      {long ? (
        <Button
          variant="link"
          size="xs"
          className="h-auto self-start px-0"
          aria-expanded={expanded}
          aria-controls={quoteId}
          aria-describedby={source ? sourceId : undefined}
          onClick={() => setExpanded((e) => !e)}
        >
          {expanded ? "Show less" : "Show full quote"}
        </Button>
      ) : null}
      {source || action ? (
        <figcaption className="flex items-center gap-2 text-xs">
          <span id={sourceId} className="min-w-0 flex-1">
            {source}
          </span>
          {action}
        </figcaption>
      ) : null}
      {note ? <p className="text-xs text-muted-foreground">{note}</p> : null}
    </figure>
  );
}
