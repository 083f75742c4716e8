// @vitest-environment node
// The error-body sanitiser on hostile pages: run with `npm run bench`; each case should take well under 50 ms.
import { bench, describe } from "vitest";
import { sanitizeErrorBody } from "./errors";

const size = 80_000;
const pages: Array<[string, string]> = [
  ["80 KB of unclosed <", "<".repeat(size)],
  ["80 KB of < and text, never closed", "<a ".repeat(size / 3)],
  ["80 KB of small tags", "<p>x</p> ".repeat(size / 9)],
];

describe("sanitizeErrorBody", () => {
  for (const [name, page] of pages) bench(name, () => void sanitizeErrorBody(page), { time: 200, warmupIterations: 1 });
});
