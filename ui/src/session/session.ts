// The session connection of the open session screen: who is here, who records, and the
// participants' transport and mix changes, both ways. Own changes come back from the server and
// are recognised by their nonce. Everything received is checked before it reaches the store.
import { getApiBase, getToken } from "../api/client";
import { listTracks } from "../api/tracks";
import {
  applyRemoteMixAction,
  applyRemoteSessionSetting,
  applyRemoteSharedState,
  applyTransportSnapshot,
  audioState,
  downloadNewTake,
  notifyTracksChanged,
  saveSessionState,
  syncRemoteTakes,
} from "../audio/audioStore";
import { type MixAction, type SessionSetting, setSessionLinks } from "../audio/links";
import { SessionConnection, type WsStatus } from "./connection";
import { forgetNonce, forgetNonces, isOwnEcho, makeNonce } from "./nonces";
import { clearPending, hasPending, keepForLater, type Pending, pendingFields, takePending } from "./outbox";
import { keepPresent, nameOf, participantJoined, participantLeft, resetPresence, setState, state } from "./presence";
import { checkMixAction, checkSessionSetting, isTrackId, isWholeFrame } from "./validate";

export type { Participant, SessionState } from "./presence";
export const sessionState = state;

export interface TransportSnapshot {
  playing: boolean;
  positionFrame: number;
}

const LOG = "[session]";

let connection: SessionConnection | null = null;
let connectedProjectId: string | null = null;
// Received changes for a track this page has not listed yet wait for a fresh track list; the ones
// after them wait too, so that changes are still applied in arrival order.
let inbound: Promise<void> | null = null;
let pendingSnapshot: TransportSnapshot | null = null;
let previousStatus: WsStatus = "disconnected";
let trackIdsProvider: () => readonly string[] = () => [];

// The session screen names the project's tracks; received changes for any other id are dropped.
export function setTrackIdsProvider(fn: (() => readonly string[]) | null): void {
  trackIdsProvider = fn ?? (() => []);
}

const knownTrack = (id: string) => trackIdsProvider().includes(id);
const isText = (v: unknown, max = 256): v is string => typeof v === "string" && v.length > 0 && v.length <= max;

export function getSessionConnection(): SessionConnection | null {
  return connection;
}

export function consumeTransportSnapshot(): TransportSnapshot | null {
  const s = pendingSnapshot;
  pendingSnapshot = null;
  return s;
}

export function connectToSession(projectId: string): void {
  const token = getToken();
  if (!token) return;
  if (connection) disconnectFromSession();
  connectedProjectId = projectId;
  previousStatus = "disconnected";
  const conn = new SessionConnection(projectId, token, getApiBase());
  connection = conn;
  conn.onMessage(handleMessage);
  conn.onStatusChange((s) => {
    if (connection !== conn) return;
    handleStatus(s);
  });
  conn.connect();
}

export function disconnectFromSession(): void {
  const conn = connection;
  connection = null;
  connectedProjectId = null;
  conn?.close();
  forgetNonces();
  clearPending();
  inbound = null;
  // A snapshot from this session must not start playback in the next one.
  pendingSnapshot = null;
  previousStatus = "disconnected";
  resetPresence();
}

function handleStatus(s: WsStatus): void {
  const before = previousStatus;
  previousStatus = s;
  setState({ wsStatus: s, isConnected: s === "connected" });
  if (s === "connected" && before === "reconnecting") {
    const projectId = connectedProjectId;
    if (!projectId) return;
    console.log(`${LOG} reconnected — syncing takes to catch up`);
    notifyTracksChanged();
    // What the others changed meanwhile comes from the server's shared state, applied like a
    // received change, keeping what this participant changed meanwhile; then those changes go out.
    const conn = connection;
    void applyRemoteSharedState(projectId, pendingFields()).then(() => {
      if (connection === conn && previousStatus === "connected") sendPending();
    });
    void (async () => {
      try {
        const tracks = await listTracks(projectId);
        if (tracks.length > 0) await syncRemoteTakes(projectId, tracks.map((t) => t.id));
      } catch (e) {
        console.error(`${LOG} reconnect sync failed:`, e);
      }
    })();
  } else if (s === "connected") {
    sendPending();
  }
  if (s === "disconnected") pendingSnapshot = null;
}

