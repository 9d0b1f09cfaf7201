// Every screen in the app's own window (its web view, not the bench's Chromium), at 1200x800 and
// 1920x1080: sign-in, first run, home, project, vault, profile, and the session empty, with a
// take, recording, listening (a second window), with the mixer open, and reconnecting and waiting
// for the recorder through a real outage of the recorder's network. Screenshots land beside
// the bench's (build/ui-artifacts/window) to be looked at next to them.
//
// Each control the engine draws with widgets of its own is checked in this window: that what it
// draws follows its value (a select's and a number field's drawing changes with the value and comes
// back with it), and the mixer fader, which the page draws, shows its cap where its level says (it
// moves down as the level falls) and under the pointer that drags it; the zoom slider's thumb is
// drawn where its value puts it.
//
//   node app/tests/e2e/tour.mjs --app build/app/sorvane --artifacts build/ui-artifacts/window
//
// Exit status 0 = passed, 1 = failed, 77 = skipped (no WebKitWebDriver or Xvfb).
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";

import { decodePng } from "./png.mjs";
import { Processes } from "./processes.mjs";
import * as win from "./window.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../../..");
const { values: opt } = parseArgs({
  options: {
    ...win.toolOptions(source),
    artifacts: { type: "string", default: path.join(source, "build/ui-artifacts/window") },
  },
});

const { artifacts, work, started, log } = win.startRun({ driver: opt.driver, xvfb: opt.xvfb, artifacts: opt.artifacts,
  logName: "tour.log", workPrefix: "sorvane-tour-" });
const procs = new Processes();
const failures = [];
// A check that does not hold is logged and the tour goes on, so one run names every fault.
const check = (ok, what) => {
  log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures.push(what);
  return ok;
};

const SIZES = [
  { width: 1200, height: 800, suffix: "" },
  { width: 1920, height: 1080, suffix: "-1920" },
];
const { until, typeInto, BY_SEL } = win;
// A list that draws itself again between the find and the answer makes the found element stale:
// it is found again.
async function again(fn) {
  for (let i = 0; ; i++) {
    try {
      return await fn();
    } catch (e) {
      if (i >= 3 || !/stale element/i.test(e.message)) throw e;
    }
  }
}
const clickSel = (s, sel) => again(() => win.clickSel(s, sel));
const clickText = (s, text, sel) => again(() => win.clickText(s, text, sel));

