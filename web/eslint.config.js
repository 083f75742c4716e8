// ESLint for the page: typescript-eslint's recommended rules and the rules of
// hooks over every TypeScript file, ESLint's own recommended rules over all.
// `npm run lint`. The presets come from the lint workspace (lint/index.js).
import { defineConfig, globalIgnores } from "eslint/config";
import { globals, js, reactHooks, tseslint } from "@quillory/web-lint";

export default defineConfig(
  globalIgnores(["dist/", "**/node_modules/"]),
  js.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
    rules: {
      // As the compiler reads it: a leading underscore marks a name unused on purpose.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
  {
    // The tests' set-up helpers are named use* (useFakeClock, usePageRig) and
    // register set-up and clean-up with the test runner; they are not hooks.
    files: ["**/*.test.{ts,tsx}", "e2e/**", "tests/**"],
    rules: { "react-hooks/rules-of-hooks": "off" },
  },
  {
    // The stand-in service, its command line and the font copier run in Node.
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: globals.node },
  },
);
