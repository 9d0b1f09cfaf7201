import { describe, expect, it } from "vitest";
import { beatToFrame, framesPerBeat, framesToMs, musicalPosition, toFrame } from "./frames";

describe("frames and beats", () => {
  it.each([
    // rate, bpm, beats, frames per beat, frame of that beat
    [44100, 130, 1, 20353.846153846152, 20354],
    [44100, 130, 4, 20353.846153846152, 81415],
    [44100, 130, 13, 20353.846153846152, 264600],
    [44100, 130, 0.5, 20353.846153846152, 10177],
    [48000, 120, 1, 24000, 24000],
    [48000, 90, 3, 32000, 96000],
    [44100, 0, 1, 22050, 22050], // tempo 0 counts as 120
    [0, 120, 1, 22050, 22050], // rate 0 counts as 44100
    [96000, 999, 1, 5765.765765765766, 5766],
  ])("%i Hz at %i bpm, beat %d", (rate, bpm, beats, perBeat, frame) => {
    expect(framesPerBeat(rate, bpm)).toBeCloseTo(perBeat, 9);
    const f = beatToFrame(beats, rate, bpm);
    expect(f).toBe(frame);
    expect(Number.isInteger(f)).toBe(true);
  });

  it.each([
    [20353.85, 20354],
    [20353.49, 20353],
    [0.5, 1],
    [0.49, 0],
    [-20353.85, 0],
    [-0.0001, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [2 ** 60, Number.MAX_SAFE_INTEGER],
    ["12" as unknown as number, 0],
    [undefined as unknown as number, 0],
  ])("toFrame(%s) = %i", (v, want) => {
    expect(toFrame(v)).toBe(want);
  });

  it.each([
    [0, 44100, 130, 4, 1, 1],
    [20353, 44100, 130, 4, 1, 1], // one frame short of beat 2
    [20354, 44100, 130, 4, 1, 2],
    [81415, 44100, 130, 4, 1, 4], // 81415.38 is the bar line
    [81416, 44100, 130, 4, 2, 1],
    [48000 * 14, 48000, 120, 7, 5, 1], // 28 beats of 7/x
    [-5, 48000, 120, 4, 1, 1],
  ])("frame %i at %i Hz, %i bpm, %i/x is bar %i beat %i", (f, rate, bpm, n, bar, beat) => {
    expect(musicalPosition(f, rate, bpm, n)).toEqual({ bar, beat });
  });

  it("durations in ms truncate, and a rate of 0 gives 0", () => {
    expect(framesToMs(96000, 48000)).toBe(2000);
    expect(framesToMs(20354, 44100)).toBe(461);
    expect(framesToMs(1000, 0)).toBe(0);
  });
});
