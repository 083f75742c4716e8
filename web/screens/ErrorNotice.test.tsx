import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setNativeBridge } from "../bridge/seam";
import { helpLinkFor, catalogueEntry } from "../state/errors";
import { ErrorNotice } from "./ErrorNotice";

afterEach(() => {
  cleanup();
  setNativeBridge(null);
});

describe("ErrorNotice", () => {
  it.each([
    ["app_error", "alert"],
    ["offline", "status"],
    ["rate_limit", "status"],
  ] as const)("%s is announced as %s", (code, role) => {
    render(<ErrorNotice code={code} />);
    expect(screen.getByRole(role).dataset.code).toBe(code);
  });

  it("without operations offers Learn more, opening the help link", async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    setNativeBridge({ invoke, listen: vi.fn() });
    render(<ErrorNotice code="permission_denied" />);
    fireEvent.click(screen.getByRole("button", { name: "Learn more" }));
    expect(invoke).toHaveBeenCalledWith("plugin:shell|open", { path: helpLinkFor(catalogueEntry("permission_denied")) });
  });

  it("with an action shows its label and the help hint", () => {
    const onAction = vi.fn();
    render(<ErrorNotice code="offline" onAction={onAction} />);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(onAction).toHaveBeenCalledOnce();
    expect(screen.getByText("More help is in the Quillory help center.")).toBeTruthy();
  });

  it("with only a close operation shows no action row, and a given detail replaces the catalogue's", () => {
    const onClose = vi.fn();
    render(<ErrorNotice code="moved_project" onClose={onClose} detail="Moved to /elsewhere." />);
    expect(screen.queryByRole("button", { name: "Learn more" })).toBeNull();
    expect(screen.getByText("Moved to /elsewhere.")).toBeTruthy();
    expect(screen.queryByText(catalogueEntry("moved_project").detail)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss: Project moved or unavailable" }));
    expect(onClose).toHaveBeenCalledOnce();
  });
});
