// Meter ballistics: displayed peaks fall by a factor per update, held peaks stay for a while and
// then fall linearly. Pure: the store keeps the memory and feeds it updates.

export const METER_FALL = 0.92;
export const HOLD_MS = 1500;
export const HOLD_FALL = 0.04;
export const DECAY_TICK_MS = 33;
export const SILENCE = 0.001;

export interface MeterMemory {
  peakL: number;
  peakR: number;
  holdL: number;
  holdR: number;
  holdLAt: number;
  holdRAt: number;
  seen: number;
}

export type MeterMap = Map<string, MeterMemory>;

function side(prev: number, next: number): number {
  return next >= prev ? next : prev * METER_FALL;
}

function clean(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

// One update: `peaks` lists the tracks of this update with their new left and right peaks. The
// memory is changed in place; tracks that are not in the update are forgotten.
// The peaks come in the form of the engine's meter list.
export interface MeterPeaks {
  track_id: string;
  peak_l: number | null;
  peak_r: number | null;
}

export function applyMeterUpdate(memory: MeterMap, peaks: ReadonlyArray<MeterPeaks>, now: number): void {
  let seen = 0;
  for (const p of peaks) {
    let m = memory.get(p.track_id);
    if (!m) {
      m = { peakL: 0, peakR: 0, holdL: 0, holdR: 0, holdLAt: now, holdRAt: now, seen: 0 };
      memory.set(p.track_id, m);
    }
    if (m.seen !== stamp + 1) seen++;
    m.seen = stamp + 1;
    m.peakL = side(m.peakL, clean(p.peak_l));
    m.peakR = side(m.peakR, clean(p.peak_r));
    if (m.peakL >= m.holdL) {
      m.holdL = m.peakL;
      m.holdLAt = now;
    } else if (now - m.holdLAt > HOLD_MS) {
      m.holdL = Math.max(0, m.holdL - HOLD_FALL);
    }
    if (m.peakR >= m.holdR) {
      m.holdR = m.peakR;
      m.holdRAt = now;
    } else if (now - m.holdRAt > HOLD_MS) {
      m.holdR = Math.max(0, m.holdR - HOLD_FALL);
    }
  }
  stamp++;
  if (memory.size !== seen) {
    for (const [id, m] of memory) if (m.seen !== stamp) memory.delete(id);
  }
}

// Marks which tracks one update saw, without a set per update.
let stamp = 0;

// True when every remembered value is at or below the silence threshold (or nothing is left).
export function metersSilent(memory: MeterMap): boolean {
  for (const m of memory.values()) {
    if (m.peakL > SILENCE || m.peakR > SILENCE || m.holdL > SILENCE || m.holdR > SILENCE) {
      return false;
    }
  }
  return true;
}
