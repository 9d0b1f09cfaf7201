// What reached the screen, read from the display itself: Xvfb keeps its framebuffer in a file
// (-fbdir), the page shows a small marker whose colour changes on every animation frame, and a
// worker thread reads the marker's pixel from the file every millisecond, noting each change. A
// stretch without a change is a stretch in which no new frame reached the screen, however many
// frames the page itself ran. The same thread notes when one named thread of the app last ran
// (its run time in /proc), which tells the native half's work from the crossing that follows, and
// the stretches in which the main thread of the app and of its web process were busy without a
// break (running or waiting for a core, in every millisecond's sample), which tells which of them
// held the screen.
import fs from "node:fs";
import { Worker } from "node:worker_threads";

export const MARKER = [
  [255, 0, 254],
  [0, 255, 1],
];
const RING = 1 << 16;

// In the page: the marker, 6 x 6 px in the top left corner over everything, flipped each frame.
export const SHOW_MARKER = `(a, b) => {
  if (document.getElementById("bench-marker")) return true;
  const m = document.createElement("div");
  m.id = "bench-marker";
  m.style.cssText = "position:fixed;left:0;top:0;width:6px;height:6px;z-index:2147483647;pointer-events:none;background:" + a;
  document.documentElement.appendChild(m);
  let on = false;
  const flip = () => { on = !on; m.style.background = on ? b : a; requestAnimationFrame(flip); };
  requestAnimationFrame(flip);
  return true;
}`;

const now = () => performance.timeOrigin + performance.now();

// The XWD file Xvfb writes: where the pixels start and how a row is laid out.
function layout(fd) {
  const head = Buffer.alloc(100);
  fs.readSync(fd, head, 0, 100, 0);
  const u = (i) => head.readUInt32BE(i * 4);
  return { dataAt: u(0) + u(19) * 12, width: u(4), height: u(5), bpp: u(11), stride: u(12) };
}

export class ScreenWatch {
  // fbdir: the folder Xvfb was given; screen 0's file is in it.
  constructor(fbdir) {
    this.file = `${fbdir}/Xvfb_screen0`;
    this.ctl = new Int32Array(new SharedArrayBuffer(20)); // stop, changes, watch asked, pid, runs
    this.name = new Uint8Array(new SharedArrayBuffer(16));
    this.changes = new Float64Array(new SharedArrayBuffer(RING * 8));
    this.runs = new Float64Array(new SharedArrayBuffer(RING * 8));
    // per main thread watched (0: the app's, 1: its web process's): pid, count, then [start, end]
    this.mains = new Int32Array(new SharedArrayBuffer(16));
    this.busy = [0, 1].map(() => new Float64Array(new SharedArrayBuffer(RING * 16)));
    this.worker = null;
  }

  // Finds the marker on the screen (the page must show it), then starts watching it.
  async start(deadlineMs = 10000) {
    Atomics.store(this.ctl, 0, 0);
    const fd = fs.openSync(this.file, "r");
    const l = layout(fd);
    if (l.bpp !== 32) throw new Error(`the display has ${l.bpp} bits per pixel; 32 are read`);
    const rows = Buffer.alloc(l.stride * l.height);
    let at = -1;
    for (const end = Date.now() + deadlineMs; at < 0 && Date.now() < end; ) {
      fs.readSync(fd, rows, 0, rows.length, l.dataAt);
      for (let i = 0; i + 3 < rows.length && at < 0; i += 4) {
        for (const [r, g, b] of MARKER) if (rows[i] === b && rows[i + 1] === g && rows[i + 2] === r) at = l.dataAt + i;
      }
      if (at < 0) await new Promise((r) => setTimeout(r, 50));
    }
    fs.closeSync(fd);
    if (at < 0) throw new Error("the page's frame marker never reached the screen");
    this.worker = new Worker(new URL(import.meta.url), {
      workerData: { file: this.file, at, ctl: this.ctl, name: this.name, changes: this.changes, runs: this.runs, mains: this.mains, busy: this.busy },
    });
    this.worker.unref();
  }

  // Watch the thread named `name` of process `pid` for when it runs (found once it exists).
  watchThread(pid, name) {
    this.name.fill(0);
    this.name.set(Buffer.from(name).subarray(0, 15));
    Atomics.store(this.ctl, 3, pid);
    Atomics.add(this.ctl, 2, 1);
  }

  // Watch the main threads of the app and of its web process for busy stretches.
  watchMains(appPid, webPid) {
    Atomics.store(this.mains, 0, appPid || 0);
    Atomics.store(this.mains, 2, webPid || 0);
  }

