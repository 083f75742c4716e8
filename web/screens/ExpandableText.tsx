// A long text shown shortened, with a toggle that shows it whole.
import { useState } from "react";
import { truncateGraphemes } from "../state/text";
import { Button } from "../ui";

export interface ExpandableTextProps {
  text: string;
  /** Longer texts (in UTF-16 units) are shortened to this many grapheme clusters. */
  limit?: number;
  expandLabel?: string;
  className?: string;
}

export function ExpandableText({ text, limit = 220, expandLabel = "Show the full text", className }: ExpandableTextProps) {
  const [expanded, setExpanded] = useState(false);
  if (text.length <= limit) return <p className={className}>{text}</p>;
  return (
    <p className={className}>
      {expanded ? text : truncateGraphemes(text, limit)}{" "}
      <Button variant="link" size="xs" className="h-auto px-0 align-baseline" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
        {expanded ? "Show less" : expandLabel}
      </Button>
    </p>
  );
}
