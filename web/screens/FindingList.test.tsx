import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Finding } from "../state/findings";
import { makeFinding } from "../tests/support/findingFixture";
import { freshPage, useFreshPageCleanup } from "../tests/support/accountHarness";
import { CanonEvidenceBlock, FindingCard, FindingList, QuoteBlock, severityCountLabel, type EvidenceRecord } from "./FindingList";

useFreshPageCleanup();
afterEach(cleanup);

const WEB_APP = "https://app.example";

const finding = makeFinding;

describe("severityCountLabel", () => {
  it.each([
    [2, "error", "2 most serious"],
    [1, "warning", "1 worth a look"],
    [0, "info", "0 for reference"],
    [3, "fatal", ""],
  ])("%d %s", (count, severity, text) => expect(severityCountLabel(count, severity)).toBe(text));
});

describe("FindingList", () => {
  it("pages unit groups five at a time", () => {
    const findings = Array.from({ length: 7 }, (_, i) => finding({ id: `f${i}`, sourceUnit: `Scene ${i}` }));
    render(<FindingList findings={findings} />);
    expect(screen.getAllByRole("button", { name: /^Scene \d/ })).toHaveLength(5);
    fireEvent.click(screen.getByRole("button", { name: "Show more — 5 of 7 scene groups shown" }));
    expect(screen.getAllByRole("button", { name: /^Scene \d/ })).toHaveLength(7);
  });

  it("labels groups with their scene numbers and shows the parent folder once above its first group", () => {
    const findings = [finding({ id: "a", sourceUnit: "Arrival" }), finding({ id: "b", sourceUnit: "Harbour" })];
    const parents = new Map([
      ["Arrival", "Part One"],
      ["Harbour", "Part One"],
    ]);
    render(<FindingList findings={findings} unitParents={parents} unitNumbers={new Map([["Arrival", "12A"]])} />);
    expect(screen.getAllByText("Part One")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "12A. Arrival 1" })).toBeTruthy();
  });
});

describe("FindingCard", () => {
  const classify = vi.fn();
  afterEach(() => classify.mockReset());

  function openCard(props: Partial<Parameters<typeof FindingCard>[0]> & { finding?: Finding }) {
    freshPage({}, WEB_APP);
    render(<FindingCard finding={props.finding ?? finding()} {...props} />);
    fireEvent.click(screen.getAllByRole("button")[0]);
  }

  it.each([
    ["a point-of-view finding without project", { povCharacterId: "c1" }, null, ["Not a real issue", "Intentional (narrative choice)", "Record belief: the character believes it's true", "Record belief: the character believes it's false", "Story Bible changed (retcon)"]],
    ["a plain finding with a project", {}, "proj 1", ["Not a real issue", "Intentional (narrative choice)", "Record a belief or update Story Bible in the app"]],
    ["a plain finding without project", {}, null, ["Not a real issue", "Intentional (narrative choice)"]],
  ])("offers the classifications of %s", (_, over, projectId, names) => {
    openCard({ finding: finding(over), onClassify: classify, projectId });
    const group = screen.getByRole("group", { name: "Classify this finding" });
    expect(within(group).getAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent)).toEqual(names);
  });

  it("hands the belief status to the handler and offers nothing without one", () => {
    openCard({ finding: finding({ povCharacterId: "c1" }), onClassify: classify });
    fireEvent.click(screen.getByRole("button", { name: "Record belief: the character believes it's true" }));
    expect(classify).toHaveBeenCalledWith(expect.objectContaining({ id: "f1" }), "belief", { beliefStatus: "believes_true" });
    cleanup();
    openCard({});
    expect(screen.queryByRole("group", { name: "Classify this finding" })).toBeNull();
  });

  it.each([
    ["changed", "This part of your script has changed since this check. Check again."],
    ["unknown", "We can't match this to one place in your script right now."],
    ["pending", ""],
    ["current", "green eyes"],
  ] as const)("shows a verified excerpt whose currency is %s as %j", (currency, text) => {
    openCard({ currency, sourceNoun: "script" });
    const body = screen.getByText("Eye colour differs.", { selector: "p" }).parentElement!;
    expect(body.children[1].textContent).toBe(text);
  });

  it("shows a message of 121 clusters cut to 120 in the trigger and whole in the body", () => {
    const message = "e\u0301".repeat(121);
    openCard({ finding: finding({ message }) });
    expect(screen.getByText(`${"e\u0301".repeat(120)}…`)).toBeTruthy();
    expect(screen.getByText(message)).toBeTruthy();
  });
});

describe("CanonEvidenceBlock", () => {
  const doc = { id: "bible-1", name: "Mara" };
  it.each<[string, EvidenceRecord, string | null, string | null]>([
    [
      "a verified quote names its entity and the rules that agree",
      { verified: true, quote: "Grey eyes.", position: 3, end_position: 13, document: doc, entity: { name: "Mara Novak" }, supporting_rule_ids: ["r2"] },
      "“Grey eyes.”Established in your Story Bible for Mara NovakMara+1 more rule agree",
      `${WEB_APP}/projects/proj-1/documents/bible-1?pos=3-13`,
    ],
    ["an empty span gives no quote and no position", { verified: true, quote: "Grey eyes.", position: 5, end_position: 5, document: doc }, "MaraView", `${WEB_APP}/projects/proj-1/documents/bible-1`],
    ["a quote without document or verification shows nothing", { verified: false, quote: "Grey eyes." }, null, null],
  ])("%s", (_, evidence, text, link) => {
    freshPage({}, WEB_APP);
    const { container } = render(<CanonEvidenceBlock evidence={evidence} projectId="proj-1" webAppAddress={WEB_APP} />);
    expect(container.textContent || null).toBe(text);
    const opened: string[] = [];
    window.__fakeHost!.calls.length = 0;
    for (const b of screen.queryAllByRole("button")) fireEvent.click(b);
    for (const c of window.__fakeHost!.calls) if (c.cmd === "plugin:shell|open") opened.push(String(c.args.path));
    expect(opened[0] ?? null).toBe(link);
  });
});

describe("QuoteBlock", () => {
  it("shortens a long quote at a word and toggles it whole", () => {
    const quote = `${"word ".repeat(60)}end`;
    render(<QuoteBlock quote={quote} />);
    const toggle = screen.getByRole("button", { name: "Show full quote" });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(screen.getByRole("blockquote").textContent).toBe(`“${"word ".repeat(48).trimEnd()}… (quote continues)”`);
    fireEvent.click(toggle);
    expect(screen.getByRole("blockquote").textContent).toBe(`“${quote}”`);
    expect(screen.getByRole("button", { name: "Show less" }).getAttribute("aria-expanded")).toBe("true");
  });
});
