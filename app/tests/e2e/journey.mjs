// Two real Sorvane windows record together over the local stand-in server, each driven through
// WebKitWebDriver: both users sign up, A creates a project and invites B, B joins by the code,
// A arms a track and records a take with click and count-in from the virtual input while B
// listens live, the take reaches B's disk as a proxy and plays in B's session, and B's export of
// the FLAC master is sample for sample A's take file.
//
//   node app/tests/e2e/journey.mjs --app build/app/sorvane --artifacts build/e2e-artifacts/journey
//
// Screenshots of every screen of both windows and journey.log land in the artifacts folder.
// Exit status 0 = passed, 1 = failed, 77 = skipped (no WebKitWebDriver or Xvfb).
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";

import { Processes } from "./processes.mjs";
import { STEP_LIMIT_MS } from "./webdriver.mjs";
import * as win from "./window.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../../..");
const { values: opt } = parseArgs({
  options: {
    ...win.toolOptions(source),
    artifacts: { type: "string", default: path.join(source, "build/e2e-artifacts/journey") },
    keep: { type: "boolean", default: false },  // keep the homes and the stand-in's data
  },
});

const { artifacts, work, started, log } = win.startRun({ driver: opt.driver, xvfb: opt.xvfb, artifacts: opt.artifacts,
  logName: "journey.log", workPrefix: "sorvane-e2e-" });
const procs = new Processes();

class Failure extends Error {}
const check = (ok, what) => {
  if (!ok) throw new Failure(what);
  log(`ok: ${what}`);
};

// Waits until the page function answers something truthy (on the page's own frames).
async function until(p, what, fn, ...args) {
  try {
    return await win.until(p.s, what, fn, ...args);
  } catch (e) {
    throw new Failure(`${p.name}: ${e.message}`);
  }
}
// Waits until a condition outside the pages holds: checked once at the start and again after
// every change the kernel reports in the watched folders (`{ dir, recursive }`). The watches are
// in place before the first check, and a change during a check brings another one, so no change
// is missed; nothing is checked on a timer. A wait that never comes fails with its name after one
// step's limit.
async function untilChanged(what, folders, fn) {
  log(`waiting for ${what}`);
  let changed = false;
  let late = false;
  let wake = null;
  const poke = () => {
    changed = true;
    wake?.();
  };
  const limit = setTimeout(() => {
    late = true;
    wake?.();
  }, STEP_LIMIT_MS);
  const watchers = folders.map(({ dir, recursive = false }) => fs.watch(dir, { recursive }, poke).on("error", poke));
  try {
    for (let checks = 1; ; ++checks) {
      if (late) throw new Failure(`${what}: not within ${STEP_LIMIT_MS / 1000} s`);
      changed = false;
      const v = await fn();
      if (v) {
        log(`${what}: held at check ${checks}`);
        return v;
      }
      if (!changed && !late) await new Promise((r) => (wake = r));
      wake = null;
    }
  } finally {
    clearTimeout(limit);
    for (const w of watchers) w.close();
  }
}

const { BY_TEXT, BY_SEL } = win;

