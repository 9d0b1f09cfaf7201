// The WAN bench: the live path end to end (ui/tests/bench/livePath.bench.ts: two real pages, the
// stand-in's session socket, two native halves, impulses on the recorder's input timed on the
// listener's output) with the stand-in in a network namespace of its own and both participants in
// another, the link between them shaped (net.sh: vde wirefilter for delay, jitter and bandwidth,
// nftables for loss and an outage). Both participants cross the link. Each condition runs in turn
// with a loopback control (no namespaces), RUNS times round-robin, and prints one line:
//
//   wan CONDITION: p50 P ms, p99 Q ms, gaps G/min, recovery R ms, floor F ms
//
// gaps: silence filled in or a missing packet skipped without concealment, on the listener;
// recovery: after the outage, from the link's return until the impulses are back within 1.2x the
// latency before it; floor: the design's least mouth-to-ear on that link (both legs' one-way
// delay, one 20 ms packet, a 512-frame device buffer on each side, the link's jitter p95 as
// measured in the run). Figures taken while the machine's load is over its cores are marked.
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

// name: [delay+jitter per leg (ms), loss (per mille), uplink (bytes/s), extra environment]
const CONDITIONS = {
  control: null,
  through: ["0", 0, 0, {}],
  "25+5": ["25+5", 0, 0, {}],
  "50+15": ["50+15", 0, 0, {}],
  "25+5,1%": ["25+5", 10, 0, {}],
  "25+5,3%": ["25+5", 30, 0, {}],
  "25+5,2s-outage": ["25+5", 0, 0, { BENCH_OUTAGE_AT_S: "20", BENCH_OUTAGE_MS: "2000" }],
  // 2 Mbit/s up: without an upload (the upload conditions' baseline); a 1-minute take's proxy
  // uploaded by the recorder's native half (what still uploads while live, at its live pace); the
  // same size sent at full speed, and a master sent at full speed (what the queue no longer does
  // while live), for comparison.
  "25+5,2Mbit": ["25+5", 0, 250_000, {}],
  "25+5,2Mbit,proxy": ["25+5", 0, 250_000, { BENCH_UPLOAD_TAKE_S: "60" }],
  "25+5,2Mbit,proxy-unpaced": ["25+5", 0, 250_000, { BENCH_UPLOAD_BYTES: String(1 << 20) }],
  "25+5,2Mbit,master": ["25+5", 0, 250_000, { BENCH_UPLOAD_BYTES: String(16 << 20) }],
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
    const [delay, loss, band, extra] = cond;
    const up = spawnSync("bash", [net, "up", delay, String(loss), String(band)], { encoding: "utf8" });
    if (up.status !== 0) return { error: `the link did not come up: ${up.stderr}` };
    Object.assign(env, extra, {
      SORVANE_BENCH_SERVER_NETNS: `${process.env.WAN_PREFIX ?? "wan"}s`,
      SORVANE_BENCH_SERVER_ADDR: "127.0.100.1",
      BENCH_LINK_CMD: `ip netns exec ${process.env.WAN_PREFIX ?? "wan"}r bash ${net}`,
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
  const series = (find("series(ms)=") ?? "").split("=")[1]?.split(",").map(Number).filter(Number.isFinite) ?? [];
  const sorted = [...series].sort((a, b) => a - b);
  const delay = cond ? Number(cond[0].split("+")[0]) : 0;
  const jitter = num(find("link "), "jitter_p95");
  return {
    p50: quantile(sorted, 0.5),
    p99: quantile(sorted, 0.99),
    gaps: num(find("wan gaps="), "per_min"),
    concealed: num(find("wan gaps="), "concealed"),
    recovery: num(find("outage "), "recovery"),
    before: num(find("outage "), "before_p50"),
    uploadMs: num(find("wan gaps="), "upload_ms"),
    stalls: num(find("receiver "), "stalls") / num(find("wan gaps="), "minutes"),
    silence: num(find("receiver "), "silence_ms") / num(find("wan gaps="), "minutes"),
    floor: 2 * delay + 20 + 2 * DEVICE_MS + (Number.isFinite(jitter) ? jitter : 0),
    impulses: /impulses=(\S+)/.exec(head)?.[1],
    load: Math.max(load, loadAfter),
  };
}

const cores = os.cpus().length;
const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : "-");
const results = {};
for (let r = 0; r < RUNS && !interrupted; r++) {
  for (const name of names) {
    const res = await runOnce(name, r);
    if (res.error) {
      console.log(`wan ${name}: run ${r + 1} failed: ${res.error}`);
      continue;
    }
    (results[name] ??= []).push(res);
    const mark = res.load > cores ? `  [load ${res.load.toFixed(1)} > ${cores} cores: figures disturbed]` : `  [load ${res.load.toFixed(1)}]`;
    console.log(
      `wan ${name}: p50 ${f(res.p50)} ms, p99 ${f(res.p99)} ms, gaps ${Number.isFinite(res.gaps) ? res.gaps.toFixed(1) : "-"}/min, ` +
        `recovery ${f(res.recovery)} ms, floor ${f(res.floor)} ms, stalls ${f(res.stalls)}/min, silence ${f(res.silence)} ms/min${mark}` +
        ` (impulses ${res.impulses}, concealed ${f(res.concealed)}${Number.isFinite(res.before) ? `, p50 before the outage ${f(res.before)} ms` : ""}` +
        `${Number.isFinite(res.uploadMs) ? `, upload took ${f(res.uploadMs)} ms` : ""})`,
    );
  }
}

// Each condition over its runs (medians), and each upload condition against its baseline.
const median = (xs) => {
  const s = [...xs].filter(Number.isFinite).sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const over = (name, k) => median((results[name] ?? []).map((r) => r[k]));
for (const name of names) {
  if (!results[name]) continue;
  const base = CONDITIONS[name]?.[3]?.BENCH_UPLOAD_TAKE_S || CONDITIONS[name]?.[3]?.BENCH_UPLOAD_BYTES ? "25+5,2Mbit" : null;
  const vs = base && results[base] ? `, p50 ${over(name, "p50") - over(base, "p50") >= 0 ? "+" : ""}${f(over(name, "p50") - over(base, "p50"))} ms and p99 ${over(name, "p99") - over(base, "p99") >= 0 ? "+" : ""}${f(over(name, "p99") - over(base, "p99"))} ms against ${base}` : "";
  console.log(
    `wan ${name} over ${results[name].length} runs: p50 ${f(over(name, "p50"))} ms, p99 ${f(over(name, "p99"))} ms, gaps ${f(over(name, "gaps"))}/min, ` +
      `stalls ${f(over(name, "stalls"))}/min, silence ${f(over(name, "silence"))} ms/min, recovery ${f(over(name, "recovery"))} ms, floor ${f(over(name, "floor"))} ms` +
      `${Number.isFinite(over(name, "uploadMs")) ? `, upload ${f(over(name, "uploadMs"))} ms` : ""}${vs}`,
  );
}
