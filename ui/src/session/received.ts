// What the session socket brings in: each message is checked before it reaches the store, and
// changes for a track this page has not listed yet wait for a fresh track list (the ones after them
// wait too, so that changes are still applied in arrival order).
import { listTracks } from "../api/tracks";
import {
  applyRemoteMixAction,
  applyRemoteSessionSetting,

  applyTransportSnapshot,
  audioState,
  downloadNewTake,
  notifyTracksChanged,
  keepRunningTake,
  showRecordRefused,
  yieldRecording,
} from "../audio/audioStore";
import type { ToldWith } from "../audio/audioStore";
import { lastTransportSeq, otherPressTold, ownEchoed, pressPending, transportSeen } from "./crossing";
import { isOwnEcho, keyInFlight } from "./nonces";
import { applyStateSync, notTaken } from "./serverState";
import { keepPresent, nameOf, participantJoined, participantLeft, setState, state } from "./presence";
import { checkMixAction, checkSessionSetting, isTrackId, isWholeFrame } from "./validate";

export interface TransportSnapshot {
  playing: boolean;
  positionFrame: number;
}

// The open session as the receiver sees it: its project and its connection (compared by identity,
// so that a change fetched for one connection is not applied under the next one).
export interface ReceiveContext {
  projectId: () => string | null;
  connection: () => unknown;
}

const LOG = "[session]";

let inbound: Promise<void> | null = null;
let pendingSnapshot: TransportSnapshot | null = null;
let trackIdsProvider: () => readonly string[] = () => [];

// The session screen names the project's tracks; received changes for any other id are dropped.
export function setTrackIdsProvider(fn: (() => readonly string[]) | null): void {
  trackIdsProvider = fn ?? (() => []);
}

const knownTrack = (id: string) => trackIdsProvider().includes(id);
const isText = (v: unknown, max = 256): v is string => typeof v === "string" && v.length > 0 && v.length <= max;

export function consumeTransportSnapshot(): TransportSnapshot | null {
  const s = pendingSnapshot;
  pendingSnapshot = null;
  return s;
}

// A snapshot from a lost connection must not start playback later.
export function dropTransportSnapshot(): void {
  pendingSnapshot = null;
}

// The take running here was announced again after the socket came back, and the server has not
// answered yet.
let announcedAgain = false;
export function startAnnouncedAgain(): void {
  announcedAgain = true;
  keepRunningTake();
}

// The session is left: nothing received from it waits any more.
export function forgetReceived(): void {
  inbound = null;
  pendingSnapshot = null;
  announcedAgain = false;
}

const dropped = (what: string) => console.warn(`${LOG} dropped a malformed ${what} message`);

