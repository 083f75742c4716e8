#!/usr/bin/env node
// Checks the page's import graph: no circle between its files, no import from a
// layer into one above it, no import of test code. Reads web/**/*.ts(x) other
// than tests, benchmarks and build configuration; prints one line per
// violation and exits 1 when there is any.
//
// Usage: node tools/check-web-imports.mjs [web folder]
//
// The layers, bottom up. Each may import its own folder and the layers listed
// before it, never one after it; `ui` holds primitives that import nothing of
// the app, and only the screens and the entries import them.
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const kLayers = ["bridge", "client", "state", "services", "screens", "entry"];
const kUiLayer = "ui";
const kUiImporters = new Set(["screens", "entry"]);
const kEntryFiles = new Set(["main.tsx", "mainWindow.tsx", "miniWindow.tsx"]);
// Not part of the page's code: tests, their support, build configuration.
const kSkippedFolders = new Set(["node_modules", "tests", "e2e", "lint", "dist", "public"]);
const kSkippedFile = /\.(test|bench|e2e)\.tsx?$|\.d\.ts$|\.config\.ts$/;
const kResolveSuffixes = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];
const kAsset = /\.(css|svg|png|jpe?g|gif|webp|woff2?|ttf|json|html|txt)(\?.*)?$/;

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(process.argv[2] ?? path.join(here, "..", "web"));
const rel = (file) => path.relative(web, file).split(path.sep).join("/");

function pageFiles(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!kSkippedFolders.has(entry.name) && !entry.name.startsWith(".")) files.push(...pageFiles(full));
    } else if (/\.tsx?$/.test(entry.name) && !kSkippedFile.test(entry.name)) {
      files.push(full);
    }
  }
  return files;
}

// The text with comments and the contents of strings, templates and regular
// expressions blanked, so that only real import statements are matched. String
// delimiters stay, so the specifiers are read from the original text at the
// same offsets.
function codeOnly(text) {
  const out = text.split("");
  const blank = (from, to) => {
    for (let i = from; i < to; i++) if (out[i] !== "\n") out[i] = " ";
  };
  let i = 0;
  let lastSignificant = "";
  const templateDepths = [];
  let braceDepth = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "/" && next === "/") {
      const end = text.indexOf("\n", i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === "/" && next === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === "'" || c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== "\n") j += text[j] === "\\" ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
      lastSignificant = c;
      continue;
    }
    if (c === "`" || (c === "}" && templateDepths.at(-1) === braceDepth)) {
      if (c === "}") templateDepths.pop();
      let j = i + 1;
      while (j < text.length && text[j] !== "`" && !(text[j] === "$" && text[j + 1] === "{")) {
        j += text[j] === "\\" ? 2 : 1;
      }
      blank(i + 1, j);
      if (text[j] === "$") {
        templateDepths.push(braceDepth);
        i = j + 2;
        lastSignificant = "{";
      } else {
        i = j + 1;
        lastSignificant = "`";
      }
      continue;
    }
    // A slash where an expression starts opens a regular expression.
    if (c === "/" && (lastSignificant === "" || "(,=:[!&|?{};+-*%<>~^".includes(lastSignificant))) {
      let j = i + 1;
      let inClass = false;
      while (j < text.length && text[j] !== "\n" && (inClass || text[j] !== "/")) {
        if (text[j] === "\\") j++;
        else if (text[j] === "[") inClass = true;
        else if (text[j] === "]") inClass = false;
        j++;
      }
      blank(i + 1, j);
      i = j + 1;
      lastSignificant = "/";
      continue;
    }
    if (c === "{") braceDepth++;
    if (c === "}") braceDepth--;
    if (!/\s/.test(c)) lastSignificant = /[\w$]/.test(c) ? "a" : c;
    i++;
  }
  return out.join("");
}

