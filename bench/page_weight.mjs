// The page's weight at first paint: the document (it carries the main window's
// first frame) and, per window, the scripts React's first frame needs: the
// entry, the window's own chunk and everything they import statically, all
// Brotli-compressed at the quality the executable embeds with. Reads a Vite
// build made with --manifest.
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
const html = readFileSync(join(dist, "index.html"));
console.log(`document: ${(html.length / 1024).toFixed(1)} KiB, brotli ${(brotli(html) / 1024).toFixed(1)} KiB`);
const css = (entry.css ?? []).map((f) => readFileSync(join(dist, f)));
console.log(`styles: brotli ${(css.reduce((n, b) => n + brotli(b), 0) / 1024).toFixed(1)} KiB`);