export function handleMessage(msg: Record<string, unknown>, ctx: ReceiveContext): void {
  const type = msg.type;
  const raw = msg.payload;
  const p: Record<string, unknown> =
    raw !== null && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  switch (type) {
    case "participant_joined": {
      if (!isText(p.user_id) || typeof p.display_name !== "string") return dropped("participant_joined");
      const id = p.user_id;
      const name = p.display_name.slice(0, 200);
      participantJoined(id, name);
      return;
    }
    case "participant_left": {
      if (!isText(p.user_id)) return dropped("participant_left");
      participantLeft(p.user_id);
      return;
    }
    case "control_changed": {
      if (!isText(p.controller_id)) return dropped("control_changed");
      setState({ controllerId: p.controller_id, controllerName: nameOf(p.controller_id) });
      return;
    }
    case "control_released":
      setState({ controllerId: null, controllerName: null });
      return;
    case "session_started":
      setState("isConnected", true);
      return;
    case "session_ended":
      setState("isConnected", false);
      return;
    case "tracks_changed":
      console.log(`${LOG} tracks_changed received, refetching`);
      notifyTracksChanged();
      return;
    case "mix_state": {
      if (isOwnEcho(p.nonce)) {
        noteSelf(p.user_id);
        return;
      }
      const action = checkMixAction(p.action);
      const trackId = p.track_id;
      if (!isTrackId(trackId, anyTrack) || !action) return dropped("mix_state");
      deliver(ctx, trackId, () => void applyRemoteMixAction(trackId, action), "mix_state");
      return;
    }
    case "session_setting": {
      const rawType =
        p.setting !== null && typeof p.setting === "object" ? String((p.setting as { type?: unknown }).type) : "?";
      if (TRANSPORT_TYPES.has(rawType)) transportSeen(p.seq);
      if (isOwnEcho(p.nonce)) {
        noteSelf(p.user_id);
        if (rawType === "start_recording") {
          announcedAgain = false;
          keepRunningTake();
        }
        const again = ownEchoed(p.nonce);
        if (again) {
          console.log(`${LOG} own ${again.setting.type} came after another's: applying it again`);
          // The transport the server says its own press left, in the order it applied them.
          const t = toldWith(p, again.setting.type).transport ?? again.transport;
          const with_ = t ? { transport: t } : {};
          deliver(ctx, null, () => applyRemoteSessionSetting(again.setting, with_), "session_setting");
          return;
        }
        console.log(`${LOG} ignoring own session_setting:`, rawType);
        return;
      }
      const setting = checkSessionSetting(p.setting, anyTrack);
      if (!setting) return dropped("session_setting");
      otherPressTold(setting);
      const told = toldWith(p, setting.type);
      deliver(
        ctx,
        setting.type === "start_recording" ? setting.track_id : null,
        () => {
          console.log(`${LOG} received remote session_setting:`, setting.type, JSON.stringify(setting));
          if (Object.keys(told).length > 0) applyRemoteSessionSetting(setting, told);
          else applyRemoteSessionSetting(setting);
        },
        "session_setting",
      );
      return;
    }
    case "transport_snapshot": {
      if (typeof p.playing !== "boolean" || !isWholeFrame(p.position_frame)) return dropped("transport_snapshot");
      console.log(`${LOG} transport_snapshot: playing=${p.playing} position=${p.position_frame}`);
      transportSeen(p.seq);
      pendingSnapshot = { playing: p.playing, positionFrame: p.position_frame };
      return;
    }
    case "state_sync":
      handleStateSync(p);
      return;
    case "not_taken":
      notTaken(p);
      return;
    case "error": {
      // The server refused this participant's start: another participant's take began first.
      // A take of this one's still running stops and is dropped, and the server's line is shown.
      if (p.setting !== "start_recording") return;
      const text = isText(p.message, 200) ? p.message : "Another participant is recording; wait until they stop";
      console.warn(`${LOG} start refused by the server: ${text}`);
      // A take that ran on through a lost socket is this participant's work of minutes: another's
      // take that began meanwhile leaves it unheard, never discarded (its own stop files it).
      if (announcedAgain) {
        announcedAgain = false;
        showRecordRefused(text);
        return;
      }
      void yieldRecording().then(() => showRecordRefused(text));
      return;
    }
    case "take_upload_status_changed": {
      const projectId = ctx.projectId();
      if (!projectId) return;
      if (p.status !== "proxy_ready" && p.status !== "ready") return;
      if (!isText(p.take_id, 128) || !isText(p.track_id, 128)) return dropped("take_upload_status_changed");
      notifyTracksChanged();
      if (p.status === "proxy_ready") void downloadNewTake(projectId, p.take_id, p.track_id);
      return;
    }
    default:
      return;
  }
}

const anyTrack = () => true;

const TRANSPORT_TYPES = new Set(["play", "stop", "rewind", "set_position", "start_recording", "stop_recording"]);

// This participant's user id, as the server stamps the echoes of its own changes.
let selfId: string | null = null;
function noteSelf(id: unknown): void {
  if (isText(id, 128)) selfId = id;
}
export const ownUserId = () => selfId;

// What the server told with a change: the transport it leaves, a report's mark, the stop's take.
function toldWith(p: Record<string, unknown>, type: string): ToldWith {
  const told: ToldWith = {};
  const t = p.transport as { playing?: unknown; position_frame?: unknown } | null | undefined;
  if (t && typeof t === "object" && typeof t.playing === "boolean" && isWholeFrame(t.position_frame)) {
    told.transport = { playing: t.playing, position_frame: t.position_frame };
  }
  if (p.report === true) told.report = true;
  if (type === "stop_recording" && "take" in p) told.mine = namesOwnTake(p.take);
  return told;
}

