// What the other participants do, applied here: the server's transport snapshots, their mix
// actions and their session settings (queued and applied one at a time in arrival order). The
// engine follows when it runs, refusals are not shown, and nothing is broadcast back.
import { bridgeAvailable } from "../bridge";
import { transportPlay, transportRewind, transportStop } from "../bridge/commands";
import { toFrame } from "../lib/frames";
import { commit, type Change } from "./commit";
import { runDeferredDownloads } from "./downloads";
import { movePlayhead, seekEngine } from "./engineMirror";
import { isCurrent, isListening, sessionToken } from "./gate";
import { endFollowedTake, followTake } from "./follow";
import { steerToLive } from "./liveClock";
import { heldTrack, holdUntilTakeEnds, takeInProgress } from "./held";
import { type MixAction, type SessionSetting, sessionLinks } from "./links";
import { startMeterDecay, stopMeterDecay } from "./meterState";
import { saveSessionStateLocal, whenRestored } from "./persistence";
import { audioState, LOG, setState } from "./state";
import { fetchAndApplySharedState, type KeptFields } from "./sharedState";
import { showRemoteTake } from "./takes";
import { moveViewToStart, updateClickTempo } from "./transport";


export async function applyTransportSnapshot(playing: boolean, frame: number): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} applyTransportSnapshot: playing=${playing} frame=${frame}`);
  if (takeInProgress()) {
    holdUntilTakeEnds("transport", () => void applyTransportSnapshot(playing, frame));
    return;
  }
  // A listener's transport follows the take it listens to, at the take's live position; a
  // snapshot's position is as old as the time since the server took it (the whole opening of a
  // session screen for the one taken at join).
  if (isListening()) {
    steerToLive();
    return;
  }
  const token = sessionToken();
  const f = toFrame(frame);
  // a refusal is not shown; a session left meanwhile stops the rest
  const q = async (p: Promise<unknown>) => {
    await p.catch(() => {});
    if (!isCurrent(token)) throw GONE;
  };
  try {
    await snapshot(playing, f, q);
  } catch (e) {
    if (e !== GONE) throw e;
  }
}

const GONE = Symbol("session gone");

async function snapshot(playing: boolean, f: number, q: (p: Promise<unknown>) => Promise<void>): Promise<void> {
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

// The armed track and the active take of the track being recorded wait for the take to end.
const holdsTake = (trackId: string, action: MixAction) =>
  action.type === "arm" || (action.type === "active_take" && trackId === heldTrack());

export async function applyRemoteMixAction(trackId: string, action: MixAction): Promise<void> {
  if (!bridgeAvailable) return;
  const token = sessionToken();
  await whenRestored();
  if (!isCurrent(token)) return;
  if (takeInProgress() && holdsTake(trackId, action)) {
    holdUntilTakeEnds(`${action.type}:${trackId}`, () => void applyRemoteMixAction(trackId, action));
    return;
  }
  const eng = audioState.initialized;
  if (action.type === "active_take") {
    if (!(await showRemoteTake(trackId, action.take_id, eng, token))) return;
  } else {
    const field = (MIX_FIELD[action.type] as ((a: MixAction) => [string, unknown]) | undefined)?.(action);
    if (!field) return;
    await commit({ entries: [[field[0], trackId, field[1]]] } as Change, "remote", { noEngine: !eng });
    return;
  }
  saveSessionStateLocal();
}

let remoteSettings: Promise<void> = Promise.resolve();

// The server's shared state fetched again (after the socket was lost), applied like a received
// change: in turn with the others, and after this participant's take when one runs.
export function applyRemoteSharedState(projectId: string, keep?: KeptFields): Promise<void> {
  if (!bridgeAvailable) return Promise.resolve();
  const token = sessionToken();
  const run = remoteSettings
    .then(() => whenRestored())
    .then(() => {
      if (!isCurrent(token)) return;
      if (takeInProgress()) {
        holdUntilTakeEnds("shared-state", () => void applyRemoteSharedState(projectId, keep));
        return;
      }
      return fetchAndApplySharedState(projectId, keep).catch((e) => console.error(`${LOG} failed to apply shared state:`, e));
    });
  remoteSettings = run;
  return run;
}

// A session's end drops the settings still waiting for it (their token is no longer current).
export function resetRemoteSettings(): void {
  remoteSettings = Promise.resolve();
}

// What waits for this participant's take to end, by key (the newest of a key wins).
function heldKey(st: SessionSetting): string | null {
  switch (st.type) {
    case "loop":
    case "punch":
    case "set_tempo":
    case "set_position":
      return st.type;
    case "play":
    case "stop":
    case "rewind":
      return "transport";
    default:
      return null;
  }
}

// What the server tells with a change beyond the setting itself: the transport it leaves (playing
// or not, and where), whether it is a playing member's report of its position, and for a stop the
// take it ends (`mine`: whether that take is this participant's own; undefined: it names none).
export interface ToldWith {
  transport?: { playing: boolean; position_frame: number };
  report?: boolean;
  mine?: boolean;
}

// A playing member's report moves this transport only when it is this far from it (seconds).
const REPORT_TOLERANCE_S = 0.5;

export function applyRemoteSessionSetting(setting: SessionSetting, told: ToldWith = {}): void {
  if (!bridgeAvailable) return;
  const token = sessionToken();
  remoteSettings = remoteSettings
    .then(() => whenRestored())
    .then(() => {
      if (!isCurrent(token)) return;
      const key = heldKey(setting);
      if (key && takeInProgress()) {
        console.log(`${LOG} holding ${setting.type} until this participant's take ends`);
        holdUntilTakeEnds(key, () => applyRemoteSessionSetting(setting, told));
        return;
      }
      return applySetting(setting, token, told).catch((e) => {
        if (e !== GONE) console.error(`${LOG} failed to apply session setting:`, e);
      });
    });
}

