// A session's life in the store: `initEngine` starts the engine for a project and restores its
// saved state, `cleanupAudio` ends the session. This module owns the reset of every piece of
// per-session state, so nothing of one session (downloads, marks, queued changes, the live-audio
// relay, meters) reaches the next.
import { batch } from "solid-js";
import { bridgeAvailable } from "../bridge";
import { initAudioEngine, loadLocalTakes, loadViewState, setStreamOnly, setTrackInputMonitor } from "../bridge/commands";
import { commit } from "./commit";
import { applySessionDevices, refreshInputChannelCount, setProjectDevices } from "./devices";
import { resetDownloads } from "./downloads";
import { resetMirror, trackLoaded } from "./engineMirror";
import { clearLivePeaks, ensureListeners, removeListeners, resetEvents } from "./events";
import { sessionLinks } from "./links";
import { resetMeters } from "./meterState";
import { finite, fromViewState, waveformOf, whole } from "./model";
import { isCurrent, nextSessionToken, setOpening } from "./gate";
import { dropHeld } from "./held";
import { beginRestore, cancelPendingSave, holdChanges, markRestored, restorePending, writeViewState } from "./persistence";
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
// The token of the session that the screen began and is still opening.
let pageSession: number | null = null;

// Everything of the session that is not a kept field, back to its start.
function resetSessionState(): void {
  resetDownloads();
  resetTakeSwitches();
  resetRecording();
  resetEvents();
  resetMeters();
}

// A new session: work of the one before stops at its next wait, and received changes wait for
// this one's restore.
function newSession(): number {
  const token = nextSessionToken();
  dropHeld();
  resetRemoteSettings();
  holdChanges();
  setOpening(true);
  return token;
}

// The session screen begins its session before it connects, so that a change received before the
// engine starts waits for the restore instead of being wiped by it, and until `endOpening` the
// shared controls stay locked (the loading screen's shortcuts do nothing).
export function beginSession(): void {
  if (!bridgeAvailable) return;
  pageSession = newSession();
}

// The screen's opening is over (done or failed): the controls unlock, and received changes no
// longer wait for a restore that will not come.
export function endOpening(): void {
  const token = pageSession;
  pageSession = null;
  if (token === null || !isCurrent(token)) return;
  if (restorePending()) markRestored(null);
  setOpening(false);
}

export async function initEngine(sampleRate: number, projectId?: string | null): Promise<SavedViewState | null> {
  if (!bridgeAvailable) return null;
  const own = pageSession === null || !isCurrent(pageSession);
  const token = own ? newSession() : pageSession!;
  const alive = () => isCurrent(token);
  // Done here, not in the finally below, when this opening is the current one.
  const finish = (restoredProject: string | null) => {
    if (!alive()) return;
    if (restorePending()) markRestored(restoredProject);
    if (own) setOpening(false);
  };
  if (leaving) await leaving;
  if (!alive()) return null;
  resetSessionState();
  // Nothing is saved for the project until its saved state is in the store.
  beginRestore();
  const rate = whole(sampleRate, 44100);
  try {
    await initAudioEngine(rate);
  } catch (e) {
    finish(null); // nothing opens: received changes go on without waiting
    throw e;
  }
  if (!alive()) return null;
  resetMirror();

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
  if (!alive()) return null;

  if (!projectId) {
    finish(null);
    return null;
  }
  try {
    await loadTakes(projectId, alive);
    if (!alive()) return null;
    let v: SavedViewState | null = null;
    try {
      v = (await loadViewState(projectId)) as SavedViewState;
    } catch (e) {
      console.error(`${LOG} failed to restore view state:`, e);
      v = null;
    }
    if (!alive()) return null;
    // No saved state (or none readable): the project starts from the defaults, never with the
    // mix of the project open before.
    await restoreViewState(v ?? {}, alive);
    if (!alive()) return null;
    await applySessionDevices(alive);
    if (!alive()) return null;
    resumeUploads();
    return v;
  } finally {
    finish(projectId);
  }
}

