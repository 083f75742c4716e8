import * as SelectPrimitive from "@radix-ui/react-select";
import { Check, ChevronDown, ChevronUp } from "lucide-react";
import { createContext, memo, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type ComponentProps } from "react";
import { mergeClassNames } from "./classNames";

export const Select = (props: ComponentProps<typeof SelectPrimitive.Root>) => <SelectPrimitive.Root data-slot="select" {...props} />;
export const SelectValue = (props: ComponentProps<typeof SelectPrimitive.Value>) => <SelectPrimitive.Value data-slot="select-value" {...props} />;
export const SelectGroup = SelectPrimitive.Group;

export function SelectTrigger({ className, children, ...props }: ComponentProps<typeof SelectPrimitive.Trigger>) {
  return (
    <SelectPrimitive.Trigger
      data-slot="select-trigger"
      className={mergeClassNames(
        "flex h-10 w-full items-center justify-between gap-2 rounded-md border border-input bg-background px-3 py-2 text-sm outline-none max-lg:min-h-11",
        "data-[placeholder]:text-muted-foreground [&>span]:line-clamp-1 [&>span]:text-left",
        "focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background",
        "disabled:cursor-not-allowed disabled:opacity-50",
        className,
      )}
      {...props}
    >
      {children}
      <SelectPrimitive.Icon asChild>
        <ChevronDown aria-hidden="true" className="size-4 shrink-0 opacity-50" />
      </SelectPrimitive.Icon>
    </SelectPrimitive.Trigger>
  );
}

export function SelectScrollUpButton({ className, ...props }: ComponentProps<typeof SelectPrimitive.ScrollUpButton>) {
  return (
    <SelectPrimitive.ScrollUpButton
      data-slot="select-scroll-up-button"
      className={mergeClassNames("flex cursor-default items-center justify-center py-1", className)}
      {...props}
    >
      <ChevronUp aria-hidden="true" className="size-4" />
    </SelectPrimitive.ScrollUpButton>
  );
}

export function SelectScrollDownButton({ className, ...props }: ComponentProps<typeof SelectPrimitive.ScrollDownButton>) {
  return (
    <SelectPrimitive.ScrollDownButton
      data-slot="select-scroll-down-button"
      className={mergeClassNames("flex cursor-default items-center justify-center py-1", className)}
      {...props}
    >
      <ChevronDown aria-hidden="true" className="size-4" />
    </SelectPrimitive.ScrollDownButton>
  );
}

export function SelectContent({ className, children, position = "popper", ...props }: ComponentProps<typeof SelectPrimitive.Content>) {
  return (
    <SelectPrimitive.Portal>
      <SelectPrimitive.Content
        data-slot="select-content"
        position={position}
        className={mergeClassNames(
          "relative z-50 max-h-96 min-w-32 overflow-hidden rounded-md border bg-popover text-popover-foreground shadow-overlay",
          "data-[state=open]:animate-in data-[state=open]:fade-in data-[state=open]:zoom-in-95 data-[state=closed]:animate-out data-[state=closed]:fade-out data-[state=closed]:zoom-out-95",
          "data-[side=bottom]:slide-in-from-top-2 data-[side=top]:slide-in-from-bottom-2 data-[side=left]:slide-in-from-right-2 data-[side=right]:slide-in-from-left-2",
          position === "popper" &&
            "data-[side=bottom]:translate-y-1 data-[side=left]:-translate-x-1 data-[side=right]:translate-x-1 data-[side=top]:-translate-y-1",
          className,
        )}
        {...props}
      >
        <SelectScrollUpButton />
        <SelectPrimitive.Viewport
          className={mergeClassNames(
            "p-1",
            position === "popper" && "h-[var(--radix-select-trigger-height)] w-full min-w-[var(--radix-select-trigger-width)] scroll-my-1",
          )}
        >
          {children}
        </SelectPrimitive.Viewport>
        <SelectScrollDownButton />
      </SelectPrimitive.Content>
    </SelectPrimitive.Portal>
  );
}