// A change that could not be sent waits (newest per key) for the socket to be back.
function send(p: Pending): boolean {
  const nonce = makeNonce();
  const msg =
    p.kind === "mix"
      ? { type: "mix_state", payload: { track_id: p.trackId, action: p.action, nonce } }
      : { type: "session_setting", payload: { setting: p.setting, nonce } };
  const sent = connection?.send(msg) ?? false;
  if (!sent) {
    forgetNonce(nonce);
    if (connection) keepForLater(p);
  }
  return sent;
}

function sendPending(): void {
  const due = takePending();
  if (due.length === 0) return;
  console.log(`${LOG} sending ${due.length} change(s) made while disconnected`);
  for (const p of due) send(p);
  // the server's copy of the shared state now takes this participant's values too
  if (!hasPending()) saveSessionState();
}

export function sendMixState(trackId: string, action: MixAction): void {
  if (!send({ kind: "mix", trackId, action })) console.warn(`${LOG} sendMixState failed — WebSocket not open`);
}

export function sendSessionSetting(setting: SessionSetting): void {
  if (!send({ kind: "setting", setting })) console.warn(`${LOG} sendSessionSetting failed — WebSocket not open`);
}

const dropped = (what: string) => console.warn(`${LOG} dropped a malformed ${what} message`);

function handleMessage(msg: Record<string, unknown>): void {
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
      if (isOwnEcho(p.nonce)) return;
      const action = checkMixAction(p.action);
      const trackId = p.track_id;
      if (!isTrackId(trackId, anyTrack) || !action) return dropped("mix_state");
      deliver(trackId, () => void applyRemoteMixAction(trackId, action), "mix_state");
      return;
    }
    case "session_setting": {
      const rawType =
        p.setting !== null && typeof p.setting === "object" ? String((p.setting as { type?: unknown }).type) : "?";
      if (isOwnEcho(p.nonce)) {
        console.log(`${LOG} ignoring own session_setting:`, rawType);
        return;
      }
      const setting = checkSessionSetting(p.setting, anyTrack);
      if (!setting) return dropped("session_setting");
      deliver(
        setting.type === "start_recording" ? setting.track_id : null,
        () => {
          console.log(`${LOG} received remote session_setting:`, setting.type, JSON.stringify(setting));
          applyRemoteSessionSetting(setting);
        },
        "session_setting",
      );
      return;
    }
    case "transport_snapshot": {
      if (typeof p.playing !== "boolean" || !isWholeFrame(p.position_frame)) return dropped("transport_snapshot");
      console.log(`${LOG} transport_snapshot: playing=${p.playing} position=${p.position_frame}`);
      pendingSnapshot = { playing: p.playing, positionFrame: p.position_frame };
      return;
    }
    case "state_sync":
      handleStateSync(p);
      return;
    case "take_upload_status_changed": {
      if (!connectedProjectId) return;
      if (p.status !== "proxy_ready" && p.status !== "ready") return;
      if (!isText(p.take_id, 128) || !isText(p.track_id, 128)) return dropped("take_upload_status_changed");
      notifyTracksChanged();
      if (p.status === "proxy_ready") void downloadNewTake(connectedProjectId, p.take_id, p.track_id);
      return;
    }
    default:
      return;
  }
}

const anyTrack = () => true;

// Applies a received change for `trackId` (null: no track) in arrival order. A track this page
// does not list yet (created a moment ago by another participant) is looked up in a fresh track
// list first; a track the project does not have is dropped.
function deliver(trackId: string | null, apply: () => void, what: string): void {
  const ready = () => trackId === null || knownTrack(trackId);
  if (!inbound && ready()) return apply();
  const conn = connection;
  const projectId = connectedProjectId;
  const step = async () => {
    if (connection !== conn) return;
    if (ready()) return apply();
    notifyTracksChanged();
    let listed = false;
    try {
      listed = !!projectId && (await listTracks(projectId)).some((t) => t.id === trackId);
    } catch {
      listed = false;
    }
    if (connection !== conn) return;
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
  // While this participant records, its own transport is the truth: a state_sync sent before the
  // server saw its start_recording would otherwise stop the transport under the running take.
  if (p.is_playing !== audioState.playing && !audioState.isRecordingLocally) {
    console.log(`${LOG} state_sync corrected playing state:`, p.is_playing);
    void applyTransportSnapshot(p.is_playing, p.position_frame);
  }
}

setSessionLinks({
  sendSessionSetting,
  sendMixState,
  // no connection at all (signed out): the session is this computer's alone
  isOnline: () => connection === null || previousStatus === "connected",
});