// The snapshot is of the last painted frame: let the page paint what it now holds first.
const painted = (s) => s.execAsync(`() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
async function resize(s, { width, height }) {
  await s.cmd("POST", "/window/rect", { width, height });
  await until(s, `a ${width}x${height} page`, `(w, h) => innerWidth === w && innerHeight === h`, width, height);
  await painted(s);
}
async function snapshot(s) {
  await painted(s);
  return s.screenshot();
}
// The screen at both sizes, named as the bench names its shots ("<name>", "<name>-1920").
async function shootBoth(p, name) {
  for (const size of SIZES) {
    await resize(p.s, size);
    const file = `${p.name}-${name}${size.suffix}.png`;
    fs.writeFileSync(path.join(artifacts, file), await snapshot(p.s));
    log(`screenshot ${file}`);
  }
  await resize(p.s, SIZES[0]);
}

const rectOf = (s, sel) => s.exec(`(sel) => { const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height }; }`, sel);

// Pointer and key input as the driver sends it: real events through the window's own input path.
const pointer = (s, steps) => s.cmd("POST", "/actions", {
  actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps }],
});
const keys = (s, ...names) => s.cmd("POST", "/actions", {
  actions: [{ type: "key", id: "keyboard", actions: names.flatMap((k) => [{ type: "keyDown", value: k }, { type: "keyUp", value: k }]) }],
});
const KEY = { End: "\uE010", Home: "\uE011", PageDown: "\uE00F" };

// A select or number field drawn by the engine: set to `other` and back, its drawing changes and
// comes back as it was.
async function drawnFollowsValue(p, what, sel, set, first, other) {
  const shot = async (v) => {
    await p.s.exec(set, sel, v);
    const r = await rectOf(p.s, sel);
    return decodePng(await snapshot(p.s)).region(r);
  };
  const a = await shot(first);
  const b = await shot(other);
  const back = await shot(first);
  check(!a.equals(b) && a.equals(back), `${what}: its drawing follows its value (${first} -> ${other} -> ${first})`);
}
const SET_SELECT = `(sel, v) => { const e = document.querySelector(sel); e.value = v; e.dispatchEvent(new Event("change", { bubbles: true })); return true; }`;
const SET_NUMBER = `(sel, v) => { const e = document.querySelector(sel); e.value = v; e.dispatchEvent(new Event("input", { bubbles: true })); return true; }`;

// Where the fader's cap is drawn: the middle of the rows in which the fader's centre column is lit
// by the cap's bright band (the track and its fill are darker), in page pixels.
function capDrawnAt(png, r) {
  const x = r.left + r.width / 2;
  const rows = [];
  for (let y = Math.ceil(r.top); y < Math.floor(r.top + r.height); y++) {
    if ([-3, 0, 3].every((dx) => png.at(x + dx, y).every((c) => c > 190))) rows.push(y);
  }
  return rows.length ? (rows[0] + rows[rows.length - 1]) / 2 : null;
}
const FADER = "[data-testid=channel-strip] [data-testid=track-fader]";
const faderLevel = (s) => s.exec(`(sel) => { const e = document.querySelector(sel); return Number(e.getAttribute("aria-valuenow") ?? e.value); }`, FADER);

// The fader shows its level: at each of its ends and at unity the cap is drawn where the level puts
// its centre (6 px in from either end of the travel, which is the fader's height less the cap's
// 12 px), lower for a lower level; a drag moves it with the pointer, and the level falls with it.
async function faderChecks(p) {
  const r = await rectOf(p.s, FADER);
  const expected = (level) => r.top + r.height - 6 - ((r.height - 12) * level) / 100;
  const x = Math.round(r.left + r.width / 2);
  // a double click on the cap where the level puts it
  const doubleClick = async () => {
    const y = Math.round(expected(await faderLevel(p.s)));
    const click = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    await pointer(p.s, [{ type: "pointerMove", x, y, duration: 0 }, ...click, ...click]);
  };
  const drawn = [];
  const focus = () => p.s.exec(`(sel) => { document.querySelector(sel).focus(); return true; }`, FADER);
  for (const [name, act] of [
    ["End", () => keys(p.s, KEY.End)],
    ["double click", () => doubleClick()],
    ["Page Down", () => keys(p.s, KEY.PageDown, KEY.PageDown)],
    ["Home", () => keys(p.s, KEY.Home)],
  ]) {
    await focus();
    await act();
    await painted(p.s);
    const level = await faderLevel(p.s);
    const y = capDrawnAt(decodePng(await snapshot(p.s)), r);
    drawn.push(y);
    check(y !== null && Math.abs(y - expected(level)) <= 2,
      `fader after ${name}: level ${level}, cap drawn at y ${y} (its level puts it at ${expected(level).toFixed(1)})`);
  }
  check(drawn.every((y, i) => i === 0 || (y !== null && drawn[i - 1] !== null && y > drawn[i - 1])),
    `the fader's cap moves down as its level falls (${drawn.join(", ")})`);

  // Back to unity, then a drag: pressed 2 px below the cap's centre, 40 px down in small moves.
  await doubleClick();
  await painted(p.s);
  const from = capDrawnAt(decodePng(await snapshot(p.s)), r);
  const level0 = await faderLevel(p.s);
  const y0 = Math.round((from ?? expected(level0)) + 2);
  await pointer(p.s, [
    { type: "pointerMove", x, y: y0, duration: 0 },
    { type: "pointerDown", button: 0 },
    ...[10, 20, 30, 40].map((dy) => ({ type: "pointerMove", x, y: y0 + dy, duration: 20 })),
  ]);
  await painted(p.s);
  const during = capDrawnAt(decodePng(await snapshot(p.s)), r);
  await pointer(p.s, [{ type: "pointerUp", button: 0 }]);
  const level1 = await faderLevel(p.s);
  check(from !== null && during !== null && Math.abs(during - (from + 40)) <= 2,
    `a 40 px drag down moves the cap with the pointer (drawn at ${from} -> ${during})`);
  check(level1 < level0, `the drag lowers the level (${level0} -> ${level1})`);
}

