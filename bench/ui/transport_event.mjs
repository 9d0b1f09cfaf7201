// Benchmark: the audio store's handling of one "transport-position" event while recording, with
// 32 tracks of meters and live recording peaks, and screens subscribed to what changes (position,
// every meter, the live peaks). Drives Debian's Chromium through Playwright and prints figures;
// it asserts nothing.
//
//   node bench/ui/transport_event.mjs [events]
//
// Beside the store's handler it times a bare store write of position and playing flag (the floor
// any handler pays) and prints the ratio.
import { openHarness } from "./harness.mjs";

const EVENTS = Number(process.argv[2] ?? 5000);
const TRACKS = 32;

const { browser, url, close } = await openHarness({ entry: "audioEntry.ts", name: "audioHarness" });
try {
  const page = await browser.newPage();
  await page.goto(url);
  if (process.env.QUIET) await page.evaluate(() => { globalThis.__benchQuiet = true; });
  const result = await page.evaluate(
    ({ events, tracks }) => {
      const a = window.__audio;
      const { batch, createRoot, createEffect, createStore } = a.solid;
      const [bare, setBare] = createStore({ positionFrames: 0, playing: false });
      const ids = Array.from({ length: tracks }, (_, i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`);
      // What the session screen subscribes to: the position, each track's meter and hold, the
      // live recording peaks.
      let sink = 0;
      createRoot(() => {
        createEffect(() => {
          sink += a.store.audioState.positionFrames;
        });
        createEffect(() => {
          sink += a.store.audioState.liveRecPeaks.length;
        });
        createEffect(() => {
          sink += bare.positionFrames;
        });
        for (const id of ids) {
          createEffect(() => {
            const m = a.store.trackMeterSignal()[id];
            const h = a.store.meterPeakHold()[id];
            if (m) sink += m.peakL + m.peakR;
            if (h) sink += h.holdL;
          });
        }
      });
      let pos = 0;
      const payload = () => {
        pos += 1600;
        const track_meters = ids.map((id) => ({ track_id: id, peak_l: Math.random(), peak_r: Math.random() }));
        const rec_peaks = Array.from({ length: 7 }, () => Math.random());
        return { position_frames: pos, playing: true, track_meters, rec_peaks };
      };
      const time = (fn, n) => {
        const samples = new Float64Array(n);
        for (let i = 0; i < n; i++) {
          const p = payload();
          const t0 = performance.now();
          fn(p);
          samples[i] = performance.now() - t0;
        }
        samples.sort();
        const q = (f) => samples[Math.min(n - 1, Math.floor(f * n))];
        let sum = 0;
        for (const s of samples) sum += s;
        return { median: q(0.5), p99: q(0.99), mean: sum / n, max: samples[n - 1] };
      };
      if (globalThis.__benchQuiet) console.log = () => {};
      // Warm up and fill the live peaks to their cap, as after a long take.
      for (let i = 0; i < 25000; i++) a.store.handleTransportPosition(payload());
      const store = time((p) => a.store.handleTransportPosition(p), events);
      const floor = time(
        (p) =>
          batch(() => {
            setBare("positionFrames", p.position_frames);
            setBare("playing", p.playing);
          }),
        events,
      );
      // Timer resolution, as the page sees it.
      let res = Infinity;
      for (let i = 0; i < 1000; i++) {
        const t0 = performance.now();
        let t1 = performance.now();
        while (t1 === t0) t1 = performance.now();
        res = Math.min(res, t1 - t0);
      }
      return { store, floor, isolated: self.crossOriginIsolated, resolution: res, peaks: a.store.audioState.liveRecPeaks.length, sink: sink > 0 };
    },
    { events: EVENTS, tracks: TRACKS },
  );
  const f = (x) => `${(x * 1000).toFixed(1)} us`;
  console.log(`transport-position event, ${TRACKS} tracks of meters + live recording peaks, ${EVENTS} events`);
  console.log(`  timer: cross-origin isolated ${result.isolated}, resolution ${f(result.resolution)}; live peaks held ${result.peaks}`);
  console.log(`  store handler: median ${f(result.store.median)}, p99 ${f(result.store.p99)}, mean ${f(result.store.mean)}, max ${f(result.store.max)}`);
  console.log(`  bare position write: median ${f(result.floor.median)}, p99 ${f(result.floor.p99)}`);
  console.log(`  ratio handler/bare (median): ${(result.store.median / Math.max(result.floor.median, result.resolution)).toFixed(1)}`);
  console.log(`  at 30 events/s: ${((result.store.median * 30) / 10).toFixed(3)} % of one core (median)`);
  console.log(`  goal median < 500 us: ${result.store.median < 0.5 ? "met" : "NOT met"}`);
} finally {
  await close();
}
