// Builds the UI kit showcase for the page tests, apart from the product bundle.
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export const showcaseOutDir = join(tmpdir(), "quillory-ui-showcase");

export default defineConfig({
  root: resolve(import.meta.dirname, ".."),
  plugins: [react(), tailwindcss()],
  logLevel: "warn",
  build: {
    outDir: showcaseOutDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: { input: resolve(import.meta.dirname, "showcase.html") },
  },
});