// A's way to the stand-in, on a port of its own that can go dead (its connections cut, new ones
// refused, as on a network that is down) and come back: the session's lines are shown by a real
// outage.
async function openGate(target) {
  const { hostname, port } = new URL(target);
  const sockets = new Set();
  let server = null;
  const gate = {
    port: 0,
    url: "",
    async open() {
      server = net.createServer((inbound) => {
        const outbound = net.connect(Number(port), hostname);
        // One side gone (the stand-in stopped, the window's connection closed) ends the other.
        for (const [s, other] of [[inbound, outbound], [outbound, inbound]]) {
          sockets.add(s);
          s.on("close", () => {
            sockets.delete(s);
            other.destroy();
          });
          s.on("error", () => s.destroy());
        }
        inbound.pipe(outbound).pipe(inbound);
      });
      await new Promise((r) => server.listen(gate.port, "127.0.0.1", r));
      gate.port = server.address().port;
      gate.url = `http://127.0.0.1:${gate.port}`;
    },
    async close() {
      const s = server;
      server = null;
      for (const c of sockets) c.destroy();
      if (s) await new Promise((r) => s.close(r));
    },
  };
  await gate.open();
  return gate;
}

async function openWindow(name, apiUrl, { root = true } = {}) {
  const display = await win.startXvfb(procs, { xvfb: opt.xvfb, name: `xvfb-${name}`, screen: "1920x1080",
    err: path.join(work, `xvfb-${name}.err`) });
  const { env } = win.prepareHome({
    home: path.join(work, `home-${name}`), runtime: path.join(work, `run-${name}`), display, apiUrl,
    extraEnv: { SORVANE_VIRTUAL_INPUT: "loopback" },
  });
  if (!root) fs.rmSync(path.join(env.XDG_DATA_HOME, "Sorvane/settings.json"));
  const driver = await win.startDriver(procs, { driver: opt.driver, name: `driver-${name}`, env,
    out: path.join(artifacts, `${name}.stdout.txt`), err: path.join(artifacts, `${name}.stderr.txt`) });
  const s = await win.openApp(driver, opt.app);
  await resize(s, SIZES[0]);
  log(`${name}: window open under ${display}`);
  return { name, s };
}

async function signUp(p, user) {
  await until(p.s, "the sign-in screen", `() => location.pathname === "/login" && document.querySelector(".login-card")`);
  await clickText(p.s, "Create Account");
  await typeInto(p.s, "#login-name", user.name);
  await typeInto(p.s, "#login-email", user.email);
  await typeInto(p.s, "#login-password", "tour-password-1");
  await clickSel(p.s, ".login-submit");
}

const SESSION_READY = `() => document.querySelector("[data-testid=session-screen]") && document.querySelector("[data-testid=transport-bar]") && !document.querySelector("[data-testid=session-loading]")`;

