// The live-audio relay: the recorder's native stream sender emits "stream-audio-out" packets that go
// out as binary frames; a listener hands every received frame to the native stream receiver. Only
// one relay runs at a time. A listener that hears nothing for 10 s leaves listening on its own,
// unless the server still holds the take (its recorder is away and may come back) or cannot be
// heard itself: then it listens on and says it waits.
import { exitStreamOnlyMode } from "../audio/audioStore";
import { setSessionLinks } from "../audio/links";
import { listenEvent } from "../bridge";
import { call } from "../bridge/commands";
import { serverHoldsTake, setLiveQuiet } from "./listenState";
import { liveRelay, sendsInTime, setLiveRelay } from "./liveSend";
import { getSessionConnection } from "./session";

export const SILENCE_LIMIT_MS = 10_000;
export const WATCHDOG_MS = 2_000;
// A quiet this long shows the line that the listener waits for the recorder.
export const QUIET_LINE_MS = 2_000;

let activeStop: (() => void) | null = null;
export { liveRelay as streaming };

export async function startAudioStreaming(): Promise<void> {
  if (activeStop) return;
  let unlisten: (() => void) | null = null;
  let stopped = false;
  activeStop = () => {
    stopped = true;
    unlisten?.();
  };
  setLiveRelay(true);
  const un = await listenEvent<unknown>("stream-audio-out", (e) => {
    const conn = getSessionConnection();
    if (!conn || !Array.isArray(e.payload)) return;
    conn.noteLiveOut();
    // Stale audio stays behind (see sendsInTime), before any work is spent on it.
    if (!sendsInTime(conn.bufferedAmount(), e.payload.length)) return;
    const bytes = toBytes(e.payload);
    if (bytes) conn.sendBinary(bytes);
  });
  if (stopped) un();
  else unlisten = un;
}

// The packet of an event as bytes: a list of byte values (anything else is not a packet).
function toBytes(payload: unknown): Uint8Array | null {
  if (!Array.isArray(payload) || payload.length === 0) return null;
  const out = new Uint8Array(payload.length);
  for (let i = 0; i < payload.length; i++) {
    const v = payload[i];
    if (!Number.isInteger(v) || v < 0 || v > 255) return null;
    out[i] = v;
  }
  return out;
}

export function startAudioReceiving(): void {
  if (activeStop) return;
  const conn = getSessionConnection();
  if (!conn) {
    console.log("[livekit] no session connection for audio receiving");
    return;
  }
  let lastFrameAt = Date.now();
  const onFrame = (bytes: Uint8Array) => {
    if (bytes.length < 5) return;
    lastFrameAt = Date.now();
    setLiveQuiet(false);
    const sequence = ((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]) >>> 0;
    const data = Array.from(bytes.subarray(4));
    call<null, "stream_audio_in">("stream_audio_in", { sequence, data }).catch((e) =>
      console.error("[livekit] stream_audio_in failed:", e),
    );
  };
  conn.onBinaryMessage(onFrame);
  let toldHeld = false;
  const watchdog = setInterval(() => {
    const quiet = Date.now() - lastFrameAt;
    setLiveQuiet(quiet >= QUIET_LINE_MS);
    if (quiet < SILENCE_LIMIT_MS) {
      toldHeld = false;
      return;
    }
    if (serverHoldsTake(conn.isOpen())) {
      if (!toldHeld) console.log(`[livekit] no stream audio for ${quiet}ms; the take is still running: listening on`);
      toldHeld = true;
      return;
    }
    console.warn(`[livekit] no stream audio for ${quiet}ms, auto-exiting stream-only mode`);
    void exitStreamOnlyMode();
  }, WATCHDOG_MS);
  activeStop = () => {
    conn.offBinaryMessage(onFrame);
    clearInterval(watchdog);
    setLiveQuiet(false);
  };
  setLiveRelay(true);
}

export function stopAudioStreaming(): void {
  const stop = activeStop;
  activeStop = null;
  stop?.();
  setLiveRelay(false);
}

setSessionLinks({ startAudioStreaming, startAudioReceiving, stopAudioStreaming });
