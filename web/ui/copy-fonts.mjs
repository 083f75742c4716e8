// Copies the type faces from their @fontsource packages to the fixed names the
// page serves under /fonts/, with the licence text. Run with `npm run fonts`
// after upgrading a font package; the copies are committed.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const modules = join(web, "node_modules");
const out = join(web, "public", "fonts");

const faces = [
  ["@fontsource-variable/atkinson-hyperlegible-next", "atkinson-hyperlegible-next-latin-wght-normal.woff2", "atkinson-hyperlegible-next-latin.woff2"],
  ["@fontsource-variable/atkinson-hyperlegible-next", "atkinson-hyperlegible-next-latin-ext-wght-normal.woff2", "atkinson-hyperlegible-next-latin-ext.woff2"],
  ["@fontsource/atkinson-hyperlegible-mono", "atkinson-hyperlegible-mono-latin-400-normal.woff2", "atkinson-hyperlegible-mono-400.woff2"],
  ["@fontsource-variable/literata", "literata-latin-wght-normal.woff2", "literata-latin.woff2"],
  ["@fontsource-variable/literata", "literata-latin-ext-wght-normal.woff2", "literata-latin-ext.woff2"],
];

mkdirSync(out, { recursive: true });
for (const [pkg, file, name] of faces) copyFileSync(join(modules, pkg, "files", file), join(out, name));

// One licence file: each package's notice (copyright lines and the OFL 1.1 text).
const packages = [...new Set(faces.map(([pkg]) => pkg))];
const notices = packages.map((pkg) => `== ${pkg}\n\n${readFileSync(join(modules, pkg, "LICENSE"), "utf8").trim()}\n`);
writeFileSync(join(out, "OFL.txt"), notices.join("\n"));
