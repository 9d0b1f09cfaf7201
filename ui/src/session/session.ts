// The session connection of the open session screen: who is here, who records, and the
// participants' transport and mix changes, both ways. Own changes come back from the server and
// are recognised by their nonce; what is received is handled in received.ts.
import { getApiBase, getToken, onServerBack } from "../api/client";
import { getProject } from "../api/projects";
import { listTracks } from "../api/tracks";
import {
  applyRemoteSessionSetting,
  applyRemoteSharedState,
  audioState,
  notifyTracksChanged,
  saveSessionState,
  syncRemoteTakes,
} from "../audio/audioStore";
import { type MixAction, type SessionSetting, setSessionLinks } from "../audio/links";
import { timeSigParts } from "../lib/session";
import { SessionConnection, type WsStatus } from "./connection";
import { forgetNonce, forgetNonces, makeNonce } from "./nonces";
import { forgetPress, lastTransportSeq, pressSent, type TransportAfter } from "./crossing";
import { clearPending, hasPending, keepForLater, type Pending, pendingFields, settingPending, takePending } from "./outbox";
import { forgetServerTake, heardReport, heardState } from "./listenState";
import { resetPresence, setState, state } from "./presence";
import { dropTransportSnapshot, forgetReceived, handleMessage, type ReceiveContext, startAnnouncedAgain } from "./received";

export type { Participant, SessionState } from "./presence";
export { consumeTransportSnapshot, setTrackIdsProvider, type TransportSnapshot } from "./received";
export const sessionState = state;

const LOG = "[session]";

let connection: SessionConnection | null = null;
let connectedProjectId: string | null = null;
let previousStatus: WsStatus = "disconnected";
// How long the server holds a running take for a recorder whose sockets are all gone, as the
// server told it when the socket opened (null: not told).
let recorderGraceMs: number | null = null;
const current: ReceiveContext = { projectId: () => connectedProjectId, connection: () => connection };

export function getSessionConnection(): SessionConnection | null {
  return connection;
}

export function connectToSession(projectId: string): void {
  const token = getToken();
  if (!token) return;
  if (connection) disconnectFromSession();
  connectedProjectId = projectId;
  previousStatus = "disconnected";
  const conn = new SessionConnection(projectId, token, getApiBase());
  connection = conn;
  conn.maxDelay = retryBound;
  conn.onMessage((msg) => {
    if (endsTheTake(msg)) conn.streamEnded();
    if (msg.type === "session_started") heardGrace(msg.payload);
    handleMessage(msg, current);
    heardOfTake(msg);
  });
  conn.onStatusChange((s) => {
    if (connection !== conn) return;
    handleStatus(s);
  });
  conn.connect();
}

// The server's word that the running take is over (its stop, or the recorder's control let go):
// its live audio stops with it.
function endsTheTake(msg: Record<string, unknown>): boolean {
  if (msg.type === "control_released") return true;
  const p = msg.payload as { setting?: { type?: unknown } } | null | undefined;
  return msg.type === "session_setting" && p?.setting?.type === "stop_recording";
}

// What a listener needs of the server's messages: whether the take is held, and where it is.
function heardOfTake(msg: Record<string, unknown>): void {
  const p = msg.payload;
  if (p === null || typeof p !== "object" || Array.isArray(p)) return;
  const payload = p as Record<string, unknown>;
  if (msg.type === "state_sync") heardState(payload);
  const setting = payload.setting as { type?: unknown; frame?: unknown } | null | undefined;
  if (msg.type === "session_setting" && setting?.type === "set_position") heardReport(payload.user_id, setting.frame);
}

// While a take runs (this page records it, or listens to it) every second away is a second of it
// unheard: the tries come at most TAKE_RETRY_MS apart. A recorder's also come often enough that
// several fall inside the grace the server holds its take for, whatever the server's grace is.
export const TAKE_RETRY_MS = 2000;
function retryBound(): number {
  if (!audioState.recording) return Infinity;
  if (!audioState.isRecordingLocally || recorderGraceMs === null) return TAKE_RETRY_MS;
  return Math.max(500, Math.min(TAKE_RETRY_MS, recorderGraceMs / 4));
}

function heardGrace(payload: unknown): void {
  const ms = (payload as { recorder_grace_ms?: unknown } | null | undefined)?.recorder_grace_ms;
  if (typeof ms === "number" && Number.isFinite(ms) && ms > 0) recorderGraceMs = ms;
}

// A try of the session socket at once, when it is down (Retry Now, the server heard again).
export function retrySession(): void {
  if (connection?.retryNow()) setState("retryAt", null);
}

export function disconnectFromSession(): void {
  const conn = connection;
  connection = null;
  connectedProjectId = null;
  conn?.close();
  forgetNonces();
  forgetPress();
  clearPending();
  // Nothing received from this session may reach the next one (a snapshot would start its playback).
  forgetReceived();
  previousStatus = "disconnected";
  recorderGraceMs = null;
  forgetServerTake();
  resetPresence();
}