async function tour(windows) {
  const server = await win.startStandin(procs, { source, data: path.join(work, "standin"), work, err: path.join(artifacts, "standin.stderr.txt") });
  const apiUrl = server.listening;
  // A starts with no project folder (the first run); B is set up already and joins later.
  const gate = await openGate(apiUrl);
  gates.push(gate);
  const A = await openWindow("A", gate.url, { root: false });
  windows.push(A);

  await until(A.s, "the sign-in screen", `() => document.querySelector(".login-card")`);
  await shootBoth(A, "signin");
  await signUp(A, { name: "Ada Lind", email: "ada@example.test" });
  await until(A.s, "the first run", `() => document.querySelector("[data-testid=setup-overlay][data-step=folder]")`);
  await shootBoth(A, "firstrun-folder");
  // The folder step opens the desktop's own chooser, which no driver reaches: the folder is set
  // through the page's bridge as that chooser would, and the page opened again.
  const root = path.join(work, "home-A", "Sorvane Projects");
  fs.mkdirSync(root, { recursive: true });
  await A.s.execAsync(`(root) => window.__SORVANE_BRIDGE__.invoke("set_project_root", { path: root })`, root);
  await A.s.cmd("POST", "/url", { url: "sorvane://localhost/projects" });
  await until(A.s, "the home screen", `() => document.querySelector("[data-testid=home-empty]") && !document.querySelector("[data-testid=setup-overlay]")`);
  await shootBoth(A, "home-empty");

  // The create dialog holds the engine's selects and number fields.
  await clickText(A.s, "+ Create Project");
  const modal = "[data-testid=create-project-modal]";
  await typeInto(A.s, `${modal} input[placeholder='My Project']`, "Harbour Song");
  await shootBoth(A, "create-project");
  await drawnFollowsValue(A, "the sample-rate select", `${modal} select:not([aria-label])`, SET_SELECT, "48000", "96000");
  await drawnFollowsValue(A, "the beat-unit select", `${modal} select[aria-label='Beat unit']`, SET_SELECT, "4", "8");
  await drawnFollowsValue(A, "the BPM field", `${modal} input[type=number]:not([aria-label])`, SET_NUMBER, "120", "96");
  await drawnFollowsValue(A, "the beats-per-bar field", `${modal} input[aria-label='Beats per bar']`, SET_NUMBER, "4", "7");
  await A.s.exec(SET_NUMBER, `${modal} input[aria-label='Beats per bar']`, "4");
  await clickText(A.s, "Create Project", `${modal} button`);
  await until(A.s, "the project card", BY_SEL, "[data-testid=project-card]");
  await shootBoth(A, "home");
  await clickSel(A.s, "[data-testid=project-card]");
  const projectId = await until(A.s, "the project screen", `() => /^\\/projects\\/[^/]+$/.test(location.pathname) && document.querySelector(".pp-title") && location.pathname.split("/")[2]`);
  await shootBoth(A, "project");

  await clickText(A.s, "+ Invite Team");
  const code = await until(A.s, "the invite code", `() => { const t = document.querySelector("[data-testid=invite-code]")?.textContent?.trim(); return t && /^[A-Z2-9]{8}$/.test(t) ? t : null; }`);
  await shootBoth(A, "project-invite");
  await clickSel(A.s, "[data-testid=invite-dialog] .inv-close, [data-testid=invite-dialog] .inv-done");
  await until(A.s, "the invite dialog closed", `() => !document.querySelector("[data-testid=invite-dialog]")`);

  await A.s.cmd("POST", "/url", { url: "sorvane://localhost/profile" });
  await until(A.s, "the profile", `() => location.pathname === "/profile" && document.querySelector("main, .pf-page, body") && !document.querySelector("[data-testid=profile-loading]")`);
  await shootBoth(A, "profile");

  await A.s.cmd("POST", "/url", { url: `sorvane://localhost/projects/${projectId}/vault` });
  await until(A.s, "the vault", `() => /\\/vault$/.test(location.pathname) && document.querySelector(".vault-page, [data-testid=vault-empty], [data-testid=vault-take]")`);
  await shootBoth(A, "vault-empty");

  // B joins by the code and opens the session too.
  const B = await openWindow("B", apiUrl);
  windows.push(B);
  await signUp(B, { name: "Bo Sander", email: "bo@example.test" });
  await until(B.s, "B's home", `() => location.pathname === "/projects"`);
  await clickText(B.s, "Join Project");
  await typeInto(B.s, "[data-testid=join-project-modal] input[aria-label='Invite code']", code);
  await clickText(B.s, "Join Project", "[data-testid=join-project-modal] button");
  await clickSel(B.s, "[data-testid=project-card]");

  await A.s.cmd("POST", "/url", { url: `sorvane://localhost/projects/${projectId}` });
  await clickText(A.s, "Open Session");
  await until(A.s, "the session screen", SESSION_READY);
  await shootBoth(A, "session-empty");
  const zoom = await A.s.exec(`() => document.querySelector("[data-testid=zoom-slider]").value`);
  await zoomSliderChecks(A);
  await A.s.exec(SET_NUMBER, "[data-testid=zoom-slider]", zoom);
  await clickText(B.s, "Open Session");
  await until(B.s, "B's session screen", SESSION_READY);

  // A records a take on an armed track with the click on; B listens.
  await clickSel(A.s, "button[title='Add track']");
  for (const p of [A, B]) await until(p.s, "the new track", `() => document.querySelectorAll("[data-testid=track-header]").length === 1`);
  await clickSel(A.s, "[data-testid=track-header] button[title=Arm]");
  await clickSel(A.s, "button[title=Metronome]");
  const seconds = `() => { const t = document.querySelector("[data-testid=position-clock]")?.textContent ?? ""; const m = /^(\\d+):(\\d+\\.\\d)$/.exec(t); return m ? Number(m[1]) * 60 + Number(m[2]) : -1; }`;
  await clickSel(A.s, "button[title=Record]");
  await until(A.s, "REC", `() => document.querySelector(".tb-rec-text")?.textContent === "REC"`);
  await until(B.s, "LISTENING", `() => document.querySelector(".tb-rec-text")?.textContent === "LISTENING"`);
  await until(A.s, "four seconds recorded", `() => (${seconds})() >= 4`);
  await shootBoth(A, "session-recording");
  await shootBoth(B, "session-listening");
  await clickSel(A.s, "button[title='Stop Recording']");
  await until(A.s, "the recording stopped", `() => !document.querySelector(".tb-rec-text")`);
  await shootBoth(A, "session-take");

  await clickSel(A.s, "[data-testid=mixer-tab]");
  await until(A.s, "the mixer", `() => document.querySelector("[data-testid=channel-strip]")`);
  // The drawer slides open: the shot is of the drawer at its height, not on its way there.
  await until(A.s, "the mixer open", `() => { const d = document.querySelector(".mx-drawer");
    const h = parseFloat(d?.style.height ?? "0"); return h > 0 && d.getBoundingClientRect().height >= h - 0.5; }`);
  await shootBoth(A, "session-mixer");
  await until(A.s, "the fader", BY_SEL, FADER);
  await faderChecks(A);
  await shootBoth(A, "session-mixer-dragged");

  // The vault lists what the server holds: the take's upload ends first.
  await until(A.s, "the take uploaded", `() => !/Uploading/.test(document.querySelector("[data-testid=session-screen]").textContent)`);
  await clickSel(A.s, "button[title='Back to project']");
  await clickText(A.s, "Project Vault", ".pp-vault, .pp-vault *");
  await until(A.s, "the vault with the take", `() => document.querySelector("[data-testid=vault-take]")`);
  await shootBoth(A, "vault");

  // A second take on the track, uploaded, then its file damaged on the disk (cut inside its
  // header): the session opened again lists both takes and says on the damaged one's lane why it
  // cannot be played.
  await A.s.cmd("POST", "/url", { url: `sorvane://localhost/projects/${projectId}` });
  await clickText(A.s, "Open Session");
  await until(A.s, "the session again", SESSION_READY);
  await until(A.s, "the track armed", `() => document.querySelector("[data-testid=track-header] button[title=Arm].on")`);
  await clickSel(A.s, "button[title=Record]");
  await until(A.s, "REC again", `() => document.querySelector(".tb-rec-text")?.textContent === "REC"`);
  await until(B.s, "LISTENING again", `() => document.querySelector(".tb-rec-text")?.textContent === "LISTENING"`);
  // A's network goes down mid-take: A says it reconnects, B that it waits for A; both go once
  // A's way is back.
  await gate.close();
  await until(A.s, "A reconnecting", `() => document.querySelector("[data-testid=session-reconnecting]")`);
  await until(B.s, "B waiting for A", `() => document.querySelector("[data-testid=session-waiting]")`);
  await shootBoth(A, "session-reconnecting");
  await shootBoth(B, "session-waiting");
  await gate.open();
  await until(A.s, "A back", `() => !document.querySelector("[data-testid=session-reconnecting]")`);
  await until(B.s, "B hearing A again", `() => !document.querySelector("[data-testid=session-waiting]")`);
  const from = await A.s.exec(seconds);
  await until(A.s, "two more seconds recorded", `(from) => (${seconds})() >= from + 2`, from);
  await clickSel(A.s, "button[title='Stop Recording']");
  await until(A.s, "the second take", `() => document.querySelector("[data-testid=track-header] button[title='Show takes']")`);
  // The take joins the upload queue in the same turn as its lane appears: "Uploading" shows from
  // then until its upload has ended.
  await until(A.s, "the second take uploaded", `() => !/Uploading/.test(document.querySelector("[data-testid=session-screen]").textContent)`);
  const damaged = await A.s.execAsync(`(projectId) => window.__SORVANE_BRIDGE__.invoke("load_local_takes", { projectId })
    .then((r) => { const t = (typeof r === "string" ? JSON.parse(r) : r).takes.at(-1); return { take_id: t.take_id, wav_path: t.wav_path }; })`, projectId);
  fs.writeFileSync(damaged.wav_path, fs.readFileSync(damaged.wav_path).subarray(0, 30));
  // Loaded again as the driver loads a page: the answer comes once the new page is in.
  await A.s.cmd("POST", "/url", { url: await A.s.url() });
  await until(A.s, "the session reloaded", SESSION_READY);
  await clickSel(A.s, "[data-testid=track-header] button[title='Show takes']");
  await until(A.s, "the damaged take's line", `(id) => document.querySelector(\`[data-testid=take-lanes] [data-take-id="\${id}"] [data-testid=take-error]\`)`, damaged.take_id);
  check(await A.s.exec(`() => document.querySelectorAll("[data-testid=take-lanes] .tk-lane").length`) === 2,
    "the take lanes list both takes, the damaged one too");
  // The track plays its active take, the damaged one: its own row says so too (the lanes closed).
  check(/^Cannot play this take: /.test(await A.s.exec(`() => document.querySelector("[data-testid=track-row] [data-testid=track-take-error]")?.textContent ?? ""`)),
    "the track's row says why its active take cannot be played");
  await shootBoth(A, "session-take-damaged");

  // A project that cannot be opened, and its vault: the reason and the way back.
  const nowhere = "00000000-0000-4000-8000-000000000000";
  for (const [route, id] of [[`/projects/${nowhere}`, "project-load-error"], [`/projects/${nowhere}/vault`, "vault-load-error"]]) {
    await A.s.cmd("POST", "/url", { url: `sorvane://localhost${route}` });
    await until(A.s, id, BY_SEL, `[data-testid=${id}]`);
    await shootBoth(A, id);
  }

  // The server stops: the home screen says so in one line with its address, and the list's place
  // holds the reason, not "0 projects".
  const standin = procs.children.find((c) => c.label === "standin");
  process.kill(-standin.pid, "SIGTERM");
  await standin.exited;
  await clickText(A.s, "Home", "a");
  await until(A.s, "the server's line and the list's reason", `() => document.querySelector("[data-testid=server-unreachable]") && document.querySelector("[data-testid=home-list-error]")`);
  await shootBoth(A, "server-away-home");
  // Started again meanwhile: the sign-in is kept (no sign-in screen) and the line says why it waits.
  await A.s.cmd("POST", "/url", { url: "sorvane://localhost/projects" });
  await until(A.s, "the server's line at start", `() => document.querySelector("[data-testid=server-unreachable]") && location.pathname === "/projects" && localStorage.getItem("auth_token")`);
  await shootBoth(A, "server-away-start");
}

