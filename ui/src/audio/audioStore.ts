// The audio session store: the page's model of the one recording session that is open. This
// index keeps the store's one import path; the store itself is split by concern:
//   types, model (the field table and the JSON forms), state (the reactive `audioState`),
//   engineMirror (the engine commands of the kept fields), commit (the one path of a change:
//   store, engine, save, broadcast), persistence, ports (what the session screen lends),
//   meterState, events, transport, mixer, devices, takes, downloads, recording, remote,
//   sharedState and lifecycle (`initEngine`, `cleanupAudio`, every per-session reset).
import { setReloadGuard } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { setDeviceSelector } from "../settings/settings";
import { selectInputDevice, selectOutputDevice } from "./devices";
import { fileRunningRecording } from "./recording";
import { sessionProject } from "./persistence";
import { audioState } from "./state";

export type {
  AudioState,
  ImportContext,
  InputAssignment,
  MeterHold,
  MeterPeak,
  ProjectSharedState,
  SessionViewStateJson,
  StopContext,
  StreamStatus,
  SyncStatus,
  TakeEntry,
  TrackWaveform,
  ViewStateExtras,
} from "./types";
export type { MixAction, SessionSetting } from "./links";
export { audioState, hasLoopRegion, hasPunchRegion } from "./state";
export { isListening, sessionOpening, sharedLocked } from "./gate";
export { meterPeakHold, trackMeterSignal } from "./meterState";
export { handleTransportPosition } from "./events";
export { notifyTracksChanged, setStopContextProvider, setTracksChangedCallback, setViewStateExtras } from "./ports";
export { buildSharedState, buildViewState, saveSessionState, saveSessionStateLocal } from "./persistence";
export { beginSession, cleanupAudio, endOpening, initEngine } from "./lifecycle";
export { refreshDevices, refreshInputChannelCount, selectInputDevice, selectOutputDevice } from "./devices";
export {
  clearLoopRegion,
  clearPunchRegion,
  play,
  rewind,
  setClickVolumeSync,
  setLoopBounds,
  setMasterVolumeSync,
  setPosition,
  setPunchBounds,
  stepPosition,
  stop,
  changeTempo,
  toggleClick,
  toggleCountIn,
  toggleLoopActive,
  togglePunchActive,
  updateClickTempo,
} from "./transport";
export {
  setTrackInputAssignmentSync,
  setTrackInputMonitorSync,
  setTrackInputTrimSync,
  setTrackPanSync,
  setTrackVolumeSync,
  toggleArmTrack,
  toggleTrackMute,
  toggleTrackSolo,
} from "./mixer";
export { fetchAndApplySharedState } from "./sharedState";
export {
  exitStreamOnlyMode,
  fileRunningRecording,
  keepRunningTake,
  showRecordingError,
  showRecordRefused,
  startRecordingSession,
  stopRecordingSession,
  yieldRecording,
} from "./recording";
export { importTrackAudio, setActiveTake, unloadTrackAudio } from "./takes";
export { downloadNewTake, markTakeUploaded, syncRemoteTakes } from "./downloads";
export {
  applyRemoteMixAction,
  applyRemoteSessionSetting,
  applyRemoteSharedState,
  applyServerTakeGone,
  applyTransportSnapshot,
} from "./remote";
export { heardLivePosition, liveFrame } from "./liveClock";
export type { ToldWith } from "./remote";

if (bridgeAvailable) {
  // Device choices made in the settings and the first-run setup go through the store, which
  // shows the devices the engine uses.
  setDeviceSelector({
    selectInput: selectInputDevice,
    selectOutput: selectOutputDevice,
    selected: () => ({ input: audioState.selectedInputDevice, output: audioState.selectedOutputDevice }),
    inSession: () => sessionProject() !== null,
  });
  // A 401 signs the user out and reloads the page; a recording still running is filed first.
  setReloadGuard(fileRunningRecording);
}