function handleStatus(s: WsStatus): void {
  const before = previousStatus;
  previousStatus = s;
  if (s !== "connected") forgetServerTake();
  setState({ wsStatus: s, isConnected: s === "connected", retryAt: s === "reconnecting" ? (connection?.nextTryAt ?? null) : null });
  if (s === "connected" && before === "reconnecting") {
    const projectId = connectedProjectId;
    if (!projectId) return;
    console.log(`${LOG} reconnected — syncing takes to catch up`);
    announceRunningTake();
    notifyTracksChanged();
    // What the others changed meanwhile comes from the server's shared state and the project's
    // tempo and metre, applied like received changes, keeping what this participant changed
    // meanwhile; then those changes go out.
    const conn = connection;
    const keep = pendingFields();
    void catchUpTempo(projectId, conn, settingPending("set_tempo"));
    void applyRemoteSharedState(projectId, keep).then(() => {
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
  if (s === "disconnected") dropTransportSnapshot();
}

// A take that runs here goes on through a lost socket: the server hears of it again, so that the
// others hear its live audio again even where the server ended it for them meanwhile.
function announceRunningTake(): void {
  const { isRecordingLocally, currentRecTrackId, recordingStartFrame } = audioState;
  if (!isRecordingLocally || !currentRecTrackId) return;
  console.log(`${LOG} announcing the take still running here`);
  startAnnouncedAgain();
  send({ kind: "setting", setting: { type: "start_recording", track_id: currentRecTrackId, start_frame: recordingStartFrame } });
  // where the take has got to, so that its listeners join it there at once
  send({ kind: "setting", setting: { type: "set_position", frame: Math.max(0, Math.round(audioState.positionFrames)) } });
}

// The project's tempo and metre as the server now has them (another participant may have set
// them while this socket was down), unless this participant's own entry is about to go out.
async function catchUpTempo(projectId: string, conn: SessionConnection | null, ownEntry: boolean): Promise<void> {
  if (ownEntry) return;
  let p;
  try {
    p = await getProject(projectId);
  } catch (e) {
    console.error(`${LOG} reconnect: the project's tempo could not be read:`, e);
    return;
  }
  if (connection !== conn) return;
  const { n, d } = timeSigParts(p.time_sig);
  if (p.bpm === audioState.bpm && n === audioState.timeSigNumerator && d === audioState.timeSigDenominator) return;
  applyRemoteSessionSetting({ type: "set_tempo", bpm: p.bpm, numerator: n, denominator: d });
}

// The transport a press leaves here (the store shows it already): told with the press, so that
// every member ends on the same transport whatever the order the presses reached the server in.
function transportAfter(st: SessionSetting): TransportAfter | null {
  switch (st.type) {
    case "play":
      return { playing: true, position_frame: st.position_frames };
    case "stop":
      return { playing: false, position_frame: st.position_frames };
    // A rewind or a seek leaves the playing state as the server has it in its order (a late
    // position event can show this page playing a moment after its own stop).
    default:
      return null;
  }
}

// What a change is keyed by while it is on its way (the state_sync leaves that key alone).
const keyOf = (p: Pending) => (p.kind === "mix" ? `${p.action.type}:${p.trackId}` : p.setting.type);

// A change that could not be sent waits (newest per key) for the socket to be back. A position
// this page reports while it plays (`report`) is no press: it says which transport change it
// followed, and the server drops it when a newer one came meanwhile.
function send(p: Pending, report = false, extra: Record<string, unknown> = {}): boolean {
  const nonce = makeNonce(keyOf(p));
  let msg: { type: string; payload: Record<string, unknown> };
  let transport: TransportAfter | null = null;
  if (p.kind === "mix") {
    msg = { type: "mix_state", payload: { track_id: p.trackId, action: p.action, nonce } };
  } else {
    const payload: Record<string, unknown> = { setting: p.setting, nonce, ...extra };
    transport = transportAfter(p.setting);
    if (transport) payload.transport = transport;
    if (report) {
      Object.assign(payload, { report: true, after: lastTransportSeq() });
      delete payload.transport;
    }
    msg = { type: "session_setting", payload };
  }
  const sent = connection?.send(msg) ?? false;
  if (sent && p.kind === "setting" && !report) pressSent(nonce, p.setting, transport);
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

// The server answering HTTP again, or the computer's network coming back, is the moment to try.
onServerBack(retrySession);
globalThis.addEventListener?.("online", retrySession);

// This participant's own take stopped: the stop names it (a stop of a take that no longer runs on
// the server ends nobody else's), with where its transport stopped.
export function stopOwnTake(take: { track_id: string; start_frame: number }, frame: number): void {
  const extra = { take, transport: { playing: false, position_frame: frame } };
  if (!send({ kind: "setting", setting: { type: "stop_recording" } }, false, extra)) {
    console.warn(`${LOG} stopOwnTake failed — WebSocket not open`);
  }
}

// Where this page's transport is while it plays, for the others to keep in step with.
export function reportPosition(frame: number): void {
  send({ kind: "setting", setting: { type: "set_position", frame } }, true);
}

setSessionLinks({
  sendSessionSetting,
  sendMixState,
  reportPosition,
  stopOwnTake,
  // no connection at all (signed out): the session is this computer's alone
  isOnline: () => connection === null || previousStatus === "connected",
});