import { describe, expect, it } from "vitest";
import { defaultSourceSettings, kindOf, platformForPath } from "./sources";

describe("kindOf", () => {
  it.each([
    ["a bundle", "/home/w/Novel.scriv", "scrivener"],
    ["a screenplay", "/home/w/Pilot.fdx", "final_draft"],
    ["a bundle in capitals", "/home/w/NOVEL.SCRIV", "scrivener"],
    ["a screenplay in mixed case", "/home/w/Pilot.FdX", "final_draft"],
    ["a bundle written with a trailing slash", "/home/w/Novel.scriv/", "scrivener"],
    ["a bundle written with two", "/home/w/Novel.scriv//", "scrivener"],
    ["a screenplay written as a folder", "/home/w/Pilot.fdx/", null],
    ["the binder file inside a bundle", "/home/w/Novel.scriv/Novel.scrivx", null],
    ["a backup of a screenplay", "/home/w/Pilot.fdx.bak", null],
    ["a word processor file", "/home/w/Novel.docx", null],
    ["a folder of no kind", "/home/w/Drafts", null],
    ["an ending without its dot", "/home/w/fdx", null],
    ["nothing", "", null],
    ["no path", null, null],
  ] as const)("%s", (_name, path, kind) => {
    expect(kindOf(path)).toBe(kind);
  });
});

describe("platformForPath and the default settings", () => {
  it.each([
    ["a screenplay", "/w/Pilot.FDX", "final_draft", "manual"],
    ["a bundle", "/w/Novel.scriv", "scrivener", "on_save"],
    // A registered source of no known ending is a bundle, as natively.
    ["a folder of no kind", "/w/Drafts", "scrivener", "on_save"],
    ["no path", null, "scrivener", "on_save"],
  ] as const)("%s", (_name, path, platform, frequency) => {
    expect(platformForPath(path)).toBe(platform);
    expect(defaultSourceSettings(path).frequency).toBe(frequency);
  });
});
