import { defineConfig } from "vitest/config";

// The drawing measurement alone, outside the page tests' suite.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/drawing.frames.ts"],
    testTimeout: 600_000,
    hookTimeout: 180_000,
  },
});
