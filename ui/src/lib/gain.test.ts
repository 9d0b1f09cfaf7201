import { describe, expect, it } from "vitest";
import { faderToGain, formatDb, gainToFader, masterFaderToGain, masterGainToFader } from "./gain";

describe("gain laws", () => {
  it.each([
    [100, 2, "+6.0"],
    [0, 0, "-∞"],
    [70.5, 0.99405, "-0.1"],
    [71, 1.0082, "+0.1"],
    [50, 0.5, "-6.0"],
  ])("track fader at %d gives gain %d (%s dB)", (s, g, db) => {
    expect(faderToGain(s)).toBeCloseTo(g, 5);
    expect(formatDb(faderToGain(s))).toBe(db);
  });

  it("unity sits at 70.71 on the track fader and at the top of the master fader", () => {
    expect(gainToFader(1)).toBeCloseTo(70.71067811865476, 12);
    expect(masterGainToFader(1)).toBe(100);
    expect(masterFaderToGain(masterGainToFader(0.707))).toBeCloseTo(0.707, 12);
    expect(gainToFader(-1)).toBe(0);
  });

  it.each([
    [1, "+0.0"],
    [0.707, "-3.0"],
    [0.0009, "-∞"],
    [0.001, "-∞"],
    [0.0011, "-59.2"],
    [-1, "-∞"],
    [Number.NaN, "-∞"],
  ])("formatDb(%d) = %s", (g, text) => {
    expect(formatDb(g)).toBe(text);
  });
});
