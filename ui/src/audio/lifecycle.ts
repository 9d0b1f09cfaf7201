// A session's life in the store: `initEngine` starts the engine for a project and restores its
// saved state, `cleanupAudio` ends the session. This module owns the reset of every piece of
// per-session state, so nothing of one session (downloads, marks, queued changes, the live-audio
// relay, meters) reaches the next.
import { batch } from "solid-js";
import { bridgeAvailable } from "../bridge";
import { initAudioEngine, loadLocalTakes, loadViewState, setStreamOnly, setTrackInputMonitor } from "../bridge/commands";
import { commit } from "./commit";
import { applySettingsDevices, refreshInputChannelCount } from "./devices";
import { resetDownloads } from "./downloads";
import { resetMirror } from "./engineMirror";
import { clearLivePeaks, ensureListeners, removeListeners, resetEvents } from "./events";
import { sessionLinks } from "./links";
import { resetMeters } from "./meterState";
import { finite, fromViewState, waveformOf, whole } from "./model";
import { beginRestore, cancelPendingSave, markRestored, writeViewState } from "./persistence";
import { detachPorts, ports } from "./ports";
import { fileRunningRecording, resetRecording, stopLiveAudio } from "./recording";
import { listenRecordingFailed, queueRecoveredTakes, stopListeningRecordingFailed } from "./recovery";
import { resetRemoteSettings } from "./remote";
import { regionsAsPlayed } from "./sharedState";
import { audioState, ignore, LOG, replaceMap, setState } from "./state";
import { resetTakeSwitches } from "./takes";
import type { SavedViewState, TakeEntry, TrackWaveform } from "./types";
import { resumeUploads } from "./uploadQueue";

// A session being left (its recording stopped and filed, its view state written). The next
// engine start waits for it, so the new engine never drops a take that is still being filed.
let leaving: Promise<void> | null = null;

// Everything of the session that is not a kept field, back to its start.
function resetSessionState(): void {
  resetDownloads();
  resetTakeSwitches();
  resetRemoteSettings();
  resetRecording();
  resetEvents();
  resetMeters();
}

export async function initEngine(sampleRate: number, projectId?: string | null): Promise<SavedViewState | null> {
  if (!bridgeAvailable) return null;
  if (leaving) await leaving;
  // Nothing is saved for the project until its saved state is in the store.
  beginRestore();
  const rate = whole(sampleRate, 44100);
  try {
    await initAudioEngine(rate);
  } catch (e) {
    markRestored(null); // nothing opens: received changes go on without waiting
    throw e;
  }
  resetMirror();
  resetSessionState();

  batch(() => {
    setState({
      initialized: true,
      sampleRate: rate,
      projectId: projectId ?? null,
      punchEnabled: false,
      punchInFrame: 0,
      punchOutFrame: 0,
      countIn: false,
      loopEnabled: false,
      loopStartFrame: 0,
      loopEndFrame: 0,
      recording: false,
      isRecordingLocally: false,
      playing: false,
      positionFrames: 0,
      currentTakeId: null,
      currentRecTrackId: null,
      streamStatus: "idle",
      syncStatus: "idle",
      syncMessage: "",
    });
    replaceMap("trackTakes", {});
    replaceMap("activeTakeId", {});
    replaceMap("trackWaveforms", {});
    replaceMap("trackUploadStatus", {});
    clearLivePeaks();
  });

  try {
    await ensureListeners();
    await listenRecordingFailed();
  } catch (e) {
    console.error(`${LOG} failed to register event listeners:`, e);
  }

  if (!projectId) {
    markRestored(null);
    return null;
  }
  try {
    await loadTakes(projectId);
    let v: SavedViewState | null = null;
    try {
      v = (await loadViewState(projectId)) as SavedViewState;
    } catch (e) {
      console.error(`${LOG} failed to restore view state:`, e);
      v = null;
    }
    if (v) await restoreViewState(v);
    // a new engine starts on the system's devices until one is applied
    else setState({ selectedInputDevice: null, selectedOutputDevice: null });
    await applySettingsDevices(v ? audioState.selectedInputDevice : null, v ? audioState.selectedOutputDevice : null);
    resumeUploads();
    return v;
  } finally {
    if (audioState.projectId === projectId) markRestored(projectId);
  }
}

