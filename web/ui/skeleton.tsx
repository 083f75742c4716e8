// A loading placeholder: a muted block the caller sizes, still for reduced motion.
import type { ComponentProps } from "react";
import { mergeClassNames } from "./classNames";

export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      aria-hidden="true"
      data-slot="skeleton"
      className={mergeClassNames("rounded-md bg-muted motion-safe:animate-pulse", className)}
      {...props}
    />
  );
}
