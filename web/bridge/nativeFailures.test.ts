// The failure texts the page tells apart against what the native side writes:
// each page text must be the value (or, for a beginning, the start of the
// value) of a native constant `constexpr std::string_view kName = "…";` in a
// header under src/, and that text must be written nowhere else in src/, so
// that every producing site goes through the constant.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { filesUnder, lex, type Lexed, NATIVE_SOURCES } from "../tests/support/nativeSource";
import { NATIVE_FAILURE_PREFIXES, NATIVE_FAILURE_TEXTS } from "./nativeFailures";

const CONSTANT = /constexpr\s+std::string_view\s+(k\w+)\s*=\s*"(\d+)"\s*;/g;

/** The native constants of the headers, name to value. */
function nativeConstants(files: { path: string; lexed: Lexed }[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const { path, lexed } of files) {
    if (!/\.(hpp|h)$/.test(path)) continue;
    for (const match of lexed.code.matchAll(CONSTANT)) out.set(match[1], lexed.literals[Number(match[2])]);
  }
  return out;
}

describe("native failure texts", () => {
  const files = filesUnder(NATIVE_SOURCES).map((path) => ({ path, lexed: lex(readFileSync(path, "utf8")) }));
  const values = [...nativeConstants(files).values()];
  const writings = (text: string) => files.flatMap(({ path, lexed }) => lexed.literals.filter((l) => l === text).map(() => path));

  it.each(NATIVE_FAILURE_TEXTS.map((text) => [text]))("%j is a native constant, written once", (text) => {
    expect(values).toContain(text);
    expect(writings(text)).toHaveLength(1);
  });

  it.each(NATIVE_FAILURE_PREFIXES.map((prefix) => [prefix]))("%j begins a native constant", (prefix) => {
    const matching = values.filter((v) => v.startsWith(prefix));
    expect(matching).not.toEqual([]);
    for (const value of matching) expect(writings(value)).toHaveLength(1);
  });

  it("reads constants from code only, not from comments or other strings", () => {
    const header = lex(
      [
        '// inline constexpr std::string_view kOld = "in a comment";',
        'inline constexpr std::string_view kUrl = "https://example.invalid"; /* kGone = "gone"; */',
        'const char* text = "constexpr std::string_view kFake = \\"fake\\";";',
        'inline constexpr std::string_view kQuoted = "say \\"hi\\"";',
      ].join("\n"),
    );
    expect(Object.fromEntries(nativeConstants([{ path: "x.hpp", lexed: header }]))).toEqual({
      kUrl: "https://example.invalid",
      kQuoted: 'say "hi"',
    });
  });
});
