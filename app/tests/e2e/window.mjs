// Driving the real window: the stand-in as scripts/run.sh starts it, an Xvfb display, the app
// started by WebKitWebDriver with --automation in a home of its own, and the page-side waits and
// finders. Shared by the end-to-end journey and the real-window benchmarks.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { freePort } from "./processes.mjs";
import { Session } from "./webdriver.mjs";

// The options every real-window tool takes: the app, the driver and the display server.
export function toolOptions(source) {
  return {
    app: { type: "string", default: path.join(source, "build/app/sorvane") },
    driver: { type: "string", default: "/usr/bin/WebKitWebDriver" },
    xvfb: { type: "string", default: "/usr/bin/Xvfb" },
  };
}

// The first of these files that is missing, or null.
export const missingTool = (...tools) => tools.find((t) => !fs.existsSync(t)) ?? null;

// The start of a run: skipped (exit 77) when the driver or the display server is missing; else a
// fresh artifacts folder, a temporary work folder, and a log that prints each line with the time
// since the start and keeps them all in `logName` among the artifacts.
export function startRun({ driver, xvfb, artifacts, logName, workPrefix }) {
  const missing = missingTool(driver, xvfb);
  if (missing) {
    console.log(`skipped: ${missing} is not installed (scripts/setup.sh installs it)`);
    process.exit(77);
  }
  const dir = path.resolve(artifacts);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), workPrefix));
  const started = Date.now();
  const lines = [];
  const log = (line) => {
    const entry = `${((Date.now() - started) / 1000).toFixed(1).padStart(6)}s  ${line}`;
    lines.push(entry);
    console.log(entry);
    fs.writeFileSync(path.join(dir, logName), lines.join("\n") + "\n");
  };
  return { artifacts: dir, work, started, log };
}

// After a failed run: each window's last screen as FAILED-<name>.png and where it was.
export async function keepFailedScreens(windows, artifacts, log) {
  for (const p of windows) {
    try {
      fs.writeFileSync(path.join(artifacts, `FAILED-${p.name}.png`), await p.s.screenshot());
      log(`${p.name} at ${await p.s.url()}`);
    } catch {}
  }
}

// A wait or a step in the page that did not hold.
export class DriveError extends Error {}

// Waits until the page function (source text) answers something truthy. The page re-checks the
// condition on each of its frames and answers once it holds, so the wait ends on the page's own
// change; the caller's overall limit ends a step that never comes.
export async function until(s, what, fn, ...args) {
  const waitInPage = `(src, args) => new Promise((resolve) => {
    const f = eval("(" + src + ")");
    const step = () => { const v = f(...args); if (v) resolve(v); else requestAnimationFrame(step); };
    step();
  })`;
  try {
    return await s.execAsync(waitInPage, fn, args);
  } catch (e) {
    throw new DriveError(`waiting for ${what}: ${e.message}${e.cause ? ` (${e.cause.message ?? e.cause})` : ""}`);
  }
}

// Page-side finders (sources run in the page).
export const BY_TEXT = `(sel, text) => [...document.querySelectorAll(sel)]
  .find((e) => e.textContent.trim() === text && e.getClientRects().length > 0) || null`;
export const BY_SEL = `(sel) => { const e = document.querySelector(sel); return e && e.getClientRects().length > 0 ? e : null; }`;
export const TEXT_OF = `(sel) => document.querySelector(sel)?.textContent ?? null`;

export const clickText = async (s, text, sel = "button, a") => s.click(await until(s, `"${text}"`, BY_TEXT, sel, text));
export const clickSel = async (s, sel) => s.click(await until(s, sel, BY_SEL, sel));
export const typeInto = async (s, sel, text) => s.type(await until(s, sel, BY_SEL, sel), text);

// The first line a child (started with stdout "pipe") writes.
export function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) resolve(text.slice(0, nl));
    });
    child.exited.then((c) => reject(new DriveError(`${child.label} ended (${c}): ${child.stderrText()}`)));
  });
}

// Waits until something listens on the port. No event tells another process that a port is now
// listened on (and the driver prints nothing when it starts), so a refused connection is tried
// again after a pause that doubles each time: the wait is at most twice what the driver takes.
export async function untilListening(port, child) {
  for (let pause = 5; ; pause *= 2) {
    if (child && child.exitCode_ !== null) throw new DriveError(`${child.label} ended: ${child.stderrText()}`);
    const open = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => {
        c.end();
        resolve(true);
      });
      c.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, pause));
  }
}

