import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import type { ComponentProps } from "react";
import { mergeClassNames } from "./classNames";

// A status badge takes its new colour in the frame its status changes; only a
// badge that is a link fades under the pointer.
export const badgeVariants = cva(
  "inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-md border border-transparent px-2 py-0.5 text-xs font-medium [a&]:transition-colors [&>svg]:pointer-events-none [&>svg]:size-3",
  {
    variants: {
      variant: {
        default: "border-border bg-transparent text-foreground [a&]:hover:bg-accent",
        secondary: "bg-secondary text-secondary-foreground [a&]:hover:bg-secondary/90",
        destructive: "bg-destructive text-destructive-foreground [a&]:hover:bg-destructive/90",
        error: "bg-destructive text-destructive-foreground [a&]:hover:bg-destructive/90",
        warning: "bg-warning text-warning-foreground [a&]:hover:bg-warning/90",
        success: "bg-success text-success-foreground [a&]:hover:bg-success/90",
        info: "bg-info text-info-foreground [a&]:hover:bg-info/90",
        outline: "border-border text-foreground [a&]:hover:bg-accent [a&]:hover:text-accent-foreground",
        ghost: "border-transparent bg-transparent [a&]:hover:bg-accent",
        link: "text-primary [a&]:hover:underline",
        processing: "border-info/20 bg-info/10 text-info",
        confirmed: "bg-primary text-primary-foreground [a&]:hover:bg-primary/90",
        "needs-review": "border-warning/20 bg-warning/10 text-warning",
        "auto-detected": "border-border bg-muted text-muted-foreground",
      },
    },
    defaultVariants: { variant: "default" },
  },
);

export type BadgeProps = ComponentProps<"span"> & VariantProps<typeof badgeVariants> & { asChild?: boolean };

export function Badge({ className, variant, asChild = false, ...props }: BadgeProps) {
  const Comp = asChild ? Slot : "span";
  return (
    <Comp data-slot="badge" data-variant={variant ?? "default"} className={mergeClassNames(badgeVariants({ variant }), className)} {...props} />
  );
}

export type Tone = "neutral" | "success" | "warning" | "destructive" | "info";

const TONE_PILL: Record<Tone, string> = {
  neutral: "bg-muted text-foreground",
  success: "bg-success text-success-foreground",
  warning: "bg-warning text-warning-foreground",
  destructive: "bg-destructive text-destructive-foreground",
  info: "bg-info text-info-foreground",
};

export function TonePill({ tone = "neutral", className, ...props }: ComponentProps<"span"> & { tone?: Tone }) {
  return (
    <span
      data-slot="tone-pill"
      data-tone={tone}
      className={mergeClassNames("inline-flex w-fit items-center gap-1 whitespace-nowrap rounded-md px-2 py-0.5 text-xs font-medium", TONE_PILL[tone], className)}
      {...props}
    />
  );
}
