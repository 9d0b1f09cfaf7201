// Benchmark: what playing a session costs the machine in the real window. The app runs under
// Xvfb driven by WebKitWebDriver as the end-to-end journey runs it, against the stand-in: one
// user, a project of N tracks (default 32) with 5 takes each (30-60 s, 48 kHz stereo 24-bit, the
// session-open benchmark's material, filed in the project's manifest), the session screen open.
// Then the CPU time of the app process and of its web process (all their threads, from /proc)
// over windows of W seconds while the transport plays the takes (every track's meters move and
// every take streams from disk), one window while it is stopped and one after a pause. Prints
// figures (percent of one core); asserts nothing. Then the floor: the native half alone
// (`sorvane-bridge-host`, the same engine, command table and event path without a window) playing
// the same session from the same data folder, its CPU over the same windows, and our ratio to it.
//
//   node bench/ui/play_cpu.mjs [--app build/app/sorvane] [--tracks 32] [--seconds 10] [--windows 3]
//                              [--zoom 0..100] [--screen 1280x900] [--mixer] [--empty] [--cache DIR]
//                              [--hide meters,playhead,clock] [--deaf] [--css RULES]
//                              [--host build/app/sorvane-bridge-host]
// (--empty: the tracks without takes, as this benchmark once measured; --mixer: the mixer open;
// --hide: those parts of the screen hidden, to tell what each of them costs; --deaf: the page's
// event listeners removed, to tell what the events' crossing alone costs; --css: style rules added
// to the page, to tell what a change of look would save before making it.)
// (The shell's web view paints without accelerated compositing; with it, the same session cost
// 248 % of a core on this bench, GL rendered in software.)
// PROBE=1 also lists what in the page changed during 2 s of playing (a mutation count per element),
// the page's own time in its event listeners and animation frames while playing, and the timers
// and frames the page runs while stopped. The threads of the app and of its web process are listed
// by name with each window. SHOT=file.png saves the window while it plays.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import { randomUUID } from "node:crypto";
import { spawn } from "node:child_process";
import readline from "node:readline";

