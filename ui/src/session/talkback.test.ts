import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Talkback against a fake room: what reaches the room's microphone, device and voice elements.
const saved = vi.hoisted(() => ({
  talkbackDeviceId: null as string | null,
  switcher: null as ((id: string) => Promise<void> | void) | null,
}));
vi.mock("../settings/settings", () => ({
  settings: () => ({ talkback_device_id: saved.talkbackDeviceId }),
  setTalkbackSwitcher: (fn: (id: string) => Promise<void> | void) => {
    saved.switcher = fn;
  },
}));
vi.mock("./relay", () => ({
  streaming: () => false,
  startAudioStreaming: () => {},
  startAudioReceiving: () => {},
  stopAudioStreaming: () => {},
}));

import { sessionLinks } from "../audio/links";
import * as tb from "./talkback";
import type { RoomHandlers, RoomMember, RoomTrack, TalkbackRoom, VoiceElement } from "./talkback";

class FakeVoice implements VoiceElement {
  volume = 1;
  removed = false;
  remove() {
    this.removed = true;
  }
}

class FakeTrack implements RoomTrack {
  elements: FakeVoice[] = [];
  constructor(readonly kind = "audio") {}
  attach() {
    const el = new FakeVoice();
    this.elements.push(el);
    return el;
  }
  detach() {
    const els = this.elements;
    this.elements = [];
    return els;
  }
}

class FakeRoom implements TalkbackRoom {
  static all: FakeRoom[] = [];
  log: string[] = [];
  remotes: RoomMember[] = [];
  readonly localParticipant: RoomMember = { name: "Me", identity: "u-me" };
  failConnect: Error | null = null;
  failSwitch: Error | null = null;
  private release: (() => void) | null = null;
  holdConnect = false;
  constructor(readonly handlers: RoomHandlers) {
    FakeRoom.all.push(this);
  }
  async connect(url: string, token: string) {
    this.log.push(`connect ${url} ${token}`);
    if (this.holdConnect) await new Promise<void>((r) => (this.release = r));
    if (this.failConnect) throw this.failConnect;
  }
  finishConnect() {
    this.release?.();
  }
  async disconnect() {
    this.log.push("disconnect");
  }
  async setMicrophoneEnabled(on: boolean) {
    this.log.push(on ? "mic on" : "mic off");
  }
  async switchAudioInput(id: string) {
    this.log.push(`device ${id}`);
    if (this.failSwitch) throw this.failSwitch;
  }
  remoteParticipants() {
    return this.remotes;
  }
}

const last = () => FakeRoom.all[FakeRoom.all.length - 1];
const state = tb.getLiveKitState();
let lines: string[] = [];

async function joined(): Promise<FakeRoom> {
  await tb.connectToLiveKit("wss://room.example.test", "room-token");
  return last();
}

beforeEach(() => {
  FakeRoom.all = [];
  saved.talkbackDeviceId = null;
  lines = [];
  for (const k of ["log", "warn", "error"] as const) {
    vi.spyOn(console, k).mockImplementation((...a: unknown[]) => void lines.push(a.map(String).join(" ")));
  }
  tb.setRoomFactory((h) => {
    const r = new FakeRoom(h);
    r.remotes = [{ name: "Ana", identity: "u-ana" }, { identity: "u-bo" }];
    return r;
  });
  tb.setTalkbackReceiveVolume(0.75);
});

afterEach(async () => {
  await tb.disconnectFromLiveKit();
  vi.restoreAllMocks();
});

