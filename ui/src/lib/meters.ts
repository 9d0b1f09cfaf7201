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
export function applyMeterUpdate(
  memory: MeterMap,
  peaks: ReadonlyArray<{ id: string; l: number; r: number }>,
  now: number,
): void {
  const seen = new Set<string>();
  for (const p of peaks) {
    seen.add(p.id);
    let m = memory.get(p.id);
    if (!m) {
      m = { peakL: 0, peakR: 0, holdL: 0, holdR: 0, holdLAt: now, holdRAt: now };
      memory.set(p.id, m);
    }
    m.peakL = side(m.peakL, clean(p.l));
    m.peakR = side(m.peakR, clean(p.r));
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
  if (memory.size !== seen.size) {
    for (const id of memory.keys()) if (!seen.has(id)) memory.delete(id);
  }
}

// True when every remembered value is at or below the silence threshold (or nothing is left).
export function metersSilent(memory: MeterMap): boolean {
  for (const m of memory.values()) {
    if (m.peakL > SILENCE || m.peakR > SILENCE || m.holdL > SILENCE || m.holdR > SILENCE) {
      return false;
    }
  }
  return true;
}
