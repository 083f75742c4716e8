// Builds one of the floor pages (FLOOR_PAGE=component|stack) with the
// program's own runtime aliases and style pipeline, so the page differs from
// the program's only in what it mounts. bench/floor_pages.sh runs it.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { runtimeAlias } from "../../web/vite.config.ts";

const page = process.env.FLOOR_PAGE ?? "component";

export default defineConfig({
  root: fileURLToPath(new URL(`./${page}`, import.meta.url)),
  publicDir: fileURLToPath(new URL("../../web/public", import.meta.url)),
  plugins: [react(), tailwindcss()],
  resolve: { alias: runtimeAlias, mainFields: ["browser", "module", "jsnext:main", "jsnext"] },
  build: { emptyOutDir: true, assetsInlineLimit: 0 },
});
