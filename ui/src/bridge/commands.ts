// One function per native command. Every call goes through `call`, whose name and argument keys
// are checked by the compiler against the command list, so a misspelt command or key does not build.
import { invokeCommand } from "./index";
import { commandList, type CommandArgs as ListArgs, type CommandName } from "./commandList";
import type {
  AppSettings,
  AudioDeviceList,
  AudioFileInfo,
  ImportedTake,
  InputAssignment,
  LoadedAudio,
  LoadedLocalTakes,
  LocalTake,
  RecordingStarted,
  RecordingSummary,
  SessionViewState,
  SyncResult,
  TransportStatus,
} from "./records";

/** The argument object of command N; an optional argument may also be given as null (= absent). */
export type CommandArgs<N extends CommandName> = {
  [K in keyof ListArgs<N>]: ListArgs<N>[K] | (undefined extends ListArgs<N>[K] ? null : never);
};

export { commandList, type CommandName };

// Absent and null values are both left out, so the native default applies.
export function call<T, N extends CommandName>(name: N, args: CommandArgs<N>): Promise<T> {
  const sent: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args as Record<string, unknown>)) {
    if (v !== undefined && v !== null) sent[k] = v;
  }
  return invokeCommand<T>(name, sent);
}

// --- engine and transport ---
export const initAudioEngine = (sampleRate: number, bufferSize?: number) =>
  call<null, "init_audio_engine">("init_audio_engine", { sampleRate, bufferSize });
export const setInputDevice = (deviceName?: string | null) =>
  call<null, "set_input_device">("set_input_device", { deviceName });
export const setOutputDevice = (deviceName?: string | null) =>
  call<null, "set_output_device">("set_output_device", { deviceName });
export const loadAudioFile = (trackId: string, filePath: string, peakBins?: number, startFrame?: number) =>
  call<LoadedAudio, "load_audio_file">("load_audio_file", { trackId, filePath, peakBins, startFrame });
export const unloadTrack = (trackId: string) => call<null, "unload_track">("unload_track", { trackId });
export const transportPlay = () => call<null, "transport_play">("transport_play", {});
export const transportStop = () => call<null, "transport_stop">("transport_stop", {});
export const transportRewind = () => call<null, "transport_rewind">("transport_rewind", {});
export const transportSetPosition = (frame: number) =>
  call<null, "transport_set_position">("transport_set_position", { frame });
export const getTransportState = () =>
  call<TransportStatus, "get_transport_state">("get_transport_state", {});
export const setClick = (enabled: boolean) => call<null, "set_click">("set_click", { enabled });
export const setClickVolume = (volume: number) =>
  call<null, "set_click_volume">("set_click_volume", { volume });
export const setMasterVolume = (volume: number) =>
  call<null, "set_master_volume">("set_master_volume", { volume });
export const setClickTempo = (bpm: number, numerator: number, denominator: number) =>
  call<null, "set_click_tempo">("set_click_tempo", { bpm, numerator, denominator });
export const setCountIn = (bars: number) => call<null, "set_count_in">("set_count_in", { bars });
export const armCountIn = () => call<null, "arm_count_in">("arm_count_in", {});
export const setLoopRegion = (enabled: boolean, startFrame: number, endFrame: number) =>
  call<null, "set_loop_region">("set_loop_region", { enabled, startFrame, endFrame });
export const setPunchRegion = (enabled: boolean, inFrame: number, outFrame: number) =>
  call<null, "set_punch_region">("set_punch_region", { enabled, inFrame, outFrame });
export const setTrackVolume = (trackId: string, volume: number) =>
  call<null, "set_track_volume">("set_track_volume", { trackId, volume });
export const setTrackPan = (trackId: string, pan: number) =>
  call<null, "set_track_pan">("set_track_pan", { trackId, pan });
export const setTrackMute = (trackId: string, muted: boolean) =>
  call<null, "set_track_mute">("set_track_mute", { trackId, muted });
