import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import type { AliasOptions } from "vite";

// The page renders with Preact through its React-compatible layer: the same
// components, hooks and libraries at a fraction of React's script and heap,
// which a window that stays open all day keeps resident. Every build of the
// page and the page tests resolve React's names here, so the tests run what ships.
export const runtimeAlias: AliasOptions = [
  { find: /^react$/, replacement: "preact/compat" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-runtime" },
];

// The page tests run the libraries that import React through those aliases too,
// not as Node would load them.
const runtimeInline = [
  /@testing-library\/react/,
  /@radix-ui\//,
  /@floating-ui\/react-dom/,
  /@tanstack\/react-query/,
  /zustand/,
  /lucide-react/,
  /react-remove-scroll/,
  /react-style-singleton/,
  /use-sidecar/,
  /use-callback-ref/,
];

// Under Node a package's CommonJS build would load, whose own imports of React
// no alias reaches: the tests take the module builds the page's build takes, by
// these fields (the browser build's own order) and, for the icons, whose
// package names a CommonJS build for Node before its module build, by name.
const runtimeMainFields = ["browser", "module", "jsnext:main", "jsnext"];
const testAlias: AliasOptions = [
  { find: /^lucide-react$/, replacement: "lucide-react/dist/esm/lucide-react.mjs" },
  // The testing library's act, which must show each commit the page draws.
  { find: /^react-dom\/test-utils$/, replacement: fileURLToPath(new URL("./tests/support/preactAct.ts", import.meta.url)) },
];

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: runtimeAlias, mainFields: runtimeMainFields },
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
    setupFiles: ["tests/support/setup.ts"],
    server: { deps: { inline: runtimeInline } },
    alias: testAlias,
  },
});
