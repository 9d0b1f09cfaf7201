// The mixer drawer: one channel strip per track and the master strip. Values live in the audio
// store; strips turn gestures into its operations and show a local value only during a gesture.
import { createSignal, For, onCleanup, Show } from "solid-js";
import {
  audioState,
  meterPeakHold,
  saveSessionState,
  setClickVolumeSync,
  setMasterVolumeSync,
  setTrackInputAssignmentSync,
  setTrackInputMonitorSync,
  setTrackInputTrimSync,
  setTrackPanSync,
  setTrackVolumeSync,
  toggleTrackMute,
  toggleTrackSolo,
  trackMeterSignal,
} from "../../audio/audioStore";
import type { TrackRecord } from "../../api/tracks";
import { bridgeAvailable } from "../../bridge";
import { getLiveKitState, setTalkbackReceiveVolume } from "../../session/talkback";
import { faderToGain, formatDb, gainToFader, masterFaderToGain, masterGainToFader } from "../../lib/gain";
import {
  colorForIndex,
  inputLabel,
  inputOptions,
  LEVEL_KNOB,
  PAN_KNOB,
  panLabel,
  sameInputAssignment,
  TRIM_KNOB,
  trimLabel,
  trimTitle,
} from "../../lib/session";
import { Fader, Knob, Meters, Scale } from "./MixerControls";

const TRACK_SCALE: Array<[string, number]> = [["+6", 100], ["0", 70.7], ["-6", 50], ["-12", 35.4], ["-24", 17.7], ["-48", 4.5]];
const MASTER_SCALE: Array<[string, number]> = [["0", 100], ["-3", 84.1], ["-6", 70.8], ["-12", 50.1], ["-24", 25.1], ["-48", 6.3]];

export function ChannelStrip(props: { track: TrackRecord; index: number; listening: () => boolean }) {
  const id = () => props.track.id;
  const [menuOpen, setMenuOpen] = createSignal(false);
  const [localFader, setLocalFader] = createSignal<number | null>(null);
  const off = () => !bridgeAvailable || props.listening();
  const gain = () => audioState.trackVolumes[id()] ?? 1;
  const faderPos = () => localFader() ?? gainToFader(gain());
  const shownGain = () => (localFader() !== null ? faderToGain(localFader()!) : gain());
  const trim = () => audioState.trackInputTrim[id()] ?? 0;
  const pan = () => Math.round((audioState.trackPans[id()] ?? 0) * 100);
  const assignment = () => audioState.trackInputAssignment[id()] ?? { type: "mono" as const, channel: 0 };
  const monitoring = () => !!audioState.trackInputMonitor[id()];
  const recording = () => audioState.recording && audioState.currentRecTrackId === id();

  const closeMenu = (e: MouseEvent) => {
    if (!(e.target as HTMLElement).closest(".mx-input")) setMenuOpen(false);
  };
  document.addEventListener("mousedown", closeMenu);
  onCleanup(() => document.removeEventListener("mousedown", closeMenu));

  return (
    <div class="mx-strip" classList={{ rec: recording() }} data-testid="channel-strip" data-track-id={id()}>
      <div class="mx-input-row">
        <div class="mx-input">
          <button type="button" class="mx-input-btn" disabled={off()} data-testid="input-button"
            onClick={() => setMenuOpen(!menuOpen())}>
            {inputLabel(assignment())} ▾
          </button>
          <Show when={menuOpen()}>
            <div class="mx-input-menu" role="listbox">
              <For each={inputOptions(audioState.inputChannelCount)}>
                {(opt) => (
                  <button type="button" role="option" class="mx-input-opt"
                    classList={{ current: sameInputAssignment(opt, assignment()) }}
                    onClick={() => {
                      setTrackInputAssignmentSync(id(), opt);
                      setMenuOpen(false);
                    }}>
                    {inputLabel(opt)}
                  </button>
                )}
              </For>
            </div>
          </Show>
        </div>
        <button type="button" class="mx-monitor" classList={{ on: monitoring() }} title="Input Monitor" disabled={off()}
          onClick={() => setTrackInputMonitorSync(id(), !monitoring())}>
          {"\u{1F3A7}"}
        </button>
      </div>
      <div class="mx-knobs">
        <Knob spec={TRIM_KNOB} value={trim()} label="Trim" valueLabel={trimLabel(trim())} title={trimTitle(trim())}
          ignore={props.listening} testId="trim-knob"
          onDrag={(v) => setTrackInputTrimSync(id(), v)} onReset={() => setTrackInputTrimSync(id(), 0)} />
        <Knob spec={PAN_KNOB} value={pan()} label="Pan" valueLabel={panLabel(pan())} title={`Pan: ${panLabel(pan())}`}
          ignore={props.listening} testId="pan-knob"
          onDrag={(v) => setTrackPanSync(id(), v / 100)} onReset={() => setTrackPanSync(id(), 0)} />
      </div>
      <div class="mx-buttons">
        <button type="button" class="mx-btn mx-mute" classList={{ on: !!audioState.mutedTracks[id()] }} disabled={off()}
          onClick={() => void toggleTrackMute(id()).catch(() => {})}>M</button>
        <button type="button" class="mx-btn mx-solo" classList={{ on: !!audioState.soloedTracks[id()] }} disabled={off()}
          onClick={() => void toggleTrackSolo(id()).catch(() => {})}>S</button>
      </div>
      <div class="mx-fader-area">
        <div class="mx-fader-wrap">
          <div class="mx-unity" style={{ bottom: `calc(5.5px + (100% - 12px) * ${gainToFader(1) / 100})` }} />
          <Fader pos={faderPos()} disabled={off()} title={`Volume: ${formatDb(shownGain())} dB`}
            label={`${props.track.name} volume`} valueText={`${formatDb(shownGain())} dB`} testId="track-fader"
            setLocal={setLocalFader} onMove={(s) => setTrackVolumeSync(id(), faderToGain(s))}
            onReset={() => setTrackVolumeSync(id(), 1)} />
        </div>
        <Scale marks={TRACK_SCALE} />
        <Meters
          left={() => trackMeterSignal()[id()]?.peakL ?? 0}
          right={() => trackMeterSignal()[id()]?.peakR ?? 0}
          holdL={() => meterPeakHold()[id()]?.holdL ?? 0}
          holdR={() => meterPeakHold()[id()]?.holdR ?? 0}
        />
      </div>
      <div class="mx-db" data-testid="track-db">{formatDb(shownGain())} dB</div>
      <div class="mx-name-bar" style={{ background: colorForIndex(props.index) }} />
      <div class="mx-name" title={props.track.name}>{props.track.name}</div>
    </div>
  );
}

