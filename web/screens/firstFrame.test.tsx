import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import { AppShell } from "./App";
import { FIRST_FRAME } from "./firstFrame";

// The entry's copy of the shell's first frame is painted before the renderer's
// code arrives; any difference from the rendered frame would flash when it takes over.
// Nothing of that frame comes from saved state: the store keeps no token,
// watched path or sync time across starts.
it("the entry's first frame is the shell's first frame", () => {
  const page = document.createElement("template");
  page.innerHTML = FIRST_FRAME;
  const entryFrame = page.content.firstElementChild!;
  expect(entryFrame.hasAttribute("inert")).toBe(true);
  entryFrame.removeAttribute("inert");

  const { container } = render(<AppShell bootstrap={{ status: "loading", scopeKey: null, restoredAtStart: false, retry: () => undefined }} />);
  expect(entryFrame.outerHTML).toBe(container.firstElementChild!.outerHTML);
});
