// Benchmark: opening a session in the real window. The app runs under Xvfb driven by
// WebKitWebDriver as the end-to-end journey runs it, against the stand-in: projects of N tracks
// x 5 takes of 30-60 s (48 kHz stereo 24-bit, made once into a cache folder, filed in a manifest
// as the app files them). Times the session route from the "Open Session" click to every lane on
// screen drawn with its waveform, the first open of the project in this process (another
// project's manifest was read last) and the open again, beside a floor measured in the same run:
// reading the manifest's bytes, JSON.parse in the page of a text the size of the saved-takes
// reply, and drawing the on-screen lanes' waveforms from their peaks. Also the RSS of the app and
// of its web process, the longest gap between the page's animation frames and the longest wait of
// a trivial command (the shell's main thread) during the open, and the growth of both processes
// over ten opens of the same session. Prints figures; asserts nothing.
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

// In the page: clicks "Open Session" and answers when the screen is up with every lane on
// screen drawn, with the longest gap between animation frames and the longest wait of one
// trivial command at a time (sent once per frame) meanwhile.
const OPEN = `(tracks, waves) => new Promise((resolve) => {
  const button = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === "Open Session" && e.getClientRects().length > 0);
  const bridge = window.__SORVANE_BRIDGE__;
  const t0 = performance.now();
  let last = t0, gap = 0, shell = 0, probe = null;
  const drawn = new Set();
  const lanesDrawn = () => {
    if (!document.querySelector("[data-testid=session-screen]") || document.querySelector("[data-testid=session-loading]")) return false;
    if (document.querySelectorAll("[data-testid=track-header]").length !== tracks) return false;
    const rows = document.querySelector(".tl-rows");
    const canvases = [...document.querySelectorAll("canvas[data-track-canvas]")];
    if (!rows || canvases.length < tracks) return false;
    const box = rows.getBoundingClientRect();
    let visible = 0;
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
      if (mid[3] === 0 || (mid[0] === top[0] && mid[1] === top[1] && mid[2] === top[2])) return false;
      drawn.add(c);
    }
    return visible > 0 ? visible : false;
  };
  const frame = (now) => {
    gap = Math.max(gap, now - last);
    last = now;
    if (!probe) {
      const sent = performance.now();
      probe = bridge.invoke("get_api_url", {}).finally(() => { shell = Math.max(shell, performance.now() - sent); probe = null; });
    }
    const visible = lanesDrawn();
    if (visible) resolve({ ms: performance.now() - t0, gap, shell, visible });
    else requestAnimationFrame(frame);
  };
  button.click();
  requestAnimationFrame(frame);
})`;

