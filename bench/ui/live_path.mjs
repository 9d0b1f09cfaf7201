// Benchmark: the live path end to end. An impulse on the recorder's virtual input to its arrival
// on the listener's virtual output, through the real pages, the stand-in's session socket and
// both native halves on loopback (a Playwright run of ui/tests/bench/livePath.bench.ts; needs the
// bridge host built and the front end in ui/dist, or SORVANE_UI_DIST). Prints p50 and p95 beside
// the design floor (one 20 ms packet + Opus look-ahead 6.5 ms + one device buffer + the
// receiver's depth); the goal is p50 within 1.5 times the floor. Asserts nothing.
//
//   node bench/ui/live_path.mjs [impulses]     (default 40, half a second apart)
import { spawnSync } from "node:child_process";
import os from "node:os";

import { uiDir } from "./harness.mjs";

const impulses = process.argv[2] ?? "40";
const load = os.loadavg()[0];
const run = spawnSync("npx", ["playwright", "test", "-c", "tests/bench/playwright.config.ts", "livePath.bench.ts"], {
  cwd: uiDir,
  encoding: "utf8",
  env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1", BENCH_IMPULSES: impulses },
});
const lines = `${run.stdout}\n${run.stderr}`.split("\n");
const find = (tag) => lines.find((l) => l.includes(`BENCH live-path ${tag}`));
const head = find("impulses=");
if (!head) {
  console.log("live path: the browser run failed:");
  console.log(lines.slice(-60).join("\n"));
  process.exit(1);
}
const num = (line, k) => Number(new RegExp(`(?:^|\\s)${k}=(-?[\\d.]+)`).exec(line)?.[1] ?? NaN);
const word = (line, k) => new RegExp(`(?:^|\\s)${k}=(\\S+)`).exec(line)?.[1] ?? "-";
const [p50, p95, floor] = [num(head, "p50"), num(head, "p95"), num(head, "floor")];
const ms = (x) => `${x.toFixed(1)} ms`;

console.log(`Live path, recorder's input -> listener's output (two pages, stand-in, two native halves; load ${load.toFixed(1)}):`);
console.log(`  ${word(head, "impulses")} impulses arrived: p50 ${ms(p50)}, p95 ${ms(p95)} (min ${ms(num(head, "min"))}, max ${ms(num(head, "max"))})`);
console.log(
  `  design floor ${ms(floor)} ${/floor=[\d.]+ (\([^)]*\))/.exec(head)[1]}: p50/floor = ${(p50 / floor).toFixed(2)}, goal <= 1.5: ${p50 <= 1.5 * floor ? "met" : "NOT met"}`,
);
console.log(`  (with the receiver's first depth, 13 packets, the floor would be ${ms(num(head, "floor_start"))})`);

const shape = find("lost=");
console.log(
  `  impulses lost: ${word(shape, "lost")}; latency steps between impulses: ${num(shape, "steps_up")} up a packet (silence filled in: the buffer ran dry), ` +
    `${num(shape, "steps_down")} down (a packet dropped)`,
);
const gaps = word(shape, "gaps").split(",").map(Number);
const spacing = 24000;
const off = gaps.filter((g) => Math.abs(g - spacing) > spacing / 100);
console.log(
  `  gaps between arrivals on the listener's frames: ${word(shape, "gaps_kept")} kept the spacing (${spacing} frames, 1%), ${word(shape, "gaps_on_grid")} the spacing give or take whole packets (960 frames, 1 ms)` +
    (off.length ? `; the others (frames): ${off.join(",")}` : ""),
);
const hops = find("hops");
console.log(
  `  where the time goes (p50 over impulses): capture+encode ${ms(num(hops, "capture"))}, host->recorder's page->socket ${ms(num(hops, "to_page"))}, ` +
    `socket+stand-in ${ms(num(hops, "socket"))}, listener's page->host ${ms(num(hops, "to_host"))}, decode+jitter buffer+output ${ms(num(hops, "receiver"))}`,
);
const packets = find("packets");
console.log(
  `  packets: ${num(packets, "emitted")} emitted, ${num(packets, "handed")} handed to the listener's host; relay emit->handed ${/relay\(emit->handed\) (p50 \S+ p95 \S+ max \S+)/.exec(packets)?.[1] ?? "-"} ms; ` +
    `arrival intervals at the listener mean ${ms(num(packets, "handed_mean"))} sd ${ms(num(packets, "handed_sd"))}; the depth rule for the largest delay spike: ${num(packets, "depth_rule")} packets`,
);
const ph = find("packet-hops");
if (ph) {
  const part = (k) => new RegExp(`${k}=\\[([^\\]]*)\\]`).exec(ph)?.[1] ?? "-";
  console.log(
    `  every packet's hops (ms): this process reading the recorder's event ${part("read")}; into the recorder's page and onto its socket ${part("to_page")}; ` +
      `socket, stand-in, socket ${part("socket")}; within the listener's page ${part("in_page")}; its bridge to its host ${part("to_host")}`,
  );
}
const pages = find("pages");
if (pages) {
  const part = (k) => new RegExp(`${k}=\\[([^\\]]*)\\]`).exec(pages)?.[1] ?? "-";
  console.log(`  the pages' own threads while measured: recorder ${part("recorder")}; listener ${part("listener")}`);
}
const rx = find("receiver target_depth");
if (rx) {
  console.log(
    `  listener's jitter buffer while measured: target depth ${num(rx, "target_depth_min")}..${num(rx, "target_depth_max")} (last ${num(rx, "target_depth_last")}, ` +
      `${num(rx, "held_last")} held), ${num(rx, "dropped")} packets dropped, ran dry ${num(rx, "stalls")} times (${ms(num(rx, "silence_ms"))} of silence filled in)`,
  );
}
const series = find("series");
if (series) console.log(`  per impulse, in the order sent (ms): ${series.split("=")[1]}`);
const receiver = find("receiver(ms)");
if (receiver) console.log(`  of which after the listener's host got the packet (ms): ${receiver.split("=")[1]}`);
