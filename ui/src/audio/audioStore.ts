// The audio session store: the page's model of the one recording session that is open. It mirrors
// the engine's transport, regions, click, mix and track state in `audioState`, starts the engine for
// a project and replays the saved state into it, follows the engine's events, turns the user's
// actions into engine commands and messages for the other participants, keeps the view state on
// this computer and the shared part of it on the server, and records, files and imports takes.
import { batch, createSignal } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { apiFetch, getApiBase, getToken, setReloadGuard } from "../api/client";
import { bridgeAvailable, listenEvent, type UnlistenFn } from "../bridge";
import {
  armCountIn,
  armTrack,
  disarmTrack,
  downloadSingleTake,
  getInputChannelCount,
  importAudioFile,
  initAudioEngine,
  listAudioDevices,
  listLocalTakeIds,
  loadAudioFile,
  loadLocalTakes,
  loadViewState,
  saveLocalTake,
  saveViewState,
  setClick,
  setClickTempo,
  setClickVolume,
  setCountIn,
  setInputDevice,
  setLoopRegion,
  setMasterVolume,
  setOutputDevice,
  setPunchRegion,
  setStreamOnly,
  setTrackInputAssignment,
  setTrackInputMonitor,
  setTrackInputTrim,
  setTrackMute,
  setTrackPan,
  setTrackSolo,
  setTrackVolume,
  startRecording,
  startStreamReceiver,
  startStreamSender,
  stopRecording,
  stopStreaming,
  syncProjectTakes,
  transportPlay,
  transportRewind,
  transportSetPosition,
  transportStop,
  unloadTrack,
  type ImportSource,
} from "../bridge/commands";
import type {
  AudioDeviceInfo,
  InputAssignment,
  LoadedAudio,
  LocalTake,
  RecordingSummary,
  TrackMeter,
  TransportPosition,
  UploadProgress,
} from "../bridge/records";
import { DEFAULT_SAMPLE_RATE, toFrame } from "../lib/frames";
import { createPositionMoves } from "../lib/positionStep";
import { takesToFile } from "../lib/loopPasses";
import { applyMeterUpdate, DECAY_TICK_MS, type MeterMap, metersSilent } from "../lib/meters";
import { type MixAction, type SessionSetting, sessionLinks, timelineLinks } from "./links";
import { applySavedDevicePrefs, setDeviceSelector, settings } from "../settings/settings";
import { enqueueUpload, isQueued, resumeUploads } from "./uploadQueue";
import { clampTo } from "../session/protocol";

export type { InputAssignment, MixAction, SessionSetting };

const LOG = "[audio-store]";

// ---------------------------------------------------------------------------------------------
// Types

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
}

// The project's shared mixer and transport settings as the server keeps them (camelCase keys).
export interface ProjectSharedState {
  clickOn: boolean;
  countIn: boolean;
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

export interface AudioState {
  initialized: boolean;
  playing: boolean;
  recording: boolean;
  isRecordingLocally: boolean;
  positionFrames: number;
  sampleRate: number;
  clickOn: boolean;
  clickVolume: number;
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

export interface ViewStateExtras {
  mixerOpen?: boolean | null;
  mixerHeight?: number | null;
}

// ---------------------------------------------------------------------------------------------
// State

const LIVE_PEAKS_CAP = 160_000;
const EMPTY_PEAKS = new Float32Array(0);

function initialState(): AudioState {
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
    streamStatus: "idle",
    syncStatus: "idle",
    syncMessage: "",
    failedDownloads: {},
  };
}

const [audioState, setState] = createStore<AudioState>(initialState());
export { audioState };

type MapKey =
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

// Replaces a whole map (the store's setter would merge an object into the old one).
function replaceMap<K extends MapKey>(key: K, value: AudioState[K]): void {
  setState(
    produce((s) => {
      s[key] = value;
    }),
  );
}

function setMapEntry(key: MapKey, trackId: string, value: unknown): void {
  setState(
    produce((s) => {
      (s[key] as Record<string, unknown>)[trackId] = value;
    }),
  );
}

function deleteMapEntry(key: MapKey, id: string): void {
  setState(
    produce((s) => {
      delete (s[key] as Record<string, unknown>)[id];
    }),
  );
}

// Plain copies of store values, for commands, saves and requests.
function copyMap<T>(m: Record<string, T> | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  if (m) for (const k of Object.keys(m)) out[k] = m[k];
  return out;
}

const engineReady = () => bridgeAvailable && audioState.initialized;
const ignore = (p: Promise<unknown>) => {
  p.catch(() => {});
};

function finite(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

// A whole number for an unsigned integer argument; the fallback for anything that is not a
// non-negative finite number.
function whole(v: unknown, fallback: number, max = 0xffffffff): number {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return fallback;
  return Math.min(Math.round(v), max);
}

function errorText(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error && e.message) return e.message;
  if (e && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return fallback;
}

// A peak list as the waveform keeps it; a value that is not a finite number (null in JSON) is 0.
function cleanPeaks(list: ReadonlyArray<number | null> | undefined): Float32Array {
  if (!list) return new Float32Array(0);
  const out = new Float32Array(list.length);
  for (let i = 0; i < list.length; i++) {
    const v = list[i];
    if (typeof v === "number" && Number.isFinite(v)) out[i] = v;
  }
  return out;
}

// The same values as a plain list, for a command's arguments.
function peakArgument(list: ReadonlyArray<number | null> | undefined): number[] {
  return list ? list.map((v) => (typeof v === "number" && Number.isFinite(v) ? v : 0)) : [];
}

function waveformOf(
  src: {
    peaks?: ReadonlyArray<number | null>;
    peaks_l?: ReadonlyArray<number | null>;
    peaks_r?: ReadonlyArray<number | null>;
    channels?: number;
    duration_ms: number;
    duration_frames: number;
    sample_rate: number;
  },
  startFrame: number,
): TrackWaveform {
  const wf: TrackWaveform = {
    peaks: cleanPeaks(src.peaks),
    channels: src.channels && src.channels > 0 ? src.channels : 1,
    durationMs: src.duration_ms,
    durationFrames: src.duration_frames,
    sampleRate: src.sample_rate,
    startFrame: toFrame(startFrame),
  };
  if (src.peaks_l && src.peaks_l.length > 0) wf.peaksL = cleanPeaks(src.peaks_l);
  if (src.peaks_r && src.peaks_r.length > 0) wf.peaksR = cleanPeaks(src.peaks_r);
  return wf;
}

// ---------------------------------------------------------------------------------------------
// Meters

export interface MeterPeak {
  peakL: number;
  peakR: number;
}
export interface MeterHold {
  holdL: number;
  holdR: number;
}

const [trackMeterSignal, setTrackMeterSignal] = createSignal<Record<string, MeterPeak>>({}, {
  equals: false,
});
const [meterPeakHold, setMeterPeakHold] = createSignal<Record<string, MeterHold>>({}, {
  equals: false,
});
export { meterPeakHold, trackMeterSignal };

const meterMemory: MeterMap = new Map();
let decayTimer: ReturnType<typeof setInterval> | null = null;

// The published records are updated in place (the signals compare nothing, so every publish
// reaches the readers): one event per 33 ms with dozens of tracks allocates nothing here.
const publishedPeaks: Record<string, MeterPeak> = {};
const publishedHolds: Record<string, MeterHold> = {};

function publishMeters(): void {
  for (const id in publishedPeaks) {
    if (!meterMemory.has(id)) {
      delete publishedPeaks[id];
      delete publishedHolds[id];
    }
  }
  for (const [id, m] of meterMemory) {
    const p = publishedPeaks[id];
    if (p) {
      p.peakL = m.peakL;
      p.peakR = m.peakR;
      const h = publishedHolds[id];
      h.holdL = m.holdL;
      h.holdR = m.holdR;
    } else {
      publishedPeaks[id] = { peakL: m.peakL, peakR: m.peakR };
      publishedHolds[id] = { holdL: m.holdL, holdR: m.holdR };
    }
  }
  setMeterPeakHold(publishedHolds);
  setTrackMeterSignal(publishedPeaks);
}

function runBallistics(meters: ReadonlyArray<TrackMeter>, now: number): void {
  applyMeterUpdate(meterMemory, meters, now);
  publishMeters();
}

function stopMeterDecay(): void {
  if (decayTimer !== null) clearInterval(decayTimer);
  decayTimer = null;
}

function endMeterDecay(): void {
  stopMeterDecay();
  meterMemory.clear();
  publishMeters();
}

function startMeterDecay(): void {
  stopMeterDecay();
  decayTimer = setInterval(() => {
    if (meterMemory.size === 0) {
      endMeterDecay();
      return;
    }
    const zeros: TrackMeter[] = [];
    for (const id of meterMemory.keys()) zeros.push({ track_id: id, peak_l: 0, peak_r: 0 });
    runBallistics(zeros, Date.now());
    if (metersSilent(meterMemory)) endMeterDecay();
  }, DECAY_TICK_MS);
}

// ---------------------------------------------------------------------------------------------
// Events

let eventCount = 0;
let positionUnlisten: UnlistenFn | null = null;
let uploadUnlisten: UnlistenFn | null = null;
let listening: Promise<void> | null = null;

// Live peaks live in a buffer twice the cap; the store holds a view of its filled part.
let peakBuf = new Float32Array(0);
let peakStart = 0;
let peakEnd = 0;

function clearLivePeaks(): void {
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
    if (p.playing && eventCount % 60 === 0) {
      sessionLinks.sendSessionSetting({ type: "set_position", frame: toFrame(p.position_frames) });
    }
    if (p.track_meters && decayTimer === null) runBallistics(p.track_meters, Date.now());
    if (p.rec_peaks && p.rec_peaks.length > 0) appendLivePeaks(p.rec_peaks);
  });
}

