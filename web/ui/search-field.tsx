// A search box: a text field with a magnifier at its start and room for a small
// status mark (a spinner) at its end.
import { Search } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { mergeClassNames } from "./classNames";
import { Input } from "./input";

export function SearchField({ className, endAdornment, ...props }: Omit<ComponentProps<"input">, "type"> & { endAdornment?: ReactNode }) {
  return (
    <div className="relative">
      <Search aria-hidden="true" className="pointer-events-none absolute left-2.5 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
      <Input type="search" className={mergeClassNames("pl-8", endAdornment ? "pr-8" : null, className)} {...props} />
      {endAdornment && <span className="pointer-events-none absolute right-2.5 top-1/2 flex -translate-y-1/2 text-muted-foreground">{endAdornment}</span>}
    </div>
  );
}
