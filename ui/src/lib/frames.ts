// Frame and beat arithmetic. Every frame that leaves the page (native commands, the saved view
// state, the shared state, broadcasts) is a non-negative whole number: the native half and the
// server refuse fractions, and a beat at most tempi is not a whole number of frames.

export const DEFAULT_SAMPLE_RATE = 44100;
export const DEFAULT_BPM = 120;

// The nearest whole frame, never negative; anything that is not a finite number counts as 0.
export function toFrame(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return 0;
  const r = Math.round(value);
  return r > Number.MAX_SAFE_INTEGER ? Number.MAX_SAFE_INTEGER : r;
}

// Frames in one beat; a tempo or rate of 0 (or nonsense) falls back to the defaults.
export function framesPerBeat(sampleRate: number, bpm: number): number {
  const rate = sampleRate > 0 && Number.isFinite(sampleRate) ? sampleRate : DEFAULT_SAMPLE_RATE;
  const tempo = bpm > 0 && Number.isFinite(bpm) ? bpm : DEFAULT_BPM;
  return (rate * 60) / tempo;
}

// The whole frame at which a (possibly fractional) beat count starts.
export function beatToFrame(beats: number, sampleRate: number, bpm: number): number {
  return toFrame(beats * framesPerBeat(sampleRate, bpm));
}

export function frameToBeats(frame: number, sampleRate: number, bpm: number): number {
  return frame / framesPerBeat(sampleRate, bpm);
}

// Bar and beat, both counted from 1, as the transport shows them.
export function musicalPosition(
  frame: number,
  sampleRate: number,
  bpm: number,
  beatsPerBar: number,
): { bar: number; beat: number } {
  const n = beatsPerBar > 0 ? beatsPerBar : 4;
  const beats = frameToBeats(Math.max(0, frame), sampleRate, bpm);
  return { bar: Math.floor(beats / n) + 1, beat: Math.floor(beats % n) + 1 };
}

// Milliseconds of a frame count, truncated as the native half does.
export function framesToMs(frames: number, sampleRate: number): number {
  if (!(sampleRate > 0)) return 0;
  return Math.trunc((frames / sampleRate) * 1000);
}
