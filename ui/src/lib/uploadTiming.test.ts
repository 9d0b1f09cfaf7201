import { describe, expect, it } from "vitest";
import {
  afterFailure,
  backoffMs,
  giveUpNotice,
  type GivenUpUpload,
  MAX_ATTEMPTS,
  normaliseQueueItem,
  parseStoredQueue,
  pickNextUpload,
  QUEUE_ITEM_KEYS,
  resumeItems,
  serialiseQueue,
  TICK_MS,
  type UploadQueueItem,
} from "./uploadTiming";

const base: UploadQueueItem = {
  takeId: "take-1",
  trackId: "track-1",
  projectId: "proj-1",
  wavPath: "/rec/Track/take.wav",
  apiUrl: "http://127.0.0.1:8787",
  sampleRate: 48000,
  durationMs: 1500,
  startFrame: 24000,
  phase: "opus",
  retryCount: 0,
  lastAttemptMs: 0,
  status: "pending",
};

describe("upload queue timing", () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [3, 8000],
    [8, 256000],
    [9, 300000],
    [20, 300000],
  ])("back-off after %i failures is %i ms", (n, ms) => {
    expect(backoffMs(n)).toBe(ms);
  });

  it("with a 3 s tick, the waits after failures 1 to 9 come out as the next ticks after the back-off", () => {
    // A fake clock: every tick at k * TICK_MS; an item fails each time it is tried.
    let item: UploadQueueItem = { ...base, lastAttemptMs: 0 };
    const attempts: number[] = [];
    for (let now = TICK_MS; attempts.length < MAX_ATTEMPTS && now < 3_600_000; now += TICK_MS) {
      if (pickNextUpload([item], now, new Set())) {
        attempts.push(now);
        item = afterFailure(item, now);
      }
    }
    const waits = attempts.slice(1).map((t, i) => (t - attempts[i]) / 1000);
    expect(waits).toEqual([3, 6, 9, 18, 33, 66, 129, 258, 300]);
    expect(item.status).toBe("failed");
    expect(item.retryCount).toBe(10);
  });

  it("picks the first pending, due item in list order and never one in flight", () => {
    const items: UploadQueueItem[] = [
      { ...base, takeId: "a", status: "uploading" },
      { ...base, takeId: "b", retryCount: 2, lastAttemptMs: 10_000 }, // due at 14 000
      { ...base, takeId: "c" },
      { ...base, takeId: "d", status: "failed", retryCount: 10 },
    ];
    expect(pickNextUpload(items, 12_000, new Set())?.takeId).toBe("c");
    expect(pickNextUpload(items, 14_000, new Set())?.takeId).toBe("b");
    expect(pickNextUpload(items, 14_000, new Set(["b", "c"]))).toBeUndefined();
  });

  it("while live audio streams, masters wait and proxies still go first", () => {
    const items: UploadQueueItem[] = [
      { ...base, takeId: "m1", phase: "flac" },
      { ...base, takeId: "p1", phase: "opus" },
      { ...base, takeId: "m2", phase: "flac" },
    ];
    expect(pickNextUpload(items, 1e9, new Set(), true)?.takeId).toBe("p1");
    expect(pickNextUpload(items.filter((i) => i.phase === "flac"), 1e9, new Set(), true)).toBeUndefined();
    // Once the stream ends, the list order holds again.
    expect(pickNextUpload(items, 1e9, new Set(), false)?.takeId).toBe("m1");
  });
});