// The timeline's zoom slider (a range input the engine draws with the page's styles): its 12 px
// thumb is drawn where its value puts it, further right for a higher value.
async function zoomSliderChecks(p) {
  const sel = "[data-testid=zoom-slider]";
  const r = await rectOf(p.s, sel);
  const y = r.top + r.height / 2;
  const drawnAt = (png) => {
    const cols = [];
    for (let x = Math.ceil(r.left); x < Math.floor(r.left + r.width); x++) if (png.at(x, y).every((c) => c > 120)) cols.push(x);
    return cols.length ? (cols[0] + cols[cols.length - 1]) / 2 : null;
  };
  const seen = [];
  for (const v of [0, 50, 100]) {
    await p.s.exec(SET_NUMBER, sel, String(v));
    await p.s.exec(`() => { document.activeElement?.blur?.(); return true; }`);
    const x = drawnAt(decodePng(await snapshot(p.s)));
    const want = r.left + 6 + ((r.width - 12) * v) / 100;
    seen.push(x);
    check(x !== null && Math.abs(x - want) <= 2, `zoom slider at ${v}: thumb drawn at x ${x} (its value puts it at ${want.toFixed(1)})`);
  }
  check(seen.every((x, i) => i === 0 || (x !== null && seen[i - 1] !== null && x > seen[i - 1])), `the zoom slider's thumb moves right as its value rises (${seen.join(", ")})`);
}

let status = 0;
const windows = [];
const gates = [];
try {
  await tour(windows);
  if (failures.length) {
    status = 1;
    log(`FAILED: ${failures.length} check(s): ${failures.join("; ")}`);
  } else log(`PASSED in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (e) {
  status = 1;
  log(`FAILED: ${e instanceof win.DriveError ? e.message : e.stack ?? e}`);
  await win.keepFailedScreens(windows, artifacts, log);
} finally {
  for (const p of windows) await p.s.close().catch(() => {});
  for (const g of gates) await g.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
