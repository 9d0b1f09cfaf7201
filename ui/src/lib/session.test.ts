import { describe, expect, it } from "vitest";
import {
  barBeatText,
  clockText,
  colorForIndex,
  colorForUser,
  inputLabel,
  inputOptions,
  knobDrag,
  mixedDevices,
  normalizeDeviceName,
  PAN_KNOB,
  panLabel,
  parseTempo,
  parseTimeSig,
  sameInputAssignment,
  timeSigParts,
  trackNameFromPath,
  TRIM_KNOB,
  trimLabel,
  trimTitle,
} from "./session";

describe("session helpers", () => {
  it("positions read as bar.beat and m:ss.s", () => {
    const cases: Array<[number, number, number, number, string, string]> = [
      [0, 44100, 120, 4, "1.1", "0:00.0"],
      [44100 * 8 + 22050, 44100, 120, 4, "5.2", "0:08.5"],
      [48000 * 125.4, 48000, 90, 3, "63.3", "2:05.4"],
    ];
    for (const [f, rate, bpm, n, bars, clock] of cases) {
      expect([barBeatText(f, rate, bpm, n), clockText(f, rate)]).toEqual([bars, clock]);
    }
  });

  it("tempo takes the integer at the start, 20..999", () => {
    expect(["150.9", "20", "999", "19", "1000", "abc", "", "120bpm"].map(parseTempo)).toEqual([
      150, 20, 999, null, null, null, null, 120,
    ]);
  });

  // The same range as the other participants' pages and the server: a signature they would refuse
  // is refused here, instead of being applied and saved locally while its broadcast is dropped.
  it("time signatures are whole numbers 1..99 on both sides", () => {
    const ok: Array<[string, { n: number; d: number }]> = [["7/8", { n: 7, d: 8 }], [" 3 / 4 ", { n: 3, d: 4 }], ["99/99", { n: 99, d: 99 }]];
    for (const [t, v] of ok) expect(parseTimeSig(t)).toEqual(v);
    for (const t of ["4", "0/4", "4/4/4", "3.5/4", "100/4", "4/100", "255/255", "4/0", "1e1/4", "-3/4", "x/4", "/"]) expect(parseTimeSig(t)).toBeNull();
    expect(timeSigParts("6/8")).toEqual({ n: 6, d: 8 });
    expect(timeSigParts(undefined)).toEqual({ n: 4, d: 4 });
    expect(timeSigParts("0/x")).toEqual({ n: 4, d: 4 });
  });

  it("imported track names drop folders and a final .wav in any case", () => {
    expect(trackNameFromPath("C:\\Users\\me\\Music\\Take One.WAV")).toBe("Take One");
    expect(trackNameFromPath("/home/me/bass.line.wav")).toBe("bass.line");
    expect(trackNameFromPath("/home/me/.wav")).toBe("Imported");
    expect(trackNameFromPath("/home/me/loop.flac")).toBe("loop.flac");
  });

  it("input choices follow the channel count", () => {
    const labels = (n: number) => inputOptions(n).map(inputLabel);
    expect(labels(1)).toEqual(["None", "In 1"]);
    expect(labels(2)).toEqual(["None", "In 1", "In 2", "In 1-2"]);
    expect(labels(3)).toEqual(["None", "In 1", "In 2", "In 3", "In 1-2"]);
    expect(labels(0)).toEqual(labels(2));
    expect(sameInputAssignment({ type: "stereo", left: 0, right: 1 }, { type: "stereo", left: 0, right: 1 })).toBe(true);
    expect(sameInputAssignment({ type: "mono", channel: 1 }, { type: "mono", channel: 0 })).toBe(false);
  });

  it("knob drags: rate, clamping and rounding", () => {
    expect(knobDrag(TRIM_KNOB, 0, 10)).toBe(1.5);
    expect(trimLabel(1.5)).toBe("+2dB");
    expect(trimTitle(1.5)).toBe("Trim: +1.5 dB");
    expect(trimLabel(0)).toBe("0dB");
    expect(knobDrag(TRIM_KNOB, 0, 1000)).toBe(12);
    expect(knobDrag(TRIM_KNOB, 0, -1000)).toBe(-6);
    expect(panLabel(knobDrag(PAN_KNOB, 0, -20))).toBe("L30");
    expect(panLabel(knobDrag(PAN_KNOB, 0, 3))).toBe("R5");
    expect(panLabel(0)).toBe("C");
  });

  it("device names compare without input/output words, also inside words", () => {
    expect(normalizeDeviceName("USB Interface Input")).toBe(normalizeDeviceName("USB Interface Output"));
    expect(mixedDevices("USB Interface Input", "USB Interface Output")).toBe(false);
    expect(mixedDevices("Laptop Microphone", "Desk Speakers")).toBe(true);
    expect(normalizeDeviceName("Microsoft Sound Mapper")).toBe("rosoft sound mapper");
    expect(mixedDevices(null, "Desk Speakers")).toBe(false);
  });

  it("colours by position and by user id", () => {
    expect(colorForIndex(0)).toBe("#5856d6");
    expect(colorForIndex(9)).toBe("#ff9f0a");
    // h = "ab": 97 * 31 + 98 = 3105 -> 3105 mod 8 = 1
    expect(colorForUser("ab")).toBe("#ff9f0a");
    expect(colorForUser("")).toBe("#5856d6");
  });
});
