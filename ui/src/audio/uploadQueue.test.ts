import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The native upload commands and the token, under the test's control.
const calls: Array<{ phase: string; takeId: string; token: string; at: number }> = [];
let outcomes: Array<"ok" | "fail" | "hang"> = [];
// What the native half answers about a take's file: gone, not gone, or no answer at all.
let fileAnswer: "gone" | "there" | "refused" = "there";
const fileChecks: string[] = [];
let token: string | null = "tok-1";
const hanging: Array<() => void> = [];

vi.mock("../api/client", () => ({ getToken: () => token }));
vi.mock("../bridge/commands", () => {
  const run = (phase: string) => (takeId: string, ..._rest: unknown[]) => {
    const args = _rest as unknown[];
    calls.push({ phase, takeId, token: String(args[4]), at: Date.now() });
    const o = outcomes.shift() ?? "ok";
    if (o === "hang") return new Promise<null>((resolve) => hanging.push(() => resolve(null)));
    return o === "ok" ? Promise.resolve(null) : Promise.reject("S3 upload returned 503 Service Unavailable");
  };
  const isTakeFileGone = (wavPath: string) => {
    fileChecks.push(wavPath);
    if (fileAnswer === "refused") return Promise.reject("command is_take_file_gone is not available yet");
    return Promise.resolve(fileAnswer === "gone");
  };
  return { uploadTakeOpus: run("opus"), uploadTakeFlac: run("flac"), isTakeFileGone };
});

class MemoryStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const KEY = "sv:upload-queue";
let storage: MemoryStorage;

async function loadQueue() {
  vi.resetModules();
  return import("./uploadQueue");
}

const take = (id: string) => ({
  takeId: id,
  trackId: "track-1",
  projectId: "proj-1",
  wavPath: `/rec/${id}.wav`,
  apiUrl: "http://127.0.0.1:8787",
  sampleRate: 48000,
  durationMs: 2000,
  startFrame: 0,
});