function ensureListeners(): Promise<void> {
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

function removeListeners(): void {
  positionUnlisten?.();
  uploadUnlisten?.();
  positionUnlisten = null;
  uploadUnlisten = null;
}

// ---------------------------------------------------------------------------------------------
// Module state besides the store

let viewStateExtras: ViewStateExtras = {};
let tracksChangedCallback: (() => void) | null = null;
let saveTimer: ReturnType<typeof setTimeout> | null = null;
let stopContextProvider: (() => StopContext | null) | null = null;

export function setTracksChangedCallback(fn: (() => void) | null): void {
  tracksChangedCallback = fn;
}

export function notifyTracksChanged(): void {
  tracksChangedCallback?.();
}

export function setViewStateExtras(extras: ViewStateExtras): void {
  viewStateExtras = { ...extras };
}

// The session screen tells the store how to name a recording's takes, so that a recording that is
// still running when the session is left (or the sign-in lapses) can be filed properly.
export function setStopContextProvider(fn: (() => StopContext | null) | null): void {
  stopContextProvider = fn;
}

function currentStopContext(): StopContext {
  const given = stopContextProvider?.();
  if (given) return given;
  return {
    projectId: audioState.projectId ?? "",
    projectName: "Project",
    trackName: "Track",
    trackNumber: 1,
    bpm: audioState.bpm || 120,
    beatsPerBar: audioState.timeSigNumerator || 4,
    apiUrl: getApiBase(),
  };
}

export const hasLoopRegion = () => audioState.loopEndFrame > audioState.loopStartFrame;
export const hasPunchRegion = () => audioState.punchOutFrame > audioState.punchInFrame;

// ---------------------------------------------------------------------------------------------
// Saving

function assignmentOf(a: unknown): InputAssignment {
  const v = a as { type?: unknown; channel?: unknown; left?: unknown; right?: unknown } | null;
  const ch = (x: unknown) => Math.min(toFrame(x), 65535);
  if (v && v.type === "none") return { type: "none" };
  if (v && v.type === "stereo") return { type: "stereo", left: ch(v.left), right: ch(v.right) };
  return { type: "mono", channel: ch(v?.channel) };
}

function boolMap(m: Record<string, boolean>): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const k of Object.keys(m)) out[k] = m[k] === true;
  return out;
}

function numMap(m: Record<string, number>, fallback: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const k of Object.keys(m)) out[k] = finite(m[k], fallback);
  return out;
}

function textMap(m: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of Object.keys(m)) if (typeof m[k] === "string") out[k] = m[k];
  return out;
}

// The view state as written: the shared keys and this computer's own, frames whole and never
// negative, floats finite, maps copied.
export function buildViewState(): SessionViewStateJson {
  const s = audioState;
  const view = timelineLinks.getViewRange();
  const assignments: Record<string, InputAssignment> = {};
  for (const k of Object.keys(s.trackInputAssignment)) assignments[k] = assignmentOf(s.trackInputAssignment[k]);
  const mixerHeight = viewStateExtras.mixerHeight;
  return {
    ...buildSharedState(),
    positionFrames: toFrame(s.positionFrames),
    clickVolume: finite(s.clickVolume, 0.75),
    talkbackReceiveVolume: finite(sessionLinks.getTalkbackReceiveVolume(), 0.75),
    viewStartFrame: toFrame(view.start),
    viewEndFrame: toFrame(view.end),
    waveformZoom: finite(s.waveformZoom, 0.75),
    inputDevice: s.selectedInputDevice ?? null,
    outputDevice: s.selectedOutputDevice ?? null,
    trackInputAssignment: assignments,
    trackInputTrim: numMap(s.trackInputTrim, 0),
    trackInputMonitor: boolMap(s.trackInputMonitor),
    mixerOpen: typeof viewStateExtras.mixerOpen === "boolean" ? viewStateExtras.mixerOpen : null,
    mixerHeight: typeof mixerHeight === "number" && Number.isFinite(mixerHeight) ? mixerHeight : null,
  };
}

