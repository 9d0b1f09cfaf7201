// Benchmark: opening a session in the real window. The app runs under Xvfb driven by
// WebKitWebDriver as the end-to-end journey runs it, against the stand-in: projects of N tracks
// x 5 takes of 30-60 s (48 kHz stereo 24-bit, made once into a cache folder, filed in a manifest
// as the app files them). Times the session route from the "Open Session" click to every lane on
// screen drawn with its waveform: the first open since the app started (a fresh app each run) and
// the open again, beside a floor that is the least an open must do, measured in the same run:
// reading the manifest's bytes into a buffer read into before and every take's WAV header,
// JSON.parse in the page of the saved-takes reply's own text (caught from one open of the same
// session, as the shell hands it to the page), and drawing the on-screen lanes' waveforms from
// their peaks.
// Also, per size, one line with every stage of the open (route, project fetch, engine start,
// takes load, the reply's crossing, parse, first and last waveform), the longest stretch with no
// new frame on the screen (read from the display's framebuffer), the longest gap between the
// page's animation frames and the longest wait of a trivial command (one that waits for nothing
// the open does) meanwhile, the RSS of the app and of its web process, and their growth over ten
// opens of the same session in a fresh app (the trend over every open, and the first against the
// median of the last five), and the longest busy stretch of the app's main thread and of its web
// process's main thread during the open (each sampled every millisecond from /proc: busy is
// running or waiting for a core). Every wait has a limit. Prints figures; asserts nothing. A
// reply over 1 MiB reaches the page in pieces that a worker of the page joins and parses, so for
// the saved takes' reply the crossing includes its parse and the parse stage shows 0.
//
//   node bench/ui/session_open.mjs [--sizes 8,32,64] [--runs 5] [--reopens 10] [--quick]
//                                  [--app build/app/sorvane] [--cache DIR] [--env NAME=VALUE ...]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";