export function SelectItem({ className, children, ...props }: ComponentProps<typeof SelectPrimitive.Item>) {
  return (
    <SelectPrimitive.Item
      data-slot="select-item"
      className={mergeClassNames(
        "relative flex w-full cursor-default select-none items-center rounded-sm py-1.5 pr-2 pl-8 text-sm outline-none",
        "focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
        className,
      )}
      {...props}
    >
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <SelectPrimitive.ItemIndicator>
          <Check aria-hidden="true" className="size-4" />
        </SelectPrimitive.ItemIndicator>
      </span>
      <SelectPrimitive.ItemText>{children}</SelectPrimitive.ItemText>
    </SelectPrimitive.Item>
  );
}

export interface SelectOption {
  value: string;
  text: string;
}

export interface OptionSelectProps {
  value: string;
  options: readonly SelectOption[];
  onValueChange: (value: string) => void;
  id?: string;
  /** The accessible name when no label element names the trigger. */
  label?: string;
  disabled?: boolean;
  title?: string;
  className?: string;
}

/** Whether two option lists hold the same options in the same order. */
function sameOptions(a: readonly SelectOption[], b: readonly SelectOption[]): boolean {
  return a === b || (a.length === b.length && a.every((o, i) => o.value === b[i].value && o.text === b[i].text));
}

/**
 * The options as last given while their values stay the same: a caller that
 * builds its list again each render (from a parse, a filter) keeps the items
 * from being drawn again for a list equal to the last.
 */
export function useSameOptions(options: readonly SelectOption[]): readonly SelectOption[] {
  const [kept, setKept] = useState(options);
  const changed = !sameOptions(kept, options);
  if (changed) setKept(options);
  return changed ? options : kept;
}

// Every option renders even while the list is closed, and an item reads the
// Select's context: drawn apart from the trigger, a change of the trigger alone
// (disabled, a title) draws none of them.
const OptionItems = memo(function OptionItems({ options }: { options: readonly SelectOption[] }) {
  return options.map((o) => (
    <SelectItem key={o.value} value={o.value}>
      {o.text}
    </SelectItem>
  ));
});

type TriggerProps = Pick<OptionSelectProps, "id" | "label" | "disabled" | "title" | "className">;

// What the trigger shows, read by the trigger alone: given to the Select, or
// as props of what draws it, a change (disabled while a check runs) would draw
// the Select again, and with it every item, as the Select gives its items a new
// context each time it is drawn. A closed list cannot be opened from a disabled
// trigger, which is all the Select's own flag adds outside a form.
const TriggerContext = createContext<TriggerProps>({});

function OptionTrigger() {
  const { id, label, disabled, title, className } = useContext(TriggerContext);
  return (
    <SelectTrigger id={id} aria-label={label} title={title} className={className} disabled={disabled}>
      <SelectValue />
    </SelectTrigger>
  );
}

/**
 * A select over a fixed list of text options. Its items are drawn again only
 * when the options' values or the selected value change, whatever the caller
 * rebuilds: a long list is not redrawn with the screen around it.
 */
export const OptionSelect = memo(function OptionSelect({ value, options, onValueChange, id, label, disabled, title, className }: OptionSelectProps) {
  const kept = useSameOptions(options);
  // The latest handler, through one function that keeps its identity.
  const handler = useRef(onValueChange);
  useLayoutEffect(() => {
    handler.current = onValueChange;
  });
  const choose = useCallback((next: string) => handler.current(next), []);
  const trigger = useMemo(() => ({ id, label, disabled, title, className }), [id, label, disabled, title, className]);
  return (
    <TriggerContext.Provider value={trigger}>
      <OptionSelectView value={value} options={kept} onValueChange={choose} />
    </TriggerContext.Provider>
  );
});

const OptionSelectView = memo(function OptionSelectView({ value, options, onValueChange }: Pick<OptionSelectProps, "value" | "options" | "onValueChange">) {
  return (
    <Select value={value} onValueChange={onValueChange}>
      <OptionTrigger />
      <SelectContent>
        <OptionItems options={options} />
      </SelectContent>
    </Select>
  );
});
