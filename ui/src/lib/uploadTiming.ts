// Timing, back-off and item form of the upload queue, kept free of storage, clocks and commands so
// that they can be tested on their own.

export const MAX_ATTEMPTS = 10;
export const BACKOFF_BASE_MS = 1000;
export const BACKOFF_CAP_MS = 300_000;
export const TICK_MS = 3000;

export type UploadPhase = "opus" | "flac";
export type UploadStatus = "pending" | "uploading" | "failed";

// What a take brings to the queue.
export interface UploadTake {
  takeId: string;
  trackId: string;
  projectId: string;
  wavPath: string;
  apiUrl: string;
  sampleRate: number;
  durationMs: number;
  startFrame: number;
}

// A take in the queue with its progress.
export interface UploadQueueItem extends UploadTake {
  phase: UploadPhase;
  retryCount: number;
  lastAttemptMs: number;
  status: UploadStatus;
}

export const QUEUE_ITEM_KEYS = [
  "takeId",
  "trackId",
  "projectId",
  "wavPath",
  "apiUrl",
  "sampleRate",
  "durationMs",
  "startFrame",
  "phase",
  "retryCount",
  "lastAttemptMs",
  "status",
] as const;

export function backoffMs(retryCount: number): number {
  return Math.min(BACKOFF_BASE_MS * 2 ** Math.max(0, retryCount), BACKOFF_CAP_MS);
}

export function isDue(item: UploadQueueItem, now: number): boolean {
  return now - item.lastAttemptMs >= backoffMs(item.retryCount);
}

// The first item in list order that is pending, due and not already running.
// While live audio streams (`live`), masters wait: a FLAC upload would crowd the stream out of
// the uplink. Proxies still go, and first, so the others get the take.
export function pickNextUpload(
  items: readonly UploadQueueItem[],
  now: number,
  inFlight: ReadonlySet<string>,
  live = false,
): UploadQueueItem | undefined {
  return items.find(
    (i) => i.status === "pending" && !inFlight.has(i.takeId) && isDue(i, now) && !(live && i.phase === "flac"),
  );
}

function wholeNumber(v: unknown, fallback: number): number {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return fallback;
  return Math.min(Math.round(v), Number.MAX_SAFE_INTEGER);
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v.length > 0 ? v : undefined;
}

// An item reduced to exactly its twelve keys, with defaults for what an older form lacks; keys of
// any other name (an access token, for one) never survive. Null when the take cannot be uploaded
// from what is there.
export function normaliseQueueItem(raw: unknown): UploadQueueItem | null {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const takeId = text(r.takeId);
  const trackId = text(r.trackId);
  const projectId = text(r.projectId);
  const wavPath = text(r.wavPath);
  if (!takeId || !trackId || !projectId || !wavPath) return null;
  const sampleRate = wholeNumber(r.sampleRate, 0);
  if (sampleRate <= 0 || sampleRate > 0xffffffff) return null;
  const status: UploadStatus =
    r.status === "uploading" || r.status === "failed" ? r.status : "pending";
  return {
    takeId,
    trackId,
    projectId,
    wavPath,
    apiUrl: typeof r.apiUrl === "string" ? r.apiUrl : "",
    sampleRate,
    durationMs: wholeNumber(r.durationMs, 0),
    startFrame: wholeNumber(r.startFrame, 0),
    phase: r.phase === "flac" ? "flac" : "opus",
    retryCount: wholeNumber(r.retryCount, 0),
    lastAttemptMs: wholeNumber(r.lastAttemptMs, 0),
    status,
  };
}

// The stored text read back as a list of items: anything unreadable is an empty list, unusable
// entries are skipped, and a take listed twice keeps its first entry.
export function parseStoredQueue(stored: string | null): UploadQueueItem[] {
  if (!stored) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: UploadQueueItem[] = [];
  const ids = new Set<string>();
  for (const raw of value) {
    const item = normaliseQueueItem(raw);
    if (item && !ids.has(item.takeId)) {
      ids.add(item.takeId);
      out.push(item);
    }
  }
  return out;
}

export function serialiseQueue(items: readonly UploadQueueItem[]): string {
  const out: UploadQueueItem[] = [];
  for (const i of items) {
    const n = normaliseQueueItem(i);
    if (n) out.push(n);
  }
  return JSON.stringify(out);
}

// What a resumption makes of the stored list. Uploads that were running when the page ended go
// back to pending, except those still running in this page (they must not start twice). A take
// that was given up is tried again with a fresh count, so it is not lost for the others.
export function resumeItems(
  items: readonly UploadQueueItem[],
  inFlight: ReadonlySet<string>,
): UploadQueueItem[] {
  return items.map((i) => {
    if (inFlight.has(i.takeId)) return { ...i, status: "uploading" };
    if (i.status === "failed") return { ...i, status: "pending", retryCount: 0, lastAttemptMs: 0 };
    if (i.status === "uploading") return { ...i, status: "pending" };
    return { ...i };
  });
}

// The item after a failed attempt at time now.
export function afterFailure(item: UploadQueueItem, now: number): UploadQueueItem {
  const retryCount = item.retryCount + 1;
  return {
    ...item,
    retryCount,
    lastAttemptMs: now,
    status: retryCount >= MAX_ATTEMPTS ? "failed" : "pending",
  };
}

// An upload the queue stopped trying, in the phase it had reached: its file was gone, or every
// attempt of that phase failed.
export interface GivenUpUpload {
  takeId: string;
  phase: UploadPhase;
  why: "gone" | "attempts";
}

// What the user is told of uploads given up, in one line. A take that lost its file after its
// proxy went up reached the others, but only as the proxy.
export function giveUpNotice(list: readonly GivenUpUpload[]): string | null {
  if (list.length === 0) return null;
  const count = (why: GivenUpUpload["why"], phase: UploadPhase) => list.filter((g) => g.why === why && g.phase === phase).length;
  const failed = list.filter((g) => g.why === "attempts").length;
  const goneFirst = count("gone", "opus");
  const goneMaster = count("gone", "flac");
  const parts: string[] = [];
  if (failed === 1) parts.push("A take could not be uploaded; it is tried again at the next start.");
  else if (failed > 1) parts.push(`${failed} takes could not be uploaded; they are tried again at the next start.`);
  if (goneFirst === 1) parts.push("A take's file was removed before its upload; the others won't get it.");
  else if (goneFirst > 1) parts.push(`${goneFirst} takes' files were removed before their upload; the others won't get them.`);
  if (goneMaster === 1) parts.push("A take's file was removed before its master went up; the others have its proxy only.");
  else if (goneMaster > 1) parts.push(`${goneMaster} takes' files were removed before their masters went up; the others have their proxies only.`);
  return parts.join(" ");
}
