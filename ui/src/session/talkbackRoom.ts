// The conferencing room as talkback uses it: a small adapter shape over the room client, so that
// talkback reaches the client only through it and tests can hand in a fake room.
import { type Participant as LkParticipant, type RemoteTrack, Room, RoomEvent, type Track } from "livekit-client";

// A member of the room: its display name (may be empty) and its identity.
export interface RoomMember {
  name?: string;
  identity: string;
}

// What the page plays for one remote voice.
export interface VoiceElement {
  volume: number;
  remove(): void;
}

// A subscribed remote track as the page uses it.
export interface RoomTrack {
  kind: string;
  attach(): VoiceElement;
  detach(): VoiceElement[];
}

export interface RoomHandlers {
  participantsChanged(): void;
  trackSubscribed(track: RoomTrack): void;
  trackUnsubscribed(track: RoomTrack): void;
  activeSpeakersChanged(speakers: RoomMember[]): void;
  disconnected(): void;
}

export interface TalkbackRoom {
  readonly localParticipant: RoomMember;
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void>;
  setMicrophoneEnabled(enabled: boolean): Promise<void>;
  switchAudioInput(deviceId: string): Promise<void>;
  remoteParticipants(): RoomMember[];
}

export type RoomFactory = (handlers: RoomHandlers) => TalkbackRoom;

// The real room client behind the adapter shape.
export function livekitRoom(handlers: RoomHandlers): TalkbackRoom {
  const room = new Room();
  const asMember = (p: LkParticipant): RoomMember => ({ name: p.name, identity: p.identity });
  const asTrack = (t: Track | RemoteTrack): RoomTrack => ({
    kind: t.kind,
    attach: () => {
      const el = t.attach();
      document.body.appendChild(el);
      return el;
    },
    detach: () => t.detach(),
  });
  room
    .on(RoomEvent.ParticipantConnected, () => handlers.participantsChanged())
    .on(RoomEvent.ParticipantDisconnected, () => handlers.participantsChanged())
    .on(RoomEvent.TrackSubscribed, (track) => handlers.trackSubscribed(asTrack(track)))
    .on(RoomEvent.TrackUnsubscribed, (track) => handlers.trackUnsubscribed(asTrack(track)))
    .on(RoomEvent.ActiveSpeakersChanged, (speakers) => handlers.activeSpeakersChanged(speakers.map(asMember)))
    .on(RoomEvent.Disconnected, () => handlers.disconnected());
  return {
    get localParticipant() {
      return asMember(room.localParticipant);
    },
    connect: (url, token) => room.connect(url, token),
    disconnect: () => room.disconnect(),
    setMicrophoneEnabled: async (enabled) => {
      await room.localParticipant.setMicrophoneEnabled(enabled);
    },
    switchAudioInput: async (deviceId) => {
      await room.switchActiveDevice("audioinput", deviceId);
    },
    remoteParticipants: () => [...room.remoteParticipants.values()].map(asMember),
  };
}

