// Reads the native program's C++ sources as the page's tests compare against
// them: comments dropped, string literals set apart.
import { readdirSync } from "node:fs";
import { join, resolve } from "node:path";

/** The native program's sources. */
export const NATIVE_SOURCES = resolve(import.meta.dirname, "..", "..", "..", "src");

export function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return filesUnder(path);
    return /\.(hpp|cpp|h)$/.test(entry.name) ? [path] : [];
  });
}

export interface Lexed {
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
export function lex(text: string): Lexed {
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
