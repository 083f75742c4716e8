import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button } from "./button";
import { mergeClassNames } from "./classNames";
import { NoticeBox } from "./notice";
import { followSystemTheme } from "./theme";

afterEach(cleanup);

describe("mergeClassNames", () => {
  it.each([
    [["h-9 px-4", "h-12"], "px-4 h-12"],
    [["max-lg:min-h-11", "max-lg:min-h-14"], "max-lg:min-h-14"],
    [["h-9", "lg:h-12"], "h-9 lg:h-12"],
    [["a", false, null, undefined, ["b", { c: true, d: false }]], "a b c"],
  ])("%j → %s", (inputs, merged) => {
    expect(mergeClassNames(...inputs)).toBe(merged);
  });

  it("lets a caller's height replace the size's", () => {
    render(<Button className="h-14">Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.className.split(" ")).toContain("h-14");
    expect(button.className.split(" ")).not.toContain("h-9");
    expect([button.dataset.slot, button.dataset.variant, button.dataset.size]).toEqual(["button", "default", "default"]);
  });
});

describe("NoticeBox", () => {
  it("has no dismiss button without a dismiss operation", () => {
    render(<NoticeBox title="Heads up" />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.getByRole("status", { name: "Heads up" })).toBeTruthy();
  });

  it("names its dismiss button Dismiss unless told", () => {
    const onDismiss = vi.fn();
    render(<NoticeBox title="Heads up" tone="destructive" onDismiss={onDismiss} />);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalledOnce();
    expect(screen.getByRole("alert", { name: "Heads up" })).toBeTruthy();
  });

  it("carries no role when not live", () => {
    const { container } = render(<NoticeBox title="Quiet" live={false} />);
    expect(container.querySelector("[role]")).toBeNull();
  });
});

describe("followSystemTheme", () => {
  it("follows the preference live and stops when asked", () => {
    let listener: (() => void) | undefined;
    const query = { matches: true, addEventListener: (_: string, l: () => void) => (listener = l), removeEventListener: vi.fn() };
    vi.stubGlobal("matchMedia", () => query);
    const root = document.createElement("html");
    const stop = followSystemTheme(root);
    expect(root.classList.contains("dark")).toBe(true);
    query.matches = false;
    listener!();
    expect(root.classList.contains("dark")).toBe(false);
    stop();
    expect(query.removeEventListener).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
