import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { options as preactOptions, type VNode } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OptionSelect, type OptionSelectProps } from "./select";

afterEach(cleanup);

const UNITS = [
  { value: "u1", text: "Arrival" },
  { value: "u2", text: "Bridge" },
  { value: "u3", text: "Crossing" },
];

// The items of every select drawn since the count began: each option's item is
// drawn with the Select's context, so a change the items do not show must reach none of them.
// Preact's published build calls its hook before each render of a component `__r`.
const hooks = preactOptions as typeof preactOptions & { __r?: (vnode: VNode) => void };
let itemsDrawn = 0;
beforeEach(() => {
  const before = hooks.__r;
  itemsDrawn = 0;
  hooks.__r = (vnode) => {
    if (typeof vnode.type === "function" && /SelectItemText/.test(vnode.type.displayName ?? "")) itemsDrawn += 1;
    before?.(vnode);
  };
  return () => {
    hooks.__r = before;
  };
});

const base: OptionSelectProps = { label: "Part to check", value: "u1", options: UNITS, onValueChange: () => undefined };

describe("OptionSelect", () => {
  it.each<[string, Partial<OptionSelectProps>, boolean]>([
    ["the same options in a new list", { options: UNITS.map((o) => ({ ...o })) }, false],
    ["a new handler", { onValueChange: () => undefined }, false],
    ["the trigger disabled", { disabled: true }, false],
    ["a title on the trigger", { title: "Not watched" }, false],
    ["another selected option", { value: "u2" }, true],
    ["an option renamed", { options: [UNITS[0], { value: "u2", text: "Bridges" }, UNITS[2]] }, true],
  ])("draws its items again for %s only when they show it", (_, change, redrawn) => {
    const { rerender } = render(<OptionSelect {...base} />);
    itemsDrawn = 0;
    rerender(<OptionSelect {...base} {...change} />);
    expect(itemsDrawn > 0).toBe(redrawn);
  });

  it("shows a renamed option, and the selected one in its trigger", () => {
    const { rerender } = render(<OptionSelect {...base} value="u2" />);
    rerender(<OptionSelect {...base} value="u2" options={[UNITS[0], { value: "u2", text: "Bridges" }, UNITS[2]]} />);
    expect(screen.getByRole("combobox", { name: "Part to check" }).textContent).toBe("Bridges");
  });

  it("disables and enables its trigger", () => {
    const { rerender } = render(<OptionSelect {...base} disabled />);
    const trigger = screen.getByRole("combobox", { name: "Part to check" });
    expect(trigger).toHaveProperty("disabled", true);
    rerender(<OptionSelect {...base} disabled={false} />);
    expect(trigger).toHaveProperty("disabled", false);
  });

  it("tells the handler of its latest render of a choice", () => {
    const first = vi.fn();
    const latest = vi.fn();
    const { rerender } = render(<OptionSelect {...base} onValueChange={first} />);
    rerender(<OptionSelect {...base} onValueChange={latest} />);
    // Typing an option's first letter on the closed trigger chooses it.
    fireEvent.keyDown(screen.getByRole("combobox", { name: "Part to check" }), { key: "c" });
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledWith("u3");
  });
});
