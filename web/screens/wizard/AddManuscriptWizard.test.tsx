import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { companionStore, initialCompanionData } from "../../state/store";
import { installFakeHost, removeFakeHost, type FakeAnswer, type FakeHostControl, type FakeManuscript } from "../../tests/fake-bridge/host";
import { AddManuscriptWizard } from "./AddManuscriptWizard";
import {
  BOOKS_UNREADABLE,
  BinderScopeTree,
  exclusionCapText,
  MAX_EXCLUDED_UNITS,
  ManuscriptPreview,
  NOTHING_LEFT_TEXT,
  type ManuscriptPreviewProps,
} from "./ManuscriptPreview";

const NOVEL = "/home/writer/Novel.scriv";
const SCRIPT = "/home/writer/Pilot.fdx";
const MANUSCRIPTS: Record<string, FakeManuscript> = {
  [NOVEL]: {
    kind: "scrivener",
    project: {
      title: "Novel",
      documents: [{ title: "Draft", item_type: "DraftFolder", children: [{ title: "One", item_type: "Text", uuid: "U-1", content: "Text." }] }],
    },
  },
  [SCRIPT]: {
    kind: "final_draft",
    document: {
      title: "Pilot",
      parser_version: "3",
      paragraphs: [
        { paragraph_type: { type: "SceneHeading" }, text: "INT. KITCHEN - DAY" },
        ...["ANNA", "BEN", "CARA", "DEV", "ELI", "FAY", "GUS"].map((name) => ({ paragraph_type: { type: "Character" }, text: name })),
      ],
    },
  },
};

let host: FakeHostControl;
const useHost = (answers: Record<string, FakeAnswer | FakeAnswer[]>) => {
  host = installFakeHost(window, { manuscripts: MANUSCRIPTS, answers });
};

beforeEach(() => companionStore.setState(initialCompanionData()));
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  removeFakeHost(window);
  vi.unstubAllGlobals();
});

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 5)));
};

/** The wizard with a way to close it, as Settings does. */
function Closable() {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button onClick={() => setOpen(false)}>Close</button>
      {open && <AddManuscriptWizard onComplete={vi.fn()} onOpenSettings={vi.fn()} />}
    </>
  );
}

function draw() {
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={queries}>
      <Closable />
    </QueryClientProvider>,
  );
}

const sent = () => host.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => `${c.cmd}${c.args.path ? ` ${String(c.args.path)}` : ""}`);
const pick = (label: string) => fireEvent.click(screen.getByRole("button", { name: label }));

