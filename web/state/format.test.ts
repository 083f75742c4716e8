import { afterEach, describe, expect, it, vi } from "vitest";
import { formatCount, formatDateTime, formatPercent, pluralCount, rulesCheckedLabel } from "./format";

afterEach(() => vi.restoreAllMocks());

const speaking = (language: string) => vi.spyOn(navigator, "language", "get").mockReturnValue(language);

describe("formatCount, formatPercent and formatDateTime", () => {
  it.each([
    ["fr-FR", "1\u202f234", "42\u00a0%", "19 d\u00e9c. 2026, 08:25"],
    ["de-DE", "1.234", "42\u00a0%", "19.12.2026, 08:25"],
  ])("follow the desktop's language %s", (language, count, percent, dateTime) => {
    speaking(language);
    expect([formatCount(1234), formatPercent(42), formatDateTime(new Date(2026, 11, 19, 8, 25))]).toEqual([count, percent, dateTime]);
  });

  it.each([
    ["no language", ""],
    ["a tag Intl refuses", "not a locale!"],
  ])("fall back to the runtime's locale for %s", (_, language) => {
    speaking(language);
    expect(formatCount(7)).toBe("7");
  });
});

describe("what each formatter costs", () => {
  // Each locale's formatter loads its data from the engine: one that a window never uses must not be made.
  const counted = <K extends "NumberFormat" | "DateTimeFormat">(name: K) => {
    const Real = Intl[name] as new (...args: unknown[]) => object;
    return vi.spyOn(Intl, name).mockImplementation(function (...args: unknown[]) {
      return new Real(...args);
    } as never);
  };
  it.each([
    ["a count", "es-ES", () => formatCount(3), { numbers: 1, dates: 0 }],
    ["a date", "it-IT", () => formatDateTime(new Date(2026, 0, 2)), { numbers: 0, dates: 1 }],
  ])("%s makes its own formatter only", (_, language, use, made) => {
    speaking(language);
    const numbers = counted("NumberFormat");
    const dates = counted("DateTimeFormat");
    use();
    use();
    expect({ numbers: numbers.mock.calls.length, dates: dates.mock.calls.length }).toEqual(made);
  });
});

describe("counted labels", () => {
  it.each([
    [12, "12 rules checked"],
    [1, "1 rules checked"],
    [0, "0 rules checked"],
    [null, "Rules checked: unknown"],
    [undefined, "Rules checked: unknown"],
    ["12", "Rules checked: unknown"],
  ])("rulesCheckedLabel(%j) is %j", (value, text) => {
    expect(rulesCheckedLabel(value)).toBe(text);
  });

  it.each([
    [0, "0 scenes"],
    [1, "1 scene"],
    [2, "2 scenes"],
  ])("pluralCount(%i) is %j", (n, text) => {
    expect(pluralCount(n, "scene")).toBe(text);
  });
});