// The 15 shared keys, with whole frames.
export function buildSharedState(): ProjectSharedState {
  const s = audioState;
  return {
    clickOn: s.clickOn,
    countIn: s.countIn,
    masterVolume: finite(s.masterVolume, 0.707),
    loopEnabled: s.loopEnabled,
    loopStartFrame: toFrame(s.loopStartFrame),
    loopEndFrame: toFrame(s.loopEndFrame),
    punchEnabled: s.punchEnabled,
    punchInFrame: toFrame(s.punchInFrame),
    punchOutFrame: toFrame(s.punchOutFrame),
    mutedTracks: boolMap(s.mutedTracks),
    soloedTracks: boolMap(s.soloedTracks),
    armedTracks: boolMap(s.armedTracks),
    trackVolumes: numMap(s.trackVolumes, 1),
    trackPans: numMap(s.trackPans, 0),
    activeTakeIds: textMap(s.activeTakeId),
  };
}

const projectPath = (projectId: string) => `/projects/${encodeURIComponent(projectId)}`;

async function writeViewState(projectId: string): Promise<void> {
  await saveViewState(projectId, buildViewState() as unknown as Record<string, unknown>);
  setState("lastSavedAt", Date.now());
}

async function pushSharedState(projectId: string): Promise<void> {
  if (audioState.playing || audioState.recording) return;
  try {
    await apiFetch("PUT", `${projectPath(projectId)}/shared-state`, buildSharedState());
  } catch (e) {
    console.error(`${LOG} failed to push shared state:`, e);
  }
}

function cancelPendingSave(): void {
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = null;
}

function scheduleSave(withPush: boolean): void {
  if (!bridgeAvailable || !audioState.projectId) return;
  cancelPendingSave();
  saveTimer = setTimeout(() => {
    saveTimer = null;
    const pid = audioState.projectId;
    if (!pid) return;
    writeViewState(pid).then(
      () => {
        if (withPush) void pushSharedState(pid);
      },
      (e) => console.error(withPush ? `${LOG} failed to save session state:` : `${LOG} failed to save local state:`, e),
    );
  }, 500);
}

export function saveSessionState(): void {
  scheduleSave(true);
}

export function saveSessionStateLocal(): void {
  scheduleSave(false);
}

// ---------------------------------------------------------------------------------------------
// Engine start and session end

// A session being left (its recording stopped and filed, its view state written). The next
// engine start waits for it, so the new engine never drops a take that is still being filed.
let leaving: Promise<void> | null = null;

interface SavedViewState extends Partial<SessionViewStateJson> {}

export async function initEngine(sampleRate: number, projectId?: string | null): Promise<SavedViewState | null> {
  if (!bridgeAvailable) return null;
  if (leaving) await leaving;
  const rate = whole(sampleRate, 44100);
  await initAudioEngine(rate);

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
    });
    replaceMap("trackTakes", {});
    replaceMap("activeTakeId", {});
    replaceMap("trackWaveforms", {});
    clearLivePeaks();
  });

  try {
    await ensureListeners();
  } catch (e) {
    console.error(`${LOG} failed to register event listeners:`, e);
  }

  if (!projectId) return null;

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
  } catch (e) {
    console.error(`${LOG} failed to load saved takes:`, e);
  }

  let v: SavedViewState | null = null;
  try {
    v = (await loadViewState(projectId)) as SavedViewState;
  } catch (e) {
    console.error(`${LOG} failed to restore view state:`, e);
    v = null;
  }
  if (v) await restoreViewState(v);
  await applySettingsDevices();

  resumeUploads();
  return v;
}

async function restoreViewState(v: SavedViewState): Promise<void> {
  const zoom = finite(v.waveformZoom, 0);
  batch(() => {
    setState({
      positionFrames: toFrame(v.positionFrames),
      clickOn: v.clickOn === true,
      clickVolume: finite(v.clickVolume, 0.75),
      masterVolume: finite(v.masterVolume, 0.707),
      loopEnabled: v.loopEnabled === true,
      loopStartFrame: toFrame(v.loopStartFrame),
      loopEndFrame: toFrame(v.loopEndFrame),
      waveformZoom: zoom > 0 && zoom <= 1 ? zoom : 0.75,
      selectedInputDevice: typeof v.inputDevice === "string" ? v.inputDevice : null,
      selectedOutputDevice: typeof v.outputDevice === "string" ? v.outputDevice : null,
      punchEnabled: v.punchEnabled === true,
      punchInFrame: toFrame(v.punchInFrame),
      punchOutFrame: toFrame(v.punchOutFrame),
      countIn: v.countIn === true,
    });
    replaceMap("mutedTracks", copyMap(v.mutedTracks));
    replaceMap("soloedTracks", copyMap(v.soloedTracks));
    replaceMap("armedTracks", copyMap(v.armedTracks));
    replaceMap("trackVolumes", copyMap(v.trackVolumes));
    replaceMap("trackPans", copyMap(v.trackPans));
    replaceMap("trackInputAssignment", copyMap(v.trackInputAssignment));
    replaceMap("trackInputTrim", copyMap(v.trackInputTrim));
    replaceMap("trackInputMonitor", copyMap(v.trackInputMonitor));
  });

  const s = audioState;
  const quiet = async (p: Promise<unknown>) => {
    try {
      await p;
    } catch {
      // replaying the saved state never stops at a refusal
    }
  };
  if (s.clickOn) await quiet(setClick(true));
  await quiet(setClickVolume(s.clickVolume));
  await quiet(setMasterVolume(s.masterVolume));
  const tb = finite(v.talkbackReceiveVolume, 0);
  sessionLinks.setTalkbackReceiveVolume(tb > 0 ? tb : 0.75);
  if (s.loopEnabled && s.loopEndFrame > s.loopStartFrame) {
    await quiet(setLoopRegion(true, s.loopStartFrame, s.loopEndFrame));
  }
  if (s.punchEnabled && s.punchOutFrame > s.punchInFrame) {
    await quiet(setPunchRegion(true, s.punchInFrame, s.punchOutFrame));
  }
  if (s.countIn) await quiet(setCountIn(1));
  for (const id of Object.keys(s.mutedTracks)) if (s.mutedTracks[id]) await quiet(setTrackMute(id, true));
  for (const id of Object.keys(s.soloedTracks)) if (s.soloedTracks[id]) await quiet(setTrackSolo(id, true));
  for (const id of Object.keys(s.armedTracks)) if (s.armedTracks[id]) await quiet(armTrack(id));
  for (const id of Object.keys(s.trackVolumes)) await quiet(setTrackVolume(id, finite(s.trackVolumes[id], 1)));
  for (const id of Object.keys(s.trackPans)) await quiet(setTrackPan(id, finite(s.trackPans[id], 0)));
  for (const id of Object.keys(s.trackInputAssignment)) {
    await quiet(setTrackInputAssignment(id, assignmentOf(s.trackInputAssignment[id])));
  }
  for (const id of Object.keys(s.trackInputTrim)) await quiet(setTrackInputTrim(id, finite(s.trackInputTrim[id], 0)));
  for (const id of Object.keys(s.trackInputMonitor)) {
    if (s.trackInputMonitor[id]) await quiet(setTrackInputMonitor(id, true));
  }
  if (s.selectedInputDevice) await quiet(setInputDevice(s.selectedInputDevice));
  if (s.selectedOutputDevice) await quiet(setOutputDevice(s.selectedOutputDevice));
  await refreshInputChannelCount();
  if (s.positionFrames > 0) await quiet(transportSetPosition(toFrame(s.positionFrames)));
}

