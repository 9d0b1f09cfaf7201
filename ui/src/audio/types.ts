// The session store's types: the state every session screen reads, the take records, and the
// JSON forms of the view state (this computer) and the shared state (the server).
import type { AudioDeviceInfo, InputAssignment } from "../bridge/records";

export type { InputAssignment };

// The peak lists are typed arrays: the store leaves them as they are (no proxy per bin, no walk
// over every bin when a waveform is stored), which is what keeps a session of many takes quick
// to open. Read them like arrays; never change them in place.
export interface TrackWaveform {
  peaks: Float32Array;
  peaksL?: Float32Array;
  peaksR?: Float32Array;
  channels: number;
  durationMs: number;
  durationFrames: number;
  sampleRate: number;
  startFrame: number;
}

export interface TakeEntry {
  takeId: string;
  trackId: string;
  waveform: TrackWaveform;
  wavPath: string;
  // Why the take's file cannot be played (a damaged file), shown on its lane.
  error?: string;
}

// The mixer and transport settings that the page's store and the project's shared state both hold.
export interface MixAndTransport {
  clickOn: boolean;
  masterVolume: number;
  loopEnabled: boolean;
  loopStartFrame: number;
  loopEndFrame: number;
  punchEnabled: boolean;
  punchInFrame: number;
  punchOutFrame: number;
  mutedTracks: Record<string, boolean>;
  soloedTracks: Record<string, boolean>;
  armedTracks: Record<string, boolean>;
  trackVolumes: Record<string, number>;
  trackPans: Record<string, number>;
}

// The project's shared mixer and transport settings as the server keeps them (camelCase keys).
export interface ProjectSharedState extends MixAndTransport {
  countIn: boolean;
  activeTakeIds: Record<string, string>;
}

// What a stop needs to file the takes under their names (filled by the session screen).
export interface StopContext {
  projectId: string;
  projectName: string;
  trackName: string;
  trackNumber: number;
  bpm: number;
  beatsPerBar: number;
  apiUrl: string;
}

export interface ImportContext {
  projectName?: string;
  trackName?: string;
  trackNumber?: number;
  bpm?: number;
  beatsPerBar?: number;
}

export type StreamStatus = "idle" | "streaming" | "error";
export type SyncStatus = "idle" | "syncing" | "done" | "error";

export interface AudioState extends MixAndTransport {
  initialized: boolean;
  playing: boolean;
  recording: boolean;
  isRecordingLocally: boolean;
  positionFrames: number;
  sampleRate: number;
  clickVolume: number;
  trackInputAssignment: Record<string, InputAssignment>;
  trackInputTrim: Record<string, number>;
  trackInputMonitor: Record<string, boolean>;
  inputChannelCount: number;
  trackWaveforms: Record<string, TrackWaveform>;
  trackTakes: Record<string, TakeEntry[]>;
  activeTakeId: Record<string, string>;
  trackUploadStatus: Record<string, string>;
  inputDevices: AudioDeviceInfo[];
  outputDevices: AudioDeviceInfo[];
  currentTakeId: string | null;
  currentRecTrackId: string | null;
  recordingStartFrame: number;
  projectId: string | null;
  bpm: number;
  timeSigNumerator: number;
  timeSigDenominator: number;
  countIn: boolean;
  waveformZoom: number;
  // Peaks of the take being recorded, oldest first (at most 160,000). A typed view that is
  // replaced on every change, so readers see new peaks without the list being copied each time.
  liveRecPeaks: Float32Array;
  lastSavedAt: number;
  selectedInputDevice: string | null;
  selectedOutputDevice: string | null;
  // The devices chosen in this project's session (or saved with it): what its view state keeps,
  // where the per-user choice the session started with may be the one in use.
  projectDevices: { input: string | null; output: string | null };
  streamStatus: StreamStatus;
  syncStatus: SyncStatus;
  syncMessage: string;
  failedDownloads: Record<string, string>;
  recordingError?: string;
}

// The view state as the native half stores it (28 camelCase keys): the shared ones and this
// computer's own.
export interface SessionViewStateJson extends ProjectSharedState {
  positionFrames: number;
  clickVolume: number;
  talkbackReceiveVolume: number;
  viewStartFrame: number;
  viewEndFrame: number;
  waveformZoom: number;
  inputDevice: string | null;
  outputDevice: string | null;
  trackInputAssignment: Record<string, InputAssignment>;
  trackInputTrim: Record<string, number>;
  trackInputMonitor: Record<string, boolean>;
  mixerOpen: boolean | null;
  mixerHeight: number | null;
}

export interface SavedViewState extends Partial<SessionViewStateJson> {}

export interface ViewStateExtras {
  mixerOpen?: boolean | null;
  mixerHeight?: number | null;
}

export interface MeterPeak {
  peakL: number;
  peakR: number;
}
export interface MeterHold {
  holdL: number;
  holdR: number;
}

// The track maps of the state (track or take id -> value).
export type MapKey =
  | "mutedTracks"
  | "soloedTracks"
  | "armedTracks"
  | "trackVolumes"
  | "trackPans"
  | "trackInputAssignment"
  | "trackInputTrim"
  | "trackInputMonitor"
  | "trackWaveforms"
  | "trackTakes"
  | "activeTakeId"
  | "trackUploadStatus"
  | "failedDownloads";

// Where a change comes from: this participant, another one, the server's shared state, or the
// view state saved on this computer. It decides what is saved and what is broadcast.
export type Origin = "local" | "remote" | "server" | "restore";
