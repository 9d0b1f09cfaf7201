// The browser bench: the built front end in Debian's Chromium (headless, no browser download)
// against the real native half (`sorvane-bridge-host`) and the stand-in server.
import path from "node:path";

import { defineConfig } from "@playwright/test";

import { artifactsDir, chromiumPath } from "./tests/browser/support/paths";

export default defineConfig({
  testDir: "tests/browser",
  testMatch: "**/*.spec.ts",
  outputDir: path.join(artifactsDir, "test-results"),
  // No time limit per test: every wait is on a condition, and CTest's limit on each browser test
  // file is the one guard against a hang.
  timeout: 0,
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
