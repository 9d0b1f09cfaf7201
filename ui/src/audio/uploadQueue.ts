// The upload queue: every take recorded or imported here reaches the server in two phases (Opus
// proxy, then FLAC master), at most one new upload per tick, with back-off on failure, and the list
// survives a restart of the page in local storage.
import { createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import { getToken } from "../api/client";
import { isTakeFileGone, uploadTakeFlac, uploadTakeOpus } from "../bridge/commands";
import { liveRelay } from "../session/liveSend";
import {
  afterFailure,
  MAX_ATTEMPTS,
  normaliseQueueItem,
  parseStoredQueue,
  pickNextUpload,
  resumeItems,
  serialiseQueue,
  TICK_MS,
  type GivenUpUpload,
  type UploadQueueItem,
  type UploadTake,
} from "../lib/uploadTiming";

export type { GivenUpUpload, UploadQueueItem };

const LOG = "[upload-queue]";
export const UPLOAD_QUEUE_KEY = "sv:upload-queue";

export type EnqueueArgs = UploadTake;

const [uploadQueueState, setQueueState] = createStore<{ items: UploadQueueItem[] }>({ items: [] });
export { uploadQueueState };

// Takes whose native upload is running in this page. They are never started again while they
// run, whatever the stored list says (a resumption reads it while they go on).
const inFlight = new Set<string>();
let timer: ReturnType<typeof setInterval> | null = null;

// Uploads given up that the user has not been told of yet: the session shows them once, where it
// shows its other errors, whenever it is open.
const [untoldGiveUps, setUntoldGiveUps] = createSignal<GivenUpUpload[]>([]);
export { untoldGiveUps };
export function markGiveUpsTold(): void {
  setUntoldGiveUps([]);
}
function giveUp(takeId: string, phase: UploadQueueItem["phase"], why: GivenUpUpload["why"]): void {
  setUntoldGiveUps((list) => [...list, { takeId, phase, why }]);
}

// The clock, replaceable by tests.
let now = () => Date.now();
export function setQueueClock(clock: () => number): void {
  now = clock;
}

function items(): UploadQueueItem[] {
  return uploadQueueState.items;
}

function store(): void {
  try {
    globalThis.localStorage?.setItem(UPLOAD_QUEUE_KEY, serialiseQueue(items()));
  } catch {
    // a full or missing storage leaves the list in memory going on
  }
}

function setItems(next: UploadQueueItem[]): void {
  setQueueState("items", next);
  store();
  if (next.some((i) => i.status === "pending")) startTick();
}

function replaceItem(takeId: string, fn: (i: UploadQueueItem) => UploadQueueItem | null): void {
  const next: UploadQueueItem[] = [];
  for (const i of items()) {
    if (i.takeId !== takeId) next.push(i);
    else {
      const r = fn({ ...i });
      if (r) next.push(r);
    }
  }
  setItems(next);
}

function startTick(): void {
  if (timer !== null) return;
  timer = setInterval(tick, TICK_MS);
}

function stopTick(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

function tick(): void {
  if (!items().some((i) => i.status === "pending")) {
    stopTick();
    return;
  }
  void step();
}

async function step(): Promise<void> {
  const t = now();
  const item = pickNextUpload(items(), t, inFlight, liveRelay());
  if (!item) return;
  // Signed out: an attempt could only fail, so none is made and none is counted.
  const token = getToken() ?? "";
  if (token === "") return;
  const id = item.takeId;
  inFlight.add(id);
  replaceItem(id, (i) => ({ ...i, status: "uploading" }));
  const phase = item.phase;
  try {
    if (phase === "opus") {
      await uploadTakeOpus(
        item.takeId,
        item.trackId,
        item.projectId,
        item.wavPath,
        item.apiUrl,
        token,
        item.sampleRate,
        item.durationMs,
        item.startFrame,
      );
      console.log(`${LOG} Opus phase complete:`, id);
      inFlight.delete(id);
      replaceItem(id, (i) => ({ ...i, phase: "flac", status: "pending", retryCount: 0, lastAttemptMs: 0 }));
    } else {
      await uploadTakeFlac(
        item.takeId,
        item.trackId,
        item.projectId,
        item.wavPath,
        item.apiUrl,
        token,
        item.sampleRate,
      );
      console.log(`${LOG} FLAC phase complete, upload done:`, id);
      inFlight.delete(id);
      replaceItem(id, () => null);
    }
  } catch (e) {
    // Still this page's until it is decided what the failure means: a resumption meanwhile must
    // not start it again.
    if (await fileGone(item.wavPath)) {
      inFlight.delete(id);
      console.warn(`${LOG} dropping an upload whose WAV file is gone:`, id, e);
      replaceItem(id, () => null);
      giveUp(id, phase, "gone");
      return;
    }
    inFlight.delete(id);
    const n = item.retryCount + 1;
    console.warn(`${LOG} ${phase} failed (attempt ${n}/${MAX_ATTEMPTS}):`, id, e);
    const next = afterFailure(items().find((i) => i.takeId === id) ?? item, now());
    replaceItem(id, () => next);
    if (next.status === "failed") giveUp(id, phase, "attempts");
  }
}

// Only the native half can tell a file that is gone (its folder is there without it) from one
// that is out of reach for now (a drive not attached, a folder renamed away): the error text of a
// failed upload says neither. No answer is no proof, so the take is kept.
async function fileGone(wavPath: string): Promise<boolean> {
  try {
    return (await isTakeFileGone(wavPath)) === true;
  } catch {
    return false;
  }
}

export function enqueueUpload(args: EnqueueArgs): void {
  if (items().some((i) => i.takeId === args.takeId)) {
    console.log(`${LOG} duplicate enqueue skipped:`, args.takeId);
    return;
  }
  // Only what the stored list can hold is queued: an item kept in memory alone would be lost at
  // the next start.
  const item = normaliseQueueItem({
    takeId: args.takeId,
    trackId: args.trackId,
    projectId: args.projectId,
    wavPath: args.wavPath,
    apiUrl: args.apiUrl,
    sampleRate: args.sampleRate,
    durationMs: args.durationMs,
    startFrame: args.startFrame,
    phase: "opus",
    retryCount: 0,
    lastAttemptMs: 0,
    status: "pending",
  });
  if (!item) {
    console.error(`${LOG} cannot queue an upload without its take, track, project, file and rate:`, args.takeId);
    return;
  }
  setItems([...items(), item]);
}

export function resumeUploads(): void {
  let stored: string | null = null;
  try {
    stored = globalThis.localStorage?.getItem(UPLOAD_QUEUE_KEY) ?? null;
  } catch {
    stored = null;
  }
  // Merged, never replaced: the list in memory is the newer one (a take queued while the storage
  // refused a write is only there), and the stored list adds what an earlier run left.
  const held = new Set(items().map((i) => i.takeId));
  const fromStorage = parseStoredQueue(stored).filter((i) => !held.has(i.takeId));
  const list = resumeItems([...fromStorage, ...items()], inFlight);
  if (list.length === 0) return;
  console.log(`${LOG} resuming ${list.length} pending uploads`);
  setItems(list);
  startTick();
}

// A take is the queue's while it has an item in it (uploading, waiting or given up).
export function isQueued(takeId: string): boolean {
  return items().some((i) => i.takeId === takeId);
}

export function pendingUploadCount(): number {
  return items().filter((i) => i.status !== "failed").length;
}

export function failedUploadCount(): number {
  return items().filter((i) => i.status === "failed").length;
}

// Tests only: forget everything in memory (the stored list stays).
export function resetUploadQueueForTests(): void {
  stopTick();
  inFlight.clear();
  setQueueState("items", []);
  setUntoldGiveUps([]);
  now = () => Date.now();
}