// The devices saved in the per-user settings apply to the new engine (a saved device that is gone
// falls back to the default, with a notice); the store then shows what was applied.
async function applySettingsDevices(): Promise<void> {
  try {
    const choice = await applySavedDevicePrefs();
    if (!choice) return;
    const saved = settings();
    const missing = (kind: string) => choice.missing.some((m) => m.kind === kind);
    batch(() => {
      if (saved.input_device || missing("input")) setState("selectedInputDevice", choice.input);
      if (saved.output_device || missing("output")) setState("selectedOutputDevice", choice.output);
    });
    await refreshInputChannelCount();
  } catch (e) {
    console.error(`${LOG} failed to apply the saved devices:`, e);
  }
}

// Leaving the session. A recording that still runs is stopped and its takes filed first, while the
// engine and the session's fields are still there; then monitoring goes off, the view state is
// written at once and the listeners go.
export function cleanupAudio(): Promise<void> {
  if (!bridgeAvailable) return Promise.resolve();
  tracksChangedCallback = null;
  const run = (async () => {
    await fileRunningRecording();
    stopMeterDecay();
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
    removeListeners();
  })();
  const p: Promise<void> = run.finally(() => {
    if (leaving === p) leaving = null;
  });
  leaving = p;
  return p;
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

// ---------------------------------------------------------------------------------------------
// Devices

export async function refreshDevices(): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    const d = await listAudioDevices();
    batch(() => {
      setState("inputDevices", d.inputs ?? []);
      setState("outputDevices", d.outputs ?? []);
    });
  } catch {
    // the lists stay as they were
  }
}

export async function refreshInputChannelCount(): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    setState("inputChannelCount", await getInputChannelCount());
  } catch {
    // the count stays as it was
  }
}

export async function selectInputDevice(name: string | null): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} selecting input device:`, name);
  let count: number;
  try {
    await setInputDevice(name);
    count = await getInputChannelCount();
  } catch (e) {
    // Without an engine (before the first session) the choice is kept for the next one, so that
    // the setup and settings screens save what the user chose.
    console.error(`${LOG} failed to set input device:`, e);
    setState("selectedInputDevice", name);
    return;
  }
  batch(() => {
    setState("selectedInputDevice", name);
    setState("inputChannelCount", count);
  });
  for (const id of Object.keys(audioState.trackInputAssignment)) {
    const a = audioState.trackInputAssignment[id];
    const misfit =
      (a.type === "mono" && a.channel >= count) || (a.type === "stereo" && (a.left >= count || a.right >= count));
    if (misfit) setTrackInputAssignmentSync(id, { type: "mono", channel: 0 });
  }
  saveSessionState();
}

export async function selectOutputDevice(name: string | null): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} selecting output device:`, name);
  try {
    await setOutputDevice(name);
  } catch (e) {
    console.error(`${LOG} failed to set output device:`, e);
    setState("selectedOutputDevice", name);
    return;
  }
  setState("selectedOutputDevice", name);
  saveSessionState();
}

// ---------------------------------------------------------------------------------------------
// Transport and regions

export async function play(): Promise<void> {
  if (!engineReady()) return;
  stopMeterDecay();
  const from = toFrame(audioState.positionFrames);
  await transportPlay();
  setState("playing", true);
  sessionLinks.sendSessionSetting({ type: "play", position_frames: from });
  sessionLinks.autoMuteTalkback();
}

export async function stop(): Promise<void> {
  if (!engineReady()) return;
  await transportStop();
  setState("playing", false);
  startMeterDecay();
  sessionLinks.sendSessionSetting({ type: "stop", position_frames: toFrame(audioState.positionFrames) });
  sessionLinks.autoUnmuteTalkback();
  await runDeferredDownloads();
}

export async function rewind(): Promise<void> {
  if (!engineReady()) return;
  await movePlayhead(0, transportRewind);
  setState("positionFrames", 0);
  moveViewToStart();
  sessionLinks.sendSessionSetting({ type: "rewind" });
}

function moveViewToStart(): void {
  const { start, end } = timelineLinks.getViewRange();
  timelineLinks.setViewRange(0, Math.max(0, end - start));
}

// Every move of the engine's playhead, the page's own and the others', is noted in the order it
// is sent, so that quick steps add up.
const positionMoves = createPositionMoves(() => performance.now());
async function movePlayhead(frame: number, send: () => Promise<unknown>): Promise<void> {
  positionMoves.asked(frame);
  try {
    await send();
  } catch (e) {
    positionMoves.answered(false);
    throw e;
  }
  positionMoves.answered(true);
}
// The engine's playhead to `frame`, noted as a move.
const seekEngine = (frame: number) => movePlayhead(frame, () => transportSetPosition(frame));

export async function setPosition(frame: number): Promise<void> {
  if (!engineReady()) return;
  const f = toFrame(frame);
  await seekEngine(f);
  setState("positionFrames", frame);
  saveSessionState();
  sessionLinks.sendSessionSetting({ type: "set_position", frame: f });
}

// One step of the playhead (negative: back) from where the previous step put it, not from a
// position event that has not caught up with that step yet.
export function stepPosition(frames: number): Promise<void> {
  const perMs = audioState.playing ? (audioState.sampleRate || DEFAULT_SAMPLE_RATE) / 1000 : 0;
  return setPosition(toFrame(Math.max(0, positionMoves.base(audioState.positionFrames, perMs) + frames)));
}

// A loop region change made here: the engine gets it first (in whole frames), then the store takes
// `change`, the view state is saved and the session hears of it.
async function commitLoop(
  enabled: boolean,
  s: number,
  e: number,
  change: Partial<Pick<AudioState, "loopEnabled" | "loopStartFrame" | "loopEndFrame">>,
): Promise<void> {
  await setLoopRegion(enabled, s, e);
  setState(change);
  saveSessionState();
  sessionLinks.sendSessionSetting({ type: "loop", enabled, start_frame: s, end_frame: e });
}

