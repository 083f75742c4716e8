// Builds the findings dashboard and sources page for the page tests, apart from the product bundle.
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { mergeConfig } from "vite";
import showcase from "./vite.config";

export const dashboardOutDir = join(tmpdir(), "quillory-dashboard-screens");

export default mergeConfig(showcase, {
  build: { outDir: dashboardOutDir, rollupOptions: { input: resolve(import.meta.dirname, "dashboard.html") } },
});
