// Talkback: voice chat among the participants of the open session, in a conferencing room joined
// with the URL and token the server hands out. The room client is reached only through the small
// `TalkbackRoom` shape of `talkbackRoom.ts`; `setRoomFactory` lets tests hand in a fake room.
import { createStore, reconcile } from "solid-js/store";
import { setSessionLinks } from "../audio/links";
import { setTalkbackSwitcher, settings } from "../settings/settings";
import { streaming } from "./relay";
import {
  livekitRoom,
  type RoomFactory,
  type RoomHandlers,
  type RoomMember,
  type RoomTrack,
  type TalkbackRoom,
  type VoiceElement,
} from "./talkbackRoom";

export type { RoomFactory, RoomHandlers, RoomMember, RoomTrack, TalkbackRoom, VoiceElement } from "./talkbackRoom";

export interface TalkbackState {
  connected: boolean;
  talkbackEnabled: boolean;
  autoMuted: boolean;
  streaming: boolean;
  participants: string[];
  speakingParticipants: Record<string, boolean>;
  talkbackReceiveVolume: number;
}

const LOG = "[livekit]";
const DEFAULT_RECEIVE_VOLUME = 0.75;

let roomFactory: RoomFactory = livekitRoom;

// Tests hand in a fake room; null restores the real client.
export function setRoomFactory(factory: RoomFactory | null): void {
  roomFactory = factory ?? livekitRoom;
}

const [state, setState] = createStore<TalkbackState>({
  connected: false,
  talkbackEnabled: false,
  autoMuted: false,
  // whether a live-audio relay runs, read from the relay itself
  get streaming() {
    return streaming();
  },
  participants: [],
  speakingParticipants: {},
  talkbackReceiveVolume: DEFAULT_RECEIVE_VOLUME,
});
let room: TalkbackRoom | null = null;
let roomToken = "";
const voices = new Set<VoiceElement>();

export function getLiveKitState(): TalkbackState {
  return state;
}

const memberName = (m: RoomMember) => m.name || m.identity;

// An error as text, with the room token taken out: it must never reach a log.
function scrub(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return roomToken ? text.split(roomToken).join("[redacted]") : text;
}

// Replaces the speaker map whole (a plain store write would merge the old speakers in).
function setSpeaking(map: Record<string, boolean>): void {
  setState("speakingParticipants", reconcile(map));
}

function micLive(): boolean {
  return state.talkbackEnabled && !state.autoMuted;
}

function setMic(r: TalkbackRoom, enabled: boolean): void {
  r.setMicrophoneEnabled(enabled).catch((e) => console.warn(`${LOG} microphone switch failed:`, scrub(e)));
}

function withoutLocal(map: Record<string, boolean>): Record<string, boolean> {
  if (!room) return map;
  const own = memberName(room.localParticipant);
  const out: Record<string, boolean> = {};
  for (const [k, v] of Object.entries(map)) if (k !== own) out[k] = v;
  return out;
}

function dropVoices(): void {
  for (const el of voices) el.remove();
  voices.clear();
}

function resetRoomState(): void {
  setState({ connected: false, talkbackEnabled: false, autoMuted: false, participants: [] });
  setSpeaking({});
}

function handlersFor(getRoom: () => TalkbackRoom | null): RoomHandlers {
  // Events of a room the page has already left (or replaced) change nothing.
  const current = () => getRoom() !== null && getRoom() === room;
  return {
    participantsChanged() {
      if (current()) refreshParticipants();
    },
    trackSubscribed(track) {
      if (!current() || track.kind !== "audio") return;
      const el = track.attach();
      el.volume = state.talkbackReceiveVolume;
      voices.add(el);
    },
    trackUnsubscribed(track) {
      if (!current()) return;
      for (const el of track.detach()) {
        voices.delete(el);
        el.remove();
      }
    },
    activeSpeakersChanged(speakers) {
      if (!current()) return;
      const map: Record<string, boolean> = {};
      for (const s of speakers) map[memberName(s)] = true;
      setSpeaking(micLive() ? map : withoutLocal(map));
    },
    disconnected() {
      if (!current()) return;
      dropVoices();
      resetRoomState();
    },
  };
}

function refreshParticipants(): void {
  if (!room) return;
  setState("participants", room.remoteParticipants().map(memberName));
}