export const setTrackSolo = (trackId: string, solo: boolean) =>
  call<null, "set_track_solo">("set_track_solo", { trackId, solo });
export const setTrackInputAssignment = (trackId: string, assignment: InputAssignment) =>
  call<null, "set_track_input_assignment">("set_track_input_assignment", { trackId, assignment });
export const setTrackInputTrim = (trackId: string, trimDb: number) =>
  call<null, "set_track_input_trim">("set_track_input_trim", { trackId, trimDb });
export const setTrackInputMonitor = (trackId: string, enabled: boolean) =>
  call<null, "set_track_input_monitor">("set_track_input_monitor", { trackId, enabled });
export const getInputChannelCount = () =>
  call<number, "get_input_channel_count">("get_input_channel_count", {});
export const armTrack = (trackId: string) => call<null, "arm_track">("arm_track", { trackId });
export const disarmTrack = (trackId: string) => call<null, "disarm_track">("disarm_track", { trackId });
export const isTrackArmed = (trackId: string) =>
  call<boolean, "is_track_armed">("is_track_armed", { trackId });
export const isRecording = () => call<boolean, "is_recording">("is_recording", {});
export const setStreamOnly = (enabled: boolean) =>
  call<null, "set_stream_only">("set_stream_only", { enabled });

// --- devices, WAV files, picker ---
export const listAudioDevices = () =>
  call<AudioDeviceList, "list_audio_devices">("list_audio_devices", {});
export const getAudioFileInfo = (filePath: string) =>
  call<AudioFileInfo, "get_audio_file_info">("get_audio_file_info", { filePath });
export const pickAudioFile = () => call<string | null, "pick_audio_file">("pick_audio_file", {});

// --- local project store ---
export const getAppSettings = () => call<AppSettings, "get_app_settings">("get_app_settings", {});
export const setProjectRoot = (path: string) =>
  call<AppSettings, "set_project_root">("set_project_root", { path });
export const setAudioDevicePrefs = (
  inputDevice?: string | null,
  outputDevice?: string | null,
  talkbackDeviceId?: string | null,
) =>
  call<AppSettings, "set_audio_device_prefs">("set_audio_device_prefs", {
    inputDevice,
    outputDevice,
    talkbackDeviceId,
  });
export const revealInFileBrowser = (path: string) =>
  call<null, "reveal_in_file_browser">("reveal_in_file_browser", { path });
export const pickProjectRoot = () =>
  call<string | null, "pick_project_root">("pick_project_root", {});
export const startRecording = (projectId: string) =>
  call<RecordingStarted, "start_recording">("start_recording", { projectId });
export const stopRecording = () => call<RecordingSummary, "stop_recording">("stop_recording", {});
export const discardRecording = () => call<boolean, "discard_recording">("discard_recording", {});
export const saveLocalTake = (take: CommandArgs<"save_local_take">) =>
  call<LocalTake, "save_local_take">("save_local_take", take);
export const loadLocalTakes = (projectId: string) =>
  call<LoadedLocalTakes, "load_local_takes">("load_local_takes", { projectId });
export const removeLocalTake = (projectId: string, takeId: string) =>
  call<null, "remove_local_take">("remove_local_take", { projectId, takeId });
export const removeLocalTakesForTrack = (projectId: string, trackId: string) =>
  call<null, "remove_local_takes_for_track">("remove_local_takes_for_track", { projectId, trackId });
export const saveViewState = (projectId: string, viewState: SessionViewState) =>
  call<null, "save_view_state">("save_view_state", { projectId, viewState });
export const loadViewState = (projectId: string) =>
  call<SessionViewState, "load_view_state">("load_view_state", { projectId });
export const getRecordingDir = (projectId: string) =>
  call<string, "get_recording_dir">("get_recording_dir", { projectId });
export const listLocalTakeIds = (projectId: string) =>
  call<string[], "list_local_take_ids">("list_local_take_ids", { projectId });
