// Recording: starting and stopping this participant's take, filing every recorded pass on this
// computer and in the upload queue, and the live audio that goes out while it runs.
import { batch } from "solid-js";
import { produce } from "solid-js/store";
import { bridgeAvailable } from "../bridge";
import {
  discardRecording,
  loadAudioFile,
  saveLocalTake,
  setStreamOnly,
  startRecording,
  startStreamSender,
  stopRecording,
  stopStreaming,
} from "../bridge/commands";
import type { LoadedAudio, LocalTake, RecordingSummary } from "../bridge/records";
import { toFrame } from "../lib/frames";
import { takesToFile } from "../lib/loopPasses";
import { commit } from "./commit";
import { markTakeUploaded } from "./downloads";
import { trackLoaded } from "./engineMirror";
import { clearLivePeaks } from "./events";
import { isCurrent, isListening, refusedLocally, sessionToken, sharedLocked } from "./gate";
import { beginHold, releaseHeld } from "./held";
import { sessionLinks } from "./links";
import { startMeterDecay, stopMeterDecay } from "./meterState";
import { cleanPeaks, errorText, whole } from "./model";
import { pushSharedStateNow } from "./persistence";
import { currentStopContext } from "./ports";
import { audioState, engineReady, ignore, LOG, setMapEntry, setState } from "./state";
import type { StopContext, TakeEntry, TrackWaveform } from "./types";
import { enqueueUpload } from "./uploadQueue";

let stopping: Promise<void> | null = null;
// A start of this participant's take while the engine has not answered yet: `lost` once another
// participant's take began meanwhile; `done` resolves once the start is over either way.
let starting: { lost: boolean; done: Promise<void> } | null = null;
// The server took the running take (its start came back to this page) or it ran on through a
// lost socket: another's start that arrives later never discards it.
let takeKept = false;
export function keepRunningTake(): void {
  if (audioState.isRecordingLocally) takeKept = true;
}

// The server's text, shown also when this participant's start never reached it.
export const ANOTHER_RECORDS = "Another participant is recording; wait until they stop";
let recordingErrorTimer: ReturnType<typeof setTimeout> | null = null;

export function resetRecording(): void {
  clearWhenTakeEnds = false;
  if (recordingErrorTimer !== null) clearTimeout(recordingErrorTimer);
  recordingErrorTimer = null;
  setState("recordingError", undefined);
}

// A line that says why this participant's Record did nothing stays while the take that won runs.
let clearWhenTakeEnds = false;

// One line where the recording error appears, cleared after `ms`; with `untilTakeEnds`, not
// before the take this page listens to has ended.
export function showRecordingError(msg: string, ms: number, untilTakeEnds = false): void {
  setState("recordingError", msg);
  clearWhenTakeEnds = false;
  if (recordingErrorTimer !== null) clearTimeout(recordingErrorTimer);
  recordingErrorTimer = setTimeout(() => {
    recordingErrorTimer = null;
    if (untilTakeEnds && isListening()) {
      clearWhenTakeEnds = true;
      return;
    }
    setState("recordingError", undefined);
  }, ms);
}

// Why this participant's Record did nothing: another's take runs, for as long as it does.
export function showRecordRefused(msg: string): void {
  showRecordingError(msg, 5000, true);
}

// The take this page listened to is over: a refusal shown for it goes.
export function listenedTakeEnded(): void {
  if (!clearWhenTakeEnds) return;
  clearWhenTakeEnds = false;
  setState("recordingError", undefined);
}