const kImportForms = [
  /\bimport\s+(?:type\s+)?[\w$*{}\s,]*?\bfrom\s*(["'])/g, // import x from '…'
  /\bexport\s+(?:type\s+)?(?:\*(?:\s+as\s+[\w$]+)?|\{[^}]*\})\s*from\s*(["'])/g, // export … from '…'
  /\bimport\s*(["'])/g, // import '…'
  /\bimport\s*\(\s*(["'])/g, // import('…')
];

function specifiers(text) {
  const code = codeOnly(text);
  const found = [];
  for (const form of kImportForms) {
    for (const match of code.matchAll(form)) {
      const start = match.index + match[0].length;
      const end = text.indexOf(match[1], start);
      const line = text.slice(0, match.index).split("\n").length;
      found.push({ specifier: text.slice(start, end), line });
    }
  }
  return found;
}

function resolve(from, specifier) {
  if (!specifier.startsWith(".")) return null; // a package
  const base = path.resolve(path.dirname(from), specifier);
  for (const suffix of kResolveSuffixes) {
    const candidate = base + suffix;
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return base;
}

function layerOf(file) {
  const parts = rel(file).split("/");
  if (parts.length === 1) return kEntryFiles.has(parts[0]) ? "entry" : null;
  return parts[0];
}

function layerProblem(fromLayer, toLayer) {
  if (fromLayer === toLayer) return null;
  if (toLayer === "tests" || toLayer === "e2e") return "imports test code";
  if (fromLayer === kUiLayer) return "ui primitives import nothing of the app's other layers";
  if (toLayer === kUiLayer) return kUiImporters.has(fromLayer) ? null : `${fromLayer} does not use ui primitives`;
  const from = kLayers.indexOf(fromLayer);
  const to = kLayers.indexOf(toLayer);
  if (to < 0) return `${toLayer ?? "the top folder"} is not a layer`;
  if (to > from) return `${toLayer} is above ${fromLayer}`;
  return null;
}

// Every circle, as the strongly connected components of the file graph
// (Tarjan), each shown with one of its cycles.
function circles(graph) {
  let index = 0;
  const indexes = new Map();
  const lows = new Map();
  const stack = [];
  const onStack = new Set();
  const components = [];
  const visit = (node) => {
    indexes.set(node, index);
    lows.set(node, index);
    index++;
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!indexes.has(next)) {
        visit(next);
        lows.set(node, Math.min(lows.get(node), lows.get(next)));
      } else if (onStack.has(next)) {
        lows.set(node, Math.min(lows.get(node), indexes.get(next)));
      }
    }
    if (lows.get(node) === indexes.get(node)) {
      const component = [];
      let member;
      do {
        member = stack.pop();
        onStack.delete(member);
        component.push(member);
      } while (member !== node);
      const selfLoop = (graph.get(node) ?? new Set()).has(node);
      if (component.length > 1 || selfLoop) components.push(component);
    }
  };
  for (const node of [...graph.keys()].sort()) if (!indexes.has(node)) visit(node);
  return components.map((component) => {
    const members = new Set(component);
    const start = [...component].sort()[0];
    // Breadth-first from the start back to itself within the component.
    const previous = new Map();
    const queue = [start];
    while (queue.length > 0) {
      const node = queue.shift();
      for (const next of [...(graph.get(node) ?? [])].sort()) {
        if (!members.has(next) || previous.has(next)) continue;
        previous.set(next, node);
        if (next === start) queue.length = 0;
        else queue.push(next);
      }
    }
    const cycle = [start];
    for (let node = previous.get(start); node !== start; node = previous.get(node)) cycle.unshift(node);
    cycle.unshift(start);
    return { files: [...component].sort(), cycle };
  });
}

const problems = [];
const graph = new Map();
for (const file of pageFiles(web).sort()) {
  const fromLayer = layerOf(file);
  if (fromLayer === null) {
    problems.push(`${rel(file)}: not in a layer (add its folder to tools/check-web-imports.mjs)`);
    continue;
  }
  const edges = new Set();
  graph.set(file, edges);
  for (const { specifier, line } of specifiers(readFileSync(file, "utf8"))) {
    const target = resolve(file, specifier);
    // Packages and assets (styles, images) are outside the layers.
    if (target === null || kAsset.test(target)) continue;
    if (/\.tsx?$/.test(target) && !rel(target).startsWith("..")) edges.add(target);
    const problem = layerProblem(fromLayer, layerOf(target));
    if (problem !== null) problems.push(`${rel(file)}:${line}: imports ${rel(target)} (${problem})`);
  }
}
for (const { files, cycle } of circles(graph)) {
  problems.push(`circle of ${files.length} file(s): ${cycle.map(rel).join(" -> ")}` +
    (files.length > cycle.length - 1 ? ` (also ${files.filter((f) => !cycle.includes(f)).map(rel).join(", ")})` : ""));
}

for (const problem of problems) console.log(problem);
if (problems.length > 0) {
  console.log(`${problems.length} import problem(s) in web/; layers bottom up: ${kLayers.join(", ")} (ui beside them)`);
  process.exit(1);
}
