// The track meters: a memory per track of displayed and held peaks, the two signals the screens
// read, and the decay that lets them fall after a stop.
import { createSignal } from "solid-js";
import type { TrackMeter } from "../bridge/records";
import { applyMeterUpdate, DECAY_TICK_MS, type MeterMap, metersSilent } from "../lib/meters";
import type { MeterHold, MeterPeak } from "./types";

const [trackMeterSignal, setTrackMeterSignal] = createSignal<Record<string, MeterPeak>>({}, {
  equals: false,
});
const [meterPeakHold, setMeterPeakHold] = createSignal<Record<string, MeterHold>>({}, {
  equals: false,
});
export { meterPeakHold, trackMeterSignal };

const meterMemory: MeterMap = new Map();
let decayTimer: ReturnType<typeof setInterval> | null = null;

// The published records are updated in place (the signals compare nothing, so every publish
// reaches the readers): one event per 33 ms with dozens of tracks allocates nothing here.
const publishedPeaks: Record<string, MeterPeak> = {};
const publishedHolds: Record<string, MeterHold> = {};

function publishMeters(): void {
  for (const id in publishedPeaks) {
    if (!meterMemory.has(id)) {
      delete publishedPeaks[id];
      delete publishedHolds[id];
    }
  }
  for (const [id, m] of meterMemory) {
    const p = publishedPeaks[id];
    if (p) {
      p.peakL = m.peakL;
      p.peakR = m.peakR;
      const h = publishedHolds[id];
      h.holdL = m.holdL;
      h.holdR = m.holdR;
    } else {
      publishedPeaks[id] = { peakL: m.peakL, peakR: m.peakR };
      publishedHolds[id] = { holdL: m.holdL, holdR: m.holdR };
    }
  }
  setMeterPeakHold(publishedHolds);
  setTrackMeterSignal(publishedPeaks);
}

export function runBallistics(meters: ReadonlyArray<TrackMeter>, now: number): void {
  applyMeterUpdate(meterMemory, meters, now);
  publishMeters();
}

export const decaying = () => decayTimer !== null;

export function stopMeterDecay(): void {
  if (decayTimer !== null) clearInterval(decayTimer);
  decayTimer = null;
}

function endMeterDecay(): void {
  stopMeterDecay();
  meterMemory.clear();
  publishMeters();
}

export function startMeterDecay(): void {
  stopMeterDecay();
  decayTimer = setInterval(() => {
    if (meterMemory.size === 0) {
      endMeterDecay();
      return;
    }
    const zeros: TrackMeter[] = [];
    for (const id of meterMemory.keys()) zeros.push({ track_id: id, peak_l: 0, peak_r: 0 });
    runBallistics(zeros, Date.now());
    if (metersSilent(meterMemory)) endMeterDecay();
  }, DECAY_TICK_MS);
}

// A session's end: no decay runs on and no meter of its tracks is left showing.
export function resetMeters(): void {
  endMeterDecay();
}
