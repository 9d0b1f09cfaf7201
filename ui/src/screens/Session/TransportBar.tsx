// The transport bar: rewind, play/pause, stop, record, the position display, the loop, punch,
// click and count-in toggles, tempo / time signature / sample rate, and the timeline zoom slider.
import { createEffect, createSignal, Show, untrack } from "solid-js";
import {
  audioState,
  hasLoopRegion,
  hasPunchRegion,
  play,
  rewind,
  startRecordingSession,
  stop,
  stopRecordingSession,
  type StopContext,
  toggleClick,
  toggleCountIn,
  toggleLoopActive,
  togglePunchActive,
  changeTempo,
  updateClickTempo,
} from "../../audio/audioStore";
import { updateProject } from "../../api/projects";
import { bridgeAvailable } from "../../bridge";
import { paintTurns } from "../../lib/paintTurns";
import { barBeatText, clockText, parseTempo, parseTimeSig, timeSigParts } from "../../lib/session";
import { sliderValue, zoomFromSlider } from "../../timeline/timelineState";
import { sharedLocked } from "./listening";

export interface TransportBarProps {
  projectId: string;
  // the project's own values: tempo, its "n/d" time signature and sample rate
  bpm: number;
  timeSig: string;
  sampleRate: number;
  stopContext: () => StopContext;
}

const quiet = (p: Promise<unknown>) => void p.catch(() => {});

export async function handleRecord(ctx: () => StopContext): Promise<void> {
  console.log("[transport] handleRecord called, isRecording:", audioState.recording);
  if (audioState.recording) {
    console.log("[transport] calling stopRecordingSession");
    try {
      await stopRecordingSession(ctx());
      console.log("[transport] stopRecordingSession complete");
    } catch (e) {
      console.error("[transport] stopRecordingSession error:", e);
    }
  } else {
    try {
      await startRecordingSession();
      console.log("[transport] startRecordingSession complete");
    } catch (e) {
      console.error("[transport] startRecordingSession error:", e);
    }
  }
}

// Applies a tempo or time signature: the store and the click first; the others and the server
// only when the click took it. A refused change puts the last good values back.
async function applyTempo(projectId: string, bpm: number, n: number, d: number, patch: { bpm: number } | { time_sig: string }) {
  const prev = { bpm: audioState.bpm, n: audioState.timeSigNumerator, d: audioState.timeSigDenominator };
  try {
    if (!(await changeTempo(bpm, n, d))) return;
  } catch (e) {
    console.error("[transport] tempo refused:", e);
    quiet(updateClickTempo(prev.bpm, prev.n, prev.d));
    return;
  }
  quiet(updateProject(projectId, patch));
}

function Icon(props: { d: string; fill?: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill={props.fill ? "currentColor" : "none"} stroke="currentColor"
      stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={props.d} />
    </svg>
  );
}