async function clickText(p, text, sel = "button, a") {
  const el = await until(p, `"${text}"`, BY_TEXT, sel, text);
  await p.s.click(el);
}
async function clickSel(p, sel) {
  const el = await until(p, sel, BY_SEL, sel);
  await p.s.click(el);
}
async function typeInto(p, sel, text) {
  const el = await until(p, sel, BY_SEL, sel);
  await p.s.type(el, text);
}
let shot = 0;
async function screenshot(p, name) {
  // The snapshot is of the last painted frame: let the page paint what it now holds first.
  await p.s.execAsync(`() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
  const file = `${String(++shot).padStart(2, "0")}-${p.name}-${name}.png`;
  fs.writeFileSync(path.join(artifacts, file), await p.s.screenshot());
  log(`screenshot ${file}`);
}

// The stand-in as scripts/run.sh starts it, on a free port and a data folder of its own; it must
// answer /health as itself.
const standinData = path.join(work, "standin-server");
async function startStandin() {
  const first = await win.startStandin(procs, { source, data: standinData, work, err: path.join(artifacts, "standin.stderr.txt") });
  check(true, "the stand-in's development token is minted");
  const health = await (await fetch(`${first.listening}/health`)).json();
  check(health.service === "sorvane-standin" && health.instance === first.instance, "the stand-in answers /health as itself");
  return first.listening;
}

// One participant: own Xvfb, own HOME and data folders, own WebKitWebDriver, which starts the app
// with --automation.
async function openWindow(name, apiUrl) {
  const display = await win.startXvfb(procs, { xvfb: opt.xvfb, name: `xvfb-${name}`, err: path.join(work, `xvfb-${name}.err`) });
  const { home, data, root, env } = win.prepareHome({
    home: path.join(work, `home-${name}`), runtime: path.join(work, `run-${name}`), display, apiUrl,
    extraEnv: { SORVANE_VIRTUAL_INPUT: "loopback" },
  });
  const driver = await win.startDriver(procs, { driver: opt.driver, name: `driver-${name}`, env,
    out: path.join(artifacts, `${name}.stdout.txt`), err: path.join(artifacts, `${name}.stderr.txt`) });
  check((await (await fetch(`${driver.base}/status`)).json()).value?.ready, `${name}'s driver is ready`);
  const s = await win.openApp(driver, opt.app);
  log(`${name}: window open under ${display}, home ${home}`);
  return { name, s, home, data, root, env, driver };
}

// The manifest is replaced whole by a rename, so a read never sees half of one.
const manifestDir = (p) => path.join(p.data, "Sorvane");
const manifestOf = (p, projectId) => {
  const file = path.join(manifestDir(p), `${projectId}.json`);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
};

// The format and the sample bytes of a PCM WAV file.
function wavAudio(file) {
  const b = fs.readFileSync(file);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") throw new Failure(`${file} is no WAV file`);
  let fmt = null;
  let data = null;
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString("ascii", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = b.subarray(at + 8, Math.min(b.length, at + 8 + size));
    if (id === "fmt ") fmt = { channels: body.readUInt16LE(2), rate: body.readUInt32LE(4), bits: body.readUInt16LE(14) };
    if (id === "data") data = body;
    at += 8 + size + (size & 1);
  }
  if (!fmt || !data) throw new Failure(`${file} lacks a fmt or data chunk`);
  return { ...fmt, data };
}

function findWavs(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && e.name.endsWith(".wav"))
    .map((e) => path.join(e.parentPath ?? e.path, e.name));
}

