import { describe, expect, it } from "vitest";
import { applyMeterUpdate, HOLD_MS, METER_FALL, metersSilent, type MeterMap } from "./meters";

describe("meter ballistics", () => {
  it("rises at once, falls by the factor, holds for 1.5 s and then drops by 0.04 per update", () => {
    const m: MeterMap = new Map();
    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0.8, peak_r: 0.4 }], 0);
    expect(m.get("a")).toMatchObject({ peakL: 0.8, peakR: 0.4, holdL: 0.8, holdR: 0.4 });

    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0, peak_r: 0.5 }], 33);
    expect(m.get("a")!.peakL).toBeCloseTo(0.8 * METER_FALL, 12);
    expect(m.get("a")!.holdL).toBe(0.8); // held
    expect(m.get("a")!.peakR).toBe(0.5);
    expect(m.get("a")!.holdR).toBe(0.5);

    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0, peak_r: 0 }], HOLD_MS); // exactly 1500 ms: still held
    expect(m.get("a")!.holdL).toBe(0.8);
    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0, peak_r: 0 }], HOLD_MS + 1);
    expect(m.get("a")!.holdL).toBeCloseTo(0.76, 12);
    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0, peak_r: 0 }], HOLD_MS + 34); // time not renewed: drops again
    expect(m.get("a")!.holdL).toBeCloseTo(0.72, 12);
  });

  it("forgets tracks that are not in the update and treats bad values as silence", () => {
    const m: MeterMap = new Map();
    applyMeterUpdate(m, [{ track_id: "a", peak_l: 0.5, peak_r: 0.5 }, { track_id: "b", peak_l: 0.5, peak_r: 0.5 }], 0);
    applyMeterUpdate(m, [{ track_id: "b", peak_l: Number.NaN, peak_r: null }], 10);
    expect([...m.keys()]).toEqual(["b"]);
    expect(m.get("b")!.peakL).toBeCloseTo(0.46, 12);
  });

  it("decays to silence: a hold never goes below 0, and the silent check sees every value", () => {
    const m: MeterMap = new Map();
    applyMeterUpdate(m, [{ track_id: "a", peak_l: 1, peak_r: 0 }], 0);
    let t = 0;
    let ticks = 0;
    let lowest = 1;
    while (!metersSilent(m) && ticks < 10000) {
      t += 33;
      ticks++;
      applyMeterUpdate(m, [{ track_id: "a", peak_l: 0, peak_r: 0 }], t);
      lowest = Math.min(lowest, m.get("a")!.holdL);
    }
    // The hold falls for 25 ticks after its 1.5 s, meets the still-falling peak, holds that for
    // another 1.5 s and falls again; all within a few seconds.
    expect(lowest).toBeGreaterThanOrEqual(0);
    expect(ticks * 33).toBeGreaterThan(2 * HOLD_MS);
    expect(ticks * 33).toBeLessThan(5000);
    expect(m.get("a")!.holdL).toBeLessThanOrEqual(0.001);
    expect(metersSilent(new Map())).toBe(true);
  });
});
