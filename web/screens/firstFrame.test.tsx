import { render } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { AppShell } from "./App";

// The page's own copy of the shell's first frame is painted before React's
// code arrives; any difference from React's would flash when React takes over.
// Nothing of that frame comes from saved state: the store keeps no token,
// watched path or sync time across starts.
it("the frame in index.html is the shell's first frame", () => {
  const page = new DOMParser().parseFromString(readFileSync(join(import.meta.dirname, "..", "index.html"), "utf8"), "text/html");
  const staticFrame = page.getElementById("root")!.firstElementChild!;
  expect(staticFrame.hasAttribute("inert")).toBe(true);
  staticFrame.removeAttribute("inert");
  // Formatting between the frame's rows only.
  for (const node of Array.from(staticFrame.childNodes)) if (node.nodeType === Node.TEXT_NODE && !node.textContent?.trim()) node.remove();

  const { container } = render(<AppShell bootstrap={{ status: "loading", scopeKey: null, retry: () => undefined }} />);
  expect(staticFrame.outerHTML).toBe(container.firstElementChild!.outerHTML);
});
