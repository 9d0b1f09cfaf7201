import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// The build output is compiled into the native executable as its asset table, so its file set is
// kept small and fixed: the page, one script bundle, one style sheet, the two bridge modules
// (loaded on demand) and the variable font under a stable name that the style sheet refers to.
export default defineConfig({
  plugins: [solid()],
  base: "/",
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    // One script bundle by design (the asset table holds one), so its size is not a warning.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      // The bridge modules are entries of their own so that each stays one self-contained file
      // with its exports intact, whether or not the current screens already import it.
      input: {
        index: "index.html",
        core: "src/bridge/core.ts",
        event: "src/bridge/event.ts",
      },
      preserveEntrySignatures: "strict",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".woff2"))
            ? "fonts/Inter-Variable.woff2"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // Safety caps only: the suite runs beside the browser bench and native tests, so a loaded
    // machine must not fail a test by its speed (module loading alone can take seconds then).
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