  // The longest busy stretch of a watched main thread (0: the app's, 1: the web process's) within
  // [from, to] (epoch ms), counting only its part inside.
  longestBusy(which, from, to) {
    const n = Atomics.load(this.mains, which * 2 + 1);
    const b = this.busy[which];
    let longest = 0;
    for (let i = Math.max(0, n - RING); i < n; i++) {
      const s = Math.max(from, b[(i % RING) * 2]), e = Math.min(to, b[(i % RING) * 2 + 1]);
      if (e > s) longest = Math.max(longest, e - s);
    }
    return longest;
  }

  // The longest stretch in [from, to] (epoch ms) with no new frame on the screen.
  longestGap(from, to) {
    const n = Atomics.load(this.ctl, 1);
    let last = from, gap = 0;
    for (let i = Math.max(0, n - RING); i < n; i++) {
      const t = this.changes[i % RING];
      if (t < from || t > to) continue;
      gap = Math.max(gap, t - last);
      last = t;
    }
    return Math.max(gap, to - last);
  }

  // The last moment in [from, to] at which the watched thread was seen running, or null.
  lastRun(from, to) {
    const n = Atomics.load(this.ctl, 4);
    let last = null;
    for (let i = Math.max(0, n - RING); i < n; i++) {
      const t = this.runs[i % RING];
      if (t >= from && t <= to) last = last === null ? t : Math.max(last, t);
    }
    return last;
  }

  async stop() {
    Atomics.store(this.ctl, 0, 1);
    if (this.worker) await this.worker.terminate();
    this.worker = null;
  }
}

// The worker: reads the marker's pixel and the thread's run time once a millisecond.
async function watch({ file, at, ctl, name, changes, runs, mains, busy }) {
  // Per main thread: its samples of the last 40 ms (ms, run + queue ns) and since when it has been
  // busy. The kernel adds a running thread's time at its clock ticks (every few ms), so a thread
  // counts as busy over a stretch of at least 10 ms in which it ran or waited for 80 % of it.
  const state = [0, 1].map(() => ({ pid: 0, samples: [], since: 0, until: 0 }));
  const sampleMains = () => {
    for (let k = 0; k < 2; k++) {
      const w = state[k], pid = Atomics.load(mains, k * 2);
      if (pid !== w.pid) Object.assign(w, { pid, samples: [], since: 0, until: 0 });
      if (!pid) continue;
      let ns;
      try {
        const f = fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ");
        ns = Number(f[0]) + Number(f[1]);
      } catch {
        w.pid = 0;
        Atomics.store(mains, k * 2, 0);
        continue;
      }
      const t = now();
      w.samples.push([t, ns]);
      while (w.samples.length > 2 && t - w.samples[1][0] >= 10) w.samples.shift();
      const [t0, ns0] = w.samples[0];
      if (t - t0 < 10) continue;
      const full = (ns - ns0) / 1e6 >= 0.8 * (t - t0);
      if (full) {
        if (!w.since || t0 > w.until) w.since = w.since && t0 <= w.until ? w.since : t0;
        w.until = t;
      } else if (w.since && t0 > w.until) {
        const i = Atomics.load(mains, k * 2 + 1);
        busy[k][(i % RING) * 2] = w.since;
        busy[k][(i % RING) * 2 + 1] = w.until;
        Atomics.store(mains, k * 2 + 1, i + 1);
        w.since = 0;
      }
    }
  };
  const fd = fs.openSync(file, "r");
  const px = Buffer.alloc(4), before = Buffer.alloc(4);
  fs.readSync(fd, before, 0, 4, at);
  let runTotal = -1, tid = 0, asked = 0, pid = 0, lookedAt = 0;
  while (Atomics.load(ctl, 0) === 0) {
    fs.readSync(fd, px, 0, 4, at);
    if (!px.equals(before)) {
      px.copy(before);
      const n = Atomics.load(ctl, 1);
      changes[n % RING] = now();
      Atomics.store(ctl, 1, n + 1);
    }
    if (Atomics.load(ctl, 2) !== asked) {
      asked = Atomics.load(ctl, 2);
      pid = Atomics.load(ctl, 3);
      tid = 0;
      runTotal = -1;
    }
    // the named thread, looked for every 10 ms until it is there
    if (pid && !tid && now() - lookedAt > 10) {
      lookedAt = now();
      const want = Buffer.from(name).toString().replace(/\0+$/, "");
      try {
        for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
          if (fs.readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim() === want) tid = Number(t);
        }
      } catch {
        pid = 0;
      }
    }
    if (tid) {
      try {
        const ran = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]);
        if (runTotal >= 0 && ran > runTotal) {
          const k = Atomics.load(ctl, 4);
          runs[k % RING] = now();
          Atomics.store(ctl, 4, k + 1);
        }
        runTotal = ran;
      } catch {
        tid = 0;
      }
    }
    sampleMains();
    Atomics.wait(ctl, 0, 0, 1);
  }
  fs.closeSync(fd);
}

const threads = await import("node:worker_threads");
if (!threads.isMainThread && threads.workerData?.file) await watch(threads.workerData);
