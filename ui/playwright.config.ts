// The browser bench: the built front end in Debian's Chromium (headless, no browser download)
// against the real native half (`sorvane-bridge-host`) and the stand-in server.
import path from "node:path";

import { defineConfig } from "@playwright/test";

import { artifactsDir, chromiumPath } from "./tests/browser/support/paths";

export default defineConfig({
  testDir: "tests/browser",
  testMatch: "**/*.spec.ts",
  outputDir: path.join(artifactsDir, "test-results"),
  // Every wait is on a condition; these limits only turn a hang into a failure that names its
  // test and step within minutes, well before CTest's limit on the whole file. They are several
  // times what the slowest test and step take on a loaded machine.
  timeout: 4 * 60_000,
  expect: { timeout: 60_000 },
  fullyParallel: false,
  workers: Number(process.env.SORVANE_BROWSER_WORKERS ?? 2),
  forbidOnly: process.env.CI === "true",
  retries: 0,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1200, height: 800 },
    actionTimeout: 60_000,
    navigationTimeout: 60_000,
    screenshot: "off",
    trace: "off",
    launchOptions: {
      executablePath: chromiumPath,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
