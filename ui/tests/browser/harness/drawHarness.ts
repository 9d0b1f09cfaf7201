// Builds a timeline harness entry (one script, Solid's JSX compiled) and loads it into a blank
// page: `drawEntry.ts` gives `window.__draw` (the drawing functions), `timelineEntry.ts` gives
// `window.__timeline` (drawing, view model, store and the canvas components with Solid's renderer).
import path from "node:path";
import { fileURLToPath } from "node:url";

import type { Page } from "@playwright/test";
import { build } from "vite";
import solid from "vite-plugin-solid";

const here = path.dirname(fileURLToPath(import.meta.url));
const bundles = new Map<string, Promise<string>>();

function buildHarness(entry: string): Promise<string> {
  let bundle = bundles.get(entry);
  if (bundle) return bundle;
  bundle = (async () => {
    const out = await build({
      configFile: false,
      logLevel: "error",
      root: path.resolve(here, "../../.."),
      plugins: [solid()],
      build: {
        write: false,
        minify: false,
        target: "es2022",
        lib: { entry: path.join(here, entry), formats: ["iife"], name: "timelineHarness" },
        rollupOptions: { output: { inlineDynamicImports: true } },
      },
    });
    for (const o of Array.isArray(out) ? out : [out]) {
      if ("output" in o) {
        const chunk = o.output.find((c) => c.type === "chunk");
        if (chunk && chunk.type === "chunk") return chunk.code;
      }
    }
    throw new Error(`${entry}: no bundle produced`);
  })();
  bundles.set(entry, bundle);
  return bundle;
}

export async function loadDrawHarness(page: Page, entry = "drawEntry.ts"): Promise<void> {
  await page.setContent('<!doctype html><html><body style="margin:0"></body></html>');
  await page.addScriptTag({ content: await buildHarness(entry) });
}
