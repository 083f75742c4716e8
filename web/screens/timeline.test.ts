import { describe, expect, it } from "vitest";
import { buildFinding, type Finding } from "../state/findings";
import type { AttributeValue, Entity } from "./storyBible";
import {
  chronologySortKey,
  filterTimelineEvents,
  isCalendarIsoDate,
  isStatedTimeReference,
  timelineEventsFromApi,
  timelineEventsFromEntities,
  timelineFilterOptions,
  type ApiTimelineEvent,
  type TimelineEvent,
} from "./timeline";

describe("isStatedTimeReference", () => {
  it.each([
    ["Day 3, Evening", true],
    ["day 12", true],
    ["  DAY 3, midnight  ", true],
    ["Day three", false],
    ["Day 3,Evening", false],
    ["Day 3, teatime", false],
    ["2 weeks later", true],
    ["1 hour earlier", true],
    ["10 years later", true],
    ["two weeks later", false],
    ["2 fortnights later", false],
    ["the next morning", true],
    ["The Following Dusk", true],
    ["the next week", false],
    ["1815-06-18", true],
    ["1815-06-18T14:30", true],
    ["1815-06-18T14:30:05.25Z", true],
    ["1815-06-18T14:30+0100", true],
    ["1815-06-18T14:30-01:00", true],
    ["2024-02-29", true],
    ["2023-02-29", false],
    ["2024-02-30", false],
    ["1815-13-01", false],
    ["1815-6-18", false],
    ["Spring 1805", false],
    ["", false],
    ["   ", false],
    [null, false],
    [undefined, false],
  ])("%j: %s", (text, accepted) => {
    expect(isStatedTimeReference(text)).toBe(accepted);
  });

  it("isCalendarIsoDate refuses a day that does not exist and texts that are not ISO", () => {
    expect(isCalendarIsoDate("2000-02-29")).toBe(true);
    expect(isCalendarIsoDate("1900-02-29")).toBe(false);
    expect(isCalendarIsoDate("1815-04-31")).toBe(false);
    expect(isCalendarIsoDate("June 18, 1815")).toBe(false);
  });
});

describe("chronologySortKey", () => {
  it.each([
    ["1815-06-18", Date.UTC(1815, 5, 18)],
    ["the winter of 1805", Date.UTC(1805, 0, 1)],
    ["Spring 1805, then 1806", Date.UTC(1805, 0, 1)],
    ["year 31805", Number.POSITIVE_INFINITY],
    ["0999", Number.POSITIVE_INFINITY],
    ["Day 3", Number.POSITIVE_INFINITY],
    ["", Number.POSITIVE_INFINITY],
  ])("%j", (text, key) => {
    expect(chronologySortKey(text)).toBe(key);
  });

  it("reads an ISO date-time without an offset as local time", () => {
    expect(chronologySortKey("1815-06-18T14:30")).toBe(new Date(1815, 5, 18, 14, 30).getTime());
  });
});

const finding = (ruleId: string, provenance: Record<string, unknown> | null = null): Finding =>
  buildFinding({ rule_id: ruleId, message: `conflict of ${ruleId}`, source_attestation: provenance }, "error");

describe("timelineEventsFromEntities", () => {
  const event = (id: string, attributes: Record<string, AttributeValue> = {}, extra: Partial<Entity> = {}): Entity => ({
    id,
    name: `Event ${id}`,
    type: "event",
    attributes,
    ...extra,
  });

  it("orders dated events by their stated dates, then the undated ones in their own order", () => {
    const { events, ordering } = timelineEventsFromEntities(
      [event("undated-a"), event("waterloo", { date: "1815-06-18" }), event("undated-b", { when: "  " }), event("austerlitz", { time: "the winter of 1805" })],
      [],
    );
    expect(ordering).toBe("chronological");
    expect(events.map((e) => [e.id, e.date])).toEqual([
      ["austerlitz", "the winter of 1805"],
      ["waterloo", "1815-06-18"],
      ["undated-a", null],
      ["undated-b", null],
    ]);
  });

  it("keeps the entities' order as source order when no date can be placed", () => {
    const { events, ordering } = timelineEventsFromEntities([event("b", { date: "Day 3" }), event("a")], []);
    expect(ordering).toBe("source");
    expect(events.map((e) => e.id)).toEqual(["b", "a"]);
    expect(events[0].date).toBe("Day 3");
  });

  it("takes the first date key with a value, participants, place, unit and the entity's finding", () => {
    const matching = finding("r-2", { entity_id: "e-1", document_name: "Ch 1" });
    const {
      events: [e],
    } = timelineEventsFromEntities(
      [
        event(
          "e-1",
          { date: "", timestamp: " 1805 ", year: "1900", participants: [" Ana ", "", 7, "Bo"], location: "  Vienna " },
          { attestations: [{ document_id: "doc-9" }, { document_name: "Later" }] },
        ),
      ],
      [finding("r-1", { entity_id: "other" }), matching],
    );
    expect(e).toMatchObject({
      date: "1805",
      participants: ["Ana", "7", "Bo"],
      location: "Vienna",
      sourceUnit: "doc-9",
      entityId: "e-1",
      excerptDocumentId: null,
      excerptVerified: false,
      hasConflict: true,
    });
    expect(e.finding).toBe(matching);
  });
});