// Whether a stop's take is the one this participant records (a take of null is nobody's).
function namesOwnTake(v: unknown): boolean {
  if (v === null || typeof v !== "object") return false;
  const t = v as { user_id?: unknown; track_id?: unknown; start_frame?: unknown };
  if (selfId !== null && t.user_id !== selfId) return false;
  return t.track_id === audioState.currentRecTrackId && t.start_frame === audioState.recordingStartFrame;
}

// Applies a received change for `trackId` (null: no track) in arrival order. A track this page
// does not list yet (created a moment ago by another participant) is looked up in a fresh track
// list first; a track the project does not have is dropped.
function deliver(ctx: ReceiveContext, trackId: string | null, apply: () => void, what: string): void {
  const ready = () => trackId === null || knownTrack(trackId);
  if (!inbound && ready()) return apply();
  const conn = ctx.connection();
  const projectId = ctx.projectId();
  const step = async () => {
    if (ctx.connection() !== conn) return;
    if (ready()) return apply();
    notifyTracksChanged();
    let listed = false;
    try {
      listed = !!projectId && (await listTracks(projectId)).some((t) => t.id === trackId);
    } catch {
      listed = false;
    }
    if (ctx.connection() !== conn) return;
    if (listed) apply();
    else dropped(what);
  };
  const run: Promise<void> = (inbound ?? Promise.resolve()).then(step).finally(() => {
    if (inbound === run) inbound = null;
  });
  inbound = run;
}

function handleStateSync(p: Record<string, unknown>): void {
  const ids = p.participant_ids;
  if (
    typeof p.controller_id !== "string" ||
    !Array.isArray(ids) ||
    !ids.every((x) => typeof x === "string") ||
    typeof p.is_playing !== "boolean" ||
    !isWholeFrame(p.position_frame)
  ) {
    return dropped("state_sync");
  }
  const controller = p.controller_id;
  if (controller !== (state.controllerId ?? "")) {
    if (controller) setState({ controllerId: controller, controllerName: nameOf(controller) });
    else setState({ controllerId: null, controllerName: null });
    console.log(`${LOG} state_sync corrected controller:`, controller || null);
  }
  const stale = keepPresent(ids as string[]);
  if (stale.length > 0) {
    console.log(`${LOG} state_sync removed stale participants:`, stale.map((x) => x.display_name).join(", "));
  }
  // A state_sync sent before a transport change this page has heard already is stale for the
  // transport.
  const behind = typeof p.transport_seq === "number" && p.transport_seq < lastTransportSeq();
  if (typeof p.transport_seq === "number") transportSeen(p.transport_seq);
  // While this participant records, its own transport is the truth: a state_sync sent before the
  // server saw its start_recording would otherwise stop the transport under the running take, and
  // one sent before its stop would start it again. A press of its own on its way is newer than
  // what the server says.
  const ownTakeOnItsWay = keyInFlight("start_recording") || keyInFlight("stop_recording");
  if (behind || audioState.isRecordingLocally || pressPending() || ownTakeOnItsWay) return applyStateSync(p, false, knownTrack);
  const rate = audioState.sampleRate || 48_000;
  const age = typeof p.position_age_ms === "number" && p.position_age_ms >= 0 ? p.position_age_ms : 0;
  const at = p.is_playing ? Math.round(p.position_frame + (age * rate) / 1000) : p.position_frame;
  if (p.is_playing !== audioState.playing) {
    console.log(`${LOG} state_sync corrected playing state:`, p.is_playing);
    void applyTransportSnapshot(p.is_playing, at);
  } else if (typeof p.position_age_ms === "number" && !audioState.recording && !(p.is_playing && audioState.loopEnabled) &&
             Math.abs(audioState.positionFrames - at) > (p.is_playing ? POSITION_TOLERANCE_S : STOPPED_TOLERANCE_S) * rate) {
    console.log(`${LOG} state_sync corrected position:`, at);
    void applyTransportSnapshot(p.is_playing, at);
  }
  applyStateSync(p, true, knownTrack);
}

// How far this transport may be from the server's before a state_sync moves it (seconds): a
// playing one is told a position up to a message's trip old (and one that loops is where its loop
// took it, which the server does not follow).
const POSITION_TOLERANCE_S = 0.5;
const STOPPED_TOLERANCE_S = 0.01;