export function MasterStrip(props: { listening: () => boolean }) {
  const talkback = getLiveKitState();
  const [localFader, setLocalFader] = createSignal<number | null>(null);
  const off = () => !bridgeAvailable || props.listening();
  const gain = () => (localFader() !== null ? masterFaderToGain(localFader()!) : audioState.masterVolume);
  const masterPos = () => localFader() ?? masterGainToFader(audioState.masterVolume);
  const side = (key: "peakL" | "peakR") => () => {
    const all = trackMeterSignal();
    let max = 0;
    for (const id in all) max = Math.max(max, all[id][key]);
    return Math.min(1, max * audioState.masterVolume);
  };
  return (
    <div class="mx-master" data-testid="master-strip">
      <div class="mx-master-label">Master</div>
      <div class="mx-fader-area master">
        <div class="mx-fader-wrap">
          <Fader pos={masterPos()} disabled={off()} title={`Master: ${formatDb(gain())} dB`}
            label="Master volume" valueText={`${formatDb(gain())} dB`} testId="master-fader"
            setLocal={setLocalFader} onMove={(s) => setMasterVolumeSync((s / 100) ** 2)}
            onReset={() => setMasterVolumeSync(0.707)} />
        </div>
        <Scale marks={MASTER_SCALE} />
        <Meters left={side("peakL")} right={side("peakR")} wide />
      </div>
      <div class="mx-db" data-testid="master-db">{formatDb(gain())} dB</div>
      <div class="mx-master-knobs">
        <Knob spec={LEVEL_KNOB} value={audioState.clickVolume} label="Click"
          title={`Click: ${Math.round(audioState.clickVolume * 100)}%`} ignore={props.listening} testId="click-knob"
          onDrag={(v) => setClickVolumeSync(v)} onReset={() => setClickVolumeSync(0.75)} />
        {/* The listener hears the others' voices too, so this knob works while listening. */}
        <Show when={talkback.connected}>
          <Knob spec={LEVEL_KNOB} value={talkback.talkbackReceiveVolume} label="Talkback"
            title={`Talkback: ${Math.round(talkback.talkbackReceiveVolume * 100)}%`} ignore={() => false}
            testId="talkback-knob" onDrag={(v) => setTalkbackReceiveVolume(v)} onEnd={saveSessionState}
            onReset={() => {
              setTalkbackReceiveVolume(0.75);
              saveSessionState();
            }} />
        </Show>
      </div>
    </div>
  );
}

export interface MixerDrawerProps {
  tracks: TrackRecord[];
  height: number;
  open: boolean;
  onHeightChange: (h: number) => void;
  onToggle: () => void;
  listening: () => boolean;
}

export default function MixerDrawer(props: MixerDrawerProps) {
  const [resizing, setResizing] = createSignal(false);
  let startY = 0;
  let startH = 0;
  const move = (e: MouseEvent) => {
    props.onHeightChange(Math.min(500, Math.max(150, startH + (startY - e.clientY))));
  };
  const up = () => {
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", up);
    document.body.style.cursor = "";
    setResizing(false);
  };
  onCleanup(up);
  return (
    <div class="mx-drawer" classList={{ resizing: resizing() }} style={{ height: `${props.open ? props.height : 0}px` }}
      data-testid="mixer-drawer" data-open={props.open ? "true" : "false"}>
      <button type="button" class="mx-tab" title={props.open ? "Hide mixer" : "Show mixer"} data-testid="mixer-tab"
        onClick={() => props.onToggle()}>
        <svg width="18" height="12" viewBox="0 0 18 12" aria-hidden="true" fill="currentColor">
          <rect x="2" y="0" width="1.5" height="12" /><rect x="0.5" y="7" width="4.5" height="2.5" rx="1" />
          <rect x="8.25" y="0" width="1.5" height="12" /><rect x="6.75" y="2" width="4.5" height="2.5" rx="1" />
          <rect x="14.5" y="0" width="1.5" height="12" /><rect x="13" y="5" width="4.5" height="2.5" rx="1" />
        </svg>
      </button>
      <Show when={props.open}>
        <div class="mx-handle" onMouseDown={(e) => {
          e.preventDefault();
          startY = e.clientY;
          startH = props.height;
          setResizing(true);
          document.body.style.cursor = "ns-resize";
          document.addEventListener("mousemove", move);
          document.addEventListener("mouseup", up);
        }} />
        <div class="mx-content">
          <div class="mx-strips">
            <For each={props.tracks}>{(t, i) => <ChannelStrip track={t} index={i()} listening={props.listening} />}</For>
          </div>
          <MasterStrip listening={props.listening} />
        </div>
      </Show>
    </div>
  );
}
