// The engine's events: "transport-position" (playhead, meters, the live take's peaks) and
// "upload-progress", listened to while a session is open.
import { batch } from "solid-js";
import { listenEvent, type UnlistenFn } from "../bridge";
import type { TransportPosition, UploadProgress } from "../bridge/records";
import { toFrame } from "../lib/frames";
import { sharedLocked } from "./gate";
import { sessionLinks } from "./links";
import { decaying, runBallistics } from "./meterState";
import { EMPTY_PEAKS, LOG, setMapEntry, setState } from "./state";

const LIVE_PEAKS_CAP = 160_000;

let eventCount = 0;
let positionUnlisten: UnlistenFn | null = null;
let uploadUnlisten: UnlistenFn | null = null;
let listening: Promise<void> | null = null;

// Live peaks live in a buffer twice the cap; the store holds a view of its filled part.
let peakBuf = new Float32Array(0);
let peakStart = 0;
let peakEnd = 0;

export function clearLivePeaks(): void {
  peakStart = 0;
  peakEnd = 0;
  setState("liveRecPeaks", EMPTY_PEAKS);
}

function appendLivePeaks(values: ReadonlyArray<number | null>): void {
  let n = values.length;
  let from = 0;
  if (n > LIVE_PEAKS_CAP) {
    from = n - LIVE_PEAKS_CAP;
    n = LIVE_PEAKS_CAP;
  }
  if (peakBuf.length === 0) peakBuf = new Float32Array(2 * LIVE_PEAKS_CAP);
  if (peakEnd + n > peakBuf.length) {
    // keep only what will remain after this append, moved to the front
    const keep = Math.min(peakEnd - peakStart, LIVE_PEAKS_CAP - n);
    peakBuf.copyWithin(0, peakEnd - keep, peakEnd);
    peakStart = 0;
    peakEnd = keep;
  }
  for (let i = 0; i < n; i++) {
    const v = values[from + i];
    peakBuf[peakEnd + i] = typeof v === "number" ? v : 0;
  }
  peakEnd += n;
  if (peakEnd - peakStart > LIVE_PEAKS_CAP) peakStart = peakEnd - LIVE_PEAKS_CAP;
  setState("liveRecPeaks", peakBuf.subarray(peakStart, peakEnd));
}

// One "transport-position" event. Exported for the benchmark and the tests that feed events.
export function handleTransportPosition(p: TransportPosition): void {
  eventCount++;
  if (eventCount <= 3 || eventCount % 30 === 0) {
    console.log(`${LOG} playhead event`, p.position_frames, "playing:", p.playing);
  }
  batch(() => {
    if (p.playing) setState("positionFrames", p.position_frames);
    setState("playing", p.playing);
    // The playing participant's position keeps the others in step; a listener's own transport
    // follows the recorder's stream and must not steer anyone.
    if (p.playing && eventCount % 60 === 0 && !sharedLocked()) {
      sessionLinks.reportPosition(toFrame(p.position_frames));
    }
    if (p.track_meters && !decaying()) runBallistics(p.track_meters, Date.now());
    if (p.rec_peaks && p.rec_peaks.length > 0) appendLivePeaks(p.rec_peaks);
  });
}

export function ensureListeners(): Promise<void> {
  if (positionUnlisten && uploadUnlisten) return Promise.resolve();
  if (listening) return listening;
  console.log(`${LOG} setting up playhead listener`);
  listening = (async () => {
    try {
      if (!positionUnlisten) {
        positionUnlisten = await listenEvent<TransportPosition>("transport-position", (e) =>
          handleTransportPosition(e.payload),
        );
      }
      if (!uploadUnlisten) {
        uploadUnlisten = await listenEvent<UploadProgress>("upload-progress", (e) => {
          if (e.payload && typeof e.payload.take_id === "string") {
            setMapEntry("trackUploadStatus", e.payload.take_id, e.payload.status);
          }
        });
      }
      console.log(`${LOG} playhead listener registered`);
    } finally {
      listening = null;
    }
  })();
  return listening;
}

export function removeListeners(): void {
  positionUnlisten?.();
  uploadUnlisten?.();
  positionUnlisten = null;
  uploadUnlisten = null;
}

// A new session counts its events from one again.
export function resetEvents(): void {
  eventCount = 0;
}