import { Processes } from "../../app/tests/e2e/processes.mjs";
import * as win from "../../app/tests/e2e/window.mjs";
import { ensureTakes, writeManifest } from "./session_takes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../..");
const { values: opt } = parseArgs({
  options: {
    ...win.toolOptions(source),
    tracks: { type: "string", default: "32" },
    seconds: { type: "string", default: "10" },
    windows: { type: "string", default: "3" },
    screen: { type: "string", default: "1280x900" },
    zoom: { type: "string", default: "default" }, // or the zoom slider's value, 0..100
    mixer: { type: "boolean", default: false },
    empty: { type: "boolean", default: false },
    hide: { type: "string", default: "" },
    deaf: { type: "boolean", default: false },
    css: { type: "string", default: "" },
    eval: { type: "string", default: "" },
    cache: { type: "string", default: path.join(os.tmpdir(), "sorvane-session-open-takes") },
    host: { type: "string", default: path.join(source, "build/app/sorvane-bridge-host") },
  },
});
const TRACKS = Number(opt.tracks);
const SECONDS = Number(opt.seconds);
const WINDOWS = Number(opt.windows);
const missing = win.missingTool(opt.driver, opt.xvfb, opt.app);
if (missing) {
  console.log(`skipped: ${missing} is missing`);
  process.exit(0);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sorvane-playcpu-"));
const procs = new Processes();

const { until, clickText, clickSel, typeInto } = win;

// What --hide can hide.
const HIDE = {
  meters: ".tl-meters",
  playhead: ".tl-playhead, .tl-ruler-head",
  clock: "[data-testid=position]",
};

// CPU ticks (user + system, every thread) of one process.
const TICK = 100; // USER_HZ on Linux
function ticks(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}
async function run() {
  const first = await win.startStandin(procs, { source, data: path.join(work, "standin"), work, err: path.join(work, "standin.err") });
  const apiUrl = first.listening;
  const display = await win.startXvfb(procs, { xvfb: opt.xvfb, screen: opt.screen, err: path.join(work, "xvfb.err") });
  const takes = opt.empty ? null : ensureTakes(opt.cache, TRACKS, (l) => console.log(l));
  const { env, data, root } = win.prepareHome({
    home: path.join(work, "home"), runtime: path.join(work, "run"), display, apiUrl,
  });
  const driver = await win.startDriver(procs, { driver: opt.driver, env, out: path.join(work, "driver.out"), err: path.join(work, "driver.err") });
  const s = await win.openApp(driver, opt.app);
  try {
    await until(s, "the sign-in screen", `() => location.pathname === "/login" && document.querySelector(".login-card")`);
    await clickText(s, "Create Account");
    await typeInto(s, "#login-name", "Bench User");
    await typeInto(s, "#login-email", "bench@example.test");
    await typeInto(s, "#login-password", "bench-password-1");
    await clickSel(s, ".login-submit");
    await until(s, "the home screen", `() => location.pathname === "/projects" && document.querySelector("[data-testid=home-empty]")`);
    await clickText(s, "+ Create Project");
    await typeInto(s, "[data-testid=create-project-modal] input[placeholder='My Project']", "Bench Session");
    await clickText(s, "Create Project", "[data-testid=create-project-modal] button");
    await clickSel(s, "[data-testid=project-card]");
    const projectId = await until(s, "the project screen", `() => /^\\/projects\\/[^/]+$/.test(location.pathname) && document.querySelector(".pp-title") && location.pathname.split("/")[2]`);
    const ids = await s.execAsync(`async (api, id, n) => {
      const h = { Authorization: "Bearer " + localStorage.getItem("auth_token"), "Content-Type": "application/json" };
      const ids = [];
      for (let i = 1; i <= n; i++) {
        const r = await fetch(api + "/projects/" + id + "/tracks", { method: "POST", headers: h, body: JSON.stringify({ name: "Track " + i }) });
        if (r.ok) ids.push((await r.json()).id);
      }
      return ids;
    }`, apiUrl, projectId, TRACKS);
    if (ids.length !== TRACKS) throw new Error(`only ${ids.length} of ${TRACKS} tracks were made`);
    if (takes) {
      writeManifest({ manifestFile: path.join(data, "Sorvane", `${projectId}.json`), projectDir: path.join(root, "Bench-Session"), projectName: "Bench-Session", trackIds: ids, takes, uuid: randomUUID });
    }
    await clickText(s, "Open Session");
    await until(s, "the session screen", `(n) => document.querySelector("[data-testid=session-screen]") && !document.querySelector("[data-testid=session-loading]") && document.querySelectorAll("[data-testid=track-header]").length === n`, TRACKS);

    if (opt.zoom !== "default") {
      // the transport bar's zoom slider: 0 the narrowest view, 100 the widest
      await s.exec(`(v) => { const z = document.querySelector("input[title='Timeline zoom']"); z.value = v; z.dispatchEvent(new Event("input", { bubbles: true })); return true; }`, opt.zoom);
    }
    if (takes) await until(s, "the takes' waveforms", `(n) => document.querySelectorAll(".th-takes").length === n`, TRACKS);
    if (opt.mixer) await clickSel(s, "[data-testid=mixer-tab]");
    const hidden = opt.hide.split(",").filter(Boolean).map((part) => {
      const sel = HIDE[part];
      if (!sel) throw new Error(`--hide: ${part} is none of ${Object.keys(HIDE).join(", ")}`);
      return sel;
    });
    if (hidden.length > 0) {
      await s.exec(`(css) => { const st = document.createElement("style"); st.textContent = css; document.head.append(st); return true; }`,
        `${hidden.join(", ")} { visibility: hidden !important; }`);
    }
    if (opt.css) {
      await s.exec(`(css) => { const st = document.createElement("style"); st.textContent = css; document.head.append(st); return true; }`, opt.css);
    }
    if (opt.eval) await s.exec(`() => { ${opt.eval}; return true; }`);
    if (opt.deaf) {
      // every listener of the page's bridge removed (their ids count from 0): the events still
      // cross into the page, which does nothing with them
      await s.exec(`() => { for (let i = 0; i < 10000; i++) window.__SORVANE_BRIDGE__.unlisten(i); return true; }`);
    }
    const { app, web } = win.appFamily(driver.pid, opt.app);
    const sample = () => ({ app: app.reduce((a, p) => a + ticks(p.pid), 0), web: web.reduce((a, p) => a + ticks(p.pid), 0), t: performance.now() });
    // per thread of a process family, by name: where its time goes
    const threads = (family) => {
      const m = new Map();
      for (const p of family) {
        for (const t of fs.readdirSync(`/proc/${p.pid}/task`)) {
          let comm;
          try {
            comm = fs.readFileSync(`/proc/${p.pid}/task/${t}/comm`, "utf8").trim();
          } catch {
            continue; // a thread that ended meanwhile
          }
          m.set(comm, (m.get(comm) ?? 0) + ticks(`${p.pid}/task/${t}`));
        }
      }
      return m;
    };
    let lastThreads = "";
    const busiest = (ta, tb) => [...tb].map(([k, v]) => [k, v - (ta.get(k) ?? 0)]).filter(([, v]) => v > 0).sort((x, y) => y[1] - x[1]).slice(0, 6)
      .map(([k, v]) => `${k} ${((v / TICK / SECONDS) * 100).toFixed(1)} %`).join(", ");
    const windowOf = async () => {
      const a = sample();
      const ta = [threads(app), threads(web)];
      await new Promise((r) => setTimeout(r, SECONDS * 1000));
      const b = sample();
      const tb = [threads(app), threads(web)];
      lastThreads = `app: ${busiest(ta[0], tb[0])}; web: ${busiest(ta[1], tb[1])}`;
      const secs = (b.t - a.t) / 1000;
      return { app: ((b.app - a.app) / TICK / secs) * 100, web: ((b.web - a.web) / TICK / secs) * 100 };
    };
    const pct = (w) => `app ${w.app.toFixed(1)} %, web ${w.web.toFixed(1)} %`;
    const mode = `${opt.screen}, zoom ${opt.zoom}${opt.mixer ? ", mixer open" : ""}${opt.hide ? `, hidden: ${opt.hide}` : ""}${opt.deaf ? ", the page's listeners removed" : ""}${opt.css ? `, with ${opt.css}` : ""}`;
    console.log(`playing a ${TRACKS}-track session ${takes ? "with 5 takes a track" : "without takes"} in the real window (${mode}), CPU of one core per ${SECONDS} s window:`);
    const timersProbe = async (when) => {
      if (!process.env.PROBE) return;
      const seen = await s.execAsync(`() => new Promise((resolve) => {
        const m = new Map();
        const note = (k) => m.set(k, (m.get(k) ?? 0) + 1);
        const wrap = (name) => { const f = window[name]; window[name] = function (cb, ...a) { const k = name + " " + String(cb).slice(0, 70); return f.call(window, typeof cb === "function" ? (...x) => { note(k); return cb(...x); } : cb, ...a); }; return () => (window[name] = f); };
        const undo = ["setTimeout", "setInterval", "requestAnimationFrame"].map(wrap);
        const o = new MutationObserver((list) => { for (const r of list) { const t = r.target.nodeType === 1 ? r.target : r.target.parentElement; note(r.type + " " + (t?.className || t?.tagName)); } });
        o.observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
        setTimeout(() => { o.disconnect(); undo.forEach((u) => u()); resolve([...m].sort((a, b) => b[1] - a[1]).slice(0, 12)); }, 3000);
      })`);
      console.log(`  ${when}, in 3 s (new timers' runs, frames, changes):`, JSON.stringify(seen));
    };
    await timersProbe("stopped");
    const before = await windowOf();
    console.log(`  stopped, before playing: ${pct(before)} (threads: ${lastThreads})`);
    await clickSel(s, "button[title=Play]");
    await until(s, "the transport running", `() => document.querySelector("button[title=Pause]")`);
    if (process.env.PROBE) {
      const seen = await s.execAsync(`() => new Promise((resolve) => {
        const m = new Map();
        const o = new MutationObserver((list) => { for (const r of list) { const t = r.target.nodeType === 1 ? r.target : r.target.parentElement; const k = r.type + " " + (t?.className || t?.tagName) + (r.attributeName ? "@" + r.attributeName : ""); m.set(k, (m.get(k) ?? 0) + 1); } });
        o.observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
        // canvas drawings are no DOM changes: count the clears that start them
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...a) { m.set("canvas clear", (m.get("canvas clear") ?? 0) + 1); return clear.apply(this, a); };
        setTimeout(() => { o.disconnect(); CanvasRenderingContext2D.prototype.clearRect = clear; resolve([...m].sort((a, b) => b[1] - a[1]).slice(0, 15)); }, 2000);
      })`);
      console.log("  changes in 2 s:", JSON.stringify(seen));
    }
    if (process.env.PROBE) {
      // the page's own time: the listeners' run per event (the bridge calls them through
      // Map.prototype.forEach) and the animation frames' callbacks, over 4 s
      const t = await s.execAsync(`() => new Promise((resolve) => {
        const forEach = Map.prototype.forEach, raf = window.requestAnimationFrame;
        const r = { events: 0, eventMs: 0, frames: 0, frameMs: 0, maxEventMs: 0, layoutMs: 0 };
        Map.prototype.forEach = function (...a) { const t0 = performance.now(); const v = forEach.apply(this, a); const d = performance.now() - t0; if (d > 0.01) { r.events++; r.eventMs += d; r.maxEventMs = Math.max(r.maxEventMs, d); } return v; };
        window.requestAnimationFrame = (cb) => raf.call(window, (ts) => { const t0 = performance.now(); cb(ts); const t1 = performance.now(); void document.body.offsetWidth; r.frames++; r.frameMs += t1 - t0; r.layoutMs += performance.now() - t1; });
        setTimeout(() => { Map.prototype.forEach = forEach; window.requestAnimationFrame = raf; resolve(r); }, 4000);
      })`);
      console.log(`  the page in 4 s: ${t.events} listener runs, ${t.eventMs.toFixed(1)} ms (longest ${t.maxEventMs.toFixed(2)} ms); ${t.frames} animation frames, ${t.frameMs.toFixed(1)} ms in their callbacks, ${t.layoutMs.toFixed(1)} ms in the style and layout they made`);
    }
    const playing = [];
    for (let i = 0; i < WINDOWS; i++) {
      playing.push(await windowOf());
      console.log(`  playing, window ${i + 1}: ${pct(playing[i])} (threads: ${lastThreads})`);
    }
    // SHOT=file.png: the window while it plays, to look at
    if (process.env.SHOT) fs.writeFileSync(process.env.SHOT, await s.screenshot());
    const med = (k) => playing.map((w) => w[k]).sort((x, y) => x - y)[Math.floor(playing.length / 2)];
    console.log(`  playing, median: app ${med("app").toFixed(1)} %, web ${med("web").toFixed(1)} %, together ${(med("app") + med("web")).toFixed(1)} %  goal < 10 %: ${med("app") + med("web") < 10 ? "met" : "NOT met"}`);
    await clickSel(s, "button[title=Pause]");
    await until(s, "the transport stopped", `() => document.querySelector("button[title=Play]")`);
    await timersProbe("after Pause");
    const stopped = await windowOf();
    console.log(`  after Pause: ${pct(stopped)} (threads: ${lastThreads})  goal < 1 % together: ${before.app + before.web < 1 && stopped.app + stopped.web < 1 ? "met" : "NOT met"}`);
    await s.close().catch(() => {});
    if (takes && fs.existsSync(opt.host)) await nativeAlone(env, projectId, playing, (w) => pct(w));
  } finally {
    await s.close().catch(() => {});
  }
}

// The native half alone on the same session: the bridge host (virtual audio host, the app's
// environment and data folder) starts the engine, loads the saved takes and plays; its events are
// read and dropped. Its CPU over the same windows is the floor the app and its page are set beside.
async function nativeAlone(env, projectId, playing, pct) {
  const host = spawn(opt.host, [], { env, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  let ready;
  const isReady = new Promise((r) => (ready = r));
  readline.createInterface({ input: host.stdout }).on("line", (line) => {
    if (line.startsWith('{"ready"')) return ready();
    if (!line.startsWith('{"id"')) return; // an event
    const m = JSON.parse(line);
    waiting.get(m.id)?.(m);
  });
  let next = 1;
  const call = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (m) => (m.ok ? resolve(m.value) : reject(new Error(`${cmd}: ${m.error}`))));
    host.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
  });
  try {
    await isReady;
    await call("init_audio_engine", { sampleRate: 48000 });
    const loaded = await call("load_local_takes", { projectId });
    await call("transport_play");
    const windows = [];
    for (let i = 0; i < WINDOWS; i++) {
      const a = { t: performance.now(), n: ticks(host.pid) };
      await new Promise((r) => setTimeout(r, SECONDS * 1000));
      windows.push(((ticks(host.pid) - a.n) / TICK / ((performance.now() - a.t) / 1000)) * 100);
    }
    await call("transport_stop");
    const native = windows.sort((x, y) => x - y)[Math.floor(windows.length / 2)];
    const ours = playing.map((w) => w.app + w.web).sort((x, y) => x - y)[Math.floor(playing.length / 2)];
    console.log(`  the native half alone playing the same ${loaded.takes.length} takes: ${native.toFixed(1)} % (windows ${windows.map((x) => x.toFixed(1)).join(", ")})`);
    console.log(`  ratio: app and page ${ours.toFixed(1)} % / native ${native.toFixed(1)} % = ${(ours / native).toFixed(2)} (goal 2); load ${os.loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  } finally {
    host.stdin.end();
    await new Promise((r) => host.once("exit", r));
  }
}

try {
  await run();
} finally {
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
