// The WAN bench: the live path end to end (ui/tests/bench/livePath.bench.ts: two real pages, the
// stand-in's session socket, two native halves, impulses on the recorder's input timed on the
// listener's output) with the stand-in in a network namespace of its own and both participants in
// another, the link between them shaped (net.sh: vde wirefilter for delay, jitter and bandwidth,
// nftables for loss and an outage). Both participants cross the link. Each condition runs in turn
// with a loopback control (no namespaces), RUNS times round-robin, and prints one line:
//
//   wan CONDITION: p50 P ms, p99 Q ms (L lost), gaps G/min, concealed C/min, recovery R ms
//     (cut M ms), floor F ms, ratio X [load N]
//
// p50 and p99 count a lost impulse as later than any heard (a p99 of "lost" means more than 1 %
// were); gaps: silence filled in or a missing packet skipped without concealment, on the
// listener; concealed: packets the decoder's concealment played in place of one that came late
// (audible on music too); recovery: after an outage or a blip, from the link's return until the
// impulses are back within 1.2x the latency before it (looked for among the impulses sent until
// 10 s after the heal, "over" that when still late then), with the cut's length as it took effect
// (net.sh's helper, at real-time priority, cuts and heals); floor: the design's least mouth-to-ear on
// that link, from its settings alone (both legs' one-way delay, one 20 ms packet, the Opus
// look-ahead, a 512-frame device buffer on each side), and ratio = p50 / floor. Every line, the
// medians over the runs too, carries the machine's load and is marked when it is over the cores.
// An upload condition is judged on the impulses sent while its upload ran, against the same
// impulses of its baseline.
// Needs root (namespaces), the bridge host built and ui/dist. Everything is torn down at the end,
// also when interrupted.
//
//   node bench/wan/run.mjs [CONDITION...]     RUNS=3 IMPULSES=64 (one a second)
//   WAN_LOG=DIR keeps each run's whole output (every hop, the receiver's depths) as DIR/CONDITION-RUN.log
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../ui");
const net = path.join(here, "net.sh");
const RUNS = Number(process.env.RUNS ?? 1);
const IMPULSES = Number(process.env.IMPULSES ?? 64);
const DEVICE_MS = (512 / 48000) * 1000;
const LOOKAHEAD_MS = 6.5;
const SPACING_S = 1; // BENCH_SPACING below: one impulse a second

// name: [delay+jitter per leg (ms), loss (per mille), uplink (bytes/s), extra environment,
// downlink (bytes/s)]
const CONDITIONS = {
  control: null,
  through: ["0", 0, 0, {}],
  "25+5": ["25+5", 0, 0, {}],
  "50+15": ["50+15", 0, 0, {}],
  "25+5,1%": ["25+5", 10, 0, {}],
  "25+5,3%": ["25+5", 30, 0, {}],
  // Blips (under 400 ms: the buffer's jitter, not an outage) and outages.
  "25+5,150ms-blip": ["25+5", 0, 0, { BENCH_OUTAGE_AT_S: "20", BENCH_OUTAGE_MS: "150" }],
  "25+5,300ms-blip": ["25+5", 0, 0, { BENCH_OUTAGE_AT_S: "20", BENCH_OUTAGE_MS: "300" }],
  "25+5,2s-outage": ["25+5", 0, 0, { BENCH_OUTAGE_AT_S: "20", BENCH_OUTAGE_MS: "2000" }],
  "25+5,5s-outage": ["25+5", 0, 0, { BENCH_OUTAGE_AT_S: "20", BENCH_OUTAGE_MS: "5000" }],
  // 2 Mbit/s up: without an upload (the upload conditions' baseline); a 1-minute take's proxy
  // uploaded by the recorder's native half (what still uploads while live, at its live pace); the
  // same size sent at full speed, and a master sent at full speed (what the queue no longer does
  // while live), for comparison.
  "25+5,2Mbit": ["25+5", 0, 250_000, {}],
  "25+5,2Mbit,proxy": ["25+5", 0, 250_000, { BENCH_UPLOAD_TAKE_S: "60" }],
  "25+5,2Mbit,proxy-unpaced": ["25+5", 0, 250_000, { BENCH_UPLOAD_BYTES: String(1 << 20) }],
  "25+5,2Mbit,master": ["25+5", 0, 250_000, { BENCH_UPLOAD_BYTES: String(16 << 20) }],
  // 1 Mbit/s up, without and with the proxy upload.
  "25+5,1Mbit": ["25+5", 0, 125_000, {}],
  "25+5,1Mbit,proxy": ["25+5", 0, 125_000, { BENCH_UPLOAD_TAKE_S: "60" }],
  // 4 Mbit/s down: the listener downloads the proxy of the take the recorder uploads (on its
  // proxy_ready), against the same downlink without a take.
  "25+5,4Mbit-down": ["25+5", 0, 0, {}, 500_000],
  "25+5,4Mbit-down,proxy": ["25+5", 0, 0, { BENCH_UPLOAD_TAKE_S: "60" }, 500_000],
};
// Each upload or download condition's baseline: the same link without the transfer.
const BASELINE = {
  "25+5,2Mbit,proxy": "25+5,2Mbit",
  "25+5,2Mbit,proxy-unpaced": "25+5,2Mbit",
  "25+5,2Mbit,master": "25+5,2Mbit",
  "25+5,1Mbit,proxy": "25+5,1Mbit",
  "25+5,4Mbit-down,proxy": "25+5,4Mbit-down",
};

