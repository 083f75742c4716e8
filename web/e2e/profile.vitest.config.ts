import { defineConfig } from "vitest/config";

// The save profile alone, outside the page tests' suite.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/save.profile.ts"],
    testTimeout: 900_000,
    hookTimeout: 180_000,
  },
});