// The server holds no take any more while this page still listens to one (the stop was missed
// while its socket was down): listening ends as that stop would have ended it, in turn with the
// changes received before.
export function applyServerTakeGone(): void {
  if (!bridgeAvailable) return;
  const token = sessionToken();
  remoteSettings = remoteSettings.then(async () => {
    if (!isCurrent(token) || !isListening()) return;
    console.log(`${LOG} the server holds no take: listening ends`);
    await endFollowedTake(async (p) => {
      if (audioState.initialized) await p().catch(() => {});
    });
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

// The transport as the server told it: the press's own steps first, then its playing state where
// the press leaves this transport otherwise (a rewind or a seek pressed while the other played).
async function followPlaying(playing: boolean | undefined, quiet: (p: () => Promise<unknown>) => Promise<void>): Promise<void> {
  if (playing === undefined || playing === audioState.playing) return;
  if (playing) {
    stopMeterDecay();
    await quiet(() => transportPlay());
    setState("playing", true);
    sessionLinks.autoMuteTalkback();
  } else {
    await quiet(() => transportStop());
    setState("playing", false);
    startMeterDecay();
    sessionLinks.autoUnmuteTalkback();
  }
}

async function applySetting(st: SessionSetting, token: number, told: ToldWith = {}): Promise<void> {
  const eng = () => audioState.initialized;
  // applied from another participant: refusals are not shown; a session left meanwhile ends it
  const quiet = async (p: () => Promise<unknown>) => {
    if (audioState.initialized) {
      try {
        await p();
      } catch {
        // not shown
      }
    }
    if (!isCurrent(token)) throw GONE;
  };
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
      // The takes announced while this transport followed another's wait for no stop of its own.
      void runDeferredDownloads();
      break;
    case "rewind":
      // One that stops this transport stops it before it moves, so that it stands where it was told.
      if (told.transport?.playing === false) await followPlaying(false, quiet);
      await quiet(() => movePlayhead(0, transportRewind));
      setState("positionFrames", 0);
      moveViewToStart();
      await followPlaying(told.transport?.playing, quiet);
      break;
    case "set_position": {
      // A seek pressed elsewhere moves this transport also while it plays; a report only where
      // this one has drifted from it. A change from before these fields moves a stopped one only.
      const f = toFrame(st.frame);
      const rate = audioState.sampleRate || 48_000;
      const far = Math.abs(audioState.positionFrames - f) > REPORT_TOLERANCE_S * rate;
      // A listener's transport follows the recorder's stream, not its reports; a report never
      // starts or stops a transport.
      if (told.report && audioState.recording) break;
      const move = told.transport ? !told.report || far || !audioState.playing : !audioState.playing;
      if (!told.report && told.transport?.playing === false) await followPlaying(false, quiet);
      if (move) {
        await quiet(() => seekEngine(f));
        setState("positionFrames", f);
      }
      if (!told.report) await followPlaying(told.transport?.playing, quiet);
      break;
    }
    case "start_recording":
      if (!(await followTake(st, token, quiet))) throw GONE;
      break;
    case "stop_recording":
      if (!(await endFollowedTake(quiet, told.mine))) return;
      break;
    case "set_tempo":
      if (eng()) {
        // the fields are set; the engine's refusal is not shown
        await quiet(() => updateClickTempo(st.bpm, st.numerator, st.denominator));
      } else {
        setState({ bpm: st.bpm, timeSigNumerator: st.numerator, timeSigDenominator: st.denominator });
      }
      break;
    default:
      return;
  }
  saveSessionStateLocal();
}