import { Processes } from "../../app/tests/e2e/processes.mjs";
import * as win from "../../app/tests/e2e/window.mjs";
import { MARKER, SHOW_MARKER, ScreenWatch } from "./screen_watch.mjs";
import { TAKES_PER_TRACK, ensureTakes, writeManifest } from "./session_takes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../..");
const { values: opt } = parseArgs({
  options: {
    ...win.toolOptions(source),
    sizes: { type: "string", default: "8,32,64" },
    runs: { type: "string", default: "5" },
    reopens: { type: "string", default: "10" },
    cache: { type: "string", default: path.join(os.tmpdir(), "sorvane-session-open-takes") },
    // one run of 8 tracks and three reopens: checks that the benchmark runs
    quick: { type: "boolean", default: false },
    // NAME=VALUE added to the app's environment (for comparisons), repeatable
    env: { type: "string", multiple: true, default: [] },
  },
});
const SIZES = (opt.quick ? "8" : opt.sizes).split(",").map(Number);
const RUNS = opt.quick ? 1 : Number(opt.runs);
const REOPENS = opt.quick ? 3 : Number(opt.reopens);
const GROWTH_SIZE = SIZES.includes(32) ? 32 : SIZES[0];
const missing = win.missingTool(opt.driver, opt.xvfb, opt.app);
if (missing) {
  console.log(`skipped: ${missing} is missing`);
  process.exit(0);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sorvane-open-"));
const procs = new Processes();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const MB = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : 0;
};
// Every step has a limit: a step that never ends stops the benchmark with its name.
const LIMIT_MS = 120000;
async function bounded(what, promise, ms = LIMIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no end after ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// In the page, once per app start: the times of the page's commands (sent, reply arrived, reply
// parsed) from the bridge's own DOM events, and of the project record's fetch. Epoch ms.
const INSTRUMENT = `() => {
  if (window.__benchOpen) return true;
  const at = () => performance.timeOrigin + performance.now();
  const b = (window.__benchOpen = { calls: new Map(), fetches: [] });
  document.addEventListener("sorvane:invoke", (e) => {
    const m = /"id":(\\d+),"cmd":"(\\w+)"/.exec(typeof e.detail === "string" ? e.detail.slice(0, 80) : "");
    if (m) b.calls.set(Number(m[1]), { cmd: m[2], sent: at() });
  }, true);
  const reply = (key) => (e) => {
    const m = /^\\{"id":(\\d+)/.exec(typeof e.detail === "string" ? e.detail.slice(0, 40) : "");
    const c = m && b.calls.get(Number(m[1]));
    if (c && !c[key]) c[key] = at();
  };
  // before the bridge's own listener on the document, and after it (its parse)
  window.addEventListener("sorvane:reply", reply("arrived"), true);
  document.addEventListener("sorvane:reply", reply("parsed"));
  const plain = window.fetch;
  // The pieces of a large reply on their way to the page's reader, kept only while b.catch is set
  // (one open before the floor): the floor parses the very text the app sent.
  b.caught = new Map();
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (m, ...rest) {
    if (b.catch && m && typeof m.text === "string" && m.id !== undefined) {
      if (!b.caught.has(m.id)) b.caught.set(m.id, []);
      b.caught.get(m.id).push(m.text);
    }
    return post.call(this, m, ...rest);
  };
  window.fetch = function (input, init) {
    const url = String(input && input.url ? input.url : input);
    const f = { url, start: at(), end: 0 };
    b.fetches.push(f);
    return plain.call(this, input, init).finally(() => { f.end = at(); });
  };
  return true;
}`;

// In the page: clicks "Open Session" and answers when the screen is up with every lane on
// screen drawn (or after the limit), with the longest gap between animation frames, the longest
// wait of one trivial command at a time (sent once per frame; it waits for nothing the open does)
// and the times of the open's stages.
const OPEN = `(tracks, waves, projectId, limit, probeCmd, probeArgs) => new Promise((resolve) => {
  const button = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === "Open Session" && e.getClientRects().length > 0);
  const bridge = window.__SORVANE_BRIDGE__;
  const b = window.__benchOpen;
  const at = () => performance.timeOrigin + performance.now();
  b.calls.clear();
  b.fetches.length = 0;
  const t0 = performance.now(), click = at();
  let last = t0, gap = 0, gapAt = 0, shell = 0, probe = null, route = 0, firstWave = 0;
  const drawn = new Set();
  const lanesDrawn = () => {
    if (!document.querySelector("[data-testid=session-screen]")) return false;
    if (!route) route = at();
    if (document.querySelector("[data-testid=session-loading]")) return false;
    if (document.querySelectorAll("[data-testid=track-header]").length !== tracks) return false;
    const rows = document.querySelector(".tl-rows");
    const canvases = [...document.querySelectorAll("canvas[data-track-canvas]")];
    if (!rows || canvases.length < tracks) return false;
    const box = rows.getBoundingClientRect();
    let visible = 0, missing = 0;
    for (const c of canvases) {
      const r = c.getBoundingClientRect();
      if (r.bottom <= box.top || r.top >= box.bottom || r.width === 0) continue;
      visible++;
      if (!waves || drawn.has(c)) continue;
      // a waveform: the lane's middle differs from its top edge a few pixels in
      const k = c.width / r.width, x = Math.floor(6 * k);
      const ctx = c.getContext("2d");
      const mid = ctx.getImageData(x, Math.floor(c.height / 2), 1, 1).data;
      const top = ctx.getImageData(x, 1, 1, 1).data;
      if (mid[3] === 0 || (mid[0] === top[0] && mid[1] === top[1] && mid[2] === top[2])) { missing++; continue; }
      drawn.add(c);
      if (!firstWave) firstWave = at();
    }
    return visible > 0 && missing === 0 ? visible : false;
  };
  const stages = () => {
    const call = (cmd) => [...b.calls.values()].find((c) => c.cmd === cmd) || null;
    const project = b.fetches.find((f) => new URL(f.url, location.href).pathname.endsWith("/projects/" + projectId)) || null;
    return { click, route, project, engine: call("init_audio_engine"), takes: call("load_local_takes"), firstWave, lastWave: at() };
  };
  const frame = (now) => {
    if (now - last > gap) {
      gap = now - last;
      gapAt = last - t0;
    }
    last = now;
    if (!probe) {
      const sent = performance.now();
      probe = bridge.invoke(probeCmd || "get_api_url", probeArgs || {}).catch(() => {}).finally(() => { shell = Math.max(shell, performance.now() - sent); probe = null; });
    }
    const visible = lanesDrawn();
    if (visible) resolve({ ms: performance.now() - t0, gap, gapAt, shell, visible, stages: stages() });
    else if (performance.now() - t0 > limit) resolve({ timedOut: true, ms: performance.now() - t0 });
    else requestAnimationFrame(frame);
  };
  button.click();
  requestAnimationFrame(frame);
})`;
// In the page: the floor's page part, JSON.parse of the saved-takes reply's text as the app sent
// it in the caught open, and drawing `lanes` lanes' waveforms, one peak per pixel column, to a
// painted frame.
const FLOOR = `(lanes) => new Promise((resolve) => {
  const b = window.__benchOpen;
  const call = [...b.calls.entries()].filter(([, c]) => c.cmd === "load_local_takes").pop();
  const parts = call && b.caught.get(call[0]);
  if (!parts) { resolve({ missing: true }); return; }
  const text = parts.join("");
  const a = performance.now();
  const envelope = JSON.parse(text);
  const parse = performance.now() - a;
  const reply = envelope.value;
  const lane = document.querySelector("canvas[data-track-canvas]");
  const w = lane ? lane.getBoundingClientRect().width : 1000, h = lane ? lane.getBoundingClientRect().height : 64;
  const dpr = window.devicePixelRatio || 1;
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;z-index:99999;background:#000";
  document.body.appendChild(box);
  const b = performance.now();
  for (let i = 0; i < lanes; i++) {
    const c = document.createElement("canvas");
    c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
    c.style.cssText = "display:block;width:" + w + "px;height:" + h + "px";
    box.appendChild(c);
    const ctx = c.getContext("2d");
    const peaks = reply.takes[(i * 5 + 4) % reply.takes.length].peaks;
    ctx.fillStyle = "#6cf";
    const mid = c.height / 2;
    for (let x = 0; x < c.width; x++) {
      const p = peaks[Math.floor((x * peaks.length) / c.width)] * mid;
      ctx.fillRect(x, mid - p, 1, 2 * p);
    }
  }
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const draw = performance.now() - b;
    box.remove();
    resolve({ parse, draw, bytes: text.length });
  }));
})`;

async function run() {
  const trackMax = Math.max(...SIZES);
  const takes = ensureTakes(opt.cache, trackMax, (l) => console.log(l));
  const first = await win.startStandin(procs, { source, data: path.join(work, "standin"), work, err: path.join(work, "standin.err") });
  const apiUrl = first.listening;
  const fbdir = path.join(work, "fb");
  fs.mkdirSync(fbdir);
  const display = await win.startXvfb(procs, { xvfb: opt.xvfb, err: path.join(work, "xvfb.err"), fbdir });
  const extraEnv = Object.fromEntries(opt.env.map((e) => [e.slice(0, e.indexOf("=")), e.slice(e.indexOf("=") + 1)]));
  const home = win.prepareHome({ home: path.join(work, "home"), runtime: path.join(work, "run"), display, apiUrl, extraEnv });
  const driver = await win.startDriver(procs, { driver: opt.driver, env: home.env, out: path.join(work, "driver.out"), err: path.join(work, "driver.err") });
  const screen = new ScreenWatch(fbdir);
  let s = null;
  const pids = () => win.appFamily(driver.pid, opt.app);
  const rss = () => {
    const { app, web } = pids();
    return { app: app.reduce((a, p) => a + MB(p.pid), 0), web: web.reduce((a, p) => a + MB(p.pid), 0) };
  };
  const exec = (what, fn, ...args) => bounded(what, s.execAsync(fn, ...args));
  // The app's ordered worker (named once it has run an ordered command; looked for by the watch
  // thread until it is there), whose last run before the saved takes' reply arrives ends the
  // native half's part of the load.
  const watchOrdered = () => {
    const { app, web } = pids();
    if (app.length) screen.watchThread(app[0].pid, "ordered-worker");
    // the page's web process: the largest of them (another one may stand by, empty)
    const page = web.map((p) => ({ pid: p.pid, mb: MB(p.pid) })).sort((a, b) => b.mb - a.mb)[0];
    screen.watchMains(app[0]?.pid, page?.pid);
  };
  // A fresh app (the earlier one closed first), signed in by the site data it keeps, on the
  // home screen with the frame marker and the page's timing in place.
  let signedUp = false;
  const startApp = async () => {
    if (s) {
      // The next app starts once this one has gone: a second app on the same data folder is refused.
      const old = pids().app.map((p) => p.pid);
      await bounded("closing the app", s.close()).catch(() => {});
      await screen.stop();
      await bounded("the app's exit", (async () => {
        while (old.some((pid) => fs.existsSync(`/proc/${pid}`))) await new Promise((r) => setTimeout(r, 50));
      })());
    }
    s = await bounded("starting the app", win.openApp(driver, opt.app));
    // Signed up once; a restarted app that kept no sign-in signs in again.
    const where = await bounded("the first screen", win.until(s, "the first screen", `() => (location.pathname === "/login" && document.querySelector(".login-card")) ? "login" : (["/", "/projects"].includes(location.pathname) && document.querySelector("[data-testid=home-empty], [data-testid=project-card]") ? "home" : false)`));
    if (where === "login") {
      await bounded("sign-in", (async () => {
        if (!signedUp) {
          await win.clickText(s, "Create Account");
          await win.typeInto(s, "#login-name", "Bench User");
        }
        await win.typeInto(s, "#login-email", "bench@example.test");
        await win.typeInto(s, "#login-password", "bench-password-1");
        await win.clickSel(s, ".login-submit");
      })());
      signedUp = true;
    }
    await bounded("the home screen", win.until(s, "the home screen", `() => ["/", "/projects"].includes(location.pathname) && document.querySelector("[data-testid=home-empty], [data-testid=project-card]")`));
    await exec("the page's timing", INSTRUMENT);
    await exec("the frame marker", SHOW_MARKER, `rgb(${MARKER[0].join(",")})`, `rgb(${MARKER[1].join(",")})`);
    await screen.start();
  };
  await startApp();

  // The projects and their tracks on the stand-in, asked from the page with its sign-in.
  const makeProject = (name, tracks) => exec("making a project", `async (api, name, n) => {
    const h = { Authorization: "Bearer " + localStorage.getItem("auth_token"), "Content-Type": "application/json" };
    const p = await (await fetch(api + "/projects", { method: "POST", headers: h, body: JSON.stringify({ name, sample_rate: 48000 }) })).json();
    const ids = [];
    for (let i = 1; i <= n; i++) ids.push((await (await fetch(api + "/projects/" + p.id + "/tracks", { method: "POST", headers: h, body: JSON.stringify({ name: "Track " + i }) })).json()).id);
    return { id: p.id, ids };
  }`, apiUrl, name, tracks);
  const rest = rss();
  console.log(`at rest on the home screen: app ${rest.app.toFixed(0)} MB, web ${rest.web.toFixed(0)} MB`);
  const projects = new Map();
  for (const n of SIZES) {
    const p = await makeProject(`Bench ${n}`, n);
    const manifestFile = path.join(home.data, "Sorvane", `${p.id}.json`);
    // named apart from the stand-in's record, so the first open files the manifest in the app's own text
    writeManifest({ manifestFile, projectDir: path.join(home.root, `Bench-${n}`), projectName: `Bench-${n}`, trackIds: p.ids, takes, uuid: randomUUID });
    projects.set(n, { ...p, manifestFile });
  }

  const toProject = (id) => win.until(s, "the project screen", `(id) => {
    if (location.pathname !== "/projects/" + id) { history.pushState(null, "", "/projects/" + id); dispatchEvent(new PopStateEvent("popstate")); return false; }
    return document.querySelector(".pp-title") && [...document.querySelectorAll("button, a")].some((e) => e.textContent.trim() === "Open Session");
  }`, id);
  // Leaving: back to the project screen, and the view state the leaving saves is in its manifest
  // (the save renames a new file over it): checked again on each change in the folder, for at
  // most the step limit.
  const inode = (file) => {
    try {
      return fs.statSync(file).ino;
    } catch {
      return 0;
    }
  };
  let current = null;
  const leave = () => bounded("leaving the session", (async () => {
    const file = current.manifestFile;
    const before = inode(file);
    let wake = null;
    const watcher = fs.watch(path.dirname(file), () => wake?.());
    try {
      await win.clickSel(s, "button[title='Back to project']");
      await win.until(s, "the project screen", `() => document.querySelector(".pp-title")`);
      while (inode(file) === before) await new Promise((r) => { wake = r; setTimeout(r, 250); });
    } finally {
      watcher.close();
    }
  })());
  const open = async (n, probe = null) => {
    if (process.env.TRACE) console.error(`opening ${n} tracks`);
    const p = projects.get(n);
    current = p;
    await bounded("the project screen", toProject(p.id));
    watchOrdered();
    const r = await exec(`opening ${n} tracks`, OPEN, n, true, p.id, LIMIT_MS - 5000, probe?.cmd ?? null, probe?.args ?? null);
    if (r.timedOut) throw new Error(`opening ${n} tracks: the lanes were not drawn after ${(r.ms / 1000).toFixed(0)} s`);
    await exec("two frames", `() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
    const { click, lastWave, takes: t } = r.stages;
    const native = t && t.arrived ? screen.lastRun(t.sent, t.arrived) : null;
    return {
      ...r,
      screenGap: screen.longestGap(click, lastWave),
      appMain: screen.longestBusy(0, click, lastWave),
      webMain: screen.longestBusy(1, click, lastWave),
      native,
      mem: rss(),
    };
  };

  // One open's stages, from the click: each as [start, end] in ms.
  const stagesOf = (r) => {
    const st = r.stages, c = st.click, rel = (t) => (t ? t - c : NaN);
    const takesEnd = r.native ?? st.takes?.arrived;
    return {
      route: [0, rel(st.route)],
      "project fetch": [rel(st.project?.start), rel(st.project?.end)],
      "engine start": [rel(st.engine?.sent), rel(st.engine?.arrived)],
      "takes load": [rel(st.takes?.sent), rel(takesEnd)],
      "reply's crossing": [rel(takesEnd), rel(st.takes?.arrived)],
      parse: [rel(st.takes?.arrived), rel(st.takes?.parsed)],
      "first waveform": [rel(st.takes?.parsed), rel(st.firstWave)],
      "last waveform": [rel(st.firstWave), rel(st.lastWave)],
    };
  };
  const stageLine = (runs) => {
    const all = runs.map(stagesOf);
    return Object.keys(all[0]).map((k) => {
      const a = median(all.map((x) => x[k][0])), b = median(all.map((x) => x[k][1]));
      return `${k} ${a.toFixed(0)}-${b.toFixed(0)} (${(b - a).toFixed(0)})`;
    }).join(", ");
  };

  const results = new Map();
  for (const n of SIZES) {
    await open(n); // files the manifest in the app's text
    await leave();
    const firsts = [], agains = [];
    let visible = 0;
    for (let r = 0; r < RUNS; r++) {
      // the first open since the app started
      await startApp();
      const a = await open(n);
      firsts.push(a);
      await leave();
      const b = await open(n);
      agains.push(b);
      visible = b.visible;
      await leave();
    }
    results.set(n, { firsts, agains, visible });
  }

  // The floor, apart from the opens so that its garbage is in no memory figure: the manifest's
  // bytes read into a buffer already read into (the read an open cannot avoid, without the cost of
  // a fresh allocation), the reply's size parsed in the page, the lanes drawn.
  for (const n of SIZES) {
    const res = results.get(n);
    const p = projects.get(n);
    const size = fs.statSync(p.manifestFile).size;
    const buf = Buffer.allocUnsafe(size);
    const readInto = () => {
      const fd = fs.openSync(p.manifestFile, "r");
      try {
        const t = performance.now();
        let got = 0;
        while (got < size) got += fs.readSync(fd, buf, got, size - got, got);
        return performance.now() - t;
      } finally {
        fs.closeSync(fd);
      }
    };
    readInto();
    // Every take's WAV header (the first 4 KiB, into one buffer), as loading each take reads it.
    const wavs = JSON.parse(fs.readFileSync(p.manifestFile)).takes.map((t) => t.wav_path);
    const head = Buffer.allocUnsafe(4096);
    const readHeaders = () => {
      const t = performance.now();
      for (const w of wavs) {
        const fd = fs.openSync(w, "r");
        try {
          fs.readSync(fd, head, 0, head.length, 0);
        } finally {
          fs.closeSync(fd);
        }
      }
      return performance.now() - t;
    };
    readHeaders();
    // One open more with the reply's pieces caught, left before the floor parses them.
    await exec("catching the reply", `() => { window.__benchOpen.catch = true; window.__benchOpen.caught.clear(); return true; }`);
    await open(n);
    await exec("caught", `() => { window.__benchOpen.catch = false; return true; }`);
    await leave();
    const reads = [], headers = [], parses = [], draws = [];
    let bytes = 0;
    for (let r = 0; r < RUNS; r++) {
      reads.push(readInto());
      headers.push(readHeaders());
      const f = await exec("the floor", FLOOR, res.visible);
      if (f.missing) throw new Error(`the floor ${n}x${TAKES_PER_TRACK}: the saved takes' reply was not caught`);
      parses.push(f.parse);
      draws.push(f.draw);
      bytes = f.bytes;
    }
    await exec("letting the reply go", `() => { window.__benchOpen.caught.clear(); return true; }`);
    const floor = median(reads) + median(headers) + median(parses) + median(draws);
    const ours = [median(res.firsts.map((x) => x.ms)), median(res.agains.map((x) => x.ms))];
    const mem = { app: median(res.agains.map((x) => x.mem.app)), web: median(res.agains.map((x) => x.mem.web)) };
    console.log(`session open ${n}x${TAKES_PER_TRACK}: ${ours.map((x) => x.toFixed(0)).join("/")} ms, floor ${floor.toFixed(0)} ms, ratio ${ours.map((x) => (x / floor).toFixed(2)).join("/")} (goal 3), app ${mem.app.toFixed(0)} MB, web ${mem.web.toFixed(0)} MB`);
    console.log(`  (first since the app started/again; floor = read ${median(reads).toFixed(1)} + ${wavs.length} WAV headers ${median(headers).toFixed(1)} + parse ${median(parses).toFixed(0)} of ${(bytes / 1e6).toFixed(1)} MB + draw ${median(draws).toFixed(0)} of ${res.visible} lanes; runs first ${res.firsts.map((x) => x.ms.toFixed(0)).join(",")}, again ${res.agains.map((x) => x.ms.toFixed(0)).join(",")})`);
    console.log(`  stages ${n}x${TAKES_PER_TRACK}, first open, ms from the click (medians): ${stageLine(res.firsts)}`);
    console.log(`  stages ${n}x${TAKES_PER_TRACK}, again: ${stageLine(res.agains)}`);
    const g = (xs, k) => median(xs.map((x) => x[k])).toFixed(0);
    const worst = (xs, k) => Math.max(...xs.map((x) => x[k])).toFixed(0);
    console.log(`  screen unchanged at most ${g(res.firsts, "screenGap")}/${g(res.agains, "screenGap")} ms (first/again, medians; worst ${worst(res.firsts, "screenGap")}/${worst(res.agains, "screenGap")}; goal 100), page frame gaps ${g(res.firsts, "gap")}/${g(res.agains, "gap")} ms (the longest from ${g(res.firsts, "gapAt")}/${g(res.agains, "gapAt")} ms after the click), trivial command ${g(res.firsts, "shell")}/${g(res.agains, "shell")} ms`);
    console.log(`  main threads busy without a break at most: app ${g(res.firsts, "appMain")}/${g(res.agains, "appMain")} ms (worst ${worst(res.firsts, "appMain")}/${worst(res.agains, "appMain")}), web process ${g(res.firsts, "webMain")}/${g(res.agains, "webMain")} ms (worst ${worst(res.firsts, "webMain")}/${worst(res.agains, "webMain")}); load ${os.loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  }

  // A command that must follow the saved takes' load (it reads the tracks, as a fader or the play
  // key does), sent once per frame through the open instead of the trivial one: the window must
  // keep moving while it waits, and it answers once the load has run.
  for (const n of SIZES) {
    const p = projects.get(n);
    const waits = [], gaps = [];
    for (let r = 0; r < RUNS; r++) {
      const o = await open(n, { cmd: "is_track_armed", args: { trackId: p.ids[0] } });
      waits.push(o.shell);
      gaps.push(o.screenGap);
      await leave();
    }
    console.log(`with a tracks command each frame of the open ${n}x${TAKES_PER_TRACK}: screen unchanged at most ${median(gaps).toFixed(0)} ms (goal 100), the command's longest wait ${median(waits).toFixed(0)} ms (it follows the load); load ${os.loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  }

  // The same session opened and left again and again, in a fresh app: the growth is the trend
  // over every open (least squares, per open) and the first open against the last five's median.
  await startApp();
  const seen = [], left = [];
  for (let i = 0; i < REOPENS; i++) {
    seen.push((await open(GROWTH_SIZE)).mem);
    await leave();
    left.push(rss());
  }
  const trend = (k) => {
    const ys = seen.map((x) => x[k]), n = ys.length, mx = (n - 1) / 2, my = ys.reduce((a, b) => a + b, 0) / n;
    let sxy = 0, sxx = 0;
    ys.forEach((y, i) => { sxy += (i - mx) * (y - my); sxx += (i - mx) ** 2; });
    return sxx ? sxy / sxx : 0;
  };
  const lastFive = (k) => median(seen.slice(-5).map((x) => x[k]));
  const change = (k) => ((lastFive(k) - seen[0][k]) / seen[0][k]) * 100;
  console.log(`reopen x${REOPENS} growth: app ${change("app").toFixed(1)} %, web ${change("web").toFixed(1)} % (first open to the median of the last five; goal 5), trend app ${trend("app").toFixed(1)} MB/open, web ${trend("web").toFixed(1)} MB/open`);
  console.log(`  (${GROWTH_SIZE}x${TAKES_PER_TRACK}, RSS after each open: app ${seen.map((x) => x.app.toFixed(0)).join(" ")} MB; web ${seen.map((x) => x.web.toFixed(0)).join(" ")} MB)`);
  // What of that growth is garbage a collector takes back once the app rests (on the project
  // screen) for 15 s, against the project screen after the first open was left (like with like:
  // no session on screen in either).
  await new Promise((r) => setTimeout(r, 15000));
  const rested = rss();
  const grown = (k) => (((rested[k] - left[0][k]) / left[0][k]) * 100).toFixed(1);
  console.log(`  after 15 s at rest: app ${rested.app.toFixed(0)} MB, web ${rested.web.toFixed(0)} MB (growth from the first open left: app ${grown("app")} %, web ${grown("web")} %; on leaving each open: app ${left.map((x) => x.app.toFixed(0)).join(" ")} MB, web ${left.map((x) => x.web.toFixed(0)).join(" ")} MB)`);
  await screen.stop();
  await bounded("closing the app", s.close()).catch(() => {});
}

try {
  await run();
} finally {
  await procs.stopAll();
  if (process.env.KEEP) console.error(`kept ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
}
