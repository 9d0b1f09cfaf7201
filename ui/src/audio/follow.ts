// Another participant's take, followed here: this page gives way to it (a start of its own under
// way is dropped), plays the recorder's live audio in stream-only mode from where the take is now
// (its start, unless the server or the recorder said it has got further), and leaves it when the
// take ends. A stop of this participant's own take sent by the project's owner
// files it, as a local stop would.
import { armCountIn, setStreamOnly, startStreamReceiver, transportPlay, transportStop } from "../bridge/commands";
import { toFrame } from "../lib/frames";
import { runDeferredDownloads } from "./downloads";
import { seekEngine } from "./engineMirror";
import { clearLivePeaks } from "./events";
import { isCurrent } from "./gate";
import { sessionLinks } from "./links";
import { forgetLivePosition, liveFrame, steerToLive } from "./liveClock";
import { startMeterDecay } from "./meterState";
import { fileRunningRecording, isStopping, listenedTakeEnded, stopLiveAudio, yieldRecording } from "./recording";
import { audioState, LOG, setState } from "./state";

// A step of the engine's applied for another participant: its refusal is not shown.
export type Quietly = (p: () => Promise<unknown>) => Promise<void>;

// Follows the take another participant started. False when the session was left meanwhile.
export async function followTake(
  st: { track_id: string; start_frame: number },
  token: number,
  quiet: Quietly,
): Promise<boolean> {
  // The server took the other's take first: this participant's own start gives way.
  const free = await yieldRecording();
  if (!isCurrent(token)) return false;
  if (!free) return true;
  const f = toFrame(st.start_frame);
  // The recorder's page says so again when its socket is back: a listener of that take
  // already stays where the take has got to.
  if (audioState.recording && !audioState.isRecordingLocally && audioState.currentRecTrackId === st.track_id &&
      audioState.recordingStartFrame === f) {
    steerToLive();
    return true;
  }
  // A take that began before this page heard of it (a late join, a reopen, a return after a gap)
  // is joined where it is: its count-in is long over.
  const at = liveFrame(st) ?? f;
  const midTake = at - f > audioState.sampleRate;
  setState({
    recording: true,
    isRecordingLocally: false,
    playing: true,
    currentRecTrackId: st.track_id,
    recordingStartFrame: f,
  });
  clearLivePeaks();
  if (audioState.countIn && !midTake) await quiet(() => armCountIn());
  await quiet(() => seekEngine(at));
  await quiet(() => setStreamOnly(true));
  await quiet(() => transportPlay());
  setState("positionFrames", at);
  // the time the steps above took has moved the take on
  if (midTake) steerToLive();
  sessionLinks.autoMuteTalkback();
  void (async () => {
    try {
      await startStreamReceiver(audioState.sampleRate);
      if (!isCurrent(token)) return;
      await sessionLinks.startAudioReceiving();
      if (!isCurrent(token)) return;
      setState("streamStatus", "streaming");
      console.log(`${LOG} receiving started (listener)`);
    } catch (e) {
      setState("streamStatus", "error");
      console.error(`${LOG} receive start failed:`, e);
    }
  })();
  return true;
}

// The take ends. False when it was this participant's own (filed as a local stop files it, which
// saves what it must itself), or another's while this one records its own. `mine` says whether the
// stop names this participant's take (undefined: it names none, as from an older server).
export async function endFollowedTake(quiet: Quietly, mine?: boolean): Promise<boolean> {
  // A stop of another's take (one the server ended while this page was away, or that began
  // meanwhile) leaves this participant's own take running.
  if (mine === false && (audioState.isRecordingLocally || isStopping())) {
    console.log(`${LOG} a stop of another's take: this participant's own take runs on`);
    return false;
  }
  // Someone else (the project owner) ended this participant's own recording: stop it here
  // and file its takes, as a local stop would, instead of leaving the engine recording.
  if (audioState.isRecordingLocally || isStopping()) {
    await fileRunningRecording();
    void runDeferredDownloads();
    return false;
  }
  setState({ recording: false, isRecordingLocally: false, currentRecTrackId: null });
  forgetLivePosition();
  listenedTakeEnded();
  if (audioState.initialized) {
    await quiet(() => setStreamOnly(false));
    await quiet(() => stopLiveAudio());
    await quiet(() => transportStop());
  }
  setState("playing", false);
  startMeterDecay();
  sessionLinks.autoUnmuteTalkback();
  void runDeferredDownloads();
  return true;
}
