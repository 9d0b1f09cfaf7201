// The one reactive state of the open session and its small write helpers. Only the store's own
// modules write it; every screen reads `audioState`.
import { createStore, produce } from "solid-js/store";
import { bridgeAvailable } from "../bridge";
import type { AudioState, MapKey } from "./types";

export const LOG = "[audio-store]";
export const EMPTY_PEAKS = new Float32Array(0);

export function initialState(): AudioState {
  return {
    initialized: false,
    playing: false,
    recording: false,
    isRecordingLocally: false,
    positionFrames: 0,
    sampleRate: 44100,
    clickOn: false,
    clickVolume: 0.75,
    masterVolume: 0.707,
    loopEnabled: false,
    loopStartFrame: 0,
    loopEndFrame: 0,
    punchEnabled: false,
    punchInFrame: 0,
    punchOutFrame: 0,
    mutedTracks: {},
    soloedTracks: {},
    armedTracks: {},
    trackVolumes: {},
    trackPans: {},
    trackInputAssignment: {},
    trackInputTrim: {},
    trackInputMonitor: {},
    inputChannelCount: 2,
    trackWaveforms: {},
    trackTakes: {},
    activeTakeId: {},
    trackUploadStatus: {},
    inputDevices: [],
    outputDevices: [],
    currentTakeId: null,
    currentRecTrackId: null,
    recordingStartFrame: 0,
    projectId: null,
    bpm: 120,
    timeSigNumerator: 4,
    timeSigDenominator: 4,
    countIn: false,
    waveformZoom: 0.75,
    liveRecPeaks: EMPTY_PEAKS,
    lastSavedAt: 0,
    selectedInputDevice: null,
    selectedOutputDevice: null,
    projectDevices: { input: null, output: null },
    streamStatus: "idle",
    syncStatus: "idle",
    syncMessage: "",
    failedDownloads: {},
  };
}

const [audioState, setState] = createStore<AudioState>(initialState());
export { audioState, setState };

export const isMapKey = (k: string): k is MapKey =>
  [
    "mutedTracks",
    "soloedTracks",
    "armedTracks",
    "trackVolumes",
    "trackPans",
    "trackInputAssignment",
    "trackInputTrim",
    "trackInputMonitor",
    "trackWaveforms",
    "trackTakes",
    "activeTakeId",
    "trackUploadStatus",
    "failedDownloads",
  ].includes(k);

// Replaces a whole map (the store's setter would merge an object into the old one).
export function replaceMap<K extends MapKey>(key: K, value: AudioState[K]): void {
  setState(
    produce((s) => {
      s[key] = value;
    }),
  );
}

export function setMapEntry(key: MapKey, id: string, value: unknown): void {
  setState(
    produce((s) => {
      (s[key] as Record<string, unknown>)[id] = value;
    }),
  );
}

export function deleteMapEntry(key: MapKey, id: string): void {
  setState(
    produce((s) => {
      delete (s[key] as Record<string, unknown>)[id];
    }),
  );
}

// Plain copies of store values, for commands, saves and requests.
export function copyMap<T>(m: Record<string, T> | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  if (m) for (const k of Object.keys(m)) out[k] = m[k];
  return out;
}

export const engineReady = () => bridgeAvailable && audioState.initialized;
export const ignore = (p: Promise<unknown>) => {
  p.catch(() => {});
};

export const hasLoopRegion = () => audioState.loopEndFrame > audioState.loopStartFrame;
export const hasPunchRegion = () => audioState.punchOutFrame > audioState.punchInFrame;