export async function startRecordingSession(): Promise<void> {
  if (!bridgeAvailable || refusedLocally("recording") || starting || audioState.recording) return;
  const projectId = audioState.projectId;
  if (!projectId) return;
  const token = sessionToken();
  const startFrame = toFrame(audioState.punchEnabled ? audioState.punchInFrame : audioState.positionFrames);
  let finish = () => {};
  const attempt = { lost: false, done: new Promise<void>((r) => (finish = r)) };
  starting = attempt;
  let started: { take_id: string; track_id: string };
  try {
    started = await startRecording(projectId);
  } catch (e) {
    const msg = errorText(e, "Recording failed");
    console.error(`${LOG} start recording failed:`, msg);
    if (!attempt.lost) showRecordingError(msg, 5000);
    starting = null;
    finish();
    return;
  }
  // Another participant's take began while the engine started (or the session was left): this
  // take never was. The others were not told of it, and the engine goes to follow theirs.
  if (attempt.lost || sharedLocked() || !isCurrent(token)) {
    console.log(`${LOG} start overtaken by another participant's take; discarding it`);
    await discardQuietly();
    if (isCurrent(token)) showRecordRefused(ANOTHER_RECORDS);
    starting = null;
    finish();
    return;
  }
  starting = null;
  finish();
  takeKept = false;
  beginHold(started.track_id);
  batch(() => {
    setState({
      recording: true,
      isRecordingLocally: true,
      playing: true,
      currentTakeId: started.take_id,
      currentRecTrackId: started.track_id,
      recordingStartFrame: startFrame,
    });
    stopMeterDecay();
    clearLivePeaks();
  });
  sessionLinks.sendSessionSetting({ type: "start_recording", track_id: started.track_id, start_frame: startFrame });
  sessionLinks.autoMuteTalkback();
  void (async () => {
    try {
      await startStreamSender(audioState.sampleRate);
      await sessionLinks.startAudioStreaming();
      setState("streamStatus", "streaming");
      console.log(`${LOG} streaming started (sender)`);
    } catch (e) {
      setState("streamStatus", "error");
      console.error(`${LOG} stream start failed:`, e);
    }
  })();
}

async function discardQuietly(): Promise<void> {
  try {
    await discardRecording();
  } catch (e) {
    console.error(`${LOG} discarding the recording failed:`, e);
  }
}

// Another participant's take began first (the server relayed its start, or refused this one's):
// this participant's start still under way, or its take already running, is dropped with its
// files; nothing is filed and no stop is sent (the server never took this take, and an owner's
// stop would end the other's). The received changes held for it apply, but the transport now
// follows the other take. Resolves, once the engine has stopped, with whether this participant
// may now listen: false while its own take runs on (one the server took, one that ran through a
// lost socket, or one being stopped and filed).
export async function yieldRecording(): Promise<boolean> {
  if (starting) {
    starting.lost = true;
    await starting.done;
    return true;
  }
  if (!audioState.isRecordingLocally) return true;
  if (stopping) return true;
  if (takeKept) {
    console.warn(`${LOG} another participant's start came while this take runs on; keeping this take`);
    return false;
  }
  console.log(`${LOG} another participant's take began first; discarding this one`);
  setState({ recording: false, isRecordingLocally: false, playing: false, currentTakeId: null, currentRecTrackId: null });
  await discardQuietly();
  startMeterDecay();
  void stopLiveAudio();
  sessionLinks.autoUnmuteTalkback();
  showRecordRefused(ANOTHER_RECORDS);
  releaseHeld((key) => key === "transport");
  return true;
}

// Stops the live audio both ways: the page's relay (sender or receiver, with its watchdog) and
// the native stream.
export async function stopLiveAudio(): Promise<void> {
  try {
    await sessionLinks.stopAudioStreaming();
    await stopStreaming();
    setState("streamStatus", "idle");
    console.log(`${LOG} streaming stopped`);
  } catch (e) {
    console.error(`${LOG} stream stop failed:`, e);
  }
}

// Resolves once every take of the recording is filed. A second call while a stop is under way
// waits for that one instead of stopping again.
export function stopRecordingSession(ctx: StopContext): Promise<void> {
  if (!engineReady()) return Promise.resolve();
  if (stopping) return stopping;
  const p = stopAndFile(ctx).finally(() => {
    if (stopping === p) stopping = null;
  });
  stopping = p;
  return p;
}

export const isStopping = () => stopping !== null;

