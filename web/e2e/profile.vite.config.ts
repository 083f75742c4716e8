import { defineConfig, mergeConfig } from "vite";
import base from "../vite.config";

// The product page unminified, so a CPU profile names the page's own functions and components.
export default mergeConfig(base, defineConfig({ build: { minify: false } }));
