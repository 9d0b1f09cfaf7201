// Whether a live relay runs (sending or receiving), and the sender's rule for stale audio. A frame
// that the socket could not send in time is better dropped than sent: behind a backlog it would
// reach the listeners late and hold every later frame up with it. So a frame goes out only while
// the socket holds less than SEND_BACKLOG_FRAMES frames of its size unsent (about 200 ms).
import { createSignal } from "solid-js";

export const SEND_BACKLOG_FRAMES = 10;

const [liveRelay, setLiveRelay] = createSignal(false);
export { liveRelay, setLiveRelay };

// `buffered`: the socket's bytes not yet sent (WebSocket.bufferedAmount).
export function sendsInTime(buffered: number, frameBytes: number): boolean {
  return buffered <= SEND_BACKLOG_FRAMES * frameBytes;
}
