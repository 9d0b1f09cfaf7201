// The live path end to end: an impulse on the recorder's virtual input to its arrival on the
// listener's virtual output, through both real pages, the stand-in's session socket and both
// native halves on loopback. Prints the figures; asserts nothing.
//
// Everything is put on one time line (ms since the epoch, as performance.timeOrigin + now() reads
// it in this process and in both pages): each host's frames through the steady clock of the tick
// that carried them (the same monotonic clock this process's hrtime reads), each packet where it
// passes: the recorder's host emits it (this process reads the event), the recorder's page sends
// it on its socket, the listener's page receives it and passes it to its bridge, the listener's
// host is handed it (stream_audio_in). So the time of every impulse splits into the hops it took.
// Beside them: the pages' long tasks (is a page's thread the hold-up?) and the listener's jitter
// buffer read through the bridge host's "receiver" query (its depth, drops and stalls).
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { expect, test, type Participant } from "../browser/fixtures";
import type { ReceiverStats } from "../browser/support/bridgeHost";
import type { Standin } from "../browser/support/standin";
import { createProject, pageCalls, waitForSession } from "../browser/sessionHelpers";

const IMPULSES = Number(process.env.BENCH_IMPULSES ?? 40);
// Half a second at 48 kHz unless given: far more than the path takes.
const SPACING = Number(process.env.BENCH_SPACING ?? 24_000);
const RATE = 48_000;
// The WAN bench (bench/wan) cuts its shaped link for BENCH_OUTAGE_MS once BENCH_OUTAGE_AT_S
// seconds of impulses have gone out, through "$BENCH_LINK_CMD helper" (net.sh), started ahead at
// real-time priority: it cuts, heals and says when each took effect.
const LINK_CMD = process.env.BENCH_LINK_CMD;
const OUTAGE_AT_S = process.env.BENCH_OUTAGE_AT_S === undefined ? null : Number(process.env.BENCH_OUTAGE_AT_S);
const OUTAGE_MS = Number(process.env.BENCH_OUTAGE_MS ?? 2000);
// The recovery after an outage is looked for among the impulses sent from the cut until this long
// after the heal: a loss later on is the link's or the machine's, not the outage's.
const RECOVERY_WINDOW_MS = 10_000;
// An upload of this many bytes to the stand-in from the participants' side while the impulses go,
// sent by this process at full speed.
const UPLOAD_BYTES = Number(process.env.BENCH_UPLOAD_BYTES ?? 0);
// Or a take of this many seconds whose proxy the recorder's native half encodes and uploads as its
// page's queue has it do (registration, upload, status), while the impulses go.
const UPLOAD_TAKE_S = Number(process.env.BENCH_UPLOAD_TAKE_S ?? 0);

type Stamp = [seq: number, ms: number];

const nowMs = () => performance.timeOrigin + performance.now();
const seqOf = (b: ArrayLike<number>) => ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;

// In each page: when a live-audio frame left on the session socket or arrived from it.
const socketStamps = () => {
  if (window.top !== window) return;
  const log: { sent: Array<[number, number]>; got: Array<[number, number]>; bridged: Array<[number, number]>; long: Array<[number, number]> } = {
    sent: [],
    got: [],
    bridged: [],
    long: [],
  };
  (window as unknown as { __liveStamps: typeof log }).__liveStamps = log;
  const now = () => performance.timeOrigin + performance.now();
  const seq = (b: Uint8Array) => ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (this: WebSocket, data: string | ArrayBufferLike | Blob | ArrayBufferView) {
    if (data instanceof Uint8Array && data.length >= 5) log.sent.push([seq(data), now()]);
    return send.call(this, data);
  };
  // When the page's bridge passed stream_audio_in on (the bench's forwarder, registered first,
  // has just handed it to this process).
  document.addEventListener("sorvane:invoke", (e) => {
    const detail = (e as CustomEvent).detail;
    if (typeof detail !== "string" || !detail.includes('"stream_audio_in"')) return;
    const m = JSON.parse(detail) as { args?: { sequence?: number } };
    if (typeof m.args?.sequence === "number") log.bridged.push([m.args.sequence, now()]);
  });
  // Stretches of 50 ms or more in which the page's one thread did nothing else.
  new PerformanceObserver((list) => {
    for (const t of list.getEntries()) log.long.push([performance.timeOrigin + t.startTime, t.duration]);
  }).observe({ type: "longtask" });
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      // Registered before the page's own handler, so it stamps the frame as it comes in.
      this.addEventListener("message", (e) => {
        if (e.data instanceof ArrayBuffer && e.data.byteLength >= 5) log.got.push([seq(new Uint8Array(e.data)), now()]);
      });
    }
  };
};

