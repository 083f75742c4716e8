import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import type { ComponentProps } from "react";
import { mergeClassNames } from "./classNames";

// Below 64rem (touch-size layout) controls are at least 2.75rem high; the two
// extra-small sizes keep their look and get an invisible hit area instead.
const TOUCH_HIT_AREA = "max-lg:after:absolute max-lg:after:-inset-2.5";

// Only the writer's pointer and focus fade: a button the program disables or
// enables (a check starting, its answer) changes at once, in the answer's frame.
export const buttonVariants = cva(
  "relative inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-[color,background-color,border-color,box-shadow] outline-none " +
    "disabled:pointer-events-none disabled:opacity-50 aria-disabled:cursor-not-allowed aria-disabled:opacity-50 " +
    "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 " +
    "focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 " +
    "aria-invalid:border-destructive aria-invalid:ring-[3px] aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40",
  {
    variants: {
      variant: {
        default: "bg-primary text-primary-foreground hover:bg-primary/90",
        destructive: "bg-destructive text-white hover:bg-destructive/90 dark:bg-destructive/60",
        outline: "border bg-background hover:bg-accent hover:text-accent-foreground dark:border-input dark:bg-input/30",
        secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
        ghost: "hover:bg-accent hover:text-accent-foreground",
        link: "text-primary underline-offset-4 hover:underline",
        success: "bg-success text-success-foreground",
        warning: "bg-warning text-warning-foreground",
      },
      size: {
        default: "h-9 px-4 has-[>svg]:px-3 max-lg:min-h-11",
        xs: `h-6 gap-1 px-2 text-xs [&_svg:not([class*='size-'])]:size-3 ${TOUCH_HIT_AREA}`,
        sm: "h-8 gap-1.5 px-3 max-lg:min-h-11",
        lg: "h-10 px-6 max-lg:min-h-11",
        icon: "size-9 max-lg:min-h-11 max-lg:min-w-11",
        "icon-xs": `size-6 [&_svg:not([class*='size-'])]:size-3 ${TOUCH_HIT_AREA}`,
        "icon-sm": "size-8 max-lg:min-h-11 max-lg:min-w-11",
        "icon-lg": "size-10 max-lg:min-h-11 max-lg:min-w-11",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export type ButtonProps = ComponentProps<"button"> & VariantProps<typeof buttonVariants> & { asChild?: boolean };

export function Button({ className, variant, size, asChild = false, ...props }: ButtonProps) {
  const Comp = asChild ? Slot : "button";
  return (
    <Comp
      data-slot="button"
      data-variant={variant ?? "default"}
      data-size={size ?? "default"}
      className={mergeClassNames(buttonVariants({ variant, size }), className)}
      {...props}
    />
  );
}