const down = () => spawnSync("bash", [net, "down"], { stdio: "inherit" });
let interrupted = false;
let running = null; // the browser run, ended with us
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => {
    interrupted = true;
    running?.kill("SIGTERM");
    down();
    process.exit(130);
  });
}

// Runs a command to its end without blocking this process (so a signal ends it at once).
function run(cmd, args, opts) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    running = child;
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("close", (status) => {
      running = null;
      resolve({ status, stdout, stderr });
    });
  });
}
process.on("exit", down);

const wanted = process.argv.slice(2);
const names = wanted.length ? ["control", ...wanted.filter((w) => w !== "control")] : Object.keys(CONDITIONS);
for (const n of names) {
  if (!(n in CONDITIONS)) {
    console.error(`unknown condition ${n}; known: ${Object.keys(CONDITIONS).join(", ")}`);
    process.exit(2);
  }
}

const quantile = (s, q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
const num = (line, k) => Number(new RegExp(`(?:^|\\s)${k}=(-?[\\d.]+)`).exec(line ?? "")?.[1] ?? NaN);

async function runOnce(name, r) {
  const cond = CONDITIONS[name];
  const env = { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1", BENCH_IMPULSES: String(IMPULSES), BENCH_SPACING: "48000" };
  let cmd = "npx";
  let args = ["playwright", "test", "-c", "tests/bench/playwright.config.ts", "livePath.bench.ts"];
  if (cond) {
    const [delay, loss, band, extra, downBand = 0] = cond;
    const up = spawnSync("bash", [net, "up", delay, String(loss), String(band), String(downBand)], { encoding: "utf8" });
    if (up.status !== 0) return { error: `the link did not come up: ${up.stderr}` };
    Object.assign(env, extra, {
      SORVANE_BENCH_SERVER_NETNS: `${process.env.WAN_PREFIX ?? "wan"}s`,
      SORVANE_BENCH_SERVER_ADDR: "127.0.100.1",
      // The outage's helper (net.sh helper) at real-time priority, as the socket traces' cuts.
      BENCH_LINK_CMD: `chrt -f 40 ip netns exec ${process.env.WAN_PREFIX ?? "wan"}r bash ${net}`,
    });
    args = ["netns", "exec", `${process.env.WAN_PREFIX ?? "wan"}c`, cmd, ...args];
    cmd = "ip";
  }
  const load = os.loadavg()[0];
  const done = await run(cmd, args, { cwd: uiDir, env });
  const loadAfter = os.loadavg()[0];
  if (cond) down();
  if (process.env.WAN_LOG) {
    fs.mkdirSync(process.env.WAN_LOG, { recursive: true });
    fs.writeFileSync(path.join(process.env.WAN_LOG, `${name}-${r + 1}.log`), `${done.stdout}\n${done.stderr}`);
  }
  const lines = `${done.stdout}\n${done.stderr}`.split("\n");
  const find = (tag) => lines.find((l) => l.includes(`BENCH live-path ${tag}`));
  const head = find("impulses=");
  if (!head) return { error: `the browser run failed:\n${lines.slice(-40).join("\n")}` };
  // One latency per impulse, in order; a lost one ("-") is later than any heard.
  const series = (find("series(ms)=") ?? "").split("=")[1]?.split(",").map((x) => (x === "-" ? Infinity : Number(x))) ?? [];
  const sorted = [...series].sort((a, b) => a - b);
  const delay = cond ? Number(cond[0].split("+")[0]) : 0;
  // The transfer's span (s since the first impulse): the upload's, or with a downlink cap the
  // listener's download of the take.
  const span = cond?.[4]
    ? /download_single_take@(-?[\d.]+)-(-?[\d.]+)/.exec(find("listener-calls=") ?? "")
    : /upload-span=(-?[\d.]+)-(-?[\d.]+)/.exec(find("upload-span=") ?? "");
  return {
    series,
    span: span ? [Number(span[1]), Number(span[2])] : null,
    lost: series.filter((x) => x === Infinity).length,
    p50: quantile(sorted, 0.5),
    p99: quantile(sorted, 0.99),
    gaps: num(find("wan gaps="), "per_min"),
    concealed: num(find("wan gaps="), "concealed"),
    // Past the window after the heal when still late at its end.
    recovery: / recovery=window/.test(find("outage ") ?? "") ? Infinity : num(find("outage "), "recovery"),
    window: num(find("outage "), "window_ms"),
    cut: num(find("outage "), "cut_measured_ms"),
    before: num(find("outage "), "before_p50"),
    uploadMs: num(find("wan gaps="), "upload_ms"),
    stalls: num(find("receiver "), "stalls") / num(find("wan gaps="), "minutes"),
    silence: num(find("receiver "), "silence_ms") / num(find("wan gaps="), "minutes"),
    floor: 2 * delay + 20 + LOOKAHEAD_MS + 2 * DEVICE_MS,
    impulses: /impulses=(\S+)/.exec(head)?.[1],
    load: Math.max(load, loadAfter),
  };
}

const cores = os.cpus().length;
const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : x === Infinity ? "lost" : "-");
// A latency: "lost" stands alone.
const ms = (x) => (x === Infinity ? "lost" : `${f(x)} ms`);
// A recovery is looked for within a window after the heal; the cut's length as it took effect.
const rec = (x, window) => (x === Infinity ? `over ${f(window)} ms` : `${f(x)} ms`);
const cutText = (x) => (Number.isFinite(x) ? ` (cut ${f(x)} ms)` : "");
const loadMark = (load) => (load > cores ? `[load ${load.toFixed(1)} > ${cores} cores: figures disturbed]` : `[load ${load.toFixed(1)}]`);
const results = {};
for (let r = 0; r < RUNS && !interrupted; r++) {
  for (const name of names) {
    const res = await runOnce(name, r);
    if (res.error) {
      console.log(`wan ${name}: run ${r + 1} failed: ${res.error}`);
      continue;
    }
    (results[name] ??= []).push(res);
    const perMin = res.concealed / (res.series.length * SPACING_S / 60);
    console.log(
      `wan ${name}: p50 ${ms(res.p50)}, p99 ${ms(res.p99)} (${res.lost} lost), gaps ${Number.isFinite(res.gaps) ? res.gaps.toFixed(1) : "-"}/min, ` +
        `concealed ${Number.isFinite(perMin) ? perMin.toFixed(1) : "-"}/min, recovery ${rec(res.recovery, res.window)}${cutText(res.cut)}, floor ${f(res.floor)} ms, ` +
        `ratio ${(res.p50 / res.floor).toFixed(2)}, stalls ${f(res.stalls)}/min, silence ${f(res.silence)} ms/min ${loadMark(res.load)}` +
        ` (impulses ${res.impulses}${Number.isFinite(res.before) ? `, p50 before the outage ${f(res.before)} ms` : ""}` +
        `${Number.isFinite(res.uploadMs) ? `, upload took ${f(res.uploadMs)} ms` : ""}${res.span ? `, transfer span ${res.span[0]}-${res.span[1]} s` : ""})`,
    );
  }
}

// Each condition over its runs (medians), and each upload condition against its baseline.
const median = (xs) => {
  const s = [...xs].filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const over = (name, k) => median((results[name] ?? []).map((r) => r[k]));
// The impulses sent while a run's upload ran (impulse k goes out k seconds after the first).
const inSpan = (r, span) => r.series.filter((_, k) => span && k * SPACING_S >= span[0] && k * SPACING_S <= span[1]);
const q = (xs, p) => quantile([...xs].sort((a, b) => a - b), p);
for (const name of names) {
  if (!results[name]) continue;
  const load = Math.max(...results[name].map((r) => r.load));
  const base = BASELINE[name];
  let vs = "";
  const what = CONDITIONS[name]?.[4] ? "download" : "upload";
  if (base && results[base]) {
    // Each run's upload span, applied to its own impulses and to the baseline's same impulses.
    const span = results[name].find((r) => r.span)?.span ?? null;
    const mine = results[name].flatMap((r) => inSpan(r, r.span));
    const theirs = results[base].flatMap((r) => inSpan(r, span));
    const d50 = q(mine, 0.5) - q(theirs, 0.5);
    const d99 = q(mine, 0.99) - q(theirs, 0.99);
    const sign = (d) => (d >= 0 ? "+" : "");
    vs = mine.length && theirs.length
      ? `; during the ${what} (${mine.length} impulses): p50 ${ms(q(mine, 0.5))}, ${sign(d50)}${f(d50)} ms and p99 ${sign(d99)}${f(d99)} ms against ${base}`
      : `; no impulses during the ${what}`;
  }
  const concealed = median(results[name].map((r) => r.concealed / (r.series.length * SPACING_S / 60)));
  console.log(
    `wan ${name} over ${results[name].length} runs: p50 ${ms(over(name, "p50"))}, p99 ${ms(over(name, "p99"))}, lost ${f(over(name, "lost"))}, ` +
      `gaps ${f(over(name, "gaps"))}/min, concealed ${f(concealed)}/min, stalls ${f(over(name, "stalls"))}/min, silence ${f(over(name, "silence"))} ms/min, ` +
      `recovery ${rec(over(name, "recovery"), over(name, "window"))}${cutText(over(name, "cut"))}, floor ${f(over(name, "floor"))} ms, ratio ${(over(name, "p50") / over(name, "floor")).toFixed(2)}` +
      `${Number.isFinite(over(name, "uploadMs")) ? `, upload ${f(over(name, "uploadMs"))} ms` : ""}${vs} ${loadMark(load)}`,
  );
}
