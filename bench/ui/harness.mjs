// What the front-end benchmarks share: one harness entry of ui/tests/browser/harness built into a
// single script, served on a free local port cross-origin isolated (so that performance.now() has
// fine resolution), and Debian's Chromium launched through Playwright.
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../../ui");
export const uiRequire = createRequire(path.join(uiDir, "package.json"));

// entry: the harness file under ui/tests/browser/harness; name: its global; plugins: Vite plugins
// (Solid's for JSX); body: the page's <body> element with what goes before the script.
// Returns { browser, url, close }.
export async function openHarness({ entry, name, plugins = [], body = "<body>" }) {
  const { build } = await import(pathToFileURL(uiRequire.resolve("vite")).href);
  const { chromium } = uiRequire("@playwright/test");
  const out = await build({
    configFile: false,
    logLevel: "error",
    root: uiDir,
    plugins,
    build: {
      write: false,
      minify: true,
      target: "es2022",
      lib: { entry: path.join(uiDir, "tests/browser/harness", entry), formats: ["iife"], name },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  const code = (Array.isArray(out) ? out : [out])[0].output.find((c) => c.type === "chunk").code;
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>${body}<script>${code}</script></body></html>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, {
      "content-type": "text/html; charset=utf-8",
      "cross-origin-opener-policy": "same-origin",
      "cross-origin-embedder-policy": "require-corp",
    });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({
    executablePath: process.env.SORVANE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const close = async () => {
    await browser.close();
    server.close();
  };
  return { browser, url, close };
}