describe("joining and leaving", () => {
  it("switches the microphone on, applies the saved device and lists the others by name or identity", async () => {
    saved.talkbackDeviceId = "mic-2";
    const room = await joined();
    expect(room.log).toEqual(["connect wss://room.example.test room-token", "mic on", "device mic-2"]);
    expect(state).toMatchObject({ connected: true, talkbackEnabled: true, autoMuted: false, participants: ["Ana", "u-bo"] });
    expect(lines).toContain("[livekit] applied saved talkback device: mic-2");

    room.remotes = [{ name: "Ana", identity: "u-ana" }];
    room.handlers.participantsChanged();
    expect(state.participants).toEqual(["Ana"]);

    await tb.disconnectFromLiveKit();
    expect(room.log.at(-1)).toBe("disconnect");
    expect(state).toMatchObject({ connected: false, talkbackEnabled: false, participants: [] });
    expect(lines).toContain("[livekit] disconnected");
  });

  it("a refused saved device still joins with the default microphone", async () => {
    saved.talkbackDeviceId = "gone";
    tb.setRoomFactory((h) => Object.assign(new FakeRoom(h), { failSwitch: new Error("no such device") }));
    await joined();
    expect(state.connected).toBe(true);
  });

  it("without a microphone joins to listen: the others are heard, the talkback switch shows off", async () => {
    tb.setRoomFactory((h) => {
      const r = new FakeRoom(h);
      r.remotes = [{ name: "Ana", identity: "u-ana" }];
      r.setMicrophoneEnabled = async (on: boolean) => {
        r.log.push(on ? "mic on" : "mic off");
        if (on) throw new Error("Requested device not found");
      };
      return r;
    });
    saved.talkbackDeviceId = "mic-2";
    const room = await joined();
    expect(state).toMatchObject({ connected: true, talkbackEnabled: false, participants: ["Ana"] });
    expect(room.log).toEqual(["connect wss://room.example.test room-token", "mic on"]);
    const voice = new FakeTrack();
    room.handlers.trackSubscribed(voice);
    expect(voice.elements).toHaveLength(1);
  });

  it("a failed join is logged without the token, rejects, and leaves no room", async () => {
    tb.setRoomFactory((h) =>
      Object.assign(new FakeRoom(h), { failConnect: new Error("could not reach wss://x/rtc?access_token=room-token") }),
    );
    await expect(tb.connectToLiveKit("wss://x", "room-token")).rejects.toThrow("access_token=[redacted]");
    expect(lines.join("\n")).toContain("[livekit] connect failed:");
    expect(lines.join("\n")).not.toContain("room-token");
    expect(state.connected).toBe(false);
    // the dropped room's late events change nothing
    last().handlers.participantsChanged();
    expect(state.participants).toEqual([]);
    tb.toggleTalkback();
    expect(last().log).not.toContain("mic on");
  });

  it("leaving while the join is under way does not end up in the room", async () => {
    tb.setRoomFactory((h) => Object.assign(new FakeRoom(h), { holdConnect: true }));
    const joining = tb.connectToLiveKit("wss://x", "room-token");
    await vi.waitFor(() => expect(FakeRoom.all).toHaveLength(1));
    await tb.disconnectFromLiveKit();
    last().finishConnect();
    await expect(joining).rejects.toThrow();
    expect(state.connected).toBe(false);
    expect(last().log).not.toContain("mic on");
  });

  it("a room that drops by itself resets the state and its voices", async () => {
    const room = await joined();
    const track = new FakeTrack();
    room.handlers.trackSubscribed(track);
    room.handlers.activeSpeakersChanged([{ name: "Ana", identity: "u-ana" }]);
    room.handlers.disconnected();
    expect(state).toMatchObject({ connected: false, talkbackEnabled: false, autoMuted: false, participants: [] });
    expect(state.speakingParticipants).toEqual({});
    expect(track.elements.length === 0 || track.elements.every((e) => e.removed)).toBe(true);
  });
});

describe("muting while playing or recording", () => {
  it("the store's links mute and unmute the microphone, and a switched-off talkback stays off", async () => {
    const room = await joined();
    room.handlers.activeSpeakersChanged([{ name: "Me", identity: "u-me" }, { name: "Ana", identity: "u-ana" }]);
    expect(state.speakingParticipants).toEqual({ Me: true, Ana: true });

    sessionLinks.autoMuteTalkback();
    expect(state.autoMuted).toBe(true);
    expect(room.log.at(-1)).toBe("mic off");
    expect(state.speakingParticipants).toEqual({ Ana: true });
    // while muted the local speaker is left out of later speaker lists
    room.handlers.activeSpeakersChanged([{ name: "Me", identity: "u-me" }]);
    expect(state.speakingParticipants).toEqual({});

    sessionLinks.autoUnmuteTalkback();
    expect(state.autoMuted).toBe(false);
    expect(room.log.at(-1)).toBe("mic on");

    tb.toggleTalkback();
    expect(state).toMatchObject({ talkbackEnabled: false, autoMuted: false });
    expect(room.log.at(-1)).toBe("mic off");
    const before = room.log.length;
    sessionLinks.autoMuteTalkback();
    sessionLinks.autoUnmuteTalkback();
    expect(room.log.length).toBe(before);
    expect(state.autoMuted).toBe(false);

    tb.toggleTalkback();
    expect(state.talkbackEnabled).toBe(true);
    expect(room.log.at(-1)).toBe("mic on");
  });

  it("switching talkback on again while auto-muted clears the mute", async () => {
    const room = await joined();
    tb.autoMuteTalkback();
    tb.toggleTalkback(); // off
    tb.toggleTalkback(); // on
    expect(state).toMatchObject({ talkbackEnabled: true, autoMuted: false });
    expect(room.log.at(-1)).toBe("mic on");
  });

  it("does nothing without a room", () => {
    expect(() => {
      tb.autoMuteTalkback();
      tb.autoUnmuteTalkback();
      tb.toggleTalkback();
    }).not.toThrow();
    expect(state.autoMuted).toBe(false);
  });
});

