// What the other participants do, applied here: the server's transport snapshots, their mix
// actions and their session settings (queued and applied one at a time in arrival order). The
// engine follows when it runs, refusals are not shown, and nothing is broadcast back.
import { bridgeAvailable } from "../bridge";
import { armCountIn, setStreamOnly, startStreamReceiver, transportPlay, transportRewind, transportStop } from "../bridge/commands";
import { toFrame } from "../lib/frames";
import { commit, type Change } from "./commit";
import { movePlayhead, seekEngine } from "./engineMirror";
import { clearLivePeaks } from "./events";
import { type MixAction, type SessionSetting, sessionLinks } from "./links";
import { startMeterDecay, stopMeterDecay } from "./meterState";
import { saveSessionStateLocal, whenRestored } from "./persistence";
import { fileRunningRecording, isStopping, stopLiveAudio } from "./recording";
import { audioState, LOG, setState } from "./state";
import { showRemoteTake } from "./takes";
import { moveViewToStart, updateClickTempo } from "./transport";

const quiet = async (p: () => Promise<unknown>) => {
  if (!audioState.initialized) return;
  try {
    await p();
  } catch {
    // applied from another participant: refusals are not shown
  }
};

export async function applyTransportSnapshot(playing: boolean, frame: number): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} applyTransportSnapshot: playing=${playing} frame=${frame}`);
  const f = toFrame(frame);
  const q = (p: Promise<unknown>) => p.catch(() => {});
  if (playing && !audioState.playing) {
    stopMeterDecay();
    await q(seekEngine(f));
    setState("positionFrames", f);
    await q(transportPlay());
    setState("playing", true);
    sessionLinks.autoMuteTalkback();
  } else if (!playing && audioState.playing) {
    await q(transportStop());
    await q(seekEngine(f));
    setState({ positionFrames: f, playing: false });
    startMeterDecay();
    sessionLinks.autoUnmuteTalkback();
  } else {
    await q(seekEngine(f));
    setState("positionFrames", f);
  }
}

const MIX_FIELD = {
  mute: (a) => ["mutedTracks", a.muted],
  solo: (a) => ["soloedTracks", a.solo],
  volume: (a) => ["trackVolumes", a.volume],
  pan: (a) => ["trackPans", a.pan],
  arm: (a) => ["armedTracks", a.armed],
  input_trim: (a) => ["trackInputTrim", a.trim_db],
} as { [T in MixAction["type"]]?: (a: Extract<MixAction, { type: T }>) => [string, unknown] };

export async function applyRemoteMixAction(trackId: string, action: MixAction): Promise<void> {
  if (!bridgeAvailable) return;
  await whenRestored();
  const eng = audioState.initialized;
  if (action.type === "active_take") {
    if (!(await showRemoteTake(trackId, action.take_id, eng))) return;
  } else {
    const field = (MIX_FIELD[action.type] as ((a: MixAction) => [string, unknown]) | undefined)?.(action);
    if (!field) return;
    await commit({ entries: [[field[0], trackId, field[1]]] } as Change, "remote", { noEngine: !eng });
    return;
  }
  saveSessionStateLocal();
}

let remoteSettings: Promise<void> = Promise.resolve();
let settingsGeneration = 0;

// A session's end drops the settings still waiting for it.
export function resetRemoteSettings(): void {
  settingsGeneration++;
  remoteSettings = Promise.resolve();
}

export function applyRemoteSessionSetting(setting: SessionSetting): void {
  if (!bridgeAvailable) return;
  const gen = settingsGeneration;
  remoteSettings = remoteSettings
    .then(() => whenRestored())
    .then(() => {
      if (gen !== settingsGeneration) return;
      return applySetting(setting).catch((e) => console.error(`${LOG} failed to apply session setting:`, e));
    });
}

// Regions, click and count-in are kept fields: they go through the one path of changes.
function fieldChange(st: SessionSetting): Change | null {
  switch (st.type) {
    case "click":
      return { set: { clickOn: st.enabled } };
    case "count_in":
      return { set: { countIn: st.enabled } };
    case "loop":
      return { set: { loopEnabled: st.enabled, loopStartFrame: toFrame(st.start_frame), loopEndFrame: toFrame(st.end_frame) } };
    case "punch":
      return { set: { punchEnabled: st.enabled, punchInFrame: toFrame(st.in_frame), punchOutFrame: toFrame(st.out_frame) } };
    default:
      return null;
  }
}

async function applySetting(st: SessionSetting): Promise<void> {
  const eng = () => audioState.initialized;
  const change = fieldChange(st);
  if (change) {
    await commit(change, "remote", { noEngine: !eng() });
    return;
  }
  switch (st.type) {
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
      setState({
        recording: true,
        isRecordingLocally: false,
        playing: true,
        currentRecTrackId: st.track_id,
        recordingStartFrame: f,
      });
      clearLivePeaks();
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
      if (audioState.isRecordingLocally || isStopping()) {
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
    default:
      return;
  }
  saveSessionStateLocal();
}
