// The mixer as this participant moves it: mute, solo, arm, level, pan, input trim, input choice
// and monitoring of each track.
import type { InputAssignment } from "../bridge/records";
import { clampTo } from "../session/protocol";
import { commit } from "./commit";
import { startMeterDecay } from "./meterState";
import { assignmentOf } from "./model";
import { audioState, engineReady } from "./state";

const local = { propagate: true };

export async function toggleTrackMute(trackId: string): Promise<void> {
  if (!engineReady()) return;
  await commit({ entries: [["mutedTracks", trackId, !audioState.mutedTracks[trackId]]] }, "local", local);
}

export async function toggleTrackSolo(trackId: string): Promise<void> {
  if (!engineReady()) return;
  await commit({ entries: [["soloedTracks", trackId, !audioState.soloedTracks[trackId]]] }, "local", local);
}

// One armed track at a time: arming disarms the others first.
export async function toggleArmTrack(trackId: string): Promise<void> {
  if (!engineReady()) return;
  if (audioState.armedTracks[trackId]) {
    await commit({ entries: [["armedTracks", trackId, false]] }, "local", local);
    return;
  }
  const others = Object.keys(audioState.armedTracks).filter((id) => id !== trackId && audioState.armedTracks[id]);
  const entries: Array<["armedTracks", string, boolean]> = others.map((id) => ["armedTracks", id, false]);
  entries.push(["armedTracks", trackId, true]);
  await commit({ entries }, "local", local);
}

export function setTrackVolumeSync(trackId: string, v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  void commit({ entries: [["trackVolumes", trackId, clampTo("trackVolume", v, 1)]] }, "local");
}

export function setTrackPanSync(trackId: string, p: number): void {
  if (!engineReady() || !Number.isFinite(p)) return;
  void commit({ entries: [["trackPans", trackId, clampTo("pan", p, 0)]] }, "local");
}

export function setTrackInputTrimSync(trackId: string, db: number): void {
  if (!engineReady() || !Number.isFinite(db)) return;
  void commit({ entries: [["trackInputTrim", trackId, clampTo("trimDb", db, 0)]] }, "local");
}

export function setTrackInputAssignmentSync(trackId: string, assignment: InputAssignment): void {
  if (!engineReady()) return;
  void commit({ entries: [["trackInputAssignment", trackId, assignmentOf(assignment)]] }, "local");
}

export function setTrackInputMonitorSync(trackId: string, on: boolean): void {
  if (!engineReady()) return;
  void commit({ entries: [["trackInputMonitor", trackId, on]] }, "local");
  if (!on && !audioState.playing && !Object.values(audioState.trackInputMonitor).some((x) => x)) {
    startMeterDecay();
  }
}