describe("AddManuscriptWizard", () => {
  it("closing it in the preview removes the provisional source", async () => {
    useHost({ "plugin:dialog|open": { value: NOVEL } });
    draw();
    pick("Add Scrivener manuscript");
    await settle();
    expect(screen.getByRole("heading", { name: "Novel" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle();
    expect(sent()).toEqual([`start_watching ${NOVEL}`, `parse_scrivener_project ${NOVEL}`, `remove_source ${NOVEL}`]);
  });

  it("a watch that answers after the wizard closed is undone", async () => {
    // The watch answers a second after it was asked for, the wizard closed meanwhile.
    vi.useFakeTimers();
    useHost({ "plugin:dialog|open": { value: NOVEL }, start_watching: { value: { success: true }, delayMs: 1000 } });
    draw();
    pick("Add Scrivener manuscript");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(sent()).toEqual([`start_watching ${NOVEL}`]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(sent()).toEqual([`start_watching ${NOVEL}`]);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(sent()).toEqual([`start_watching ${NOVEL}`, `remove_source ${NOVEL}`]);
    // And nothing in the minute after.
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(sent()).toEqual([`start_watching ${NOVEL}`, `remove_source ${NOVEL}`]);
  });

  it.each([
    [
      "a failed watch",
      { start_watching: { error: "permission denied" } },
      [`start_watching ${NOVEL}`, "record_diagnostic_event"],
      { subsystem: "watcher", code: "source_link_failed" },
    ],
    [
      "a failed parse",
      { parse_scrivener_project: { error: "corrupt_scrivx" } },
      [`start_watching ${NOVEL}`, `parse_scrivener_project ${NOVEL}`, "record_diagnostic_event", `remove_source ${NOVEL}`],
      { subsystem: "parser", code: "source_parse_failed" },
    ],
  ])("%s is refused as unreadable and leaves nothing registered", async (_name, answers, commands, diagnostic) => {
    useHost({ "plugin:dialog|open": { value: NOVEL }, ...answers });
    draw();
    pick("Add Scrivener manuscript");
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Quillory couldn't open that Scrivener manuscript. Make sure the .scriv folder is complete and try again.",
    );
    expect(sent()).toEqual(commands);
    expect(host.calls.find((c) => c.cmd === "record_diagnostic_event")?.args).toEqual(diagnostic);
  });

  it("previews a screenplay's character cues, the first six of them", async () => {
    useHost({ "plugin:dialog|open": { value: SCRIPT } });
    draw();
    pick("Add Final Draft manuscript");
    await settle();
    const text = document.body.textContent ?? "";
    expect(text).toContain("Quillory recognised 7 character cues in this manuscript.");
    expect(text).toContain("ANNA, BEN, CARA, DEV, ELI, FAY, …");
    expect(text).toContain("1 scene will sync. Nothing was set aside.");
    expect(screen.getByText("Sign in to choose or create a book.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Start indexing" }).hasAttribute("disabled")).toBe(true);
  });
});

describe("the preview", () => {
  it("will not start with every document unchecked", async () => {
    useHost({ "plugin:dialog|open": { value: NOVEL } });
    // Signed in with a default book: starting is allowed as far as the book goes.
    companionStore.setState({ token: "t", activeProjectId: "proj-1" });
    vi.stubGlobal("fetch", vi.fn(() => new Promise(() => undefined)));
    draw();
    pick("Add Scrivener manuscript");
    await settle();
    const start = () => screen.getByRole("button", { name: "Start indexing" });
    expect(start().hasAttribute("disabled")).toBe(false);
    fireEvent.click(screen.getByRole("checkbox", { name: "One" }));
    expect(start().hasAttribute("disabled")).toBe(true);
    expect(screen.getByText(NOTHING_LEFT_TEXT)).toBeTruthy();
  });
});

describe("the book", () => {
  const start = () => screen.getByRole("button", { name: "Start indexing" });

  it("shows a book list that failed as an error with a retry, never as an empty list to start a new book in", async () => {
    useHost({ "plugin:dialog|open": { value: NOVEL } });
    companionStore.setState({ token: "t" });
    const answers = [new Response("busy", { status: 503 }), new Response(JSON.stringify({ projects: [] }), { status: 200, headers: { "Content-Type": "application/json" } })];
    const fetch = vi.fn(() => Promise.resolve(answers.shift() ?? new Response("", { status: 500 })));
    vi.stubGlobal("fetch", fetch);
    draw();
    pick("Add Scrivener manuscript");
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(BOOKS_UNREADABLE);
    expect(screen.queryByLabelText("Book name")).toBeNull();
    expect(screen.queryByRole("radio", { name: "Start a new book" })).toBeNull();
    expect(start().hasAttribute("disabled")).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(screen.queryByText(BOOKS_UNREADABLE)).toBeNull();
    expect((screen.getByLabelText("Book name") as HTMLInputElement).value).toBe("Novel");
    expect(start().hasAttribute("disabled")).toBe(false);
  });
});

describe("BinderScopeTree", () => {
  const docs = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `U-${i}`, title: `Scene ${i}`, kind: "document" as const, children: [] }));

  it("unchecking records the id, checking drops it; a folder is a heading", () => {
    const onChange = vi.fn();
    const tree = [{ id: "F", title: "Part One", kind: "folder" as const, children: docs(2) }];
    const { rerender } = render(<BinderScopeTree nodes={tree} excluded={[]} onChange={onChange} />);
    expect(screen.queryByRole("checkbox", { name: "Part One" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "Scene 1" }));
    expect(onChange).toHaveBeenLastCalledWith(["U-1"]);
    rerender(<BinderScopeTree nodes={tree} excluded={["U-1"]} onChange={onChange} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "Scene 1" }));
    expect(onChange).toHaveBeenLastCalledWith([]);
  });

  it("stops at what the native scope accepts and says so", () => {
    const nodes = [...docs(MAX_EXCLUDED_UNITS + 1), { id: "x".repeat(257), title: "Long", kind: "document" as const, children: [] }];
    const excluded = nodes.slice(0, MAX_EXCLUDED_UNITS).map((n) => n.id);
    const preview: ManuscriptPreviewProps = {
      kind: "scrivener",
      path: NOVEL,
      analysis: { summary: { kind: "scrivener", title: "Novel", includedUnits: 502, skippedUnits: 0, chapters: 0, scenes: 502 }, units: [] },
      tree: nodes,
      cues: null,
      cloudWarning: null,
      excluded,
      onExcluded: vi.fn(),
      onChooseAnother: vi.fn(),
      onStart: vi.fn(),
      book: {
        signedIn: true,
        projects: [],
        status: "idle",
        listKnown: true,
        onRetry: vi.fn(),
        defaultProjectId: null,
        mode: "new",
        effectiveSelection: null,
        bookName: "Novel",
        creating: false,
        createFailed: false,
        canStart: true,
        onMode: vi.fn(),
        onSelect: vi.fn(),
        onBookName: vi.fn(),
      },
    };
    render(<ManuscriptPreview {...preview} />);
    expect(screen.getByLabelText(`Scene ${MAX_EXCLUDED_UNITS}`, { selector: "input" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByLabelText("Scene 0", { selector: "input" }).hasAttribute("disabled")).toBe(false);
    expect(screen.getByText(exclusionCapText())).toBeTruthy();
    expect(screen.getByText("500 documents excluded.")).toBeTruthy();
    // 502 rows in jsdom take seconds alone, far more on a busy machine.
  }, 60_000);

  it("never lets an over-long id be left out", () => {
    render(<BinderScopeTree nodes={[{ id: "x".repeat(257), title: "Long", kind: "document", children: [] }]} excluded={[]} onChange={vi.fn()} />);
    expect(screen.getByRole("checkbox", { name: "Long" }).hasAttribute("disabled")).toBe(true);
  });
});