// The same for the punch region.
async function commitPunch(
  enabled: boolean,
  i: number,
  o: number,
  change: Partial<Pick<AudioState, "punchEnabled" | "punchInFrame" | "punchOutFrame">>,
): Promise<void> {
  await setPunchRegion(enabled, i, o);
  setState(change);
  saveSessionState();
  sessionLinks.sendSessionSetting({ type: "punch", enabled, in_frame: i, out_frame: o });
}

export async function setLoopBounds(start: number, end: number): Promise<void> {
  if (!bridgeAvailable) return;
  await commitLoop(audioState.loopEnabled, toFrame(start), toFrame(end), { loopStartFrame: start, loopEndFrame: end });
}

export async function toggleLoopActive(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.loopEnabled;
  const s = toFrame(audioState.loopStartFrame);
  const e = toFrame(audioState.loopEndFrame);
  if (enabled && e <= s) return;
  await commitLoop(enabled, s, e, { loopEnabled: enabled });
}

export async function clearLoopRegion(): Promise<void> {
  if (!bridgeAvailable) return;
  await commitLoop(false, 0, 0, { loopEnabled: false, loopStartFrame: 0, loopEndFrame: 0 });
}

export async function setPunchBounds(inFrame: number, outFrame: number): Promise<void> {
  if (!bridgeAvailable) return;
  const enabled = outFrame > inFrame;
  await commitPunch(enabled, toFrame(inFrame), toFrame(outFrame), {
    punchEnabled: enabled,
    punchInFrame: inFrame,
    punchOutFrame: outFrame,
  });
}

export async function togglePunchActive(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.punchEnabled;
  const i = toFrame(audioState.punchInFrame);
  const o = toFrame(audioState.punchOutFrame);
  if (enabled && o <= i) return;
  await commitPunch(enabled, i, o, { punchEnabled: enabled });
}

export async function clearPunchRegion(): Promise<void> {
  if (!bridgeAvailable) return;
  await commitPunch(false, 0, 0, { punchEnabled: false, punchInFrame: 0, punchOutFrame: 0 });
}

export async function toggleClick(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.clickOn;
  await setClick(enabled);
  setState("clickOn", enabled);
  saveSessionState();
  sessionLinks.sendSessionSetting({ type: "click", enabled });
}

export function setClickVolumeSync(v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  v = clampTo("clickVolume", v, 0.75);
  ignore(setClickVolume(v));
  setState("clickVolume", v);
  saveSessionState();
}

export function setMasterVolumeSync(v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  v = clampTo("masterVolume", v, 0.707);
  ignore(setMasterVolume(v));
  setState("masterVolume", v);
  saveSessionState();
}

export async function toggleCountIn(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.countIn;
  await setCountIn(enabled ? 1 : 0);
  setState("countIn", enabled);
  saveSessionState();
  sessionLinks.sendSessionSetting({ type: "count_in", enabled });
}

export async function updateClickTempo(bpm: number, numerator: number, denominator: number): Promise<void> {
  setState({ bpm, timeSigNumerator: numerator, timeSigDenominator: denominator });
  if (!bridgeAvailable) return;
  await setClickTempo(whole(bpm, 120), clampTo("timeSig", numerator, 4), clampTo("timeSig", denominator, 4));
}

// ---------------------------------------------------------------------------------------------
// Tracks

export async function toggleTrackMute(trackId: string): Promise<void> {
  if (!engineReady()) return;
  const muted = !audioState.mutedTracks[trackId];
  await setTrackMute(trackId, muted);
  setMapEntry("mutedTracks", trackId, muted);
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "mute", muted });
}

export async function toggleTrackSolo(trackId: string): Promise<void> {
  if (!engineReady()) return;
  const solo = !audioState.soloedTracks[trackId];
  await setTrackSolo(trackId, solo);
  setMapEntry("soloedTracks", trackId, solo);
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "solo", solo });
}

export async function toggleArmTrack(trackId: string): Promise<void> {
  if (!engineReady()) return;
  if (audioState.armedTracks[trackId]) {
    await disarmTrack(trackId);
    setMapEntry("armedTracks", trackId, false);
    saveSessionState();
    sessionLinks.sendMixState(trackId, { type: "arm", armed: false });
    return;
  }
  const others = Object.keys(audioState.armedTracks).filter((id) => id !== trackId && audioState.armedTracks[id]);
  for (const id of others) await disarmTrack(id);
  await armTrack(trackId);
  batch(() => {
    for (const id of others) setMapEntry("armedTracks", id, false);
    setMapEntry("armedTracks", trackId, true);
  });
  saveSessionState();
  for (const id of others) sessionLinks.sendMixState(id, { type: "arm", armed: false });
  sessionLinks.sendMixState(trackId, { type: "arm", armed: true });
}

export function setTrackVolumeSync(trackId: string, v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  v = clampTo("trackVolume", v, 1);
  ignore(setTrackVolume(trackId, v));
  setMapEntry("trackVolumes", trackId, v);
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "volume", volume: v });
}

export function setTrackPanSync(trackId: string, p: number): void {
  if (!engineReady() || !Number.isFinite(p)) return;
  p = clampTo("pan", p, 0);
  ignore(setTrackPan(trackId, p));
  setMapEntry("trackPans", trackId, p);
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "pan", pan: p });
}

export function setTrackInputTrimSync(trackId: string, db: number): void {
  if (!engineReady() || !Number.isFinite(db)) return;
  db = clampTo("trimDb", db, 0);
  ignore(setTrackInputTrim(trackId, db));
  setMapEntry("trackInputTrim", trackId, db);
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "input_trim", trim_db: db });
}

export function setTrackInputAssignmentSync(trackId: string, assignment: InputAssignment): void {
  if (!engineReady()) return;
  const a = assignmentOf(assignment);
  ignore(setTrackInputAssignment(trackId, a));
  setMapEntry("trackInputAssignment", trackId, a);
  saveSessionState();
}

export function setTrackInputMonitorSync(trackId: string, on: boolean): void {
  if (!engineReady()) return;
  ignore(setTrackInputMonitor(trackId, on));
  setMapEntry("trackInputMonitor", trackId, on);
  if (!on && !audioState.playing && !Object.values(audioState.trackInputMonitor).some((x) => x)) {
    startMeterDecay();
  }
  saveSessionState();
}

// ---------------------------------------------------------------------------------------------
// Shared state from the server

