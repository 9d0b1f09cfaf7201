// A track's own takes: importing a file as a take, removing a track's audio and switching the
// take that plays on a track.
import { batch } from "solid-js";
import { getApiBase } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { importAudioFile, loadAudioFile, saveLocalTake, unloadTrack, type ImportSource } from "../bridge/commands";
import { toFrame } from "../lib/frames";
import { commit } from "./commit";
import { trackLoaded, trackUnloaded } from "./engineMirror";
import { markTakeUploaded } from "./downloads";
import { isCurrent, refusedLocally, sessionToken } from "./gate";
import { peakArgument, waveformOf, whole } from "./model";
import { audioState, deleteMapEntry, LOG, setMapEntry } from "./state";
import type { ImportContext } from "./types";
import { enqueueUpload } from "./uploadQueue";

export async function importTrackAudio(
  trackId: string,
  projectId: string,
  projectSampleRate: number,
  source: ImportSource,
  ctx: ImportContext = {},
): Promise<void> {
  if (!bridgeAvailable) return;
  const imp = await importAudioFile(trackId, whole(projectSampleRate, 44100), source);
  setMapEntry("trackWaveforms", trackId, waveformOf(imp, 0));
  await trackLoaded(trackId);
  console.log(
    `${LOG} imported audio, takeId:`,
    imp.take_id,
    "channels:",
    imp.channels,
    "peaks:",
    imp.peaks.length,
    imp.peaks_l.length,
    imp.peaks_r.length,
  );
  let wavPath = imp.wav_path;
  try {
    const saved = await saveLocalTake({
      projectId,
      takeId: imp.take_id,
      trackId,
      wavPath: imp.wav_path,
      startFrame: 0,
      durationFrames: imp.duration_frames,
      sampleRate: imp.sample_rate,
      projectName: ctx.projectName ?? "",
      trackName: ctx.trackName ?? "",
      trackNumber: whole(ctx.trackNumber, 0),
      bpm: whole(ctx.bpm, 0),
      beatsPerBar: whole(ctx.beatsPerBar, 0),
      channels: whole(imp.channels, 1, 65535),
      peaks: peakArgument(imp.peaks),
      peaksL: peakArgument(imp.peaks_l),
      peaksR: peakArgument(imp.peaks_r),
    });
    wavPath = saved.wav_path;
  } catch (e) {
    console.error(`${LOG} failed to save imported take to manifest:`, e);
  }
  markTakeUploaded(imp.take_id);
  try {
    enqueueUpload({
      takeId: imp.take_id,
      trackId,
      projectId,
      wavPath,
      apiUrl: getApiBase(),
      sampleRate: whole(projectSampleRate, 44100),
      durationMs: imp.duration_ms,
      startFrame: 0,
    });
  } catch (e) {
    console.error(`${LOG} failed to enqueue import upload:`, e);
  }
}

export async function unloadTrackAudio(trackId: string): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    await unloadTrack(trackId);
  } catch {
    // nothing was loaded, or there is no engine
  }
  trackUnloaded(trackId);
  deleteMapEntry("trackWaveforms", trackId);
}

// Per track, the number of switches started; a switch whose file loads after a later one started
// is dropped. A session's end forgets them.
let activeTakeCounters = new Map<string, number>();

export function resetTakeSwitches(): void {
  activeTakeCounters = new Map();
}

export async function setActiveTake(trackId: string, takeId: string): Promise<void> {
  if (!bridgeAvailable || refusedLocally("take choice")) return;
  const entry = (audioState.trackTakes[trackId] ?? []).find((t) => t.takeId === takeId);
  if (!entry) return;
  const counters = activeTakeCounters;
  const token = sessionToken();
  const n = (counters.get(trackId) ?? 0) + 1;
  counters.set(trackId, n);
  if (entry.wavPath) {
    await loadAudioFile(trackId, entry.wavPath, undefined, toFrame(entry.waveform.startFrame));
    await trackLoaded(trackId);
  }
  if (counters.get(trackId) !== n || counters !== activeTakeCounters || !isCurrent(token)) return;
  setMapEntry("trackWaveforms", trackId, { ...entry.waveform });
  await commit({ entries: [["activeTakeId", trackId, takeId]] }, "local", { noEngine: true });
}

// Another participant's or the server's choice of a track's take: its file loads (a refusal is
// not shown) and it becomes the track's waveform. An unknown take changes nothing.
export async function showRemoteTake(trackId: string, takeId: string, engine: boolean, token = sessionToken()): Promise<boolean> {
  const entry = (audioState.trackTakes[trackId] ?? []).find((t) => t.takeId === takeId);
  if (!entry) return false;
  if (engine && entry.wavPath) {
    try {
      await loadAudioFile(trackId, entry.wavPath, undefined, toFrame(entry.waveform.startFrame));
    } catch {
      // applied from elsewhere: refusals are not shown
    }
    if (!isCurrent(token)) return false;
  }
  batch(() => {
    setMapEntry("trackWaveforms", trackId, { ...entry.waveform });
    setMapEntry("activeTakeId", trackId, takeId);
  });
  return true;
}