// An Xvfb display of its own; answers its name (":N"). With `fbdir` the screen's pixels are also
// kept in a file in that folder (what a benchmark reads to see what reached the screen).
export async function startXvfb(procs, { xvfb = "/usr/bin/Xvfb", name = "xvfb", screen = "1280x900", err, fbdir }) {
  const args = ["-displayfd", "1", "-screen", "0", `${screen}x24`, "-nolisten", "tcp", "-noreset"];
  if (fbdir) args.push("-fbdir", fbdir);
  const x = procs.start(name, xvfb, args, { stdout: "pipe", err });
  return `:${(await firstLine(x)).trim()}`;
}

// The stand-in as scripts/run.sh starts it: a development token minted into its data folder, then
// `serve` on a free port. Answers the first line it prints ({ listening, instance, ... }).
export async function startStandin(procs, { source, data, work, err }) {
  fs.mkdirSync(data, { recursive: true });
  const main = path.join(source, "server/src/main.js");
  const mint = procs.start("mint-token", process.execPath, [main, "mint-token", "--data", data, "--out", path.join(data, "dev-token")],
    { out: path.join(work, "mint.out"), err: path.join(work, "mint.err") });
  if ((await mint.exited) !== 0) throw new DriveError("the stand-in's development token was not minted");
  const server = procs.start("standin", process.execPath, [main, "serve", "--data", data, "--port", "0"], { stdout: "pipe", err });
  const first = JSON.parse(await firstLine(server));
  server.stdout.resume();
  return first;
}

// A home for one window: HOME and XDG folders under `home`, the project root written into the
// settings (the first-run folder step opens the desktop's own folder chooser, which no web driver
// reaches), and the app's environment.
export function prepareHome({ home, runtime, display, apiUrl, extraEnv = {} }) {
  const data = path.join(home, ".local/share");
  const root = path.join(home, "Sorvane Projects");
  fs.mkdirSync(path.join(data, "Sorvane"), { recursive: true });
  fs.mkdirSync(root, { recursive: true });  // a folder the user chose is there
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, "Sorvane/settings.json"), JSON.stringify({ project_root: root }, null, 2));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    GDK_BACKEND: "x11",
    API_URL: apiUrl,
    SORVANE_AUDIO_HOST: "virtual",
    SORVANE_VIRTUAL_EVERY_PERIOD: "1",
    NO_AT_BRIDGE: "1",
    GSETTINGS_BACKEND: "memory",
    LANG: "C.UTF-8",
    ...extraEnv,
  };
  return { home, data, root, env };
}

// WebKitWebDriver on a free port with the home's environment; answers the driver's child.
export async function startDriver(procs, { driver = "/usr/bin/WebKitWebDriver", name = "driver", env, out, err }) {
  const port = await freePort();
  const child = procs.start(name, driver, [`--port=${port}`], { env, out, err });
  await untilListening(port, child);
  child.base = `http://127.0.0.1:${port}`;
  return child;
}

// A new session of the driver: the app started with --automation, each step's limits set.
export async function openApp(driver, app) {
  const s = await Session.create(driver.base, {
    "webkitgtk:browserOptions": { binary: path.resolve(app), args: ["--automation"] },
  });
  await s.setStepTimeouts();
  return s;
}

// Every process below `pid`, with its command name.
export function descendants(pid) {
  const kids = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      const comm = st.slice(st.indexOf("(") + 1, st.lastIndexOf(")"));
      const ppid = Number(st.slice(st.lastIndexOf(")") + 2).split(" ")[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push({ pid: Number(d), comm });
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) ?? []) {
      out.push(k);
      walk(k.pid);
    }
  };
  walk(pid);
  return out;
}

// The app's own process and its web processes among the driver's descendants.
export function appFamily(driverPid, app) {
  const family = descendants(driverPid);
  return {
    app: family.filter((p) => p.comm === path.basename(app).slice(0, 15)),
    web: family.filter((p) => p.comm.startsWith("WebKitWebProces")),
  };
}