export async function fetchAndApplySharedState(projectId: string): Promise<void> {
  if (!bridgeAvailable) return;
  let reply: Partial<ProjectSharedState> & { waveformZoom?: number };
  try {
    reply = (await apiFetch("GET", `${projectPath(projectId)}/shared-state`)) as typeof reply;
  } catch (e) {
    console.error(`${LOG} failed to fetch shared state:`, e);
    return;
  }
  if (!reply || typeof reply !== "object" || Object.keys(reply).length === 0) return;

  const before = {
    muted: Object.keys(audioState.mutedTracks),
    soloed: Object.keys(audioState.soloedTracks),
    armed: Object.keys(audioState.armedTracks),
  };
  const bool = (v: unknown, keep: boolean) => (typeof v === "boolean" ? v : keep);
  const frame = (v: unknown, keep: number) => (typeof v === "number" ? toFrame(v) : keep);
  const map = <T>(v: unknown, keep: Record<string, T>) =>
    v && typeof v === "object" && !Array.isArray(v) ? copyMap(v as Record<string, T>) : copyMap(keep);
  const s = audioState;
  batch(() => {
    setState({
      clickOn: bool(reply.clickOn, s.clickOn),
      countIn: bool(reply.countIn, s.countIn),
      masterVolume: finite(reply.masterVolume, 0.707),
      loopEnabled: bool(reply.loopEnabled, s.loopEnabled),
      loopStartFrame: frame(reply.loopStartFrame, s.loopStartFrame),
      loopEndFrame: frame(reply.loopEndFrame, s.loopEndFrame),
      punchEnabled: bool(reply.punchEnabled, s.punchEnabled),
      punchInFrame: frame(reply.punchInFrame, s.punchInFrame),
      punchOutFrame: frame(reply.punchOutFrame, s.punchOutFrame),
    });
    if (typeof reply.waveformZoom === "number" && reply.waveformZoom > 0 && reply.waveformZoom <= 1) {
      setState("waveformZoom", reply.waveformZoom);
    }
    replaceMap("mutedTracks", map(reply.mutedTracks, s.mutedTracks));
    replaceMap("soloedTracks", map(reply.soloedTracks, s.soloedTracks));
    replaceMap("armedTracks", map(reply.armedTracks, s.armedTracks));
    replaceMap("trackVolumes", map(reply.trackVolumes, s.trackVolumes));
    replaceMap("trackPans", map(reply.trackPans, s.trackPans));
  });

  // The engine follows what the store now shows (the reply merged over the store's values), so
  // a reply that leaves a key out cannot leave the two apart.
  const quiet = async (p: Promise<unknown>) => {
    try {
      await p;
    } catch {
      // applied from the server: refusals are not shown
    }
  };
  await quiet(setMasterVolume(s.masterVolume));
  await quiet(setClick(s.clickOn));
  const ls = toFrame(s.loopStartFrame);
  const le = toFrame(s.loopEndFrame);
  await quiet(le > ls ? setLoopRegion(s.loopEnabled, ls, le) : setLoopRegion(false, 0, 0));
  const pi = toFrame(s.punchInFrame);
  const po = toFrame(s.punchOutFrame);
  await quiet(po > pi ? setPunchRegion(s.punchEnabled, pi, po) : setPunchRegion(false, 0, 0));
  await quiet(setCountIn(s.countIn ? 1 : 0));

  const ids = new Set<string>([...before.muted, ...before.soloed, ...before.armed]);
  for (const k of ["mutedTracks", "soloedTracks", "armedTracks", "trackVolumes", "trackPans"] as const) {
    for (const id of Object.keys(s[k])) ids.add(id);
  }
  for (const id of ids) {
    await quiet(setTrackMute(id, s.mutedTracks[id] === true));
    await quiet(setTrackSolo(id, s.soloedTracks[id] === true));
    await quiet(s.armedTracks[id] === true ? armTrack(id) : disarmTrack(id));
    if (typeof s.trackVolumes[id] === "number") await quiet(setTrackVolume(id, s.trackVolumes[id]));
    if (typeof s.trackPans[id] === "number") await quiet(setTrackPan(id, s.trackPans[id]));
  }

  const active = reply.activeTakeIds && typeof reply.activeTakeIds === "object" ? reply.activeTakeIds : {};
  for (const trackId of Object.keys(active)) {
    const takeId = active[trackId];
    if (s.activeTakeId[trackId] === takeId) continue;
    const entry = (s.trackTakes[trackId] ?? []).find((t) => t.takeId === takeId);
    if (!entry) continue;
    if (entry.wavPath) await quiet(loadAudioFile(trackId, entry.wavPath, undefined, toFrame(entry.waveform.startFrame)));
    batch(() => {
      setMapEntry("trackWaveforms", trackId, { ...entry.waveform });
      setMapEntry("activeTakeId", trackId, takeId);
    });
  }
  console.log(`${LOG} applied shared state from server`);
}

// ---------------------------------------------------------------------------------------------
// Recording

let stopping: Promise<void> | null = null;
let recordingErrorTimer: ReturnType<typeof setTimeout> | null = null;

