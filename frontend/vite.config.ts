import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The page is served from the application's own scheme ("orbel://app/"), so every asset address
// is relative and no script is written inline (the content security policy forbids it).
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    // The page, and the page's benchmarks (run by the workbench driver, never linked from the page).
    rollupOptions: { input: { main: "index.html", bench: "bench.html" } },
  },
  // The tests also read the application's word tables (app/ beside this folder) as text.
  server: { host: "127.0.0.1", port: 5173, strictPort: true, ...(mode === "test" ? { fs: { allow: [".", "../app"] } } : {}) },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A test fails on what it sees, not on how long a loaded machine takes to show it: the
    // timeout only ends a test that hangs.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
