// The failure texts the page tells apart against what the native side writes:
// each page text must be the value (or, for a beginning, the start of the
// value) of a native constant `constexpr std::string_view kName = "…";` in a
// header under src/, and that text must be written nowhere else in src/, so
// that every producing site goes through the constant.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { NATIVE_FAILURE_PREFIXES, NATIVE_FAILURE_TEXTS } from "./nativeFailures";

const SOURCES = resolve(import.meta.dirname, "..", "..", "src");

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return filesUnder(path);
    return /\.(hpp|cpp|h)$/.test(entry.name) ? [path] : [];
  });
}

interface Lexed {
  /** The code with comments dropped and each string literal replaced by its index in `literals`. */
  code: string;
  /** Every string literal's content, escapes undone. */
  literals: string[];
}

const ESCAPES: Record<string, string> = { n: "\n", t: "\t", '"': '"', "\\": "\\", "'": "'" };

/** A quote inside a number (1'000'000) separates digits. */
function isDigitSeparator(text: string, at: number): boolean {
  let start = at;
  while (start > 0 && /[0-9A-Za-z_.]/.test(text[start - 1])) start -= 1;
  return start < at && /[0-9]/.test(text[start]);
}

/** Splits C++ text into code and string literals; comments count as neither. */
function lex(text: string): Lexed {
  let code = "";
  const literals: string[] = [];
  const literal = (value: string) => {
    code += `"${literals.length}"`;
    literals.push(value);
  };
  for (let i = 0; i < text.length; ) {
    // A raw string: R"delimiter( … )delimiter".
    const raw = /^R"([^(\s]*)\(/.exec(text.slice(i, i + 20));
    if (text.startsWith("//", i)) {
      const end = text.indexOf("\n", i);
      i = end < 0 ? text.length : end;
    } else if (text.startsWith("/*", i)) {
      const end = text.indexOf("*/", i + 2);
      i = end < 0 ? text.length : end + 2;
    } else if (raw && (i === 0 || !/[A-Za-z0-9_]/.test(text[i - 1]))) {
      const close = `)${raw[1]}"`;
      const end = text.indexOf(close, i + raw[0].length);
      const stop = end < 0 ? text.length : end;
      literal(text.slice(i + raw[0].length, stop));
      i = stop + close.length;
    } else if (text[i] === '"' || (text[i] === "'" && !isDigitSeparator(text, i))) {
      const quote = text[i];
      let value = "";
      let j = i + 1;
      for (; j < text.length && text[j] !== quote; j += 1) {
        if (text[j] !== "\\") {
          value += text[j];
        } else {
          j += 1;
          value += ESCAPES[text[j]] ?? text[j];
        }
      }
      if (quote === '"') literal(value);
      i = j + 1;
    } else {
      code += text[i];
      i += 1;
    }
  }
  return { code, literals };
}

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
  const files = filesUnder(SOURCES).map((path) => ({ path, lexed: lex(readFileSync(path, "utf8")) }));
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