async function loadTakes(projectId: string): Promise<void> {
  try {
    const loaded = await loadLocalTakes(projectId);
    const missing = new Set(loaded.missing.map((m) => m.take_id));
    const waveforms: Record<string, TrackWaveform> = {};
    const active: Record<string, string> = {};
    const takes: Record<string, TakeEntry[]> = {};
    for (const t of loaded.takes) {
      if (missing.has(t.take_id)) continue;
      const wf = waveformOf(t, t.start_frame);
      waveforms[t.track_id] = wf;
      active[t.track_id] = t.take_id;
      (takes[t.track_id] ??= []).push({ takeId: t.take_id, trackId: t.track_id, waveform: { ...wf }, wavPath: t.wav_path });
    }
    batch(() => {
      replaceMap("trackWaveforms", waveforms);
      replaceMap("activeTakeId", active);
      replaceMap("trackTakes", takes);
    });
    console.log(`${LOG} loaded ${loaded.takes.length - missing.size} saved takes, ${missing.size} missing`);
    if (missing.size > 0) console.log(`${LOG} takes have missing WAV files, will be re-synced`);
    queueRecoveredTakes(loaded, projectId);
  } catch (e) {
    console.error(`${LOG} failed to load saved takes:`, e);
  }
}

// The saved view state into the store, then into the engine in the table's order (refusals are
// not shown); the talkback volume and the playhead follow.
async function restoreViewState(v: SavedViewState): Promise<void> {
  const { positionFrames, ...fields } = fromViewState(v);
  const tb = finite(v.talkbackReceiveVolume, 0);
  await commit({ set: fields }, "restore", {
    engineView: (read) => {
      const played = regionsAsPlayed(read);
      // a device the project names is applied; none keeps the engine's default
      return (key, id) => (key === "selectedInputDevice" || key === "selectedOutputDevice" ? read(key) ?? undefined : played(key, id));
    },
  });
  sessionLinks.setTalkbackReceiveVolume(tb > 0 ? tb : 0.75);
  await refreshInputChannelCount();
  await commit({ set: { positionFrames } }, "restore", { noEngine: !(positionFrames && positionFrames > 0) });
}

// Leaving the session. A recording that still runs is stopped and its takes filed first, while the
// engine and the session's fields are still there; the live audio of a listener stops with its
// watchdog; then monitoring goes off, the view state is written at once and the listeners go.
export function cleanupAudio(): Promise<void> {
  if (!bridgeAvailable) return Promise.resolve();
  ports.tracksChanged = null;
  const run = (async () => {
    await fileRunningRecording();
    detachPorts();
    if (audioState.recording || audioState.streamStatus !== "idle") {
      setState({ recording: false, isRecordingLocally: false, currentRecTrackId: null });
      ignore(setStreamOnly(false));
      await stopLiveAudio();
    }
    resetMeters();
    for (const id of Object.keys(audioState.trackInputMonitor)) {
      if (audioState.trackInputMonitor[id]) ignore(setTrackInputMonitor(id, false));
    }
    cancelPendingSave();
    const pid = audioState.projectId;
    if (pid) {
      try {
        await writeViewState(pid);
      } catch {
        // a failed write on the way out is not shown
      }
    }
    markRestored(null); // left: nothing more is saved for it
    removeListeners();
    stopListeningRecordingFailed();
    resetSessionState();
  })();
  const p: Promise<void> = run.finally(() => {
    if (leaving === p) leaving = null;
  });
  leaving = p;
  return p;
}