describe("queue items", () => {
  it("are reduced to their twelve keys: an older form's token and extras are dropped", () => {
    const old = { ...base, authToken: "secret-token", token: "x", note: 1 } as Record<string, unknown>;
    delete old.phase;
    delete old.lastAttemptMs;
    const n = normaliseQueueItem(old)!;
    expect(Object.keys(n).sort()).toEqual([...QUEUE_ITEM_KEYS].sort());
    expect(n.phase).toBe("opus");
    expect(n.lastAttemptMs).toBe(0);
    expect(serialiseQueue([old as unknown as UploadQueueItem])).not.toContain("secret-token");
    expect(JSON.parse(serialiseQueue([old as unknown as UploadQueueItem]))[0]).toEqual(n);
  });

  it.each([
    ["no take id", { ...base, takeId: "" }],
    ["no wav path", { ...base, wavPath: undefined }],
    ["a sample rate of 0", { ...base, sampleRate: 0 }],
    ["not an object", "take-1"],
    ["an array", [1, 2]],
    ["null", null],
  ])("an item with %s is left out", (_name, raw) => {
    expect(normaliseQueueItem(raw)).toBeNull();
  });

  it("rounds fractional numbers and turns nonsense into defaults", () => {
    const n = normaliseQueueItem({
      ...base,
      startFrame: 20353.85,
      durationMs: -3,
      retryCount: "2",
      phase: "wav",
      status: "weird",
    })!;
    expect(n).toMatchObject({ startFrame: 20354, durationMs: 0, retryCount: 0, phase: "opus", status: "pending" });
  });

  it("reads back stored text: unreadable text is empty, a repeated take keeps its first entry", () => {
    expect(parseStoredQueue(null)).toEqual([]);
    expect(parseStoredQueue("{not json")).toEqual([]);
    expect(parseStoredQueue('{"takeId":"a"}')).toEqual([]);
    const list = parseStoredQueue(
      JSON.stringify([{ ...base, retryCount: 3 }, { ...base, retryCount: 5 }, { bogus: true }]),
    );
    expect(list).toHaveLength(1);
    expect(list[0].retryCount).toBe(3);
  });

  it("resumes: running becomes pending unless still in flight here; a given-up take is retried afresh", () => {
    const items: UploadQueueItem[] = [
      { ...base, takeId: "run", status: "uploading", phase: "flac", retryCount: 3 },
      { ...base, takeId: "here", status: "uploading" },
      { ...base, takeId: "gone", status: "failed", retryCount: 10, lastAttemptMs: 99 },
      { ...base, takeId: "wait", retryCount: 4, lastAttemptMs: 77 },
    ];
    const r = resumeItems(items, new Set(["here"]));
    expect(r.map((i) => [i.takeId, i.status, i.phase, i.retryCount, i.lastAttemptMs])).toEqual([
      ["run", "pending", "flac", 3, 0],
      ["here", "uploading", "opus", 0, 0],
      ["gone", "pending", "opus", 0, 0],
      ["wait", "pending", "opus", 4, 77],
    ]);
  });

  it("the tenth failure of a phase gives the item up", () => {
    expect(afterFailure({ ...base, retryCount: 8 }, 5).status).toBe("pending");
    expect(afterFailure({ ...base, retryCount: 9 }, 5)).toMatchObject({
      status: "failed",
      retryCount: 10,
      lastAttemptMs: 5,
    });
  });
});

describe("the notice of uploads given up", () => {
  const g = (why: GivenUpUpload["why"], phase: GivenUpUpload["phase"] = "opus"): GivenUpUpload => ({ takeId: "t", phase, why });
  it.each([
    [[], null],
    [[g("attempts")], "A take could not be uploaded; it is tried again at the next start."],
    [[g("attempts"), g("attempts", "flac")], "2 takes could not be uploaded; they are tried again at the next start."],
    [[g("gone")], "A take's file was removed before its upload; the others won't get it."],
    // the proxy went up before the file was removed: the others have that much
    [[g("gone", "flac")], "A take's file was removed before its master went up; the others have its proxy only."],
    [
      [g("gone"), g("attempts"), g("gone")],
      "A take could not be uploaded; it is tried again at the next start. 2 takes' files were removed before their upload; the others won't get them.",
    ],
  ] as Array<[GivenUpUpload[], string | null]>)("%j", (list, text) => {
    expect(giveUpNotice(list)).toBe(text);
  });
});