// Advances the fake clock tick by tick, letting the awaited uploads settle in between.
async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  calls.length = 0;
  outcomes = [];
  token = "tok-1";
  hanging.length = 0;
  fileAnswer = "there";
  fileChecks.length = 0;
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("upload queue", () => {
  it("runs both phases, one start per tick, in queue order, and removes the take when done", async () => {
    const q = await loadQueue();
    q.enqueueUpload(take("a"));
    q.enqueueUpload(take("b"));
    q.enqueueUpload(take("c"));
    q.enqueueUpload(take("a")); // duplicate
    expect(q.uploadQueueState.items.map((i) => i.takeId)).toEqual(["a", "b", "c"]);
    await advance(2999);
    expect(calls).toHaveLength(0);
    await advance(1);
    expect(calls.map((c) => c.phase + ":" + c.takeId)).toEqual(["opus:a"]);
    await advance(3000);
    await advance(3000);
    // a stays first in list order, so its FLAC phase goes before b's proxy
    expect(calls.map((c) => c.phase + ":" + c.takeId)).toEqual(["opus:a", "flac:a", "opus:b"]);
    await advance(12000);
    expect(new Set(calls.map((c) => c.phase + ":" + c.takeId))).toEqual(
      new Set(["opus:a", "flac:a", "opus:b", "flac:b", "opus:c", "flac:c"]),
    );
    expect(calls.every((c) => c.token === "tok-1")).toBe(true);
    expect(q.uploadQueueState.items).toEqual([]);
    expect(JSON.parse(storage.getItem(KEY)!)).toEqual([]);
  });

  it("a single take gets its FLAC phase after the tick found nothing pending during its upload", async () => {
    const q = await loadQueue();
    outcomes = ["hang"];
    q.enqueueUpload(take("a"));
    await advance(3000);
    await advance(9000); // ticks while the Opus upload runs: nothing pending, the tick stops
    hanging.shift()!();
    await advance(3000);
    expect(calls.map((c) => c.phase)).toEqual(["opus", "flac"]);
    expect(q.uploadQueueState.items).toEqual([]);
  });

  it("backs off 2, 4, 8 s (rounded up to ticks) and gives up after ten failures, keeping the take visible", async () => {
    const q = await loadQueue();
    outcomes = Array(10).fill("fail");
    q.enqueueUpload(take("a"));
    await advance(30 * 60_000);
    expect(calls).toHaveLength(10);
    const waits = calls.slice(1).map((c, i) => (c.at - calls[i].at) / 1000);
    expect(waits).toEqual([3, 6, 9, 18, 33, 66, 129, 258, 300]);
    expect(q.uploadQueueState.items[0]).toMatchObject({ status: "failed", retryCount: 10, phase: "opus" });
    expect(q.failedUploadCount()).toBe(1);
    expect(q.pendingUploadCount()).toBe(0);

    // The next start tries it again with a fresh count, and it gets through.
    const again = await loadQueue();
    again.resumeUploads();
    expect(again.uploadQueueState.items[0]).toMatchObject({ status: "pending", retryCount: 0 });
    await advance(3000);
    await advance(3000);
    expect(calls.slice(10).map((c) => c.phase)).toEqual(["opus", "flac"]);
    expect(again.uploadQueueState.items).toEqual([]);
  });

  it("a resumption merges the stored list into memory: a take queued while storage refused writes still uploads", async () => {
    storage.setItem(KEY, JSON.stringify([{ ...take("old"), phase: "flac", retryCount: 3, lastAttemptMs: 0, status: "uploading" }]));
    const q = await loadQueue();
    storage.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    outcomes = ["hang"];
    q.enqueueUpload(take("new"));
    await advance(3000); // "new" is now in flight (its Opus phase hangs)
    q.resumeUploads(); // a second session opens while it runs
    expect(q.uploadQueueState.items.map((i) => [i.takeId, i.phase, i.status])).toEqual([
      ["old", "flac", "pending"],
      ["new", "opus", "uploading"],
    ]);
    hanging.shift()!();
    await advance(4 * 3000);
    expect(calls.map((c) => `${c.takeId}:${c.phase}`).sort()).toEqual(["new:flac", "new:opus", "old:flac"]);
    expect(q.uploadQueueState.items).toEqual([]);
  });

  it("keeps nothing it cannot store", async () => {
    const q = await loadQueue();
    vi.spyOn(console, "error").mockImplementation(() => {});
    q.enqueueUpload({ ...take("bad"), wavPath: "" });
    expect(q.uploadQueueState.items).toEqual([]);
    expect(storage.getItem(KEY)).toBeNull();
  });

  // Whatever the failed upload's text says (the WAV reader gives "cannot read file:" for a missing
  // file, a denied one, an I/O error or too many open files), only the native half's answer about
  // the file decides whether the take is dropped.
  it.each([
    { answer: "gone", dropped: true },
    { answer: "there", dropped: false },
    { answer: "refused", dropped: false },
  ] as const)("a failed upload with the native answer $answer: dropped $dropped", async ({ answer, dropped }) => {
    const q = await loadQueue();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fileAnswer = answer;
    const mod = await import("../bridge/commands");
    vi.spyOn(mod, "uploadTakeOpus").mockRejectedValue(
      "opus encode failed: invalid WAV file: cannot read file: /rec/a.wav: No such file or directory (os error 2)",
    );
    q.enqueueUpload(take("a"));
    await advance(3000);
    expect(fileChecks).toEqual(["/rec/a.wav"]);
    const dropLine = warn.mock.calls.some((c) => String(c[0]).includes("WAV file is gone"));
    expect(dropLine).toBe(dropped);
    if (dropped) {
      expect(q.uploadQueueState.items).toEqual([]);
      expect(JSON.parse(storage.getItem(KEY)!)).toEqual([]);
      expect(q.untoldGiveUps()).toEqual([{ takeId: "a", phase: "opus", why: "gone" }]);
      await advance(60_000);
      expect(mod.uploadTakeOpus).toHaveBeenCalledTimes(1);
      return;
    }
    // Kept with the back-off, in storage too, and tried again.
    expect(q.uploadQueueState.items[0]).toMatchObject({ status: "pending", retryCount: 1 });
    expect(JSON.parse(storage.getItem(KEY)!)[0]).toMatchObject({ status: "pending", retryCount: 1 });
    expect(q.untoldGiveUps()).toEqual([]);
    await advance(6000);
    expect(mod.uploadTakeOpus).toHaveBeenCalledTimes(2);
  });

  it("a take out of reach waits with the back-off, across a restart, and goes up once it is back", async () => {
    const q = await loadQueue();
    outcomes = ["fail", "fail"];
    q.enqueueUpload(take("a"));
    await advance(3000);
    await advance(6000);
    expect(calls.map((c) => c.phase)).toEqual(["opus", "opus"]);
    expect(q.uploadQueueState.items[0]).toMatchObject({ status: "pending", retryCount: 2 });

    // The page restarts while the drive is still away; the next attempt fails too, then it is back.
    q.resetUploadQueueForTests(); // the old page ends; its stored list stays
    const again = await loadQueue();
    outcomes = ["fail"];
    again.resumeUploads();
    expect(again.uploadQueueState.items[0]).toMatchObject({ status: "pending", retryCount: 2 });
    await advance(60_000);
    expect(calls.map((c) => c.phase)).toEqual(["opus", "opus", "opus", "opus", "flac"]);
    expect(again.uploadQueueState.items).toEqual([]);
    expect(again.untoldGiveUps()).toEqual([]);
  });

  it("a take given up after its attempts is told once; told, it stays listed as failed", async () => {
    const q = await loadQueue();
    outcomes = Array(10).fill("fail");
    q.enqueueUpload(take("a"));
    await advance(20 * 60_000);
    expect(calls).toHaveLength(10);
    expect(q.untoldGiveUps()).toEqual([{ takeId: "a", phase: "opus", why: "attempts" }]);
    q.markGiveUpsTold();
    await advance(20 * 60_000);
    expect(q.untoldGiveUps()).toEqual([]);
    expect(q.failedUploadCount()).toBe(1);
  });

  it("signed out, no attempt is made and none is counted; signing in lets it go", async () => {
    const q = await loadQueue();
    token = null;
    q.enqueueUpload(take("a"));
    await advance(60_000);
    expect(calls).toHaveLength(0);
    expect(q.uploadQueueState.items[0]).toMatchObject({ status: "pending", retryCount: 0 });
    token = "tok-2";
    await advance(3000);
    expect(calls[0]).toMatchObject({ phase: "opus", token: "tok-2" });
  });

  it("a resumption while an upload runs does not start it a second time", async () => {
    const q = await loadQueue();
    outcomes = ["hang"];
    q.enqueueUpload(take("a"));
    await advance(3000);
    expect(JSON.parse(storage.getItem(KEY)!)[0].status).toBe("uploading");
    q.resumeUploads(); // the session opened again in the same page
    q.resumeUploads();
    await advance(30_000);
    expect(calls).toHaveLength(1);
    hanging.shift()!();
    await advance(3000);
    expect(calls.map((c) => c.phase)).toEqual(["opus", "flac"]);
  });

  it("after a restart: resumes in the phase it reached with its count; old items lose their token", async () => {
    storage.setItem(
      KEY,
      JSON.stringify([
        { ...take("a"), phase: "flac", retryCount: 3, lastAttemptMs: 0, status: "uploading", authToken: "old-secret" },
        { ...take("b"), retryCount: 0, status: "pending" }, // an older form: no phase
        "garbage",
      ]),
    );
    const q = await loadQueue();
    q.resumeUploads();
    const stored = storage.getItem(KEY)!;
    expect(stored).not.toContain("old-secret");
    expect(stored).not.toContain("authToken");
    expect(q.uploadQueueState.items.map((i) => [i.takeId, i.phase, i.retryCount, i.status])).toEqual([
      ["a", "flac", 3, "pending"],
      ["b", "opus", 0, "pending"],
    ]);
    for (const i of JSON.parse(stored)) expect(Object.keys(i)).toHaveLength(12);
    await advance(3000);
    expect(calls[0]).toMatchObject({ phase: "flac", takeId: "a", token: "tok-1" });
  });

  it("an empty or unreadable stored list leaves the list in memory as it is", async () => {
    const q = await loadQueue();
    outcomes = ["hang"];
    q.enqueueUpload(take("a"));
    storage.setItem(KEY, "{broken");
    q.resumeUploads();
    expect(q.uploadQueueState.items.map((i) => i.takeId)).toEqual(["a"]);
  });
});
