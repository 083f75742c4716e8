import { fileURLToPath } from "node:url";
import { defineConfig, mergeConfig, type Plugin } from "vite";
import base from "../vite.config";

const entry = fileURLToPath(new URL("../main.tsx", import.meta.url));
const counter = fileURLToPath(new URL("./preactCommits.ts", import.meta.url));

// The page's commits are counted from its first render: the counter loads
// before anything the entry imports.
const countCommits = (): Plugin => ({
  name: "quillory-count-commits",
  enforce: "pre",
  transform(code, id) {
    if (id !== entry) return null;
    return { code: `import ${JSON.stringify(counter)};\n${code}`, map: null };
  },
});

// The product page unminified, so a CPU profile names the page's own functions
// and components, with the counter of its commits ahead of the entry.
export default mergeConfig(base, defineConfig({ plugins: [countCommits()], build: { minify: false } }));
