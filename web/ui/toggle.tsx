import type { ComponentProps, ReactNode } from "react";
import { mergeClassNames } from "./classNames";

// Both controls keep the 2.75rem touch height below 64rem on their whole row.
const ROW = "flex items-center gap-3 text-sm max-lg:min-h-11";
const FOCUS = "outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

/** A native check box with its label beside it. */
export function CheckboxField({ label, className, id, ...props }: Omit<ComponentProps<"input">, "type"> & { label: ReactNode }) {
  return (
    <label data-slot="checkbox-field" htmlFor={id} className={mergeClassNames(ROW, "has-[:disabled]:opacity-50", className)}>
      <input
        id={id}
        type="checkbox"
        className={mergeClassNames("size-4 shrink-0 rounded-sm accent-primary disabled:cursor-not-allowed", FOCUS)}
        {...props}
      />
      <span>{label}</span>
    </label>
  );
}

export interface SwitchProps extends Omit<ComponentProps<"button">, "onChange" | "role"> {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: ReactNode;
}

/** An on/off switch (role "switch") with its label. */
export function Switch({ checked, onCheckedChange, label, className, disabled, ...props }: SwitchProps) {
  return (
    <label data-slot="switch-field" className={mergeClassNames(ROW, disabled && "opacity-50", className)}>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        onClick={() => onCheckedChange(!checked)}
        data-state={checked ? "checked" : "unchecked"}
        className={mergeClassNames(
          "inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent transition-colors disabled:cursor-not-allowed",
          "data-[state=checked]:bg-primary data-[state=unchecked]:bg-input",
          FOCUS,
        )}
        {...props}
      >
        <span
          data-state={checked ? "checked" : "unchecked"}
          className="pointer-events-none block size-4 rounded-full bg-background shadow-sm transition-transform data-[state=checked]:translate-x-4 data-[state=unchecked]:translate-x-0.5"
        />
      </button>
      <span>{label}</span>
    </label>
  );
}
