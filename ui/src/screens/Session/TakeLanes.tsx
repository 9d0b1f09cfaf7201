// The takes of one track, one lane each; a click makes a take the active one.
import { For, Show } from "solid-js";
import { audioState, setActiveTake, sharedLocked } from "../../audio/audioStore";
import TrackCanvas from "../../timeline/TrackCanvas";
import { countOf } from "../../lib/projectViews";
import TakeError from "./TakeError";

export default function TakeLanes(props: { trackId: string; color: string; onClose: () => void }) {
  const takes = () => audioState.trackTakes[props.trackId] ?? [];
  return (
    <div class="tk" data-testid="take-lanes" data-track-id={props.trackId}>
      <div class="tk-head">
        <span>{countOf(takes().length, "take")}</span>
        <button type="button" class="tk-close" title="Close takes panel" onClick={() => props.onClose()}>
          ×
        </button>
      </div>
      <For each={takes()}>
        {(take, i) => {
          const active = () => audioState.activeTakeId[props.trackId] === take.takeId;
          return (
            <div
              class="tk-lane"
              classList={{ active: active(), locked: sharedLocked(), damaged: !!take.error }}
              data-take-id={take.takeId}
              aria-disabled={sharedLocked()}
              title={`Take ${i() + 1}${active() ? " (active)" : ""}${sharedLocked() ? "" : " — click to select"}`}
              // while locked the store refuses the choice; the lane only shows it
              onClick={() =>
                void setActiveTake(props.trackId, take.takeId).catch((e) => console.error("[takes] select error:", e))
              }
            >
              <div class="tk-label">
                <span>Take {i() + 1}</span>
                <Show when={active()}>
                  <span class="tk-active">Active</span>
                </Show>
              </div>
              <div class="tk-canvas">
                <TrackCanvas trackId={props.trackId} lane height={32} waveform={take.waveform} color={props.color} />
                <Show when={take.error}>
                  {(error) => <TakeError class="tk-error" testId="take-error" error={error()} />}
                </Show>
              </div>
            </div>
          );
        }}
      </For>
    </div>
  );
}