// Joins the room. A failure is logged, leaves no room behind, and is passed on to the caller.
export async function connectToLiveKit(url: string, token: string): Promise<void> {
  if (room) await disconnectFromLiveKit();
  let created: TalkbackRoom | null = null;
  created = roomFactory(handlersFor(() => created));
  const r = created;
  room = r;
  roomToken = token;
  try {
    await r.connect(url, token);
    if (room !== r) throw new Error("left before the room was joined");
    // Without a microphone (none plugged in, or access refused) the room is still joined to
    // listen to the others; the talkback switch can try the microphone again later.
    let micOn = true;
    try {
      await r.setMicrophoneEnabled(true);
    } catch (e) {
      micOn = false;
      console.warn(`${LOG} no microphone, joined to listen only:`, scrub(e));
    }
    const saved = micOn ? settings().talkback_device_id : null;
    if (saved) {
      try {
        await r.switchAudioInput(saved);
        console.log(`${LOG} applied saved talkback device:`, saved);
      } catch {
        // the default microphone stays in use
      }
    }
    if (room !== r) throw new Error("left before the room was joined");
    setState({ connected: true, talkbackEnabled: micOn, autoMuted: false });
    refreshParticipants();
    console.log(`${LOG} connected to room`);
  } catch (e) {
    console.error(`${LOG} connect failed:`, scrub(e));
    if (room === r) {
      room = null;
      resetRoomState();
      dropVoices();
      void r.disconnect().catch(() => {});
    }
    throw new Error(scrub(e));
  }
}

export async function disconnectFromLiveKit(): Promise<void> {
  const r = room;
  if (!r) return;
  room = null;
  try {
    await r.disconnect();
  } catch {
    // leaving anyway
  }
  dropVoices();
  resetRoomState();
  console.log(`${LOG} disconnected`);
}

export function toggleTalkback(): void {
  const r = room;
  if (!r) return;
  if (state.talkbackEnabled) {
    setState({ talkbackEnabled: false, autoMuted: false });
    setSpeaking(withoutLocal(state.speakingParticipants));
    setMic(r, false);
  } else {
    setState({ talkbackEnabled: true, autoMuted: false });
    setMic(r, true);
  }
}

// While this session plays or records, the microphone would be heard on the takes of the others.
export function autoMuteTalkback(): void {
  const r = room;
  if (!r || !state.talkbackEnabled) return;
  setState("autoMuted", true);
  setSpeaking(withoutLocal(state.speakingParticipants));
  setMic(r, false);
}

export function autoUnmuteTalkback(): void {
  const r = room;
  if (!r || !state.talkbackEnabled) return;
  setState("autoMuted", false);
  setMic(r, true);
}

export function setTalkbackReceiveVolume(v: number): void {
  const volume = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : DEFAULT_RECEIVE_VOLUME;
  setState("talkbackReceiveVolume", volume);
  for (const el of voices) el.volume = volume;
}

export async function setTalkbackDevice(deviceId: string): Promise<void> {
  const r = room;
  if (!r || !deviceId) return;
  try {
    await r.switchAudioInput(deviceId);
    console.log(`${LOG} switched talkback device:`, deviceId);
  } catch (e) {
    console.warn(`${LOG} failed to switch talkback device:`, scrub(e));
  }
}

export interface TalkbackDevice {
  deviceId: string;
  label: string;
  isDefault: boolean;
}

// The microphones the web view offers. Asking for access once makes their labels readable; with
// no microphone at all nothing is asked (the web view would only complain of it on the console).
export async function listTalkbackDevices(): Promise<TalkbackDevice[]> {
  try {
    const md = globalThis.navigator?.mediaDevices;
    if (!md) return [];
    if (!(await md.enumerateDevices()).some((d) => d.kind === "audioinput")) return [];
    try {
      const stream = await md.getUserMedia({ audio: true });
      for (const t of stream.getTracks()) t.stop();
    } catch {
      // without access the labels stay empty; the list itself can still be read
    }
    const all = await md.enumerateDevices();
    return all
      .filter((d) => d.kind === "audioinput")
      .map((d, i) => ({
        deviceId: d.deviceId,
        label: d.label || `Microphone ${i + 1}`,
        isDefault: d.deviceId === "default",
      }));
  } catch {
    return [];
  }
}

export { startAudioReceiving, startAudioStreaming, stopAudioStreaming } from "./relay";

setSessionLinks({
  autoMuteTalkback,
  autoUnmuteTalkback,
  getTalkbackReceiveVolume: () => state.talkbackReceiveVolume,
  setTalkbackReceiveVolume,
});
setTalkbackSwitcher(setTalkbackDevice);
