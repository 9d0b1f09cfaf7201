// Takes the native half finished from an interrupted recording when the project's takes were
// loaded, and a recording whose capture could not be written (a full disk): what the page does
// with each.
import { getApiBase } from "../api/client";
import { listenEvent, type UnlistenFn } from "../bridge";
import type { LocalTake } from "../bridge/records";
import { markTakeUploaded } from "./downloads";
import { currentStopContext } from "./ports";
import { showRecordingError, stopRecordingSession } from "./recording";
import { audioState, LOG } from "./state";
import { enqueueUpload } from "./uploadQueue";

export const RECOVERED_TAKES_TEXT = "Takes from an interrupted recording were recovered and are being uploaded.";

// The takes of a load_local_takes reply that it recovered (an older native half sends no list).
export function recoveredTakes(loaded: { takes: LocalTake[]; recovered?: unknown }): LocalTake[] {
  const ids = new Set(Array.isArray(loaded.recovered) ? loaded.recovered.filter((x) => typeof x === "string") : []);
  return loaded.takes.filter((t) => ids.has(t.take_id));
}

// Per track, the newest take recovered at this open: the take its recording made active, which
// the shared state fetched next must not put back to an older one.
let recoveredActive = new Map<string, string>();

export function takeRecoveredChoices(): Map<string, string> {
  const m = recoveredActive;
  recoveredActive = new Map();
  return m;
}

// Recovered takes go up like fresh ones, and the user is told once where the recording error shows.
export function queueRecoveredTakes(loaded: { takes: LocalTake[]; recovered?: unknown }, projectId: string): void {
  const takes = recoveredTakes(loaded);
  recoveredActive = new Map(takes.map((t) => [t.track_id, t.take_id]));
  for (const t of takes) {
    markTakeUploaded(t.take_id);
    enqueueUpload({
      takeId: t.take_id,
      trackId: t.track_id,
      projectId,
      wavPath: t.wav_path,
      apiUrl: getApiBase(),
      sampleRate: t.sample_rate,
      durationMs: t.duration_ms,
      startFrame: t.start_frame,
    });
  }
  if (takes.length > 0) {
    console.log(`${LOG} recovered ${takes.length} take(s) of an interrupted recording`);
    showRecordingError(RECOVERED_TAKES_TEXT, 10000);
  }
}

let failedUnlisten: UnlistenFn | null = null;

// "recording-failed": the capture ended early; the transport plays on. Say why and file what was
// captured.
export async function listenRecordingFailed(): Promise<void> {
  if (failedUnlisten) return;
  failedUnlisten = await listenEvent<{ error?: unknown }>("recording-failed", (e) => {
    const error = e.payload && typeof e.payload.error === "string" ? e.payload.error : "Recording stopped";
    console.error(`${LOG} recording stopped:`, error);
    showRecordingError(error, 15000);
    if (audioState.isRecordingLocally) void stopRecordingSession(currentStopContext()).catch(() => {});
  });
}

export function stopListeningRecordingFailed(): void {
  failedUnlisten?.();
  failedUnlisten = null;
}