describe("receive volume", () => {
  it("voices start at the current volume and follow later changes, clamped to 0..1", async () => {
    tb.setTalkbackReceiveVolume(0.4);
    const room = await joined();
    const a = new FakeTrack();
    const video = new FakeTrack("video");
    room.handlers.trackSubscribed(a);
    room.handlers.trackSubscribed(video);
    expect(a.elements.map((e) => e.volume)).toEqual([0.4]);
    expect(video.elements).toHaveLength(0);

    const b = new FakeTrack();
    room.handlers.trackSubscribed(b);
    for (const [set, want] of [[0.9, 0.9], [1.7, 1], [-2, 0], [Number.NaN, 0.75]] as const) {
      tb.setTalkbackReceiveVolume(set);
      expect(state.talkbackReceiveVolume).toBe(want);
      expect([...a.elements, ...b.elements].map((e) => e.volume)).toEqual([want, want]);
    }

    const gone = a.elements[0];
    room.handlers.trackUnsubscribed(a);
    expect(gone.removed).toBe(true);
    tb.setTalkbackReceiveVolume(0.2);
    expect(gone.volume).toBe(0.75);
    expect(b.elements[0].volume).toBe(0.2);

    await tb.disconnectFromLiveKit();
    expect(b.elements[0].removed).toBe(true);
  });

  it("is what the store saves and restores in the view state", () => {
    sessionLinks.setTalkbackReceiveVolume(0.3);
    expect(state.talkbackReceiveVolume).toBe(0.3);
    expect(sessionLinks.getTalkbackReceiveVolume()).toBe(0.3);
  });
});

describe("talkback microphone", () => {
  it("the settings' switcher moves the joined room to the chosen device; a refusal is only logged", async () => {
    expect(saved.switcher).toBe(tb.setTalkbackDevice);
    await tb.setTalkbackDevice("mic-9"); // no room yet: nothing to switch
    const room = await joined();
    await saved.switcher?.("mic-9");
    expect(room.log.at(-1)).toBe("device mic-9");
    expect(lines).toContain("[livekit] switched talkback device: mic-9");

    room.failSwitch = new Error("device busy");
    await expect(tb.setTalkbackDevice("mic-3")).resolves.toBeUndefined();
    expect(lines).toContain("[livekit] failed to switch talkback device: device busy");
  });

  it("lists audio inputs with a label or their place, and the default marked", async () => {
    const stop = vi.fn();
    vi.stubGlobal("navigator", {
      mediaDevices: {
        getUserMedia: async () => ({ getTracks: () => [{ stop }] }),
        enumerateDevices: async () => [
          { kind: "audioinput", deviceId: "default", label: "Built-in" },
          { kind: "videoinput", deviceId: "cam", label: "Camera" },
          { kind: "audioinput", deviceId: "usb", label: "" },
        ],
      },
    });
    try {
      expect(await tb.listTalkbackDevices()).toEqual([
        { deviceId: "default", label: "Built-in", isDefault: true },
        { deviceId: "usb", label: "Microphone 2", isDefault: false },
      ]);
      expect(stop).toHaveBeenCalled();
      vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: async () => ({ getTracks: () => [] }), enumerateDevices: async () => { throw new Error("denied"); } } });
      expect(await tb.listTalkbackDevices()).toEqual([]);
      // Without any microphone, access is never asked for.
      const asked = vi.fn(async () => ({ getTracks: () => [] }));
      vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: asked, enumerateDevices: async () => [{ kind: "audiooutput", deviceId: "o", label: "" }] } });
      expect(await tb.listTalkbackDevices()).toEqual([]);
      expect(asked).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
