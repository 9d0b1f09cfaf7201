// The play triangle or the two pause bars of a take's preview button, both drawn as shapes: the
// text characters fall to a colour-emoji tile for the pause sign on some systems, beside a plain
// play sign.
import { Show } from "solid-js";

export default function PlayPauseGlyph(props: { playing: boolean }) {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" fill="currentColor" aria-hidden="true"
      data-glyph={props.playing ? "pause" : "play"}>
      <Show when={props.playing} fallback={<path d="M3 1.5v9l7.5-4.5z" />}>
        <path d="M2.5 1.5h2.5v9H2.5zM7 1.5h2.5v9H7z" />
      </Show>
    </svg>
  );
}
