// Replies of the native half as the page reads them (snake_case keys, as the native half writes them).

export interface AppSettings {
  project_root: string | null;
  input_device: string | null;
  output_device: string | null;
  talkback_device_id: string | null;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  is_default: boolean;
  channel_count: number;
}

export interface AudioDeviceList {
  inputs: AudioDeviceInfo[];
  outputs: AudioDeviceInfo[];
}

export type InputAssignment =
  | { type: "none" }
  | { type: "mono"; channel: number }
  | { type: "stereo"; left: number; right: number };

export interface TrackMeter {
  track_id: string;
  peak_l: number;
  peak_r: number;
}

export interface TransportPosition {
  position_frames: number;
  playing: boolean;
  track_meters: TrackMeter[];
  rec_peaks: number[];
}

export interface TransportStatus {
  playing: boolean;
  position_frames: number;
}

export interface AudioFileInfo {
  sample_rate: number;
  channels: number;
  duration_frames: number;
}

export interface LoadedAudio {
  peaks: number[];
  peaks_l: number[];
  peaks_r: number[];
  duration_ms: number;
  duration_frames: number;
  sample_rate: number;
  channels: number;
}

export interface ImportedTake extends LoadedAudio {
  take_id: string;
  wav_path: string;
}

export interface RecordingStarted {
  take_id: string;
  track_id: string;
}

export interface RecordedPass {
  take_id: string;
  track_id: string;
  duration_frames: number;
  start_frame: number;
  wav_path: string;
  channels: number;
}

export interface RecordingSummary extends RecordedPass {
  takes: RecordedPass[];
}

export interface LocalTake {
  take_id: string;
  track_id: string;
  wav_path: string;
  start_frame: number;
  duration_frames: number;
  duration_ms: number;
  sample_rate: number;
  peaks: number[];
  peaks_l: number[];
  peaks_r: number[];
  channels: number;
}

export interface LoadedLocalTakes {
  takes: LocalTake[];
  missing: Array<{ take_id: string; track_id: string }>;
  // Takes of interrupted recordings that this load finished and filed.
  recovered?: string[];
  // Takes whose file is there but cannot be played (damaged): listed with the reason.
  unplayable?: Array<{ take_id: string; track_id: string; error: string }>;
}

export interface UploadProgress {
  take_id: string;
  status: "uploading-opus" | "encoding-flac" | "uploading-flac" | "ready";
}

// The 28 camelCase keys of the session view state; the native half fills a missing key with its default.
export type SessionViewState = Record<string, unknown>;

export interface SyncResult {
  synced_takes: LocalTake[];
  total_remote: number;
  downloaded: number;
  already_local: number;
}