describe("timelineEventsFromApi", () => {
  const api = (e: Partial<ApiTimelineEvent>): ApiTimelineEvent => ({ id: "t-1", ...e });

  it.each([
    ["absolute first", { timestamp_absolute: "Spring 1805", timestamp_relative: "2 weeks later", timestamp_normalized: "1805-04-01" }, "Spring 1805"],
    ["then relative", { timestamp_relative: "soon after", timestamp_normalized: "Day 3" }, "soon after"],
    ["then a recognised normalised time, trimmed", { timestamp_normalized: " Day 3, Evening " }, "Day 3, Evening"],
    ["an unrecognised normalised time is none", { timestamp_normalized: "around then" }, null],
    ["none at all", {}, null],
  ])("date: %s", (_, fields, date) => {
    expect(timelineEventsFromApi({ events: [api(fields)] }, []).events[0].date).toBe(date);
  });

  it("keeps the server's order, reads the ordering basis and matches findings by rule id", () => {
    const second = finding("r-2");
    const { events, ordering } = timelineEventsFromApi(
      {
        ordering_basis: "chronological",
        events: [
          api({ id: "b", finding_rule_ids: ["r-9", "r-2"], excerpt_verified: true, excerpt_document_id: "doc-1", excerpt_document_name: "Ch 1" }),
          api({ id: "a", finding_rule_ids: null, excerpt_document_id: "doc-2", location: " " }),
        ],
      },
      [finding("r-1"), second, finding("r-2")],
    );
    expect(ordering).toBe("chronological");
    expect(events.map((e) => [e.id, e.finding === second, e.excerptVerified, e.excerptDocumentId, e.sourceUnit, e.location])).toEqual([
      ["b", true, true, "doc-1", "Ch 1", null],
      ["a", false, false, null, null, null],
    ]);
    expect(timelineEventsFromApi({ ordering_basis: "narrative", events: [] }, []).ordering).toBe("source");
    expect(timelineEventsFromApi(null, []).events).toEqual([]);
  });
});

describe("timeline filters", () => {
  const ev = (id: string, participants: string[], location: string | null, sourceUnit: string | null) =>
    ({ id, participants, location, sourceUnit }) as TimelineEvent;
  const events = [ev("1", ["Bo", "Ana"], "Vienna", "Ch 2"), ev("2", ["Ana"], null, null), ev("3", ["Émile"], "Paris", "Ch 1")];

  it.each([
    [{ character: "Ana" }, ["1", "2"]],
    [{ location: "Paris" }, ["3"]],
    [{ unit: "__unattributed__" }, ["2"]],
    [{ character: "Ana", unit: "Ch 2" }, ["1"]],
    [{ unit: "Ch 9" }, []],
  ])("%j keeps %j", (filters, ids) => {
    expect(filterTimelineEvents(events, { character: "all", location: "all", unit: "all", ...filters }).map((e) => e.id)).toEqual(ids);
  });

  it("offers sorted names and places, units in order with the unattributed entry last, and drops lists under two", () => {
    const options = timelineFilterOptions(events);
    expect(options.character?.map((o) => o.value)).toEqual(["Ana", "Bo", "Émile"]);
    expect(options.location?.map((o) => o.value)).toEqual(["Paris", "Vienna"]);
    expect(options.unit).toEqual([
      { value: "Ch 2", label: "Ch 2" },
      { value: "Ch 1", label: "Ch 1" },
      { value: "__unattributed__", label: "Source location unavailable" },
    ]);
    const one = timelineFilterOptions([ev("1", ["Ana"], "Vienna", "Ch 1"), ev("2", ["Ana", " "], "Vienna", "Ch 1")]);
    expect(one).toEqual({ character: null, location: null, unit: null });
  });
});