// The same takes with the name of each one's file on this disk.
export const listLocalTakeFiles = (projectId: string) =>
  call<{ take_id: string; file_name: string }[], "list_local_take_files">("list_local_take_files", { projectId });
// True only when the take's folder is there and its file is not; a folder that is away (a drive
// not attached) answers false.
export const isTakeFileGone = (wavPath: string) =>
  call<boolean, "is_take_file_gone">("is_take_file_gone", { wavPath });
export const setManifestProjectInfo = (
  projectId: string,
  projectName: string,
  bpm: number,
  timeSig: string,
  sampleRate: number,
) =>
  call<null, "set_manifest_project_info">("set_manifest_project_info", {
    projectId,
    projectName,
    bpm,
    timeSig,
    sampleRate,
  });

/** The file to import: a path on this computer, or the file's bytes as Base64 text. */
export interface ImportSource {
  filePath?: string;
  fileBytes?: string;
}
export const importAudioFile = (
  trackId: string,
  projectSampleRate: number,
  source: ImportSource,
  peakBins?: number,
) =>
  call<ImportedTake, "import_audio_file">("import_audio_file", {
    trackId,
    filePath: source.filePath,
    fileBytes: source.fileBytes,
    projectSampleRate,
    peakBins,
  });

// --- server transfer ---
export const uploadTakeOpus = (
  takeId: string,
  trackId: string,
  projectId: string,
  wavPath: string,
  apiUrl: string,
  authToken: string,
  sampleRate: number,
  durationMs?: number,
  startFrame?: number,
) =>
  call<null, "upload_take_opus">("upload_take_opus", {
    takeId,
    trackId,
    projectId,
    wavPath,
    apiUrl,
    authToken,
    sampleRate,
    durationMs,
    startFrame,
  });
export const uploadTakeFlac = (
  takeId: string,
  trackId: string,
  projectId: string,
  wavPath: string,
  apiUrl: string,
  authToken: string,
  sampleRate: number,
) =>
  call<null, "upload_take_flac">("upload_take_flac", {
    takeId,
    trackId,
    projectId,
    wavPath,
    apiUrl,
    authToken,
    sampleRate,
  });
export const syncProjectTakes = (
  projectId: string,
  trackIds: string[],
  apiUrl: string,
  authToken: string,
) =>
  call<SyncResult, "sync_project_takes">("sync_project_takes", {
    projectId,
    trackIds,
    apiUrl,
    authToken,
  });
export const downloadSingleTake = (
  projectId: string,
  takeId: string,
  trackId: string,
  apiUrl: string,
  authToken: string,
) =>
  call<LocalTake, "download_single_take">("download_single_take", {
    projectId,
    takeId,
    trackId,
    apiUrl,
    authToken,
  });
export type ExportTakeArgs = CommandArgs<"export_take">;
export const exportTake = (a: ExportTakeArgs) =>
  call<string, "export_take">("export_take", {
    projectId: a.projectId,
    takeId: a.takeId,
    trackName: a.trackName,
    trackNumber: a.trackNumber,
    projectName: a.projectName,
    bpm: a.bpm,
    beatsPerBar: a.beatsPerBar,
    sampleRate: a.sampleRate,
    startFrame: a.startFrame,
    compPass: a.compPass,
    apiUrl: a.apiUrl,
    authToken: a.authToken,
    useFlac: a.useFlac,
  });
export const saveFileFromUrl = (
  apiUrl: string,
  takeId: string,
  format: string,
  authToken: string,
  defaultName: string,
) =>
  call<string, "save_file_from_url">("save_file_from_url", {
    apiUrl,
    takeId,
    format,
    authToken,
    defaultName,
  });

// --- live streaming ---
export const startStreamSender = (sampleRate: number) =>
  call<null, "start_stream_sender">("start_stream_sender", { sampleRate });
export const startStreamReceiver = (sampleRate: number) =>
  call<null, "start_stream_receiver">("start_stream_receiver", { sampleRate });
export const stopStreaming = () => call<null, "stop_streaming">("stop_streaming", {});
