// Where the bench finds the native half, the front end's build and its artifact folder. Each can
// be set from the environment (CTest sets them for the build tree it runs in).
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const repoRoot = path.resolve(here, "../../../..");
export const uiDist = process.env.SORVANE_UI_DIST ?? path.join(repoRoot, "ui", "dist");
export const bridgeHostBinary =
  process.env.SORVANE_BRIDGE_HOST ?? path.join(repoRoot, "build", "app", "sorvane-bridge-host");
export const artifactsDir =
  process.env.SORVANE_UI_ARTIFACTS ?? path.join(repoRoot, "build", "ui-artifacts");
export const serverMain = path.join(repoRoot, "server", "src", "main.js");
export const chromiumPath = process.env.SORVANE_CHROMIUM ?? "/usr/bin/chromium";
