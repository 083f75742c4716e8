import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // The executable embeds the page from dist/ beside the native sources.
    outDir: "../dist",
    emptyOutDir: true,
    // The page is served from the executable; no inline assets keep the content policy simple.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["{client,state,bridge,services,ui,screens,tests}/**/*.test.{ts,tsx}"],
    // Screen tests render through jsdom; a busy machine can take seconds on a file's first test.
    testTimeout: 15_000,
  },
});
