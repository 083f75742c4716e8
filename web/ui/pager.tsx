// Paging of long lists: a page of items at first, one more page per press of
// "Show more", back to one page whenever the caller hands over another list.
import { useState } from "react";
import { Button } from "./button";

export const DEFAULT_PAGE_SIZE = 50;

export interface ShowMorePager<T> {
  visible: T[];
  hidden: number;
  total: number;
  showMore: () => void;
}

/**
 * The list is compared by identity: a recomputed list (even with the same items)
 * counts as another list, so callers memoise what they pass.
 */
export function useShowMorePager<T>(list: readonly T[], pageSize: number = DEFAULT_PAGE_SIZE): ShowMorePager<T> {
  const [state, setState] = useState({ list, shown: pageSize });
  let shown = state.shown;
  if (state.list !== list) {
    shown = pageSize;
    setState({ list, shown });
  }
  const visible = shown >= list.length ? [...list] : list.slice(0, shown);
  return {
    visible,
    hidden: list.length - visible.length,
    total: list.length,
    showMore: () => setState((s) => ({ list: s.list, shown: s.shown + pageSize })),
  };
}

export interface ShowMoreButtonProps {
  hidden: number;
  total: number;
  onShowMore: () => void;
  /** What the items are called: "findings", "cards", "events"… */
  noun: string;
  /** Writes a count as the desktop's locale does. */
  formatCount: (n: number) => string;
}

export function ShowMoreButton({ hidden, total, onShowMore, noun, formatCount }: ShowMoreButtonProps) {
  if (hidden <= 0) return null;
  return (
    <Button variant="outline" className="w-full border-dashed" onClick={onShowMore}>
      {`Show more — ${formatCount(total - hidden)} of ${formatCount(total)} ${noun} shown`}
    </Button>
  );
}
