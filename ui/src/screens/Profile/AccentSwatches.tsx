import { For } from "solid-js";
import { ACCENT_COLORS } from "../../lib/profileForm";

// The accent colours a profile may take, the chosen one ringed.
export default function AccentSwatches(props: { chosen: string; onChoose: (color: string) => void }) {
  return (
    <div class="pe-swatches">
      <For each={ACCENT_COLORS}>
        {(c) => (
          <button
            type="button"
            class="pe-swatch"
            classList={{ "pe-swatch-on": props.chosen === c }}
            style={{ background: c }}
            title={c}
            aria-label={`Accent ${c}`}
            onClick={() => props.onChoose(c)}
          />
        )}
      </For>
    </div>
  );
}
