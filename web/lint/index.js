// The page's lint presets, resolved from this workspace: typescript-eslint needs
// the TypeScript compiler API of TypeScript 6 or older, which the page's own
// TypeScript 7 no longer has, so that TypeScript is installed here, apart.
export { default as js } from "@eslint/js";
export { default as globals } from "globals";
export { default as reactHooks } from "eslint-plugin-react-hooks";
export { default as tseslint } from "typescript-eslint";
