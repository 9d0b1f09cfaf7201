import { describe, expect, it } from "vitest";
import { planLoopPasses, takesToFile } from "./loopPasses";

describe("loop-pass planning", () => {
  it.each([
    {
      name: "recording starts at the loop start: whole passes and a short tail",
      args: [25000, 10000, 10000, 20000],
      want: [
        [0, 10000, 10000],
        [10000, 10000, 10000],
        [20000, 5000, 10000],
      ],
    },
    {
      name: "pre-roll before the loop belongs to the first pass",
      args: [23000, 4000, 10000, 20000],
      want: [
        [0, 16000, 4000],
        [16000, 7000, 10000],
      ],
    },
    {
      name: "started inside the loop: the first pass is still one loop long",
      args: [20000, 15000, 10000, 20000],
      want: [
        [0, 10000, 15000],
        [10000, 10000, 10000],
      ],
    },
    {
      name: "a tail shorter than a tenth of the loop is dropped",
      args: [20999, 0, 0, 10000],
      want: [
        [0, 10000, 0],
        [10000, 10000, 0],
      ],
    },
    {
      name: "a tail of exactly a tenth is kept",
      args: [21000, 0, 0, 10000],
      want: [
        [0, 10000, 0],
        [10000, 10000, 0],
        [20000, 1000, 0],
      ],
    },
    { name: "no longer than one loop: not cut", args: [10000, 0, 0, 10000], want: [] },
    { name: "empty loop: not cut", args: [50000, 0, 5000, 5000], want: [] },
    {
      name: "130 bpm at 44.1 kHz, two-bar loop, three passes",
      args: [3 * 162831, 0, 0, 162831],
      want: [
        [0, 162831, 0],
        [162831, 162831, 0],
        [325662, 162831, 0],
      ],
    },
  ])("$name", ({ args, want }) => {
    const [file, start, ls, le] = args;
    expect(planLoopPasses(file, start, ls, le).map((p) => [p.offset, p.frames, p.startFrame])).toEqual(
      want,
    );
  });

  const combined = {
    take_id: "c",
    track_id: "t",
    duration_frames: 500,
    start_frame: 40,
    wav_path: "/r/c.wav",
    channels: 2,
  };

  it("files the passes in order when there are any, else the combined take", () => {
    const passes = [
      { ...combined, take_id: "p1", start_frame: 40, channels: 2 },
      { ...combined, take_id: "p2", start_frame: 100, channels: 2 },
    ];
    expect(takesToFile({ ...combined, takes: passes }).map((t) => [t.takeId, t.startFrame])).toEqual([
      ["p1", 40],
      ["p2", 100],
    ]);
    expect(takesToFile({ ...combined, takes: [] })).toEqual([
      { takeId: "c", trackId: "t", durationFrames: 500, startFrame: 40, wavPath: "/r/c.wav", channels: 2 },
    ]);
    expect(takesToFile({ ...combined, channels: undefined })[0].channels).toBe(1);
  });
});
