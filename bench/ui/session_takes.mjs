// Take material for the session-open benchmark: WAV files of 30-60 s, 48 kHz stereo 24-bit, made
// once into a cache folder (kept between runs), their 4000-bin peaks, and a project's manifest as
// the app files it (takes in track order, each take's WAV in its track's folder).
import fs from "node:fs";
import path from "node:path";

export const RATE = 48000;
export const TAKES_PER_TRACK = 5;
const BINS = 4000;
const LEVELS = [0.12, 0.2, 0.31, 0.42, 0.55, 0.63, 0.77, 0.9];
const STAMP = "v1";

// Frames of take k of track t: 30-60 s, spread so the tracks differ.
const secondsOf = (t, k) => 30 + ((t * TAKES_PER_TRACK + k) * 7919) % 31;
const levelOf = (t, k, second) => ((t * 131 + k * 31 + second * 17 + ((second * second) >> 3)) % LEVELS.length);

function wavHeader(frames) {
  const h = Buffer.alloc(44);
  const data = frames * 6;
  h.write("RIFF", 0, "ascii");
  h.writeUInt32LE(36 + data, 4);
  h.write("WAVEfmt ", 8, "ascii");
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 6, 28);
  h.writeUInt16LE(6, 32);
  h.writeUInt16LE(24, 34);
  h.write("data", 36, "ascii");
  h.writeUInt32LE(data, 40);
  return h;
}

// One second of a track's sound (two tones and a little noise per channel) at each level, as
// 24-bit frames, and the absolute value of every sample at level 1.
function secondOfTrack(t) {
  const abs = [new Float32Array(RATE), new Float32Array(RATE)];
  let seed = 12345 + t * 977;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296 - 0.5) * 0.1;
  const f = [110 + 20 * (t % 12), 165 + 15 * (t % 7)];
  for (let i = 0; i < RATE; i++) {
    for (let c = 0; c < 2; c++) {
      const v = 0.6 * Math.sin((2 * Math.PI * f[c] * i) / RATE) + 0.3 * Math.sin((2 * Math.PI * f[1 - c] * 3 * i) / RATE) + noise();
      abs[c][i] = v;
    }
  }
  const levels = LEVELS.map((level) => {
    const b = Buffer.alloc(RATE * 6);
    for (let i = 0; i < RATE; i++) {
      for (let c = 0; c < 2; c++) b.writeIntLE(Math.round(abs[c][i] * level * 8388607), i * 6 + c * 3, 3);
    }
    return b;
  });
  return { levels, abs: abs.map((a) => a.map(Math.abs)) };
}

// The shortest decimal that reads back as the same 32-bit float (how the app writes peaks).
function f32(v) {
  const x = Math.fround(v);
  for (let p = 1; p < 10; p++) {
    const n = Number(x.toPrecision(p));
    if (Math.fround(n) === x) return n;
  }
  return x;
}

function peaksOf(t, k, second) {
  const frames = secondsOf(t, k) * RATE;
  const peaks = [], l = [], r = [];
  for (let b = 0; b < BINS; b++) {
    const a = Math.floor((b * frames) / BINS), e = Math.floor(((b + 1) * frames) / BINS);
    let ml = 0, mr = 0;
    for (let i = a; i < e; i++) {
      const g = LEVELS[levelOf(t, k, Math.floor(i / RATE))];
      const j = i % RATE;
      ml = Math.max(ml, second.abs[0][j] * g);
      mr = Math.max(mr, second.abs[1][j] * g);
    }
    l.push(f32(ml));
    r.push(f32(mr));
    peaks.push(f32(Math.max(ml, mr)));
  }
  return { peaks, peaks_l: l, peaks_r: r };
}

// Makes (once) the WAV files and peaks of `tracks` tracks x 5 takes in `cache`; answers
// file(t, k) and peaks(t, k).
export function ensureTakes(cache, tracks, log) {
  fs.mkdirSync(cache, { recursive: true });
  const wav = (t, k) => path.join(cache, `t${t}-k${k}.wav`);
  const pk = (t, k) => path.join(cache, `t${t}-k${k}.peaks.json`);
  const made = (t, k) => fs.existsSync(pk(t, k)) && fs.readFileSync(path.join(cache, "stamp"), "utf8").trim() === STAMP;
  if (!fs.existsSync(path.join(cache, "stamp")) || fs.readFileSync(path.join(cache, "stamp"), "utf8").trim() !== STAMP) {
    for (const f of fs.readdirSync(cache)) fs.rmSync(path.join(cache, f), { force: true });
    fs.writeFileSync(path.join(cache, "stamp"), STAMP);
  }
  for (let t = 0; t < tracks; t++) {
    if ([0, 1, 2, 3, 4].every((k) => made(t, k))) continue;
    if (log) log(`making the takes of track ${t + 1} of ${tracks} in ${cache}`);
    const second = secondOfTrack(t);
    for (let k = 0; k < TAKES_PER_TRACK; k++) {
      const secs = secondsOf(t, k);
      const fd = fs.openSync(wav(t, k), "w");
      fs.writeSync(fd, wavHeader(secs * RATE));
      for (let s = 0; s < secs; s++) fs.writeSync(fd, second.levels[levelOf(t, k, s)]);
      fs.closeSync(fd);
      fs.writeFileSync(pk(t, k), JSON.stringify(peaksOf(t, k, second)));
    }
  }
  return { file: wav, peaks: (t, k) => JSON.parse(fs.readFileSync(pk(t, k), "utf8")) };
}

// A project's manifest with every take of `trackIds` (hard links of the cached files in the
// track folders under `projectDir`), in the app's key order, pretty with two spaces.
export function writeManifest({ manifestFile, projectDir, projectName, trackIds, takes, uuid }) {
  const list = [];
  trackIds.forEach((trackId, t) => {
    const folder = path.join(projectDir, `Track-${t + 1}`);
    fs.mkdirSync(folder, { recursive: true });
    for (let k = 0; k < TAKES_PER_TRACK; k++) {
      const wavPath = path.join(folder, `${projectName}_Track-${t + 1}_${String(t + 1).padStart(2, "0")}_B1.1_T${k + 1}.wav`);
      fs.rmSync(wavPath, { force: true });
      fs.linkSync(takes.file(t, k), wavPath);
      const frames = secondsOf(t, k) * RATE;
      list.push({
        take_id: uuid(), track_id: trackId, wav_path: wavPath, start_frame: 0, duration_frames: frames,
        duration_ms: Math.floor((frames / RATE) * 1000), sample_rate: RATE, ...takes.peaks(t, k), channels: 2,
      });
    }
  });
  const m = { project_name: projectName, project_dir: projectDir, bpm: 120, time_sig: "4/4", sample_rate: RATE, takes: list, pending_take_downloads: [] };
  fs.writeFileSync(manifestFile, JSON.stringify(m, null, 2));
  return m;
}
