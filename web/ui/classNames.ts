import { clsx, type ClassValue } from "clsx";
import { createTailwindMerge, getDefaultConfig, type DefaultClassGroupIds } from "tailwind-merge";

// The class groups the page's own class strings can overrule one another in.
// The library's full table (every utility Tailwind has) is built on first use
// and stays resident for the window's life, about 2 MB of which this page
// merges in about a hundred of its 388 groups; a utility outside them is kept as written, which
// is what the full table does with one that nothing later overrules.
// classNames.test.ts merges every pair of the page's utilities both ways; a
// pair it names needs the full table's group of one of them added here.
const mergedClassGroups: readonly DefaultClassGroupIds[] = [
  "accent",
  "align-items",
  "align-self",
  "animate",
  "bg-color",
  "border-color",
  "border-color-l",
  "border-color-t",
  "border-style",
  "border-w",
  "border-w-b",
  "border-w-l",
  "border-w-t",
  "break",
  "container",
  "cursor",
  "display",
  "duration",
  "filter",
  "flex",
  "flex-direction",
  "flex-wrap",
  "font-family",
  "font-size",
  "font-style",
  "font-weight",
  "fvn-ordinal",
  "fvn-spacing",
  "gap",
  "gap-x",
  "gap-y",
  "grid-cols",
  "h",
  "inset",
  "inset-x",
  "inset-y",
  "justify-content",
  "leading",
  "left",
  "line-clamp",
  "list-style-type",
  "m",
  "max-h",
  "max-w",
  "mb",
  "min-h",
  "min-w",
  "ml",
  "mr",
  "mt",
  "mx",
  "opacity",
  "outline-color",
  "outline-style",
  "outline-w",
  "overflow",
  "overflow-y",
  "p",
  "pb",
  "pl",
  "pointer-events",
  "position",
  "pr",
  "pt",
  "px",
  "py",
  "resize",
  "right",
  "ring-color",
  "ring-offset-color",
  "ring-offset-w",
  "ring-w",
  "ring-w-inset",
  "rotate",
  "rounded",
  "scroll-my",
  "select",
  "shadow",
  "shadow-color",
  "shrink",
  "size",
  "space-y",
  "sr",
  "stroke",
  "text-alignment",
  "text-color",
  "text-decoration",
  "text-transform",
  "text-wrap",
  "top",
  "touch",
  "tracking",
  "transition",
  "translate-x",
  "translate-y",
  "truncate",
  "underline-offset",
  "vertical-align",
  "visibility",
  "w",
  "whitespace",
  "z",
];

// The library's own definitions of those groups, and of the conflicts between them.
function reducedConfig() {
  const full = getDefaultConfig();
  const kept = new Set<DefaultClassGroupIds>(mergedClassGroups);
  const pick = (table: Partial<Record<DefaultClassGroupIds, readonly DefaultClassGroupIds[]>>) =>
    Object.fromEntries(
      Object.entries(table)
        .filter(([id]) => kept.has(id as DefaultClassGroupIds))
        .map(([id, others]) => [id, others!.filter((other) => kept.has(other))]),
    );
  return {
    ...full,
    // In the library's order, which decides between groups that could both read a utility.
    classGroups: Object.fromEntries(Object.entries(full.classGroups).filter(([id]) => kept.has(id as DefaultClassGroupIds))),
    conflictingClassGroups: pick(full.conflictingClassGroups),
    conflictingClassGroupModifiers: pick(full.conflictingClassGroupModifiers),
  };
}

const merge = createTailwindMerge(reducedConfig);

/** Joins class lists; a later utility overrides an earlier one of the same property and variant. */
export function mergeClassNames(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
