import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useMemo, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { pathBaseName, sourceDisplayName } from "./labels";
import { listViewState, type ListQueryFlags } from "./listViewState";
import { ShowMoreButton, useShowMorePager } from "./pager";
import { StateMessage, StoryBibleUnreachable } from "./state-message";

afterEach(cleanup);

const numbers = (n: number, from = 0) => Array.from({ length: n }, (_, i) => from + i);
// Marks each count, so a test sees which numbers went through the formatter.
const marked = (n: number) => `<${n}>`;

function PagedList({ size, pageSize, noun = "cards" }: { size: number; pageSize?: number; noun?: string }) {
  const [offset, setOffset] = useState(0);
  const [bump, setBump] = useState(0);
  // Recomputed on either press: a new list even when its items stay the same.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- `bump` is the point: a new list of equal items
  const list = useMemo(() => numbers(size, offset), [size, offset, bump]);
  const pager = useShowMorePager(list, pageSize);
  return (
    <>
      <output data-testid="visible">{pager.visible.length}</output>
      <button onClick={() => setOffset((o) => o + 1)}>Filter</button>
      <button onClick={() => setBump((b) => b + 1)}>Recompute</button>
      <ShowMoreButton hidden={pager.hidden} total={pager.total} onShowMore={pager.showMore} noun={noun} formatCount={marked} />
    </>
  );
}

const showMore = () => screen.queryByRole("button", { name: /^Show more/ });

describe("useShowMorePager and ShowMoreButton", () => {
  it.each([
    [50, null],
    [51, "Show more — <50> of <51> findings shown"],
    [0, null],
  ])("a list of %i: %j", (size, label) => {
    render(<PagedList size={size} noun="findings" />);
    expect(showMore()?.textContent ?? null).toBe(label);
  });

  it("adds a page per press, writes both counts through the formatter, and goes back to one page for a new list", () => {
    render(<PagedList size={1234} />);
    fireEvent.click(showMore()!);
    expect(showMore()?.textContent).toBe("Show more — <100> of <1234> cards shown");
    fireEvent.click(screen.getByRole("button", { name: "Filter" }));
    expect(screen.getByTestId("visible").textContent).toBe("50");
    fireEvent.click(showMore()!);
    fireEvent.click(screen.getByRole("button", { name: "Recompute" }));
    expect(screen.getByTestId("visible").textContent).toBe("50");
  });

  it("shows the last partial page whole", () => {
    render(<PagedList size={7} pageSize={5} />);
    fireEvent.click(showMore()!);
    expect([screen.getByTestId("visible").textContent, showMore()]).toEqual(["7", null]);
  });
});

describe("listViewState", () => {
  const base: ListQueryFlags = { connected: true, error: null, loading: false, success: true, fetched: true, count: 2 };
  it.each([
    [{ connected: false, error: new Error("x") }, "disconnected"],
    [{ error: new Error("x"), loading: true }, "error"],
    [{ loading: true }, "loading"],
    [{ count: 0 }, "empty"],
    [{}, "results"],
    [{ fetched: false, success: false }, "loading"],
  ] as const)("%j → %s", (flags, state) => {
    expect(listViewState({ ...base, ...flags })).toBe(state);
  });
});

describe("StateMessage", () => {
  it.each([
    [{}, "alert"],
    [{ align: "start" as const }, "status"],
    [{ role: "note" }, "note"],
    [{ role: "note", live: false }, null],
  ])("%j has the role %j", (props, role) => {
    const { container } = render(<StateMessage title="Nothing here" {...props} />);
    expect(container.firstElementChild?.getAttribute("role")).toBe(role);
  });

  it("is labelled by its title, described by its description, and ignores retries while retrying", () => {
    const retry = vi.fn();
    const { rerender } = render(<StateMessage title="Lost" description="Try later." headingLevel={2} onRetry={retry} />);
    const box = screen.getByRole("alert", { name: "Lost" });
    expect(box.getAttribute("aria-describedby")).toBe(screen.getByText("Try later.").id);
    expect(screen.getByRole("heading", { level: 2, name: "Lost" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    rerender(<StateMessage title="Lost" onRetry={retry} retrying />);
    const button = screen.getByRole("button", { name: "Trying again…" });
    expect(button.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(button);
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("StoryBibleUnreachable is an alert with its texts and a Retry", () => {
    const retry = vi.fn();
    render(<StoryBibleUnreachable onRetry={retry} />);
    const alert = screen.getByRole("alert", { name: "We couldn't reach your Story Bible." });
    expect(alert.textContent).toContain("Nothing was read, so this isn't a claim about your manuscript. Try again in a moment.");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(retry).toHaveBeenCalledOnce();
  });
});

describe("names and counts", () => {
  it.each([
    ["/home/writer/Novel.scriv/", null, "Novel.scriv"],
    ["C:\\Books\\Script.fdx", "   ", "Script.fdx"],
    ["/home/writer/Novel.scriv", "  The Long Road ", "The Long Road"],
    ["///", null, "///"],
  ])("sourceDisplayName(%j, %j) is %j", (path, title, name) => {
    expect(sourceDisplayName(path, title)).toBe(name);
  });

  it("pathBaseName drops empty pieces", () => {
    expect(pathBaseName("a//b\\")).toBe("b");
  });

});