// A take's master the size of `bytes`, uploaded through the stand-in's presigned URL as the
// native half would: the time it took.
async function uploadObject(standin: { request: Standin["request"] }, token: string, projectId: string, bytes: number) {
  const tracks = await standin.request<Array<{ id: string }>>("GET", `/projects/${projectId}/tracks`, { token });
  const takeId = crypto.randomUUID();
  const reg = await standin.request<{ flac_upload_url: string }>("POST", `/projects/${projectId}/tracks/${tracks.body[0].id}/takes`, {
    token,
    body: { take_id: takeId, sample_rate: 48000, duration_ms: 1000, start_frame: 0 },
  });
  const t0 = nowMs();
  const body = new Uint8Array(bytes);
  body.set([0x66, 0x4c, 0x61, 0x43, 0, 0, 0, 34]);
  await fetch(reg.body.flac_upload_url, { method: "PUT", headers: { "content-type": "audio/flac" }, body });
  return nowMs() - t0;
}

// A stereo 16-bit WAV of `seconds` of quiet noise (which the Opus proxy codes at its full rate),
// in the host's folder.
function noiseWav(dir: string, seconds: number) {
  const frames = Math.round(seconds * RATE);
  const data = frames * 4;
  const buf = Buffer.alloc(44 + data);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + data, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(2, 22);
  buf.writeUInt32LE(RATE, 24);
  buf.writeUInt32LE(RATE * 4, 28);
  buf.writeUInt16LE(4, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(data, 40);
  // Under the onset threshold (0.1): once proxy_ready, the recorder's page too downloads the take
  // (it is not in its own manifest) and plays it into the stream.
  for (let i = 0; i < frames * 2; i++) buf.writeInt16LE(Math.round((Math.random() - 0.5) * 3000), 44 + 2 * i);
  const file = path.join(dir, "bench-upload.wav");
  fs.writeFileSync(file, buf);
  return file;
}

// That take's proxy uploaded by the participant's native half: the time it took.
// The WAV is made before the impulses start: it is the take on disk, and making it here would
// hold this process (the pages' and hosts' go-between) up for a few hundred ms.
async function uploadTake(p: Participant, standin: Standin, token: string, projectId: string, seconds: number, wavPath: string) {
  const tracks = await standin.request<Array<{ id: string }>>("GET", `/projects/${projectId}/tracks`, { token });
  const t0 = nowMs();
  await p.host.call("upload_take_opus", {
    takeId: crypto.randomUUID(),
    trackId: tracks.body[0].id,
    projectId,
    wavPath,
    apiUrl: standin.url,
    authToken: token,
    sampleRate: RATE,
    durationMs: seconds * 1000,
    startFrame: 0,
  });
  return nowMs() - t0;
}

const sawSnapshot = (p: Participant) => p.consoleLines.some((l) => l.includes("[session] transport_snapshot:"));

async function open(openParticipant: (o?: Record<string, unknown>) => Promise<Participant>, token: string, projectId: string, name: string) {
  const p = await openParticipant({ path: null, localStorage: { auth_token: token }, name });
  await p.context.addInitScript(socketStamps);
  await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
  await p.goto(`/projects/${projectId}/session`);
  await waitForSession(p);
  // The joiner's first snapshot comes once its socket is on the server.
  await expect.poll(() => sawSnapshot(p)).toBe(true);
  return p;
}

const quantile = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const sortedOf = (xs: number[]) => [...xs].sort((x, y) => x - y);
const f1 = (x: number) => (Number.isFinite(x) ? x.toFixed(1) : "-");
const stats = (xs: number[]) => {
  const s = sortedOf(xs);
  return s.length ? `p50 ${f1(quantile(s, 0.5))} p95 ${f1(quantile(s, 0.95))} max ${f1(s[s.length - 1])}` : "none";
};

test("live path: recorder's input to listener's output", async ({ openParticipant, standin }) => {
  // The run lasts as long as its impulses, so it has no limit as a whole: every wait below is for
  // the run's next event (the next impulse out, the last one heard), and the expect timeout on
  // each is only the hang guard.
  test.setTimeout(0);
  const owner = await standin.signUp();
  const member = await standin.signUp();
  const { projectId } = await createProject(standin, owner.token, { tracks: ["Guitar"] });
  const invite = await standin.request("POST", `/projects/${projectId}/invites`, { token: owner.token, body: {} });
  await standin.request("POST", `/invites/${(invite.body as { short_code: string }).short_code}/accept`, { token: member.token });
  const listener = await open(openParticipant, owner.token, projectId, "listener");
  const recorder = await open(openParticipant, member.token, projectId, "recorder");

  // The host's steady clock (ns) is this process's hrtime clock: one offset to the epoch line.
  const monoToEpochMs = nowMs() - Number(process.hrtime.bigint()) / 1e6;
  const hostMs = (ns: number | null) => (ns === null ? null : ns / 1e6 + monoToEpochMs);

  // When this process read each packet's event from the recorder's host, by sequence number.
  const emitted = new Map<number, number>();
  recorder.host.onEvent((e) => {
    if (e.event === "stream-audio-out" && Array.isArray(e.payload)) emitted.set(seqOf(e.payload as number[]), nowMs());
  });
  const handed = new Map<number, number>();
  const invokeText = listener.host.invokeText.bind(listener.host);
  // The listener's other commands while the impulses go (a take it downloads, loads), with when
  // each began and ended.
  const listenerCalls: Array<[cmd: string, from: number, to: number]> = [];
  listener.host.invokeText = (cmd: string, args: unknown = {}) => {
    if (cmd === "stream_audio_in") {
      handed.set((args as { sequence: number }).sequence, nowMs());
      return invokeText(cmd, args);
    }
    const from = nowMs();
    const reply = invokeText(cmd, args);
    void Promise.resolve(reply).finally(() => listenerCalls.push([cmd, from, nowMs()]));
    return reply;
  };

  const takeWav = UPLOAD_TAKE_S > 0 ? noiseWav(recorder.host.root, UPLOAD_TAKE_S) : null;
  const buffer = Number((pageCalls(listener, "init_audio_engine")[0]?.args.bufferSize as number | undefined) ?? 512);
  await recorder.page.getByTitle("Arm").click();
  await recorder.page.getByTitle("Record").click();
  await expect.poll(() => pageCalls(listener, "start_stream_receiver").length).toBe(1);
  // Impulses start once the listener's receiver is up and has settled from its first depth.
  const first = (await recorder.host.audioFrame()) + 2 * RATE;
  const sent = Array.from({ length: IMPULSES }, (_, k) => first + k * SPACING);
  for (const ch of [0, 1]) await recorder.host.setInputSource(ch, { kind: "impulses", frames: sent, value: 0.8 });
  // The listener's tape keeps only its last seconds, and each host only its last ticks' times:
  // arrivals are read off as the run goes, with the instants of their frames.
  let cursor = await listener.host.audioFrame();
  const arrived: number[] = [];
  const arrivedMs: Array<number | null> = [];
  // The listener's jitter buffer through the run: its depth, drops and stalls.
  const receiverSeen: Array<ReceiverStats & { at: number }> = [];
  const collect = async () => {
    const rx = await listener.host.receiver();
    if (rx) receiverSeen.push({ ...rx, at: nowMs() });
    const onsets = await listener.host.tapeOnsets({ threshold: 0.1, from: cursor, hold: 4800 });
    // An impulse cut by the previous read's end shows again at this read's start.
    const fresh = onsets.frames.filter((f) => arrived.length === 0 || f - arrived[arrived.length - 1] > 4800);
    arrived.push(...fresh);
    arrivedMs.push(...(await listener.host.frameTimes(fresh)).map(hostMs));
    cursor = onsets.frame;
  };
  const sentMs: Array<number | null> = [];
  const last = sent[sent.length - 1];
  // In a process of its own, started before the impulses: this one carries every page's and
  // host's events, which a cut run in it would hold up (a delay spike of its own on the
  // listener), and a process started at the cut waits for the loaded machine. It answers when the
  // cut and the heal took effect.
  const helper = LINK_CMD && OUTAGE_AT_S !== null ? spawn("sh", ["-c", `${LINK_CMD} helper`], { stdio: ["pipe", "pipe", "inherit"] }) : null;
  const outage = (ms: number) =>
    new Promise<[number, number] | null>((resolve) => {
      if (!helper) return resolve(null);
      const lines = readline.createInterface({ input: helper.stdout! });
      lines.once("line", (l) => {
        lines.close();
        const m = /^outage (\S+) (\S+)$/.exec(l);
        resolve(m ? [Number(m[1]), Number(m[2])] : null);
      });
      helper.stdin!.write(`outage ${ms}\n`);
    });
  let cutMs: number | null = null;
  let healMs: number | null = null;
  let upload: Promise<unknown> | null = null;
  let uploadSpan = null as [number, number] | null;
  const step = async () => {
    await collect();
    const frame = await recorder.host.audioFrame();
    if (helper && cutMs === null && frame >= first + OUTAGE_AT_S! * RATE) {
      cutMs = nowMs();
      void outage(OUTAGE_MS).then((done) => {
        if (!done) return console.error("BENCH live-path the link's helper did not cut and heal it");
        [cutMs, healMs] = done;
      });
    }
    const spanOf = (p: Promise<number>) => {
      const from = nowMs();
      return p.then((ms) => ((uploadSpan = [from, nowMs()]), ms));
    };
    if (UPLOAD_BYTES > 0 && upload === null && frame >= first) upload = spanOf(uploadObject(standin, member.token, projectId, UPLOAD_BYTES));
    if (UPLOAD_TAKE_S > 0 && upload === null && frame >= first) upload = spanOf(uploadTake(recorder, standin, member.token, projectId, UPLOAD_TAKE_S, takeWav!));
    // The instants of the impulses that have gone out.
    const out = sent.slice(sentMs.length).filter((f) => f < frame);
    sentMs.push(...(await recorder.host.frameTimes(out)).map(hostMs));
    return frame;
  };
  // Each impulse out in turn, then a second of the recorder's audio after the last.
  for (const frame of [...sent, last + RATE]) await expect.poll(step, { intervals: [250, 500, 1000] }).toBeGreaterThan(frame);
  const uploadMs = upload ? await upload : null;
  // Whatever is still on the way has arrived once the listener has heard the last impulse or, had
  // that been lost, once its host has been handed a full jitter buffer's worth of packets (40)
  // after every packet emitted by now: the packet that carried it has left the buffer then.
  const lastEmitted = Math.max(...emitted.keys());
  const lastSentMs = sentMs[IMPULSES - 1];
  await expect
    .poll(async () => {
      const past = Math.max(-1, ...handed.keys()) >= lastEmitted + 40;
      await collect();
      return past || (lastSentMs != null && arrivedMs.some((a) => a !== null && a > lastSentMs));
    })
    .toBe(true);
  await collect();
  type Stamps = { sent: Stamp[]; got: Stamp[]; bridged: Stamp[]; long: Array<[number, number]> };
  const pageStamps = (p: Participant) => p.page.evaluate(() => (window as unknown as { __liveStamps: Stamps }).__liveStamps);
  const [recorderStamps, listenerStamps] = [await pageStamps(recorder), await pageStamps(listener)];
  const recorderSocket = new Map(recorderStamps.sent);
  const listenerSocket = new Map(listenerStamps.got);
  const listenerBridged = new Map(listenerStamps.bridged);
  // The pages' long tasks while impulses went out.
  const during = (long: Array<[number, number]>) => {
    const inRun = long.filter(([at]) => sentMs[0] !== null && at >= sentMs[0]!);
    return `${inRun.length} long tasks, ${f1(inRun.reduce((a, [, d]) => a + d, 0))} ms, longest ${f1(Math.max(0, ...inRun.map(([, d]) => d)))} ms`;
  };
  await recorder.page.getByTitle("Stop Recording").click();

  // When the recorder's host emitted each packet. This process reads the events late when it is
  // busy; the sender emits one packet per 20 ms of the recorder's clock, so the least
  // (read - seq x 20 ms) is the line they were emitted on, and the rest is reading delay.
  const base = Math.min(...[...emitted].map(([seq, ms]) => ms - seq * 20));
  const emittedAt = (seq: number) => base + seq * 20;
  const packet = 20;
  const lookahead = 6.5;
  const deviceBuffer = (buffer / RATE) * 1000;
  // The packet that carries impulse k: the recorder's output callback puts its input into the tap
  // one device buffer later, and the encoder codes it once it also holds the look-ahead after it,
  // so the first packet emitted after that (within a packet, as `base` is an estimate).
  const carrier = (t: number) => {
    let best: number | null = null;
    for (const seq of emitted.keys()) {
      if (emittedAt(seq) >= t + deviceBuffer + lookahead && (best === null || seq < best)) best = seq;
    }
    return best;
  };

  // Each impulse's arrival: the first onset not taken by an earlier impulse, after the impulse
  // and after the listener's host was handed the packet that carried it, within a spacing of that
  // (so an impulse held up by an outage is still found, however late: the window follows its
  // packet, not the impulse).
  // The next impulse's packet, handed well after this one's, bounds the window too: its onset
  // cannot come before it (in an outage's backlog they are handed together, and the order of the
  // onsets tells them apart).
  const taken = new Set<number>();
  const handedAt = (k: number) => {
    const t = sentMs[k];
    const seq = t == null ? null : carrier(t);
    return seq === null ? undefined : handed.get(seq);
  };
  const rows = sent.map((_, k) => {
    const t = sentMs[k];
    const seq = t === null ? null : carrier(t);
    const from = t === null ? NaN : Math.max(t, handedAt(k) ?? t);
    const next = handedAt(k + 1);
    const end = next !== undefined && next - from > 50 ? Math.min(from + (SPACING / RATE) * 1000, next + 20) : from + (SPACING / RATE) * 1000;
    const idx = t === null ? -1 : arrivedMs.findIndex((a, i) => a !== null && !taken.has(i) && a > from && a < end);
    if (idx >= 0) taken.add(idx);
    const arrival = idx >= 0 ? arrivedMs[idx] : undefined;
    const at = (m: Map<number, number>) => (seq === null ? NaN : (m.get(seq) ?? NaN));
    const emit = seq === null ? NaN : emittedAt(seq);
    return {
      k,
      latency: arrival == null || t === null ? NaN : arrival - t,
      capture: t === null ? NaN : emit - t, // input -> output callback -> tap -> encoder
      toPage: at(recorderSocket) - emit, // event read here, delivered into the page, sent on its socket
      socket: at(listenerSocket) - at(recorderSocket), // socket + stand-in + socket
      toHost: at(handed) - at(listenerSocket), // listener's page -> its bridge -> stream_audio_in
      receiver: arrival == null ? NaN : arrival - at(handed), // decode, jitter buffer, output buffer
    };
  });
  const ok = rows.filter((r) => Number.isFinite(r.latency));
  const latencies = sortedOf(ok.map((r) => r.latency));
  const lost = rows.filter((r) => !Number.isFinite(r.latency)).map((r) => r.k);

  // What the listener's jitter buffer sees: the intervals between packets handed to its host
  // (their mean and population deviation), and the same as read here from the recorder's host;
  // and the depth its rule gives the largest delay spike of the run (each packet's transit
  // against the sender's 20 ms grid above the least one: ceil(spike / 20 ms) + 1, within 2..20;
  // an outage counts here, not in the buffer, whose own depths are printed below).
  const spread = (m: Map<number, number>) => {
    const inOrder = [...m.entries()].sort((a, b) => a[0] - b[0]);
    const xs = inOrder.slice(1).map(([, ms], i) => ms - inOrder[i][1]);
    const mean = xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
    const sd = Math.sqrt(xs.reduce((a, b) => a + (b - mean) ** 2, 0) / Math.max(1, xs.length));
    const transits = inOrder.map(([seq, ms]) => ms - seq * packet);
    const spike = transits.length ? Math.max(...transits) - Math.min(...transits) : 0;
    return { mean, sd, depth: Math.min(20, Math.max(2, Math.ceil(spike / packet) + 1)) };
  };
  const atListener = spread(handed);
  const atRecorder = spread(emitted);

  // Steps of the latency from one impulse to the next: a packet time up is silence the listener
  // filled in while its buffer ran dry; a packet time down is a packet its buffer dropped.
  const steps = ok.slice(1).map((r, i) => r.latency - ok[i].latency);
  const up = steps.filter((d) => d > 10).length;
  const down = steps.filter((d) => d < -10).length;
  // Gaps between arrivals on the listener's own frame line: the spacing kept, within 1%.
  const gaps = arrived.slice(1).map((a, i) => a - arrived[i]);
  const kept = gaps.filter((g) => Math.abs(g - SPACING) <= SPACING / 100).length;
  // A stall's silence and a dropped packet move the playout by whole packets (960 frames at 48 kHz):
  // the gaps that are the spacing give or take whole packets, within a millisecond.
  const onGrid = gaps.filter((g) => {
    const r = (((g - SPACING) % 960) + 960) % 960;
    return Math.min(r, 960 - r) <= RATE / 1000;
  }).length;

  const startDepth = 13; // the receiver's first target depth (packets)
  const leastDepth = 2; // the least depth it settles to on a quiet link
  // A packet waits in the jitter buffer behind the packets held when it arrives: a pop leaves
  // depth - 1 of them, and the packet's own 20 ms is already counted above. So a buffer held at
  // depth D adds (D - 1) packets, not D.
  const waitOf = (depth: number) => (depth - 1) * packet;
  const floor = packet + lookahead + deviceBuffer + waitOf(leastDepth);
  const floorStart = packet + lookahead + deviceBuffer + waitOf(startDepth);
  const p50 = quantile(latencies, 0.5);
  const p95 = quantile(latencies, 0.95);
  const median = (xs: number[]) => quantile(sortedOf(xs.filter(Number.isFinite)), 0.5);
  console.log(
    `BENCH live-path impulses=${ok.length}/${IMPULSES} p50=${f1(p50)} p95=${f1(p95)} min=${f1(latencies[0])} max=${f1(latencies[latencies.length - 1])} ` +
      `floor=${f1(floor)} (20 packet + 6.5 look-ahead + ${f1(deviceBuffer)} buffer + ${waitOf(leastDepth)} priming) ` +
      `floor_start=${f1(floorStart)} (${waitOf(startDepth)} priming) ratio=${(p50 / floor).toFixed(2)}`,
  );
  console.log(`BENCH live-path lost=${lost.length ? lost.join(",") : "none"} steps_up=${up} steps_down=${down} gaps_kept=${kept}/${gaps.length} gaps_on_grid=${onGrid}/${gaps.length} gaps=${gaps.join(",")}`);
  console.log(
    `BENCH live-path hops(ms, p50 of impulses) capture=${f1(median(rows.map((r) => r.capture)))} to_page=${f1(median(rows.map((r) => r.toPage)))} ` +
      `socket=${f1(median(rows.map((r) => r.socket)))} to_host=${f1(median(rows.map((r) => r.toHost)))} receiver=${f1(median(rows.map((r) => r.receiver)))}`,
  );
  const relay = [...handed].filter(([seq]) => emitted.has(seq)).map(([seq, ms]) => ms - emittedAt(seq));
  // Every packet's hops, for the tails: which hop holds packets up.
  const hop = (from: (seq: number) => number | undefined, to: Map<number, number>) =>
    [...to].map(([seq, ms]) => ms - (from(seq) ?? NaN)).filter(Number.isFinite);
  console.log(
    `BENCH live-path packet-hops read=[${stats(hop(emittedAt, emitted))}] to_page=[${stats(hop((q) => emitted.get(q), recorderSocket))}] ` +
      `socket=[${stats(hop((q) => recorderSocket.get(q), listenerSocket))}] in_page=[${stats(hop((q) => listenerSocket.get(q), listenerBridged))}] ` +
      `to_host=[${stats(hop((q) => listenerBridged.get(q), handed))}]`,
  );
  console.log(`BENCH live-path pages recorder=[${during(recorderStamps.long)}] listener=[${during(listenerStamps.long)}]`);
  console.log(
    `BENCH live-path packets emitted=${emitted.size} handed=${handed.size} relay(emit->handed) ${stats(relay)} ` +
      `read_sd=${f1(atRecorder.sd)} handed_mean=${f1(atListener.mean)} handed_sd=${f1(atListener.sd)} depth_rule=${atListener.depth}`,
  );
  // From the first read (the impulses start later) to the last.
  const measured = receiverSeen.filter((r) => sentMs[0] !== null && r.at >= sentMs[0]!);
  const [rx0, rx1] = [measured[0], measured[measured.length - 1]];
  const depths = measured.map((r) => r.target_depth);
  if (rx0 && rx1) {
    console.log(
      `BENCH live-path receiver target_depth_min=${Math.min(...depths)} target_depth_max=${Math.max(...depths)} target_depth_last=${rx1.target_depth} ` +
        `held_last=${rx1.held} dropped=${rx1.dropped - rx0.dropped} stalls=${rx1.stalls - rx0.stalls} silence_ms=${f1(((rx1.silence_samples - rx0.silence_samples) / 2 / RATE) * 1000)} reads=${measured.length}`,
    );
  }
  if (rx0 && rx1) {
    const minutes = (IMPULSES * SPACING) / RATE / 60;
    const gaps = rx1.stalls - rx0.stalls + (rx1.skipped - rx0.skipped);
    console.log(
      `BENCH live-path wan gaps=${gaps} per_min=${f1(gaps / minutes)} concealed=${rx1.concealed - rx0.concealed} minutes=${f1(minutes)}` +
        (uploadMs === null ? "" : ` upload_ms=${f1(uploadMs as number)} ${UPLOAD_TAKE_S > 0 ? `upload_take_s=${UPLOAD_TAKE_S}` : `upload_bytes=${UPLOAD_BYTES}`}`),
    );
  }
  // The link's own jitter: the socket hop of each packet above the least one.
  const hops = sortedOf(hop((q) => recorderSocket.get(q), listenerSocket));
  if (hops.length) console.log(`BENCH live-path link hop_min=${f1(hops[0])} hop_p95=${f1(quantile(hops, 0.95))} jitter_p95=${f1(quantile(hops, 0.95) - hops[0])}`);
  helper?.stdin!.end();
  if (cutMs !== null && healMs !== null) {
    const before = quantile(sortedOf(ok.filter((r) => (sentMs[r.k] ?? Infinity) < cutMs!).map((r) => r.latency)), 0.5);
    // Recovered from the arrival of the last impulse sent from the cut until the window's end
    // after the heal that was more than 1.2 times the latency before it (or lost); "window" when
    // the last one in the window was still so.
    let recovered = healMs as number;
    let stillLate = false;
    rows.forEach((r) => {
      const t = sentMs[r.k];
      if (t === null || t < cutMs! || t > healMs! + RECOVERY_WINDOW_MS) return;
      const late = !Number.isFinite(r.latency) || r.latency > 1.2 * before;
      if (late) recovered = Math.max(recovered, t + (Number.isFinite(r.latency) ? r.latency : 0));
      stillLate = late;
    });
    console.log(
      `BENCH live-path outage before_p50=${f1(before)} recovery=${stillLate ? "window" : f1(recovered - (healMs as number))} ` +
        `window_ms=${RECOVERY_WINDOW_MS} cut_ms=${OUTAGE_MS} cut_measured_ms=${f1((healMs as number) - (cutMs as number))}`,
    );
  }
  console.log(`BENCH live-path series(ms)=${rows.map((r) => f1(r.latency)).join(",")}`);
  // Each impulse's hops (capture/to_page/socket/to_host/receiver), and the listener's buffer at
  // each read (s since the first impulse: target depth/held), to see which hop a rise sits in.
  console.log(`BENCH live-path hop-series=${rows.map((r) => [r.capture, r.toPage, r.socket, r.toHost, r.receiver].map(f1).join("/")).join(",")}`);
  const since = (ms: number) => f1((ms - (sentMs[0] ?? ms)) / 1000);
  console.log(`BENCH live-path listener-calls=${listenerCalls.filter(([c]) => !/^(get_|is_)/.test(c)).map(([c, a, b]) => `${c}@${since(a)}-${since(b)}`).join(",")}`);
  if (uploadSpan) console.log(`BENCH live-path upload-span=${since(uploadSpan[0])}-${since(uploadSpan[1])}`);
  console.log(`BENCH live-path depth-series=${measured.map((r) => `${f1((r.at - (sentMs[0] ?? r.at)) / 1000)}:${r.target_depth}/${r.held}`).join(",")}`);
  console.log(`BENCH live-path receiver(ms)=${rows.map((r) => f1(r.receiver)).join(",")}`);
});