export default function TransportBar(props: TransportBarProps) {
  const [editTempo, setEditTempo] = createSignal<string | null>(null);
  const [editSig, setEditSig] = createSignal<string | null>(null);

  const off = () => !bridgeAvailable;
  const listening = sharedLocked;
  // What the bar shows is the project's; the session page keeps that record current, also when
  // another participant changes the tempo.
  const tempo = () => props.bpm || 120;
  const numerator = () => timeSigParts(props.timeSig).n;
  const denominator = () => timeSigParts(props.timeSig).d;
  const rate = () => props.sampleRate || 44100;
  const anyArmed = () => Object.values(audioState.armedTracks).some((v) => v);

  const onPlayPause = async () => {
    // While recording, Play/Pause ends the take and then the transport, as Space does; it never
    // starts playback again after the take is filed.
    if (audioState.recording) {
      await handleRecord(props.stopContext);
      await stop().catch(() => {});
      return;
    }
    if (audioState.playing) await stop().catch(() => {});
    else await play().catch(() => {});
  };

  const onStop = async () => {
    if (audioState.recording) await handleRecord(props.stopContext);
    await stop().catch(() => {});
    await rewind().catch(() => {});
  };

  const commitTempo = () => {
    const text = editTempo();
    if (text === null) return;
    setEditTempo(null);
    const bpm = parseTempo(text);
    if (bpm === null) return;
    void applyTempo(props.projectId, bpm, numerator(), denominator(), { bpm });
  };

  const commitSig = () => {
    const text = editSig();
    if (text === null) return;
    setEditSig(null);
    const sig = parseTimeSig(text);
    if (!sig) return;
    void applyTempo(props.projectId, tempo(), sig.n, sig.d, { time_sig: `${sig.n}/${sig.d}` });
  };

  // While the transport runs, the position texts change in their own turn among the parts that
  // change with every position event (never in the frame the playhead moves in); a position that
  // shows the same texts takes no turn.
  let latest = audioState.positionFrames;
  const [shownFrames, setShownFrames] = createSignal(latest);
  const showLatest = () => setShownFrames(latest);
  const textsAt = (f: number) => `${barBeatText(f, audioState.sampleRate, tempo(), numerator())} ${clockText(f, audioState.sampleRate)}`;
  createEffect(() => {
    latest = audioState.positionFrames;
    const running = audioState.playing || audioState.recording;
    if (running && textsAt(latest) !== untrack(() => textsAt(shownFrames()))) paintTurns.ask("position-texts", showLatest);
    else paintTurns.now("position-texts", showLatest);
  });

  const position = () =>
    audioState.initialized ? barBeatText(shownFrames(), audioState.sampleRate, tempo(), numerator()) : "Bar 0";

  return (
    <div class="tb" data-testid="transport-bar">
      <div class="tb-group">
        <button type="button" class="tb-btn" title="Rewind" disabled={off() || audioState.recording || listening()}
          onClick={() => quiet(rewind())}>
          <Icon d="M11 19 2 12l9-7v14zM22 19l-9-7 9-7v14z" fill />
        </button>
        <button type="button" class="tb-btn tb-play" classList={{ on: audioState.playing }}
          title={audioState.playing ? "Pause" : "Play"} disabled={off() || listening()} onClick={() => void onPlayPause()}>
          <Show when={audioState.playing} fallback={<Icon d="M6 4l14 8-14 8V4z" fill />}>
            <Icon d="M7 4h3v16H7zM14 4h3v16h-3z" fill />
          </Show>
        </button>
        <button type="button" class="tb-btn" title="Stop" disabled={off() || listening()} onClick={() => void onStop()}>
          <Icon d="M6 6h12v12H6z" fill />
        </button>
        {/* Lit only for the one who records: a listener's button is inert, and its position display
            says "LISTENING". */}
        <button type="button" class="tb-btn tb-rec" classList={{ on: audioState.recording && !listening() }}
          title={audioState.recording ? "Stop Recording" : "Record"}
          disabled={off() || listening() || (!audioState.recording && !anyArmed())}
          onClick={() => void handleRecord(props.stopContext)}>
          <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="7" fill="currentColor" /></svg>
        </button>
      </div>
      <div class="tb-position" data-testid="position">
        <span class="tb-bar" data-testid="position-bar">{position()}</span>
        <span class="tb-clock" data-testid="position-clock">{clockText(shownFrames(), audioState.sampleRate)}</span>
        <Show when={audioState.recording}>
          <span class="tb-rec-text">{audioState.isRecordingLocally ? "REC" : "LISTENING"}</span>
        </Show>
      </div>
      <div class="tb-group">
        <button type="button" class="tb-toggle tb-loop" classList={{ on: audioState.loopEnabled, muted: !hasLoopRegion() }}
          aria-pressed={audioState.loopEnabled}
          title={hasLoopRegion() ? (audioState.loopEnabled ? "Disable loop" : "Enable loop") : "Right-click+drag ruler to set loop region"}
          disabled={off() || !hasLoopRegion() || listening()} onClick={() => quiet(toggleLoopActive())}>
          <Icon d="M17 2l4 4-4 4M3 11V9a3 3 0 0 1 3-3h15M7 22l-4-4 4-4M21 13v2a3 3 0 0 1-3 3H3" />
        </button>
        <button type="button" class="tb-toggle tb-punch" classList={{ on: audioState.punchEnabled, muted: !hasPunchRegion() }}
          aria-pressed={audioState.punchEnabled}
          title={hasPunchRegion() ? (audioState.punchEnabled ? "Disable punch in/out" : "Enable punch in/out") : "Shift+right-click+drag ruler to set punch region"}
          disabled={off() || !hasPunchRegion() || listening()} onClick={() => quiet(togglePunchActive())}>
          <Icon d="M3 6h18v12H3zM9 6v12M15 6v12" />
        </button>
        <button type="button" class="tb-toggle tb-click" classList={{ on: audioState.clickOn }} title="Metronome"
          aria-pressed={audioState.clickOn}
          disabled={off() || listening()} onClick={() => quiet(toggleClick())}>
          <Icon d="M8 21h8l-3-17h-2L8 21zM12 14l6-8" />
        </button>
        <button type="button" class="tb-toggle tb-countin" classList={{ on: audioState.countIn }}
          aria-pressed={audioState.countIn}
          title={audioState.countIn ? "Disable count-in" : "Enable 1-bar count-in"} disabled={off() || listening()}
          onClick={() => quiet(toggleCountIn())}>
          1234
        </button>
      </div>
      <div class="tb-meta">
        <Show when={editTempo() !== null} fallback={
          <span class="tb-meta-item" title="Double-click to edit BPM" data-testid="tempo"
            classList={{ locked: listening() }} onDblClick={() => !listening() && setEditTempo(String(tempo()))}>{tempo()} BPM</span>
        }>
          <input class="tb-edit" type="number" min="20" max="999" value={editTempo()!} data-testid="tempo-input"
            ref={(el) => queueMicrotask(() => el.focus())}
            onInput={(e) => setEditTempo(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitTempo();
              else if (e.key === "Escape") setEditTempo(null);
            }}
            onBlur={commitTempo} />
        </Show>
        <span class="tb-dot">·</span>
        <Show when={editSig() !== null} fallback={
          <span class="tb-meta-item" title="Double-click to edit time signature" data-testid="time-sig"
            classList={{ locked: listening() }}
            onDblClick={() => !listening() && setEditSig(`${numerator()}/${denominator()}`)}>{numerator()}/{denominator()}</span>
        }>
          <input class="tb-edit" type="text" placeholder="4/4" value={editSig()!} data-testid="time-sig-input"
            ref={(el) => queueMicrotask(() => el.focus())}
            onInput={(e) => setEditSig(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitSig();
              else if (e.key === "Escape") setEditSig(null);
            }}
            onBlur={commitSig} />
        </Show>
        <span class="tb-dot">·</span>
        <span class="tb-meta-item tb-rate" data-testid="sample-rate">{rate() / 1000}kHz</span>
      </div>
      <div class="tb-spacer" />
      <label class="tb-zoom">
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
          <circle cx="11" cy="11" r="7" /><path d="M21 21l-4.3-4.3" />
        </svg>
        <input type="range" min="0" max="100" step="1" title="Timeline zoom" data-testid="zoom-slider"
          value={sliderValue()} onInput={(e) => zoomFromSlider(Number(e.currentTarget.value))} />
      </label>
    </div>
  );
}