export async function startRecordingSession(): Promise<void> {
  if (!bridgeAvailable) return;
  const projectId = audioState.projectId;
  if (!projectId) return;
  const startFrame = toFrame(audioState.punchEnabled ? audioState.punchInFrame : audioState.positionFrames);
  let started: { take_id: string; track_id: string };
  try {
    started = await startRecording(projectId);
  } catch (e) {
    const msg = errorText(e, "Recording failed");
    console.error(`${LOG} start recording failed:`, msg);
    setState("recordingError", msg);
    if (recordingErrorTimer !== null) clearTimeout(recordingErrorTimer);
    recordingErrorTimer = setTimeout(() => {
      recordingErrorTimer = null;
      setState("recordingError", undefined);
    }, 5000);
    return;
  }
  batch(() => {
    setState({
      recording: true,
      isRecordingLocally: true,
      playing: true,
      currentTakeId: started.take_id,
      currentRecTrackId: started.track_id,
      recordingStartFrame: startFrame,
    });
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

async function stopLiveAudio(): Promise<void> {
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

async function stopAndFile(ctx: StopContext): Promise<void> {
  const summary: RecordingSummary = await stopRecording();
  const recordedTrack = summary.track_id;
  batch(() => {
    setState({ recording: false, isRecordingLocally: false, currentTakeId: null, currentRecTrackId: null });
  });
  sessionLinks.sendSessionSetting({ type: "stop_recording" });
  void stopLiveAudio();
  sessionLinks.autoUnmuteTalkback();

  const takes = takesToFile(summary);
  console.log(`${LOG} saving`, takes.length, "take(s), startFrame:", summary.start_frame);
  const projectId = ctx.projectId || audioState.projectId || "";
  let last: { takeId: string; waveform: TrackWaveform } | null = null;
  for (const t of takes) {
    try {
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
      last = { takeId: t.takeId, waveform };
    } catch (e) {
      console.error(`${LOG} failed to save/load take:`, t.takeId, e);
    }
  }
  if (last) {
    const { takeId, waveform } = last;
    batch(() => {
      setMapEntry("trackWaveforms", recordedTrack, { ...waveform });
      setMapEntry("activeTakeId", recordedTrack, takeId);
    });
  }
}

export async function exitStreamOnlyMode(): Promise<void> {
  if (!bridgeAvailable) return;
  if (!audioState.recording || audioState.isRecordingLocally) return;
  console.warn(`${LOG} exiting stream-only mode due to silence timeout`);
  setState({ recording: false, currentRecTrackId: null });
  ignore(setStreamOnly(false));
}

// ---------------------------------------------------------------------------------------------
// Import, unload, active takes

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
  deleteMapEntry("trackWaveforms", trackId);
}

const activeTakeCounters = new Map<string, number>();

export async function setActiveTake(trackId: string, takeId: string): Promise<void> {
  if (!bridgeAvailable) return;
  const entry = (audioState.trackTakes[trackId] ?? []).find((t) => t.takeId === takeId);
  if (!entry) return;
  const n = (activeTakeCounters.get(trackId) ?? 0) + 1;
  activeTakeCounters.set(trackId, n);
  if (entry.wavPath) {
    await loadAudioFile(trackId, entry.wavPath, undefined, toFrame(entry.waveform.startFrame));
  }
  if (activeTakeCounters.get(trackId) !== n) return;
  batch(() => {
    setMapEntry("trackWaveforms", trackId, { ...entry.waveform });
    setMapEntry("activeTakeId", trackId, takeId);
  });
  saveSessionState();
  sessionLinks.sendMixState(trackId, { type: "active_take", take_id: takeId });
}

// ---------------------------------------------------------------------------------------------
// Takes of the other participants

const ownTakes = new Set<string>();
const failedDownloadTracks = new Map<string, string>();
const deferredDownloads: Array<{ projectId: string; takeId: string; trackId: string }> = [];

export function markTakeUploaded(takeId: string): void {
  ownTakes.add(takeId);
  setTimeout(() => ownTakes.delete(takeId), 60_000);
}

function appendTake(t: LocalTake, makeActive: boolean): void {
  const wf = waveformOf(t, t.start_frame);
  batch(() => {
    setState(
      produce((s) => {
        const list = (s.trackTakes[t.track_id] ??= []);
        if (!list.some((x) => x.takeId === t.take_id)) {
          list.push({ takeId: t.take_id, trackId: t.track_id, waveform: { ...wf }, wavPath: t.wav_path });
        }
      }),
    );
    if (makeActive) {
      setMapEntry("trackWaveforms", t.track_id, wf);
      setMapEntry("activeTakeId", t.track_id, t.take_id);
    }
  });
}

export async function syncRemoteTakes(projectId: string, trackIds: string[]): Promise<void> {
  if (!bridgeAvailable || trackIds.length === 0) return;
  const token = getToken();
  if (!token) return;
  const base = getApiBase();
  console.log(`${LOG} syncRemoteTakes: ${trackIds.length} tracks, api ${base}, token present: true`);
  setState({ syncStatus: "syncing", syncMessage: "Syncing takes..." });
  try {
    const r = await syncProjectTakes(projectId, trackIds, base, token);
    console.log(
      `${LOG} sync complete: ${r.downloaded} downloaded, ${r.already_local} already local, ${r.total_remote} total remote`,
    );
    for (const t of r.synced_takes) {
      appendTake(t, true);
      deleteMapEntry("failedDownloads", t.take_id);
      failedDownloadTracks.delete(t.take_id);
    }
    setState({
      syncStatus: "done",
      syncMessage: r.downloaded > 0 ? `Synced ${r.downloaded} take${r.downloaded > 1 ? "s" : ""}` : "",
    });
  } catch (e) {
    console.error(`${LOG} sync failed:`, e);
    setState({ syncStatus: "error", syncMessage: "Sync failed" });
  }
  const retry = Object.keys(audioState.failedDownloads);
  if (retry.length > 0) {
    console.log(`${LOG} retrying ${retry.length} previously failed download(s)`);
    for (const takeId of retry) {
      const trackId = failedDownloadTracks.get(takeId);
      if (!trackId) {
        console.warn(`${LOG} cannot retry failed download for take ${takeId}: unknown trackId`);
        continue;
      }
      await downloadNewTake(projectId, takeId, trackId);
    }
  }
}

// A take is this participant's own while it was recorded or imported here in the last minute,
// while the upload queue holds it, or while the project's manifest lists it as a local file: its
// lossy proxy must never replace the original.
async function isOwnTake(projectId: string, takeId: string): Promise<boolean> {
  if (ownTakes.has(takeId) || isQueued(takeId)) return true;
  try {
    return (await listLocalTakeIds(projectId)).includes(takeId);
  } catch {
    return false;
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function downloadNewTake(projectId: string, takeId: string, trackId: string): Promise<void> {
  if (!bridgeAvailable) return;
  if (await isOwnTake(projectId, takeId)) {
    console.log(`${LOG} skipping download of our own take:`, takeId);
    return;
  }
  if ((audioState.trackTakes[trackId] ?? []).some((t) => t.takeId === takeId)) {
    console.log(`${LOG} take already exists locally, skipping:`, takeId);
    return;
  }
  if (audioState.trackWaveforms[trackId] && (audioState.playing || audioState.recording)) {
    console.log(`${LOG} deferring take download during playback (track already loaded):`, takeId);
    deferredDownloads.push({ projectId, takeId, trackId });
    return;
  }
  const token = getToken();
  if (!token) return;
  const attempts = 3;
  for (let k = 1; k <= attempts; k++) {
    try {
      const t = await downloadSingleTake(projectId, takeId, trackId, getApiBase(), token);
      console.log(`${LOG} downloaded new take:`, takeId);
      deleteMapEntry("failedDownloads", takeId);
      failedDownloadTracks.delete(takeId);
      appendTake(t, true);
      return;
    } catch (e) {
      if (k < attempts) {
        const delay = 1000 * 2 ** (k - 1) + Math.floor(Math.random() * 1000);
        console.warn(`${LOG} download attempt ${k}/${attempts} failed for take ${takeId}, retrying in ${delay}ms...`);
        await sleep(delay);
      } else {
        console.error(`${LOG} failed to download take after ${attempts} attempts:`, e);
        setMapEntry("failedDownloads", takeId, errorText(e, String(e)));
        failedDownloadTracks.set(takeId, trackId);
      }
    }
  }
}

async function runDeferredDownloads(): Promise<void> {
  while (deferredDownloads.length > 0) {
    const d = deferredDownloads.shift()!;
    console.log(`${LOG} processing deferred download:`, d.takeId);
    await downloadNewTake(d.projectId, d.takeId, d.trackId);
  }
}

// ---------------------------------------------------------------------------------------------
// Changes made by the other participants

export async function applyTransportSnapshot(playing: boolean, frame: number): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} applyTransportSnapshot: playing=${playing} frame=${frame}`);
  const f = toFrame(frame);
  const quiet = (p: Promise<unknown>) => p.catch(() => {});
  if (playing && !audioState.playing) {
    stopMeterDecay();
    await quiet(seekEngine(f));
    setState("positionFrames", f);
    await quiet(transportPlay());
    setState("playing", true);
    sessionLinks.autoMuteTalkback();
  } else if (!playing && audioState.playing) {
    await quiet(transportStop());
    await quiet(seekEngine(f));
    setState({ positionFrames: f, playing: false });
    startMeterDecay();
  } else {
    await quiet(seekEngine(f));
    setState("positionFrames", f);
  }
}

export async function applyRemoteMixAction(trackId: string, action: MixAction): Promise<void> {
  if (!bridgeAvailable) return;
  const eng = audioState.initialized;
  const quiet = async (p: () => Promise<unknown>) => {
    if (!eng) return;
    try {
      await p();
    } catch {
      // applied from another participant: refusals are not shown
    }
  };
  switch (action.type) {
    case "mute":
      await quiet(() => setTrackMute(trackId, action.muted));
      setMapEntry("mutedTracks", trackId, action.muted);
      break;
    case "solo":
      await quiet(() => setTrackSolo(trackId, action.solo));
      setMapEntry("soloedTracks", trackId, action.solo);
      break;
    case "volume":
      await quiet(() => setTrackVolume(trackId, action.volume));
      setMapEntry("trackVolumes", trackId, action.volume);
      break;
    case "pan":
      await quiet(() => setTrackPan(trackId, action.pan));
      setMapEntry("trackPans", trackId, action.pan);
      break;
    case "arm":
      await quiet(() => (action.armed ? armTrack(trackId) : disarmTrack(trackId)));
      setMapEntry("armedTracks", trackId, action.armed);
      break;
    case "input_trim":
      await quiet(() => setTrackInputTrim(trackId, action.trim_db));
      setMapEntry("trackInputTrim", trackId, action.trim_db);
      break;
    case "active_take": {
      const entry = (audioState.trackTakes[trackId] ?? []).find((t) => t.takeId === action.take_id);
      if (!entry) break;
      if (entry.wavPath) {
        await quiet(() => loadAudioFile(trackId, entry.wavPath, undefined, toFrame(entry.waveform.startFrame)));
      }
      batch(() => {
        setMapEntry("trackWaveforms", trackId, { ...entry.waveform });
        setMapEntry("activeTakeId", trackId, action.take_id);
      });
      break;
    }
    default:
      return;
  }
  saveSessionStateLocal();
}

let remoteSettings: Promise<void> = Promise.resolve();

export function applyRemoteSessionSetting(setting: SessionSetting): void {
  if (!bridgeAvailable) return;
  remoteSettings = remoteSettings.then(
    () => applySetting(setting).catch((e) => console.error(`${LOG} failed to apply session setting:`, e)),
  );
}

async function applySetting(st: SessionSetting): Promise<void> {
  const eng = () => audioState.initialized;
  const quiet = async (p: () => Promise<unknown>) => {
    if (!eng()) return;
    try {
      await p();
    } catch {
      // applied from another participant: refusals are not shown
    }
  };
  switch (st.type) {
    case "click":
      await quiet(() => setClick(st.enabled));
      setState("clickOn", st.enabled);
      break;
    case "loop": {
      const s = toFrame(st.start_frame);
      const e = toFrame(st.end_frame);
      await quiet(() => setLoopRegion(st.enabled, s, e));
      setState({ loopEnabled: st.enabled, loopStartFrame: s, loopEndFrame: e });
      break;
    }
    case "play":
      stopMeterDecay();
      if (typeof st.position_frames === "number") {
        const f = toFrame(st.position_frames);
        await quiet(() => seekEngine(f));
        setState("positionFrames", f);
      }
      await quiet(() => transportPlay());
      setState("playing", true);
      sessionLinks.autoMuteTalkback();
      break;
    case "stop":
      await quiet(() => transportStop());
      if (typeof st.position_frames === "number") {
        const f = toFrame(st.position_frames);
        await quiet(() => seekEngine(f));
        setState("positionFrames", f);
      }
      setState("playing", false);
      startMeterDecay();
      sessionLinks.autoUnmuteTalkback();
      break;
    case "rewind":
      await quiet(() => movePlayhead(0, transportRewind));
      setState("positionFrames", 0);
      moveViewToStart();
      break;
    case "set_position":
      if (!audioState.playing) {
        const f = toFrame(st.frame);
        await quiet(() => seekEngine(f));
        setState("positionFrames", f);
      }
      break;
    case "start_recording": {
      const f = toFrame(st.start_frame);
      batch(() => {
        setState({
          recording: true,
          isRecordingLocally: false,
          playing: true,
          currentRecTrackId: st.track_id,
          recordingStartFrame: f,
        });
        clearLivePeaks();
      });
      if (audioState.countIn) await quiet(() => armCountIn());
      await quiet(() => seekEngine(f));
      await quiet(() => setStreamOnly(true));
      await quiet(() => transportPlay());
      setState("positionFrames", f);
      sessionLinks.autoMuteTalkback();
      void (async () => {
        try {
          await startStreamReceiver(audioState.sampleRate);
          await sessionLinks.startAudioReceiving();
          setState("streamStatus", "streaming");
          console.log(`${LOG} receiving started (listener)`);
        } catch (e) {
          setState("streamStatus", "error");
          console.error(`${LOG} receive start failed:`, e);
        }
      })();
      break;
    }
    case "stop_recording":
      // Someone else (the project owner) ended this participant's own recording: stop it here
      // and file its takes, as a local stop would, instead of leaving the engine recording.
      if (audioState.isRecordingLocally || stopping) {
        await fileRunningRecording();
        return;
      }
      setState({ recording: false, isRecordingLocally: false, currentRecTrackId: null });
      if (eng()) {
        await quiet(() => setStreamOnly(false));
        await stopLiveAudio();
        await quiet(() => transportStop());
      }
      setState("playing", false);
      sessionLinks.autoUnmuteTalkback();
      break;
    case "set_tempo":
      if (eng()) {
        try {
          await updateClickTempo(st.bpm, st.numerator, st.denominator);
        } catch {
          // the fields are set; the engine's refusal is not shown
        }
      } else {
        setState({ bpm: st.bpm, timeSigNumerator: st.numerator, timeSigDenominator: st.denominator });
      }
      break;
    case "punch": {
      const i = toFrame(st.in_frame);
      const o = toFrame(st.out_frame);
      await quiet(() => setPunchRegion(st.enabled, i, o));
      setState({ punchEnabled: st.enabled, punchInFrame: i, punchOutFrame: o });
      break;
    }
    case "count_in":
      await quiet(() => setCountIn(st.enabled ? 1 : 0));
      setState("countIn", st.enabled);
      break;
    default:
      return;
  }
  saveSessionStateLocal();
}

// ---------------------------------------------------------------------------------------------
// Wiring into the modules below the store

if (bridgeAvailable) {
  // Device choices made in the settings and the first-run setup go through the store.
  setDeviceSelector({ selectInput: selectInputDevice, selectOutput: selectOutputDevice });
  // A 401 signs the user out and reloads the page; a recording still running is filed first.
  setReloadGuard(fileRunningRecording);
}
