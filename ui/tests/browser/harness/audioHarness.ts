// Builds the audio store harness (one script, every dynamic import inlined) and loads it into a
// bench page. The page then has `window.__audio` with the store, queue, links and API client.
import path from "node:path";
import { fileURLToPath } from "node:url";

import type { Page } from "@playwright/test";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
let bundle: Promise<string> | null = null;

function buildHarness(): Promise<string> {
  bundle ??= (async () => {
    const out = await build({
      configFile: false,
      logLevel: "error",
      root: path.resolve(here, "../../.."),
      build: {
        write: false,
        minify: false,
        target: "es2022",
        lib: { entry: path.join(here, "audioEntry.ts"), formats: ["iife"], name: "audioHarness" },
        rollupOptions: { output: { inlineDynamicImports: true } },
      },
    });
    const outputs = Array.isArray(out) ? out : [out];
    for (const o of outputs) {
      if ("output" in o) {
        const chunk = o.output.find((c) => c.type === "chunk");
        if (chunk && chunk.type === "chunk") return chunk.code;
      }
    }
    throw new Error("audio harness: no bundle produced");
  })();
  return bundle;
}

export interface HarnessOptions {
  token?: string;
}

// Loads the harness into the page (already at some route of the bench's origin), resolves the
// server base URL through the native half and, when given, signs in with the token.
export async function loadAudioHarness(page: Page, opts: HarnessOptions = {}): Promise<void> {
  const code = await buildHarness();
  await page.addScriptTag({ content: code });
  await page.evaluate(async (token) => {
    const a = (window as unknown as { __audio: { client: { initApiBase(): Promise<void>; setToken(t: string | null): void } } }).__audio;
    await a.client.initApiBase();
    if (token) a.client.setToken(token);
  }, opts.token ?? null);
}

// Runs the body of an async function in the page with the harness as `a`; answers its result.
export function harnessRunner(page: Page): <R>(body: string) => Promise<R> {
  return <R>(body: string) =>
    page.evaluate(
      (code) => new Function("a", `return (async () => { ${code} })();`)((window as unknown as { __audio: unknown }).__audio),
      body,
    ) as Promise<R>;
}
