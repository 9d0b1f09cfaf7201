import { For } from "solid-js";

// A labelled grid of toggle chips: one pick (`isOn` for the chosen one) or several.
export default function ChipGrid(props: {
  label: string;
  testId: string;
  items: readonly string[];
  isOn: (item: string) => boolean;
  onToggle: (item: string) => void;
  role?: boolean;
}) {
  return (
    <>
      <div class="pe-label">{props.label}</div>
      <div class="pe-tag-grid" data-testid={props.testId}>
        <For each={props.items}>
          {(item) => (
            <button
              type="button"
              class="pe-chip"
              classList={{ "pe-chip-role": props.role === true, "pe-chip-on": props.isOn(item) }}
              onClick={() => props.onToggle(item)}
            >
              {item}
            </button>
          )}
        </For>
      </div>
    </>
  );
}
