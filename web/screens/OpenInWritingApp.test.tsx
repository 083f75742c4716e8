import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, describe, expect, it, vi } from "vitest";
import type { FakeAnswer } from "../tests/fake-bridge/host";
import { flush, freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { makeFinding } from "../tests/support/findingFixture";
import { CopyQuoteButton, countOccurrences, findingCurrency, OpenInWritingAppButton, type OpenInWritingAppButtonProps } from "./OpenInWritingApp";

useFreshPageCleanup();
afterEach(cleanup);

const SCRIV = "/home/writer/Novel.scriv";
const FDX = "/home/writer/Script.fdx";

function show(props: OpenInWritingAppButtonProps, answers: Record<string, FakeAnswer | FakeAnswer[]> = {}) {
  const host = freshPage({ answers });
  render(<OpenInWritingAppButton {...props} />);
  const button = () => screen.getByRole("button") as HTMLButtonElement;
  const help = () => document.getElementById(button().getAttribute("aria-describedby")!)?.textContent;
  return { host, button, help };
}

const opens = (host: ReturnType<typeof freshPage>) => host.calls.filter((c) => c.cmd === "open_in_native_app").map((c) => c.args);

describe("OpenInWritingAppButton", () => {
  it("resolves a Scrivener document, then opens it at its binder item", async () => {
    const { host, button, help } = show({ platform: "scrivener", projectPath: SCRIV, documentId: "doc-1" }, { resolve_external_id: { value: "UUID-1", delayMs: 20 } });
    expect([button().textContent, button().disabled, help()]).toEqual(["Open document", true, "Finding this document…"]);
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(help()).toBe("Opens this document in Scrivener. Find the passage yourself once it opens.");
    fireEvent.click(button());
    await flush();
    expect(opens(host)).toEqual([{ bundlePath: SCRIV, uuid: "UUID-1" }]);
  });

  it("opens a Final Draft script at once, without resolving, and ignores a second press while the first is under way", async () => {
    const { host, button, help } = show({ platform: "final_draft", projectPath: FDX, documentId: null }, { open_in_native_app: { value: null, delayMs: 30 } });
    expect([button().textContent, button().disabled, help()]).toEqual(["Open script", false, "Opens the script in your default app. Select the scene manually."]);
    fireEvent.click(button());
    fireEvent.click(button());
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(opens(host)).toEqual([{ bundlePath: FDX, uuid: "" }]);
    expect(host.commands()).not.toContain("resolve_external_id");
  });

  it.each([
    ["no document id", { documentId: null }, {}],
    ["an unknown document", {}, { resolve_external_id: { value: null } }],
    ["a failed resolution", {}, { resolve_external_id: { error: "no database" } }],
  ])("Scrivener with %s cannot open", async (_, props, answers) => {
    const { button, help } = show({ platform: "scrivener", projectPath: SCRIV, documentId: "doc-1", ...props }, answers);
    await waitFor(() => expect(help()).toBe("We can't tell which document this is. Open your project in Scrivener and find it there."));
    expect(button().disabled).toBe(true);
  });

  it.each([
    ["scrivener", "source not found: /x", "We can't find this project at its saved location. Remove it and add it again from its new location."],
    ["final_draft", "source not found", "We can't find this script at its saved location. Remove it and add it again from its new location."],
    ["scrivener", "source unreachable", "We can't reach this project right now. Check that its drive is connected, then try again."],
    ["final_draft", "unsupported network path", "Scrivener can't open projects from a network location. Copy the project to this computer to use this link."],
    ["scrivener", "missing document id", "We couldn't open Scrivener. Open your project and find the document there."],
    ["final_draft", "invalid deep link", "Couldn't open the script. Open it in your writing app and select the scene manually."],
  ] as const)("%s failing with %j explains it", async (platform, error, text) => {
    const path = platform === "scrivener" ? SCRIV : FDX;
    const { button, help } = show({ platform, projectPath: path, documentId: "doc-1" }, { resolve_external_id: { value: "UUID-1" }, open_in_native_app: { error } });
    await waitFor(() => expect(button().disabled).toBe(false));
    fireEvent.click(button());
    await waitFor(() => expect(help()).toBe(text));
  });
});

const finding = makeFinding;

const unit = (title: string, content: string) => ({ id: title, title, content });

describe("findingCurrency", () => {
  it.each([
    ["once in its unit", {}, [unit("Chapter 1", "She had green eyes.")], "current"],
    ["no longer there", {}, [unit("Chapter 1", "She had grey eyes.")], "changed"],
    ["twice in its unit", {}, [unit("Chapter 1", "green eyes, green eyes")], "unknown"],
    ["overlapping occurrences count twice", { excerpt: "aa" }, [unit("Chapter 1", "aaa")], "unknown"],
    ["not verified", { excerptVerified: false }, [unit("Chapter 1", "green eyes")], "unknown"],
    ["blank excerpt", { excerpt: "  " }, [unit("Chapter 1", "green eyes")], "unknown"],
    ["no unit name", { sourceUnit: null }, [unit("Chapter 1", "green eyes")], "unknown"],
    ["no units loaded", {}, [], "unknown"],
    ["two units of that name", {}, [unit("Chapter 1", "green eyes"), unit("Chapter 1", "blue")], "unknown"],
    ["an empty unit", {}, [unit("Chapter 1", "")], "unknown"],
  ] as const)("%s", (_, over, units, currency) => {
    expect(findingCurrency(finding(over), units)).toBe(currency);
  });

  it("counts overlapping occurrences", () => {
    expect([countOccurrences("aaa", "aa"), countOccurrences("abab", "ab"), countOccurrences("abc", "")]).toEqual([2, 2, 0]);
  });
});

describe("CopyQuoteButton", () => {
  const writeText = vi.fn<(text: string) => Promise<void>>();
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
  afterAll(() => Reflect.deleteProperty(navigator, "clipboard"));
  afterEach(() => writeText.mockReset());

  it.each([
    ["copies a passage still in the file", [unit("Chapter 1", "She had green eyes.")], true, "Quote copied.", ["green eyes"]],
    ["refuses a passage edited since the check", [unit("Chapter 1", "She had grey eyes.")], true, "This passage has changed since it was checked.", []],
    ["explains a refused clipboard", [unit("Chapter 1", "green eyes")], false, "Couldn't copy. Select the passage above and copy it manually.", ["green eyes"]],
  ])("%s", async (_, units, clipboardWorks, message, copied) => {
    writeText.mockImplementation(() => (clipboardWorks ? Promise.resolve() : Promise.reject(new Error("denied"))));
    render(<CopyQuoteButton finding={finding()} currentUnits={() => units} currency="current" />);
    fireEvent.click(screen.getByRole("button", { name: "Copy quote" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(message));
    expect(writeText.mock.calls.map(([t]) => t)).toEqual(copied);
  });

  it("is offered only for a current, verified excerpt, and drops its message for another finding", async () => {
    const units = [unit("Chapter 1", "green eyes"), unit("Chapter 2", "red hair")];
    writeText.mockResolvedValue();
    const { rerender } = render(<CopyQuoteButton finding={finding()} currentUnits={() => units} currency="changed" />);
    expect(screen.queryByRole("button")).toBeNull();
    rerender(<CopyQuoteButton finding={finding({ excerptVerified: false })} currentUnits={() => units} currency="current" />);
    expect(screen.queryByRole("button")).toBeNull();
    rerender(<CopyQuoteButton finding={finding()} currentUnits={() => units} currency="current" />);
    fireEvent.click(screen.getByRole("button", { name: "Copy quote" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Quote copied."));
    rerender(<CopyQuoteButton finding={finding({ id: "f2", sourceUnit: "Chapter 2", excerpt: "red hair" })} currentUnits={() => units} currency="current" />);
    expect(screen.getByRole("status").textContent).toBe("");
  });
});