async function journey(windows) {
  const apiUrl = await startStandin();
  log(`stand-in at ${apiUrl}`);
  const [A, B] = await Promise.all([openWindow("A", apiUrl), openWindow("B", apiUrl)]);
  windows.push(A, B);

  // Sign-up in both windows.
  const users = { A: { name: "Ada Lind", email: "ada@example.test" }, B: { name: "Bo Sander", email: "bo@example.test" } };
  for (const p of [A, B]) {
    await until(p, "the sign-in screen", `() => location.pathname === "/login" && document.querySelector(".login-card")`);
    check((await p.s.url()) === "sorvane://localhost/login", `${p.name}: the window opens on the sign-in screen`);
    await screenshot(p, "sign-in");
    await clickText(p, "Create Account");
    await typeInto(p, "#login-name", users[p.name].name);
    await typeInto(p, "#login-email", users[p.name].email);
    await typeInto(p, "#login-password", "e2e-password-1");
    await screenshot(p, "sign-up");
    await clickSel(p, ".login-submit");
    await until(p, "the home screen", `() => location.pathname === "/projects" && document.querySelector("[data-testid=home-empty]")`);
    check(true, `${p.name}: signed up and on the home screen`);
    await screenshot(p, "home");
  }
  const tokenOf = (p) => p.s.exec(`() => localStorage.getItem("auth_token")`);
  check(!fs.readFileSync(path.join(artifacts, "A.stderr.txt"), "utf8").includes("e2e-password-1"), "no password in the app's diagnostics");

  // A creates a project.
  await clickText(A, "+ Create Project");
  await typeInto(A, "[data-testid=create-project-modal] input[placeholder='My Project']", "Harbour Song");
  await screenshot(A, "create-project");
  await clickText(A, "Create Project", "[data-testid=create-project-modal] button");
  await clickSel(A, "[data-testid=project-card]");
  const projectId = (await until(A, "the project screen", `() => /^\\/projects\\/[^/]+$/.test(location.pathname) && document.querySelector(".pp-title") && location.pathname.split("/")[2]`));
  log(`project ${projectId}`);
  await screenshot(A, "project");

  // A invites; B joins by the short code.
  await clickText(A, "+ Invite Team");
  const code = (await until(A, "the invite code", `() => { const t = document.querySelector("[data-testid=invite-code]")?.textContent?.trim(); return t && /^[A-Z2-9]{8}$/.test(t) ? t : null; }`));
  log(`invite code ${code}`);
  await screenshot(A, "invite");
  await clickSel(A, "[data-testid=invite-dialog] .inv-close, [data-testid=invite-dialog] .inv-done");
  await until(A, "the invite dialog closed", `() => !document.querySelector("[data-testid=invite-dialog]")`);
  await clickText(B, "Join Project");
  await typeInto(B, "[data-testid=join-project-modal] input[aria-label='Invite code']", code.toLowerCase());
  await screenshot(B, "join");
  await clickText(B, "Join Project", "[data-testid=join-project-modal] button");
  await clickSel(B, "[data-testid=project-card]");
  await until(B, "B's project screen", `(id) => location.pathname === "/projects/" + id && document.querySelector(".pp-title")`, projectId);
  await until(B, "both members listed", `() => document.querySelectorAll("[data-testid=project-members] li").length >= 2 || document.body.textContent.includes("Ada Lind")`);
  check(true, "B joined A's project by the code");
  await screenshot(B, "project");

  // The owner lets collaborators take the FLAC masters. No screen offers this setting yet, so A's
  // window asks the server with A's own sign-in.
  const allowed = await A.s.execAsync(`async (api, id) => {
    const r = await fetch(api + "/projects/" + id, { method: "PATCH",
      headers: { Authorization: "Bearer " + localStorage.getItem("auth_token"), "Content-Type": "application/json" },
      body: JSON.stringify({ allow_collaborator_flac: true }) });
    return r.status === 200 && (await r.json()).allow_collaborator_flac === true;
  }`, apiUrl, projectId);
  check(allowed, "A allows collaborators the FLAC masters");

  // Both open the session; A adds a track, arms it, switches on click and count-in.
  for (const p of [A, B]) {
    await clickText(p, "Open Session");
    await until(p, "the session screen", `() => document.querySelector("[data-testid=session-screen]") && document.querySelector("[data-testid=transport-bar]") && !document.querySelector("[data-testid=session-loading]")`);
  }
  await clickSel(A, "button[title='Add track']");
  for (const p of [A, B]) await until(p, "the new track", `() => document.querySelectorAll("[data-testid=track-header]").length === 1`);
  check(true, "the new track shows in both windows");
  await clickSel(A, "[data-testid=track-header] button[title=Arm]");
  await clickSel(A, "button[title=Metronome]");
  await clickSel(A, "button[title='Enable 1-bar count-in']");
  await until(A, "click and count-in on", `() => document.querySelector("button[title=Metronome]").classList.contains("on") && document.querySelector("button[title='Disable count-in']")`);
  await until(A, "the track armed", `() => document.querySelector("[data-testid=track-header] button[title=Arm]").classList.contains("on") || document.querySelector("[data-testid=track-header] button[title=Arm][aria-pressed=true]")`);
  check(true, "A armed the track with click and count-in on");
  await screenshot(A, "session-armed");
  await screenshot(B, "session");

  // A records; B listens live.
  const seconds = `() => { const t = document.querySelector("[data-testid=position-clock]")?.textContent ?? ""; const m = /^(\\d+):(\\d+\\.\\d)$/.exec(t); return m ? Number(m[1]) * 60 + Number(m[2]) : -1; }`;
  await clickSel(A, "button[title=Record]");
  await until(A, "REC", `() => document.querySelector(".tb-rec-text")?.textContent === "REC"`);
  await until(B, "LISTENING", `() => document.querySelector(".tb-rec-text")?.textContent === "LISTENING"`);
  check(true, "A records and B's window is listening");
  const bStart = await B.s.exec(seconds);
  // Past the one-bar count-in and two more bars at the project's tempo (120 BPM, 4/4: 2 s a bar).
  await until(A, "six seconds of recording", `(f) => (${seconds})() >= 8`);
  await until(B, "B's transport running with the stream", `(s0, f) => (${seconds})() >= s0 + 4`, bStart);
  check(true, "B's transport runs with A's live stream");
  await screenshot(A, "recording");
  await screenshot(B, "listening");
  await clickSel(A, "button[title='Stop Recording']");
  await until(A, "the recording stopped", `() => !document.querySelector(".tb-rec-text")`);
  await until(B, "the listening stopped", `() => !document.querySelector(".tb-rec-text")`);

  // A's take is filed on A's disk and uploaded.
  const take = await untilChanged("A's take in A's manifest", [{ dir: manifestDir(A) }], () => manifestOf(A, projectId)?.takes?.[0]);
  check(fs.existsSync(take.wav_path), `A's take ${take.take_id} is on A's disk (${take.duration_frames} frames)`);
  const aAudio = wavAudio(take.wav_path);
  const peak = (() => {
    let m = 0;
    const step = aAudio.bits / 8;
    for (let i = 0; i + step <= aAudio.data.length; i += step) {
      const v = aAudio.bits === 24 ? aAudio.data.readIntLE(i, 3) / 8388608 : aAudio.bits === 16 ? aAudio.data.readInt16LE(i) / 32768 : aAudio.data.readFloatLE(i);
      m = Math.max(m, Math.abs(v));
    }
    return m;
  })();
  check(peak > 0.01, `A's take holds the click its input heard (peak ${peak.toFixed(3)}, ${aAudio.bits}-bit, ${aAudio.channels} ch, ${aAudio.rate} Hz)`);
  await screenshot(A, "take-recorded");
  const tokenA = await tokenOf(A);
  // The stand-in files each upload step in its database (a write to its folder) before it answers.
  await untilChanged("the take uploaded (proxy and master)", [{ dir: standinData }], async () => {
    const r = await fetch(`${apiUrl}/projects/${projectId}/vault`, { headers: { Authorization: `Bearer ${tokenA}` } });
    const t = (await r.json()).find((x) => x.id === take.take_id);
    return t && t.has_opus && t.has_flac && t.upload_status === "ready";
  });
  check(true, "the take is on the server as an Opus proxy and a FLAC master");

  // The proxy reaches B's disk and plays in B's session.
  // The download writes the proxy before the manifest names it; B's project folder is watched too.
  const bFolders = [{ dir: manifestDir(B) }, ...(fs.existsSync(B.root) ? [{ dir: B.root, recursive: true }] : [])];
  const bTake = await untilChanged("the take in B's manifest", bFolders,
    () => manifestOf(B, projectId)?.takes?.find((t) => t.take_id === take.take_id && fs.existsSync(t.wav_path)));
  check(path.dirname(bTake.wav_path) !== path.dirname(take.wav_path), `the proxy is on B's disk: ${bTake.wav_path}`);
  await clickSel(B, "button[title=Rewind]");
  await until(B, "B back at the start", `() => document.querySelector("[data-testid=position-clock]")?.textContent === "0:00.0"`);
  await clickSel(B, "button[title=Play]");
  await until(B, "the take's sound on B's track meter", `() => { const c = document.querySelector("canvas.tl-meters"); if (!c) return false; const box = c.getBoundingClientRect(); const k = c.width / box.width; const g = c.getContext("2d"); return [...document.querySelectorAll("[data-testid=track-row] .th-meter")].some((m) => { const s = m.getBoundingClientRect(); const [r, gr, b] = g.getImageData(Math.floor((s.left - box.left + 1) * k), Math.floor((s.bottom - box.top - 2) * k), 1, 1).data; return r + gr + b > 3 * 0x0c; }); }`);
  check(true, "the take plays in B's session (its track meter moves)");
  await screenshot(B, "playing-take");
  await clickSel(B, "button[title=Pause]");

  // B exports the FLAC master from the vault; the exported WAV holds A's take sample for sample.
  await clickSel(B, "button[title='Back to project']");
  await clickText(B, "Project Vault", ".pp-vault, .pp-vault *");
  await until(B, "the vault", `() => document.querySelector("[data-testid=vault-take]")`);
  await screenshot(B, "vault");
  const before = new Set(findWavs(B.root));
  await clickText(B, "Download", "[data-testid=vault-take] button");
  await until(B, "the export done", `() => document.querySelector("[data-testid=vault-take] .vault-downloaded")`);
  await screenshot(B, "vault-exported");
  const exported = findWavs(B.root).filter((f) => !before.has(f));
  check(exported.length === 1, `B's export landed in B's project folder: ${exported.map((f) => path.relative(B.root, f)).join(", ")}`);
  const bAudio = wavAudio(exported[0]);
  check(bAudio.rate === aAudio.rate && bAudio.channels === aAudio.channels && bAudio.bits === aAudio.bits,
    `the export has the take's format (${bAudio.bits}-bit, ${bAudio.channels} ch, ${bAudio.rate} Hz)`);
  check(Buffer.compare(bAudio.data, aAudio.data) === 0, `the exported WAV's samples are bit-exact to A's take file (${aAudio.data.length} bytes)`);
  log(`whole files identical: ${Buffer.compare(fs.readFileSync(exported[0]), fs.readFileSync(take.wav_path)) === 0}`);
}

let status = 0;
const windows = [];
try {
  await journey(windows);
  log(`PASSED in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (e) {
  status = 1;
  log(`FAILED: ${e instanceof Failure || e instanceof win.DriveError ? e.message : e.stack ?? e}`);
  await win.keepFailedScreens(windows, artifacts, log);
} finally {
  for (const p of windows) await p.s.close().catch(() => {});
  await procs.stopAll();
  if (opt.keep) log(`kept ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