// In the page: the floor's page part, JSON.parse of a text of the reply's size (every take with
// the same peak texts) and drawing `lanes` lanes' waveforms, one peak per pixel column, to a
// painted frame.
const FLOOR = `(takes, sample, lanes) => new Promise((resolve) => {
  const take = (i) => '{"take_id":"' + crypto.randomUUID() + '","track_id":"' + crypto.randomUUID() + '","wav_path":"/home/bench/Sorvane Projects/Bench/Track-' + i + '/Bench_Track_01_B1.1_T1.wav","start_frame":0,"duration_frames":2400000,"duration_ms":50000,"sample_rate":48000,"peaks":[' + sample + '],"peaks_l":[' + sample + '],"peaks_r":[' + sample + '],"channels":2}';
  const parts = [];
  for (let i = 0; i < takes; i++) parts.push(take(i));
  const text = '{"takes":[' + parts.join(",") + '],"missing":[],"recovered":[]}';
  const a = performance.now();
  const reply = JSON.parse(text);
  const parse = performance.now() - a;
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
  const display = await win.startXvfb(procs, { xvfb: opt.xvfb, err: path.join(work, "xvfb.err") });
  const extraEnv = Object.fromEntries(opt.env.map((e) => [e.slice(0, e.indexOf("=")), e.slice(e.indexOf("=") + 1)]));
  const home = win.prepareHome({ home: path.join(work, "home"), runtime: path.join(work, "run"), display, apiUrl, extraEnv });
  const driver = await win.startDriver(procs, { driver: opt.driver, env: home.env, out: path.join(work, "driver.out"), err: path.join(work, "driver.err") });
  const s = await win.openApp(driver, opt.app);
  const pids = () => win.appFamily(driver.pid, opt.app);
  const rss = () => {
    const { app, web } = pids();
    return { app: app.reduce((a, p) => a + MB(p.pid), 0), web: web.reduce((a, p) => a + MB(p.pid), 0) };
  };

  await win.until(s, "the sign-in screen", `() => location.pathname === "/login" && document.querySelector(".login-card")`);
  await win.clickText(s, "Create Account");
  await win.typeInto(s, "#login-name", "Bench User");
  await win.typeInto(s, "#login-email", "bench@example.test");
  await win.typeInto(s, "#login-password", "bench-password-1");
  await win.clickSel(s, ".login-submit");
  await win.until(s, "the home screen", `() => location.pathname === "/projects" && document.querySelector("[data-testid=home-empty]")`);
  // The projects and their tracks on the stand-in, asked from the page with its sign-in.
  const makeProject = (name, tracks) => s.execAsync(`async (api, name, n) => {
    const h = { Authorization: "Bearer " + localStorage.getItem("auth_token"), "Content-Type": "application/json" };
    const p = await (await fetch(api + "/projects", { method: "POST", headers: h, body: JSON.stringify({ name, sample_rate: 48000 }) })).json();
    const ids = [];
    for (let i = 1; i <= n; i++) ids.push((await (await fetch(api + "/projects/" + p.id + "/tracks", { method: "POST", headers: h, body: JSON.stringify({ name: "Track " + i }) })).json()).id);
    return { id: p.id, ids };
  }`, apiUrl, name, tracks);
  const rest = rss();
  console.log(`at rest on the home screen: app ${rest.app.toFixed(0)} MB, web ${rest.web.toFixed(0)} MB`);
  const other = await makeProject("Bench Other", 1);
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
  // (the save renames a new file over it): checked again on each change in the folder.
  const inode = (file) => {
    try {
      return fs.statSync(file).ino;
    } catch {
      return 0;
    }
  };
  let current = null;
  const leave = async () => {
    const file = current.manifestFile;
    const before = inode(file);
    let wake = null;
    const watcher = fs.watch(path.dirname(file), () => wake?.());
    try {
      await win.clickSel(s, "button[title='Back to project']");
      await win.until(s, "the project screen", `() => document.querySelector(".pp-title")`);
      while (inode(file) === before) await new Promise((r) => (wake = r));
    } finally {
      watcher.close();
    }
  };
  other.manifestFile = path.join(home.data, "Sorvane", `${other.id}.json`);
  const open = async (n) => {
    if (process.env.TRACE) console.error(`opening ${n} tracks`);
    const p = n === 0 ? other : projects.get(n);
    current = p;
    await toProject(p.id);
    const r = await s.execAsync(OPEN, n === 0 ? 1 : n, n !== 0);
    await s.execAsync(`() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
    return { ...r, mem: rss() };
  };

  const gaps = [];
  for (const n of SIZES) {
    const p = projects.get(n);
    await open(n); // files the manifest in the app's text
    await leave();
    const firsts = [], agains = [], mems = [], reads = [], parses = [], draws = [];
    let bytes = 0, visible = 0, gapFirst = [], gapAgain = [];
    for (let r = 0; r < RUNS; r++) {
      await open(0);
      await leave();
      const a = await open(n);
      firsts.push(a.ms);
      gapFirst.push(a);
      await leave();
      const b = await open(n);
      agains.push(b.ms);
      gapAgain.push(b);
      mems.push(b.mem);
      visible = b.visible;
      // the floor: the manifest's bytes read, the reply's size parsed in the page, the lanes drawn
      const t = performance.now();
      const text = fs.readFileSync(p.manifestFile);
      reads.push(performance.now() - t);
      const m = JSON.parse(text);
      const sample = m.takes[m.takes.length - 1].peaks.map(String).join(",");
      const f = await s.execAsync(FLOOR, m.takes.length, sample, visible);
      parses.push(f.parse);
      draws.push(f.draw);
      bytes = f.bytes;
      await leave();
    }
    const floor = median(reads) + median(parses) + median(draws);
    const ours = [median(firsts), median(agains)];
    const mem = { app: median(mems.map((x) => x.app)), web: median(mems.map((x) => x.web)) };
    console.log(`session open ${n}x${TAKES_PER_TRACK}: ${ours.map((x) => x.toFixed(0)).join("/")} ms, floor ${floor.toFixed(0)} ms, ratio ${ours.map((x) => (x / floor).toFixed(2)).join("/")}, app ${mem.app.toFixed(0)} MB, web ${mem.web.toFixed(0)} MB`);
    console.log(`  (first/again; floor = read ${median(reads).toFixed(1)} + parse ${median(parses).toFixed(0)} of ${(bytes / 1e6).toFixed(1)} MB + draw ${median(draws).toFixed(0)} of ${visible} lanes; runs first ${firsts.map((x) => x.toFixed(0)).join(",")}, again ${agains.map((x) => x.toFixed(0)).join(",")})`);
    const g = (xs, k) => median(xs.map((x) => x[k])).toFixed(0);
    gaps.push(`frame gaps ${n}x${TAKES_PER_TRACK}: page ${g(gapFirst, "gap")}/${g(gapAgain, "gap")} ms, shell ${g(gapFirst, "shell")}/${g(gapAgain, "shell")} ms (first/again, medians; goal no gap over 100 ms)`);
  }
  for (const line of gaps) console.log(line);

  // The same session opened and left again and again.
  const seen = [];
  for (let i = 0; i < REOPENS; i++) {
    seen.push((await open(GROWTH_SIZE)).mem);
    await leave();
  }
  const a = seen[0], b = seen[seen.length - 1];
  console.log(`reopen x${REOPENS} growth: app ${(((b.app - a.app) / a.app) * 100).toFixed(1)} %, web ${(((b.web - a.web) / a.web) * 100).toFixed(1)} %`);
  console.log(`  (${GROWTH_SIZE}x${TAKES_PER_TRACK}, RSS after each open: app ${seen.map((x) => x.app.toFixed(0)).join(" ")} MB; web ${seen.map((x) => x.web.toFixed(0)).join(" ")} MB)`);
  await s.close().catch(() => {});
}

try {
  await run();
} finally {
  await procs.stopAll();
  if (process.env.KEEP) console.error(`kept ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
}