async function fileTake(
  t: ReturnType<typeof takesToFile>[number],
  recordedTrack: string,
  projectId: string,
  ctx: StopContext,
): Promise<TakeEntry> {
  const startFrame = toFrame(t.startFrame);
  const saved: LocalTake = await saveLocalTake({
    projectId,
    takeId: t.takeId,
    trackId: t.trackId,
    wavPath: t.wavPath,
    startFrame,
    durationFrames: toFrame(t.durationFrames),
    sampleRate: audioState.sampleRate,
    projectName: ctx.projectName,
    trackName: ctx.trackName,
    trackNumber: whole(ctx.trackNumber, 1),
    bpm: whole(ctx.bpm, 120),
    beatsPerBar: whole(ctx.beatsPerBar, 4),
    channels: whole(t.channels, 1, 65535),
  });
  console.log(`${LOG} take saved:`, saved.wav_path);
  const loaded: LoadedAudio = await loadAudioFile(recordedTrack, saved.wav_path, undefined, startFrame);
  await trackLoaded(recordedTrack);
  const waveform: TrackWaveform = {
    peaks: cleanPeaks(saved.peaks),
    channels: loaded.channels > 0 ? loaded.channels : 1,
    durationMs: saved.duration_ms,
    durationFrames: saved.duration_frames,
    sampleRate: saved.sample_rate,
    startFrame,
  };
  if (loaded.peaks_l && loaded.peaks_l.length > 0) waveform.peaksL = cleanPeaks(loaded.peaks_l);
  if (loaded.peaks_r && loaded.peaks_r.length > 0) waveform.peaksR = cleanPeaks(loaded.peaks_r);
  const entry: TakeEntry = { takeId: t.takeId, trackId: recordedTrack, waveform, wavPath: saved.wav_path };
  setState(
    produce((s) => {
      (s.trackTakes[recordedTrack] ??= []).push(entry);
    }),
  );
  markTakeUploaded(t.takeId);
  enqueueUpload({
    takeId: t.takeId,
    trackId: t.trackId,
    projectId,
    wavPath: saved.wav_path,
    apiUrl: ctx.apiUrl,
    sampleRate: audioState.sampleRate,
    durationMs: saved.duration_ms,
    startFrame,
  });
  return entry;
}

async function stopAndFile(ctx: StopContext): Promise<void> {
  // The stop names the take it ends, as its start announced it.
  const named = { track_id: audioState.currentRecTrackId ?? "", start_frame: audioState.recordingStartFrame };
  const summary: RecordingSummary = await stopRecording();
  const recordedTrack = summary.track_id;
  // The engine stopped its transport with the take, and its meters fall from here.
  setState({ recording: false, isRecordingLocally: false, playing: false, currentTakeId: null, currentRecTrackId: null });
  startMeterDecay();
  sessionLinks.stopOwnTake(named, toFrame(audioState.positionFrames));
  void stopLiveAudio();
  sessionLinks.autoUnmuteTalkback();

  const takes = takesToFile(summary);
  console.log(`${LOG} saving`, takes.length, "take(s), startFrame:", summary.start_frame);
  const projectId = ctx.projectId || audioState.projectId || "";
  let last: TakeEntry | null = null;
  for (const t of takes) {
    try {
      last = await fileTake(t, recordedTrack, projectId, ctx);
    } catch (e) {
      console.error(`${LOG} failed to save/load take:`, t.takeId, e);
    }
  }
  if (last) {
    const { takeId, waveform } = last;
    setMapEntry("trackWaveforms", recordedTrack, { ...waveform });
    // The take just recorded is the track's take for everyone, also at the next open: the others
    // hear of the choice, and the shared state and the view state keep it.
    await commit({ entries: [["activeTakeId", recordedTrack, takeId]] }, "local", { noEngine: true });
  }
  // The others' changes held back during the take; the take just filed supersedes a choice of
  // another take on its track, also in the server's copy of the shared state that a catch-up held
  // meanwhile (a socket that came back mid-take) reads.
  if (last) await pushSharedStateNow();
  releaseHeld((key) => last !== null && key === `active_take:${recordedTrack}`);
}

export async function exitStreamOnlyMode(): Promise<void> {
  if (!bridgeAvailable) return;
  if (!audioState.recording || audioState.isRecordingLocally) return;
  console.warn(`${LOG} exiting stream-only mode due to silence timeout`);
  setState({ recording: false, currentRecTrackId: null });
  listenedTakeEnded();
  ignore(setStreamOnly(false));
}

// Stops and files a recording of this participant that is still running (or waits for a stop that
// is already under way). Used when the session is left and before the page reloads after a 401.
export async function fileRunningRecording(): Promise<void> {
  if (!engineReady()) return;
  if (!stopping && !audioState.isRecordingLocally) return;
  try {
    await stopRecordingSession(currentStopContext());
  } catch (e) {
    console.error(`${LOG} failed to stop the recording while leaving:`, e);
  }
}
