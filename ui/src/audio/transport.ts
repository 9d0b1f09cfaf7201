// The transport and the regions as this participant moves them: play, stop, rewind, seeks and
// steps, the loop and punch regions, the click, the count-in and the tempo.
import { setClickTempo, transportPlay, transportRewind, transportStop } from "../bridge/commands";
import { bridgeAvailable } from "../bridge";
import { DEFAULT_SAMPLE_RATE, toFrame } from "../lib/frames";
import { clampTo } from "../session/protocol";
import { commit } from "./commit";
import { runDeferredDownloads } from "./downloads";
import { movePlayhead, positionMoves, seekEngine } from "./engineMirror";
import { refusedLocally } from "./gate";
import { sessionLinks, timelineLinks } from "./links";
import { startMeterDecay, stopMeterDecay } from "./meterState";
import { whole } from "./model";
import { saveSessionState } from "./persistence";
import { audioState, engineReady, setState } from "./state";

export async function play(): Promise<void> {
  if (!engineReady() || refusedLocally("play")) return;
  stopMeterDecay();
  const from = toFrame(audioState.positionFrames);
  await transportPlay();
  setState("playing", true);
  sessionLinks.sendSessionSetting({ type: "play", position_frames: from });
  sessionLinks.autoMuteTalkback();
}

// The takes announced while playing are fetched after the stop, without holding it: a Play
// pressed meanwhile is not followed by a rewind that waited for them.
export async function stop(): Promise<void> {
  if (!engineReady() || refusedLocally("stop")) return;
  await transportStop();
  setState("playing", false);
  startMeterDecay();
  sessionLinks.sendSessionSetting({ type: "stop", position_frames: toFrame(audioState.positionFrames) });
  sessionLinks.autoUnmuteTalkback();
  void runDeferredDownloads();
}

export async function rewind(): Promise<void> {
  if (!engineReady() || refusedLocally("rewind")) return;
  await movePlayhead(0, transportRewind);
  setState("positionFrames", 0);
  moveViewToStart();
  sessionLinks.sendSessionSetting({ type: "rewind" });
}

export function moveViewToStart(): void {
  const { start, end } = timelineLinks.getViewRange();
  timelineLinks.setViewRange(0, Math.max(0, end - start));
}

export async function setPosition(frame: number): Promise<void> {
  if (!engineReady() || refusedLocally("seek")) return;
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

const local = { propagate: true };

export async function setLoopBounds(start: number, end: number): Promise<void> {
  if (!bridgeAvailable) return;
  await commit({ set: { loopStartFrame: start, loopEndFrame: end } }, "local", local);
}

export async function toggleLoopActive(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.loopEnabled;
  if (enabled && toFrame(audioState.loopEndFrame) <= toFrame(audioState.loopStartFrame)) return;
  await commit({ set: { loopEnabled: enabled } }, "local", local);
}

export async function clearLoopRegion(): Promise<void> {
  if (!bridgeAvailable) return;
  await commit({ set: { loopEnabled: false, loopStartFrame: 0, loopEndFrame: 0 } }, "local", local);
}

export async function setPunchBounds(inFrame: number, outFrame: number): Promise<void> {
  if (!bridgeAvailable) return;
  const set = { punchEnabled: outFrame > inFrame, punchInFrame: inFrame, punchOutFrame: outFrame };
  await commit({ set }, "local", local);
}

export async function togglePunchActive(): Promise<void> {
  if (!engineReady()) return;
  const enabled = !audioState.punchEnabled;
  if (enabled && toFrame(audioState.punchOutFrame) <= toFrame(audioState.punchInFrame)) return;
  await commit({ set: { punchEnabled: enabled } }, "local", local);
}

export async function clearPunchRegion(): Promise<void> {
  if (!bridgeAvailable) return;
  await commit({ set: { punchEnabled: false, punchInFrame: 0, punchOutFrame: 0 } }, "local", local);
}

export async function toggleClick(): Promise<void> {
  if (!engineReady()) return;
  await commit({ set: { clickOn: !audioState.clickOn } }, "local", local);
}

export function setClickVolumeSync(v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  void commit({ set: { clickVolume: clampTo("clickVolume", v, 0.75) } }, "local");
}

export function setMasterVolumeSync(v: number): void {
  if (!engineReady() || !Number.isFinite(v)) return;
  void commit({ set: { masterVolume: clampTo("masterVolume", v, 0.707) } }, "local");
}

export async function toggleCountIn(): Promise<void> {
  if (!engineReady()) return;
  await commit({ set: { countIn: !audioState.countIn } }, "local", local);
}

export async function updateClickTempo(bpm: number, numerator: number, denominator: number): Promise<void> {
  setState({ bpm, timeSigNumerator: numerator, timeSigDenominator: denominator });
  if (!bridgeAvailable) return;
  await setClickTempo(whole(bpm, 120), clampTo("timeSig", numerator, 4), clampTo("timeSig", denominator, 4));
}

// This participant's tempo or metre entry: the store and the click first, then the others hear
// it. False when it was refused (listening, opening) and nothing changed; a click that refuses
// the value rejects, and the caller puts the last good values back.
export async function changeTempo(bpm: number, numerator: number, denominator: number): Promise<boolean> {
  if (refusedLocally("tempo")) return false;
  await updateClickTempo(bpm, numerator, denominator);
  sessionLinks.sendSessionSetting({ type: "set_tempo", bpm, numerator, denominator });
  return true;
}
