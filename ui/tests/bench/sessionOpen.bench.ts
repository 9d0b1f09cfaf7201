// From navigating to the session route to the first drawn timeline: 32 tracks of 5 saved takes
// each (stereo peaks), on the real native half. Prints the figure per run and the median.
import fs from "node:fs";
import path from "node:path";
import { randomUUID } from "node:crypto";

import { test } from "../browser/fixtures";
import { createProject, makeWav } from "../browser/sessionHelpers";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const TRACKS = 32;
const TAKES = Number(process.env.BENCH_TAKES ?? 5);
const BINS = Number(process.env.BENCH_BINS ?? 2000);

test("open the session route to the first drawn timeline", async ({ openParticipant, standin }) => {
  const user = await standin.signUp();
  const names = Array.from({ length: TRACKS }, (_, i) => `Track ${i + 1}`);
  const { projectId, trackIds } = await createProject(standin, user.token, { tracks: names });
  const p = await openParticipant({ path: null, localStorage: { auth_token: user.token } });
  await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
  const wav = path.join(p.host.root, "take.wav");
  makeWav(wav, 48000, 4);
  const peaks = Array.from({ length: BINS }, (_, i) => 0.3 + 0.3 * Math.abs(Math.sin(i / 37)));
  for (let t = 0; t < TRACKS; t++) {
    for (let k = 0; k < TAKES; k++) {
      const copy = path.join(p.host.root, `t${t}-${k}.wav`);
      fs.copyFileSync(wav, copy);
      await p.host.call("save_local_take", {
        projectId, takeId: randomUUID(), trackId: trackIds[t], wavPath: copy, startFrame: 0,
        durationFrames: 192000, sampleRate: 48000, projectName: "Bench", trackName: names[t], trackNumber: t + 1,
        bpm: 120, beatsPerBar: 4, channels: 2, peaks, peaksL: peaks, peaksR: peaks,
      });
    }
  }
  // A timeline counts as drawn once every track canvas has its size and a waveform pixel.
  await p.context.addInitScript((tracks: number) => {
    const w = window as unknown as { __firstDrawn?: number };
    const check = () => {
      const cs = document.querySelectorAll<HTMLCanvasElement>("[data-track-canvas]");
      if (cs.length === tracks && !document.querySelector("[data-testid=session-loading]")) {
        const last = cs[cs.length - 1];
        const ctx = last.getContext("2d");
        const r = last.width / Math.max(1, last.getBoundingClientRect().width);
        if (ctx && ctx.getImageData(Math.floor(10 * r), Math.floor(16 * r), 1, 1).data[3] > 0) {
          w.__firstDrawn = performance.now();
          return;
        }
      }
      setTimeout(check, 10);
    };
    if (location.pathname.endsWith("/session")) setTimeout(check, 10);
  }, TRACKS);
  const figures: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    await p.goto("/");
    const mark = p.host.pageCalls.length;
    const t0 = Date.now();
    const cdp = process.env.BENCH_PROFILE ? await p.context.newCDPSession(p.page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.start");
    }
    await p.page.goto(`${p.origin}/projects/${projectId}/session`);
    await p.page.waitForFunction(() => (window as unknown as { __firstDrawn?: number }).__firstDrawn !== undefined, null, {
      timeout: 60_000,
    });
    if (cdp) {
      // Self time per function, the ten largest (where the opening spends its time).
      const { profile } = (await cdp.send("Profiler.stop")) as unknown as {
        profile: { nodes: Array<{ id: number; callFrame: { functionName: string; url: string; lineNumber: number } }>; samples: number[]; timeDeltas: number[] };
      };
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const self = new Map<string, number>();
      profile.samples.forEach((id, i) => {
        const f = byId.get(id)!.callFrame;
        const k = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
        self.set(k, (self.get(k) ?? 0) + profile.timeDeltas[i] / 1000);
      });
      console.log(`PROFILE ${[...self].sort((a, b) => b[1] - a[1]).slice(0, 10).map(([k, v]) => `${k} ${v.toFixed(0)}ms`).join(" | ")}`);
    }
    figures.push(await p.page.evaluate(() => (window as unknown as { __firstDrawn: number }).__firstDrawn));
    {
      const byCmd = new Map<string, { n: number; ms: number; first: number }>();
      for (const c of p.host.pageCalls.slice(mark)) {
        const e = byCmd.get(c.cmd) ?? { n: 0, ms: 0, first: c.at - t0 };
        e.n++;
        e.ms += c.ms;
        byCmd.set(c.cmd, e);
      }
      const drawn = figures[figures.length - 1];
      const pick = (k: string) => byCmd.get(k);
      const lt = pick("load_local_takes");
      const vs = pick("load_view_state");
      console.log(
        `TRACE first command @${pick("get_api_url")?.first ?? -1} ms; engine @${pick("init_audio_engine")?.first ?? -1}; ` +
          `saved takes asked @${lt?.first ?? -1} answered after ${lt?.ms ?? -1} ms; next command @${vs?.first ?? -1}; ` +
          `take sync @${pick("sync_project_takes")?.first ?? -1}; drawn @${drawn.toFixed(0)}`,
      );
    }
  }
  const sorted = [...figures].sort((a, b) => a - b);
  console.log(`BENCH session-open runs(ms)=${figures.map((f) => f.toFixed(0)).join(",")} median=${sorted[Math.floor(sorted.length / 2)].toFixed(0)}`);
});
