// The 200 px header of a track row: name (double click renames), owner-only delete on right click,
// arm / mute / solo, the takes badge and the track's meters.
import { createSignal, Show } from "solid-js";
import {
  audioState,
  toggleArmTrack,
  toggleTrackMute,
  toggleTrackSolo,
  unloadTrackAudio,
} from "../../audio/audioStore";
import { deleteTrack, type TrackRecord, updateTrack } from "../../api/tracks";
import { bridgeAvailable } from "../../bridge";
import { removeLocalTakesForTrack } from "../../bridge/commands";
import { sharedLocked } from "./listening";
import { TRACK_NAME_MAX } from "../../lib/limits";
import { countOf } from "../../lib/projectViews";

export interface TrackHeaderProps {
  track: TrackRecord;
  color: string;
  onChanged: () => void;
  projectId: string;
  sampleRate: number;
  lanesOpen: boolean;
  onToggleLanes: () => void;
  isOwner: boolean;
}

export default function TrackHeader(props: TrackHeaderProps) {
  const [renaming, setRenaming] = createSignal(false);
  const [text, setText] = createSignal("");
  const [confirmDelete, setConfirmDelete] = createSignal(false);

  const recordingThis = () => audioState.recording && audioState.currentRecTrackId === props.track.id;
  const controlsOff = () => !bridgeAvailable || sharedLocked();
  const takeCount = () => (audioState.trackTakes[props.track.id] ?? []).length;

  let committing = false;
  const commit = async () => {
    if (committing) return;
    const value = text();
    if (value === props.track.name || value.trim() === "") {
      setRenaming(false);
      return;
    }
    committing = true;
    try {
      await updateTrack(props.track.id, { name: value });
      props.onChanged();
      setRenaming(false);
    } catch (e) {
      console.error("[track] rename error:", e);
    } finally {
      committing = false;
    }
  };

  const remove = async () => {
    setConfirmDelete(false);
    try {
      await unloadTrackAudio(props.track.id);
    } catch (e) {
      console.error("[track] unload error:", e);
    }
    try {
      await deleteTrack(props.track.id);
    } catch (e) {
      console.error("[track] delete API error:", e);
    }
    try {
      await removeLocalTakesForTrack(props.projectId, props.track.id);
    } catch (e) {
      console.error("[track] manifest cleanup error:", e);
    }
    props.onChanged();
  };

  return (
    <div
      class="th"
      classList={{ "th-rec": recordingThis() }}
      data-testid="track-header"
      data-track-id={props.track.id}
      onContextMenu={(e) => {
        if (!props.isOwner) return;
        e.preventDefault();
        setConfirmDelete(true);
      }}
    >
      <div class="th-color" style={{ background: props.color }} />
      <div class="th-body">
        <Show
          when={!confirmDelete()}
          fallback={
            <div class="th-confirm">
              <span>Delete?</span>
              <button type="button" class="th-yes" onClick={() => void remove()}>Yes</button>
              <button type="button" class="th-no" onClick={() => setConfirmDelete(false)}>No</button>
            </div>
          }
        >
          <div class="th-name-row">
            <Show
              when={renaming()}
              fallback={
                <span
                  class="th-name"
                  title={props.track.name}
                  onDblClick={() => {
                    setText(props.track.name);
                    setRenaming(true);
                  }}
                >
                  {props.track.name}
                </span>
              }
            >
              <input
                class="th-name-input"
                maxLength={TRACK_NAME_MAX}
                value={text()}
                ref={(el) => queueMicrotask(() => {
                  el.focus();
                  el.select();
                })}
                onInput={(e) => setText(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void commit();
                  else if (e.key === "Escape") {
                    setText(props.track.name);
                    setRenaming(false);
                  }
                }}
                onBlur={() => {
                  if (renaming()) void commit();
                }}
              />
            </Show>
            <Show when={recordingThis()}>
              <span class="th-rec-badge">REC</span>
            </Show>
          </div>
        </Show>
        <div class="th-controls">
          <button
            type="button"
            class="th-btn th-arm"
            classList={{ on: !!audioState.armedTracks[props.track.id] }}
            title="Arm"
            disabled={controlsOff()}
            onClick={() => void toggleArmTrack(props.track.id).catch((e) => console.error("[track] arm error:", e))}
          >
            R
          </button>
          <button
            type="button"
            class="th-btn th-mute"
            classList={{ on: !!audioState.mutedTracks[props.track.id] }}
            title="Mute"
            disabled={controlsOff()}
            onClick={() => void toggleTrackMute(props.track.id).catch(() => {})}
          >
            M
          </button>
          <button
            type="button"
            class="th-btn th-solo"
            classList={{ on: !!audioState.soloedTracks[props.track.id] }}
            title="Solo"
            disabled={controlsOff()}
            onClick={() => void toggleTrackSolo(props.track.id).catch(() => {})}
          >
            S
          </button>
          <Show when={takeCount() > 1}>
            <button
              type="button"
              class="th-takes"
              classList={{ open: props.lanesOpen }}
              title={props.lanesOpen ? "Hide takes" : "Show takes"}
              onClick={() => props.onToggleLanes()}
            >
              {countOf(takeCount(), "take")}
            </button>
          </Show>
        </div>
      </div>
      {/* the slots of the meters, which the track list draws in one canvas over them */}
      <div class="th-meters" aria-hidden="true">
        <div class="th-meter"><div class="th-meter-cover" /></div>
        <div class="th-meter"><div class="th-meter-cover" /></div>
      </div>
    </div>
  );
}
