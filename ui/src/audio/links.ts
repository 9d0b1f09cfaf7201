// How the audio store reaches the modules that sit above it (the session connection, talkback,
// the timeline) without importing them: each of those registers its functions here once when it
// loads. Until then every link does nothing, so the store works alone (a single participant, or a
// test that drives it directly). Frames handed over are already whole, non-negative numbers.

export type SessionSetting =
  | { type: "play"; position_frames: number }
  | { type: "stop"; position_frames: number }
  | { type: "rewind" }
  | { type: "set_position"; frame: number }
  | { type: "loop"; enabled: boolean; start_frame: number; end_frame: number }
  | { type: "punch"; enabled: boolean; in_frame: number; out_frame: number }
  | { type: "click"; enabled: boolean }
  | { type: "count_in"; enabled: boolean }
  | { type: "start_recording"; track_id: string; start_frame: number }
  | { type: "stop_recording" }
  | { type: "set_tempo"; bpm: number; numerator: number; denominator: number };

export type MixAction =
  | { type: "mute"; muted: boolean }
  | { type: "solo"; solo: boolean }
  | { type: "volume"; volume: number }
  | { type: "pan"; pan: number }
  | { type: "arm"; armed: boolean }
  | { type: "input_trim"; trim_db: number }
  | { type: "active_take"; take_id: string };

export interface SessionLinks {
  sendSessionSetting(setting: SessionSetting): void;
  sendMixState(trackId: string, action: MixAction): void;
  // where this participant's playing transport is, now and then (not a press)
  reportPosition(frame: number): void;
  // this participant's own take stopped (named by its track and start), its transport at `frame`
  stopOwnTake(take: { track_id: string; start_frame: number }, frame: number): void;
  autoMuteTalkback(): void;
  autoUnmuteTalkback(): void;
  startAudioStreaming(): void | Promise<void>;
  startAudioReceiving(): void | Promise<void>;
  stopAudioStreaming(): void | Promise<void>;
  getTalkbackReceiveVolume(): number;
  setTalkbackReceiveVolume(v: number): void;
  // false while the session socket is down (the changes made meanwhile reach the others later)
  isOnline(): boolean;
}

export interface TimelineLinks {
  getViewRange(): { start: number; end: number };
  setViewRange(start: number, end: number): void;
}

const noop = () => {};

let talkbackVolume = 0.75;

export const sessionLinks: SessionLinks = {
  sendSessionSetting: noop,
  sendMixState: noop,
  reportPosition: noop,
  stopOwnTake: noop,
  autoMuteTalkback: noop,
  autoUnmuteTalkback: noop,
  startAudioStreaming: noop,
  startAudioReceiving: noop,
  stopAudioStreaming: noop,
  getTalkbackReceiveVolume: () => talkbackVolume,
  setTalkbackReceiveVolume: (v: number) => {
    talkbackVolume = v;
  },
  isOnline: () => true,
};

let viewRange = { start: 0, end: 0 };

export const timelineLinks: TimelineLinks = {
  getViewRange: () => viewRange,
  setViewRange: (start: number, end: number) => {
    viewRange = { start, end };
  },
};

export function setSessionLinks(links: Partial<SessionLinks>): void {
  Object.assign(sessionLinks, links);
}

export function setTimelineLinks(links: Partial<TimelineLinks>): void {
  Object.assign(timelineLinks, links);
}
