// Builds the story bible, search and timeline page for the page tests, like the
// UI kit showcase and apart from the product bundle.
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { mergeConfig } from "vite";
import showcase from "./vite.config";

export const canonOutDir = join(tmpdir(), "quillory-canon-screens");

export default mergeConfig(showcase, {
  build: { outDir: canonOutDir, rollupOptions: { input: resolve(import.meta.dirname, "canon.html") } },
});
