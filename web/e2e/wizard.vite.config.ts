// Builds the add-manuscript page for the page tests, like the UI kit showcase and
// apart from the product bundle (the rig chooses the output folder).
import { resolve } from "node:path";
import { mergeConfig } from "vite";
import showcase from "./vite.config";

export default mergeConfig(showcase, {
  build: { rollupOptions: { input: resolve(import.meta.dirname, "wizard.html") } },
});
