// The page's weight at start, Brotli-compressed at the quality the executable
// embeds with: what the main window's first paint waits for (the document, the
// entry, which draws the first frame, and the styles) and, per window, the
// scripts React's first frame needs (the entry, the window's own chunk and
// everything they import statically). Reads a Vite build made with --manifest.
//   node bench/page_weight.mjs <dist>     (dist: e.g. a `vite build --manifest --outDir` directory)
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.argv[2] ?? "dist";
const manifest = JSON.parse(readFileSync(join(dist, ".vite", "manifest.json"), "utf8"));
const entryKey = Object.keys(manifest).find((k) => manifest[k].isEntry);
const entry = manifest[entryKey];

/** The chunk and its static imports, each once. */
function closure(key, seen = new Set()) {
  if (seen.has(key)) return seen;
  seen.add(key);
  for (const next of manifest[key].imports ?? []) closure(next, seen);
  return seen;
}

const brotli = (bytes) => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

function weigh(label, windowKey) {
  const keys = new Set([...closure(entryKey), ...closure(windowKey)]);
  let raw = 0;
  let compressed = 0;
  for (const key of keys) {
    const bytes = readFileSync(join(dist, manifest[key].file));
    raw += bytes.length;
    compressed += brotli(bytes);
  }
  console.log(`${label}: ${keys.size} scripts, ${(raw / 1024).toFixed(1)} KiB, brotli ${(compressed / 1024).toFixed(1)} KiB`);
}

const windowChunk = (name) => entry.dynamicImports.find((k) => k.endsWith(name));
weigh("main window", windowChunk("mainWindow.tsx"));
weigh("mini window", windowChunk("miniWindow.tsx"));
const css = (entry.css ?? []).map((f) => readFileSync(join(dist, f)));
console.log(`styles: brotli ${(css.reduce((n, b) => n + brotli(b), 0) / 1024).toFixed(1)} KiB`);
const firstPaint = [readFileSync(join(dist, "index.html")), readFileSync(join(dist, entry.file)), ...css];
const kib = (n) => (n / 1024).toFixed(1);
console.log(`first paint (document, entry, styles): ${kib(firstPaint.reduce((n, b) => n + b.length, 0))} KiB, brotli ${kib(firstPaint.reduce((n, b) => n + brotli(b), 0))} KiB`);