async function loadTakes(projectId: string, alive: () => boolean): Promise<void> {
  try {
    const loaded = await loadLocalTakes(projectId);
    if (!alive()) return;
    const missing = new Set(loaded.missing.map((m) => m.take_id));
    const unplayable = new Map((loaded.unplayable ?? []).map((u) => [u.take_id, u.error]));
    const waveforms: Record<string, TrackWaveform> = {};
    const active: Record<string, string> = {};
    const takes: Record<string, TakeEntry[]> = {};
    for (const t of loaded.takes) {
      if (missing.has(t.take_id)) continue;
      const wf = waveformOf(t, t.start_frame);
      waveforms[t.track_id] = wf;
      active[t.track_id] = t.take_id;
      const error = unplayable.get(t.take_id);
      (takes[t.track_id] ??= []).push({
        takeId: t.take_id,
        trackId: t.track_id,
        waveform: { ...wf },
        wavPath: t.wav_path,
        ...(error ? { error } : {}),
      });
    }
    // the restore that follows sends these tracks' mix
    for (const id of Object.keys(takes)) void trackLoaded(id, true);
    batch(() => {
      replaceMap("trackWaveforms", waveforms);
      replaceMap("activeTakeId", active);
      replaceMap("trackTakes", takes);
    });
    console.log(`${LOG} loaded ${loaded.takes.length - missing.size} saved takes, ${missing.size} missing`);
    if (missing.size > 0) console.log(`${LOG} takes have missing WAV files, will be re-synced`);
    for (const [id, error] of unplayable) console.error(`${LOG} take ${id} cannot be played: ${error}`);
    queueRecoveredTakes(loaded, projectId);
  } catch (e) {
    console.error(`${LOG} failed to load saved takes:`, e);
  }
}

// The saved view state into the store, then into the engine in the table's order (refusals are
// not shown); the talkback volume and the playhead follow.
async function restoreViewState(v: SavedViewState, alive: () => boolean): Promise<void> {
  const { positionFrames, selectedInputDevice, selectedOutputDevice, ...fields } = fromViewState(v);
  const tb = finite(v.talkbackReceiveVolume, 0);
  // the devices are the project's own choice; which one is used is decided once the devices
  // present are known (applySessionDevices)
  setProjectDevices(selectedInputDevice ?? null, selectedOutputDevice ?? null);
  await commit({ set: fields }, "restore", { engineView: regionsAsPlayed });
  if (!alive()) return;
  sessionLinks.setTalkbackReceiveVolume(tb > 0 ? tb : 0.75);
  await refreshInputChannelCount();
  if (!alive()) return;
  await commit({ set: { positionFrames } }, "restore", { noEngine: !(positionFrames && positionFrames > 0) });
}

// Leaving the session. A recording that still runs is stopped and its takes filed first, while the
// engine and the session's fields are still there; the live audio of a listener stops with its
// watchdog; then monitoring goes off, the view state is written at once and the listeners go.
export function cleanupAudio(): Promise<void> {
  if (!bridgeAvailable) return Promise.resolve();
  ports.tracksChanged = null;
  // Whatever of this session still waits stops here; what the recording filing below releases
  // no longer applies.
  const token = nextSessionToken();
  pageSession = null;
  dropHeld();
  setOpening(false);
  const run = (async () => {
    await fileRunningRecording();
    // A session the screen began meanwhile keeps its ports, its waiting changes and its resets.
    const next = !isCurrent(token);
    if (!next) detachPorts();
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
    if (!next && isCurrent(token)) {
      markRestored(null); // left: nothing more is saved for it
      resetSessionState();
    }
    removeListeners();
    stopListeningRecordingFailed();
  })();
  const p: Promise<void> = run.finally(() => {
    if (leaving === p) leaving = null;
  });
  leaving = p;
  return p;
}
