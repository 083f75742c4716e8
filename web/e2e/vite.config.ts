// Builds the UI kit showcase for the page tests, apart from the product bundle.
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { runtimeAlias } from "../vite.config";

export const showcaseOutDir = join(tmpdir(), "quillory-ui-showcase");

export default defineConfig({
  root: resolve(import.meta.dirname, ".."),
  plugins: [react(), tailwindcss()],
  resolve: { alias: runtimeAlias },
  logLevel: "warn",
  build: {
    outDir: showcaseOutDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: { input: resolve(import.meta.dirname, "showcase.html") },
  },
});
