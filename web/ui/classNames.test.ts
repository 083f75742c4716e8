import { Scanner } from "@tailwindcss/oxide";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { twMerge } from "tailwind-merge";
import { describe, expect, it } from "vitest";
import { mergeClassNames } from "./classNames";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");

// Every utility Tailwind finds in the page's own sources (the @source entries
// of styles.css, tests aside), as its build does.
function pageUtilities(): string[] {
  const styles = readFileSync(join(web, "styles.css"), "utf8");
  const sources = [...styles.matchAll(/^@source "\.\/([^"]+)";$/gm)].map((m) => join(web, m[1]));
  const files: string[] = [];
  const walk = (path: string) => {
    if (statSync(path).isDirectory()) {
      for (const name of readdirSync(path)) walk(join(path, name));
    } else if (/\.tsx?$/.test(path) && !/\.test\.tsx?$/.test(path)) {
      files.push(path);
    }
  };
  sources.forEach(walk);
  const candidates = new Scanner({}).scanFiles(
    files.map((file) => ({ content: readFileSync(file, "utf8"), extension: extname(file).slice(1) })),
  );
  // Only what the full table knows can ever be overruled or overrule.
  return [...new Set(candidates)].filter((c) => twMerge(`${c} ${c}`) === c).sort();
}

describe("mergeClassNames against the full table", () => {
  const utilities = pageUtilities();

  it("finds the ui kit's own utilities in the page's sources", () => {
    // A scan that found nothing would make the next case pass on nothing.
    expect(utilities).toEqual(expect.arrayContaining(["h-9", "px-4", "bg-primary", "rounded-md", "text-sm", "sr-only"]));
  });

  it("merges every ordered pair of the page's utilities as the full table does", () => {
    const differing: string[] = [];
    for (const earlier of utilities) {
      for (const later of utilities) {
        const pair = `${earlier} ${later}`;
        const want = twMerge(pair);
        const got = mergeClassNames(pair);
        if (got !== want) {
          differing.push(`"${pair}": "${got}", not "${want}"`);
        }
      }
    }
    expect(differing.slice(0, 20)).toEqual([]);
  });
});
