// The browser bench's fixtures. Test files import `test` and `expect` from here:
//
//   import { test, expect } from "./fixtures";
//   test("...", async ({ standin, openParticipant }) => {
//     const alice = await openParticipant();            // page at "/", own native half
//     await alice.host.scriptDialog("choose-folder", "/tmp/x");
//     await alice.page.getByRole("button", { name: "Continue" }).click();
//     await alice.screenshot("first-run");
//   });
//
// `standin` is one stand-in server per test file; `openParticipant()` opens a page in a browser
// context of its own (own local storage) with its own bridge host (own HOME and data folder,
// API_URL pointing at the stand-in). Everything is stopped when the test or the file ends, also
// on failure.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { test as base, expect, type BrowserContext, type Page } from "@playwright/test";

import { BridgeHost } from "./support/bridgeHost";
import { installBridge } from "./support/pageBridge";
import { artifactsDir, uiDist } from "./support/paths";
import { Standin } from "./support/standin";
import { startStaticServer, type StaticServer } from "./support/staticServer";

export { expect };
export { BridgeHost, NativeError } from "./support/bridgeHost";
export type {
  DialogKind,
  DialogRecord,
  InputSource,
  NativeEvent,
  TapeSummary,
  VirtualDevice,
} from "./support/bridgeHost";
export type { Standin, SignedUpUser } from "./support/standin";

export interface ParticipantOptions {
  // Where the page starts; "/" unless given. null: the page is not loaded (call goto yourself).
  path?: string | null;
  // API_URL of the native half: the stand-in's URL unless given; null leaves it unset.
  apiUrl?: string | null;
  // Local storage entries set before the page's script runs (e.g. { auth_token: "..." }).
  localStorage?: Record<string, string>;
  // Further environment of the bridge host.
  env?: Record<string, string>;
  // A name for artifacts and logs; "p1", "p2", ... unless given.
  name?: string;
}

export interface Participant {
  name: string;
  page: Page;
  context: BrowserContext;
  host: BridgeHost;
  // The page's origin (the bench's static server), standing in for sorvane://localhost.
  origin: string;
  goto(route: string): Promise<void>;
  // Saves a PNG under build/ui-artifacts/<test file>/<name>.png and returns its path.
  screenshot(name: string): Promise<string>;
  // What the page logged on its console.
  consoleLines: string[];
}

interface WorkerFixtures {
  pageServer: StaticServer;
  standinPerFile: { get(file: string): Promise<Standin>; closeAll(): Promise<void> };
}

interface TestFixtures {
  standin: Standin;
  openParticipant: (opts?: ParticipantOptions) => Promise<Participant>;
  // The artifact folder of this test file.
  artifacts: string;
  // A bridge host without a page or stand-in (API_URL unset), for tests of the native half alone.
  bridgeHost: BridgeHost;
}

function specSlug(file: string): string {
  return path.basename(file).replace(/\.spec\.ts$/, "");
}

// A file-name part for a test title.
function titleSlug(title: string): string {
  return title.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);
}

export const test = base.extend<TestFixtures, WorkerFixtures>({
  pageServer: [
    async ({}, use) => {
      const server = await startStaticServer(uiDist);
      await use(server);
      await server.close();
    },
    { scope: "worker" },
  ],

  // A worker runs test files one after the other: the stand-in of a file stays up for its tests
  // and is stopped when the next file starts (or the worker ends).
  standinPerFile: [
    async ({ pageServer }, use) => {
      let current: { file: string; standin: Promise<Standin> } | undefined;
      const closeCurrent = async () => {
        if (!current) return;
        const s = current.standin;
        current = undefined;
        await (await s.catch(() => undefined))?.close();
      };
      await use({
        async get(file) {
          if (current?.file !== file) {
            await closeCurrent();
            // The bench's page stands in for the shell's own origin, so the stand-in lets it call.
            current = { file, standin: Standin.start({ allowOrigins: [pageServer.url] }) };
          }
          return current.standin;
        },
        closeAll: closeCurrent,
      });
      await closeCurrent();
    },
    { scope: "worker" },
  ],

  standin: async ({ standinPerFile }, use, testInfo) => {
    const s = await standinPerFile.get(testInfo.file);
    await use(s);
    if (testInfo.status !== testInfo.expectedStatus) {
      await testInfo.attach("standin.stderr", { body: s.stderr(), contentType: "text/plain" });
    }
  },

  artifacts: async ({}, use, testInfo) => {
    const dir = path.join(artifactsDir, specSlug(testInfo.file));
    fs.mkdirSync(dir, { recursive: true });
    // A failure screenshot of an earlier run of this test is no longer true.
    const stale = `FAILED-${titleSlug(testInfo.title)}-`;
    for (const f of fs.readdirSync(dir)) if (f.startsWith(stale)) fs.rmSync(path.join(dir, f));
    await use(dir);
  },

  bridgeHost: async ({}, use, testInfo) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "sorvane-host-"));
    const host = await BridgeHost.start({ root });
    try {
      await use(host);
    } finally {
      await host.close();
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach("host.stderr", { body: host.stderr(), contentType: "text/plain" });
      }
      fs.rmSync(root, { recursive: true, force: true });
    }
  },

  openParticipant: async ({ browser, pageServer, standin, artifacts }, use, testInfo) => {
    const opened: Array<{ p: Participant; root: string }> = [];
    const open = async (opts: ParticipantOptions = {}): Promise<Participant> => {
      const name = opts.name ?? `p${opened.length + 1}`;
      const root = fs.mkdtempSync(path.join(os.tmpdir(), `sorvane-${name}-`));
      const apiUrl = opts.apiUrl === undefined ? standin.url : (opts.apiUrl ?? undefined);
      const host = await BridgeHost.start({ root, apiUrl, env: opts.env });
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      const consoleLines: string[] = [];
      page.on("console", (m) => consoleLines.push(`[${m.type()}] ${m.text()}`));
      page.on("pageerror", (e) => consoleLines.push(`[pageerror] ${e.message}`));
      const p: Participant = {
        name,
        page,
        context,
        host,
        origin: pageServer.url,
        consoleLines,
        async goto(route) {
          await page.goto(pageServer.url + route);
        },
        async screenshot(shot) {
          const file = path.join(artifacts, `${shot}.png`);
          await page.screenshot({ path: file });
          return file;
        },
      };
      opened.push({ p, root });
      await installBridge(context, page, host);
      if (opts.localStorage) {
        await context.addInitScript((entries: Record<string, string>) => {
          if (window.top !== window || sessionStorage.getItem("__bench_seeded")) return;
          sessionStorage.setItem("__bench_seeded", "1");
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, opts.localStorage);
      }
      const start = opts.path === undefined ? "/" : opts.path;
      if (start !== null) await p.goto(start);
      return p;
    };
    try {
      await use(open);
    } finally {
      const failed = testInfo.status !== testInfo.expectedStatus;
      for (const { p, root } of opened) {
        if (failed) {
          await p.page
            .screenshot({
              path: path.join(artifacts, `FAILED-${titleSlug(testInfo.title)}-${p.name}.png`),
            })
            .catch(() => {});
        }
        await p.context.close().catch(() => {});
        await p.host.close();
        if (failed) {
          await testInfo.attach(`${p.name}.host.stderr`, {
            body: p.host.stderr(),
            contentType: "text/plain",
          });
          await testInfo.attach(`${p.name}.console`, {
            body: p.consoleLines.join("\n"),
            contentType: "text/plain",
          });
        }
        fs.rmSync(root, { recursive: true, force: true });
      }
    }
  },
});
