// The benchmark's browser part (opening the session route on the real native half). Run by
// bench/ui/timeline.mjs; it prints figures and asserts nothing.
import path from "node:path";

import { defineConfig } from "@playwright/test";

import base from "../../playwright.config";

export default defineConfig({
  ...base,
  testDir: path.dirname(new URL(import.meta.url).pathname),
  testMatch: "**/*.bench.ts",
  workers: 1,
  // Only a hang guard for a whole run: a bench that lasts as long as its input has no test limit
  // of its own, and each of its waits is for an event.
  globalTimeout: 3 * 60 * 60_000,
});
