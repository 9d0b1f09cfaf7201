// The mixer's small controls: a drag knob, a pair of level meters with peak holds, a dB scale, a fader.
import { createEffect, createSignal, For, onCleanup, Show } from "solid-js";
import { knobAngle, knobDrag, type KnobSpec } from "../../lib/session";

export function Knob(props: {
  spec: KnobSpec;
  value: number;
  label: string;
  valueLabel?: string;
  title: string;
  ignore: () => boolean;
  onDrag: (v: number) => void;
  onEnd?: () => void;
  onReset: () => void;
  testId?: string;
}) {
  const [local, setLocal] = createSignal<number | null>(null);
  const shown = () => local() ?? props.value;
  let startY = 0;
  let startV = 0;
  let dragging = false;
  const move = (e: MouseEvent) => {
    const v = knobDrag(props.spec, startV, startY - e.clientY);
    setLocal(v);
    props.onDrag(v);
  };
  const up = () => {
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", up);
    setLocal(null);
    // only a drag that really ran ends: a knob that unmounts between drags saves nothing
    if (!dragging) return;
    dragging = false;
    props.onEnd?.();
  };
  onCleanup(up);
  return (
    <div class="mx-knob-wrap">
      {/* a knob with a value label carries its name as a title line above it */}
      <Show when={props.valueLabel !== undefined}>
        <span class="mx-knob-title">{props.label}</span>
      </Show>
      <div
        class="mx-knob"
        classList={{ off: props.ignore() }}
        title={props.title}
        data-testid={props.testId}
        onMouseDown={(e) => {
          if (props.ignore()) return;
          e.preventDefault();
          startY = e.clientY;
          startV = props.value;
          dragging = true;
          document.addEventListener("mousemove", move);
          document.addEventListener("mouseup", up);
        }}
        onDblClick={() => {
          if (!props.ignore()) props.onReset();
        }}
      >
        <div class="mx-knob-tick" style={{ transform: `rotate(${knobAngle(props.spec, shown())}deg)` }} />
      </div>
      <span class="mx-knob-label">{props.valueLabel ?? props.label}</span>
    </div>
  );
}

// Two meters that move by scaling a cover element over the gradient.
export function Meters(props: { left: () => number; right: () => number; holdL?: () => number; holdR?: () => number; wide?: boolean }) {
  let coverL!: HTMLDivElement;
  let coverR!: HTMLDivElement;
  let holdL: HTMLDivElement | undefined;
  let holdR: HTMLDivElement | undefined;
  createEffect(() => {
    coverL.style.transform = `scaleY(${1 - Math.min(1, Math.max(0, props.left()))})`;
    coverR.style.transform = `scaleY(${1 - Math.min(1, Math.max(0, props.right()))})`;
    if (holdL && props.holdL) holdL.style.transform = `translateY(${(1 - Math.min(1, props.holdL())) * 100}%)`;
    if (holdR && props.holdR) holdR.style.transform = `translateY(${(1 - Math.min(1, props.holdR())) * 100}%)`;
  });
  return (
    <div class="mx-meters" classList={{ wide: props.wide }} aria-hidden="true">
      <div class="mx-meter">
        <div class="mx-meter-cover" ref={coverL} />
        <Show when={props.holdL}><div class="mx-hold" ref={holdL} /></Show>
      </div>
      <div class="mx-meter">
        <div class="mx-meter-cover" ref={coverR} />
        <Show when={props.holdR}><div class="mx-hold" ref={holdR} /></Show>
      </div>
    </div>
  );
}

export function Scale(props: { marks: Array<[string, number]> }) {
  return (
    <div class="mx-scale" aria-hidden="true">
      <For each={props.marks}>{([t, h]) => <span style={{ bottom: `${h}%` }}>{t}</span>}</For>
    </div>
  );
}

// A vertical fader over 0..100. While a gesture runs its position goes to `setLocal` (the strip shows
// that rather than the store's value) and to `onMove`; the gesture's end clears it; a double click
// clears it and calls `onReset`.
export function Fader(props: {
  pos: number;
  disabled: boolean;
  title: string;
  testId: string;
  onMove: (pos: number) => void;
  onReset: () => void;
  setLocal: (pos: number | null) => void;
}) {
  return (
    <input type="range" class="mx-fader" min="0" max="100" step="0.5" value={props.pos} disabled={props.disabled}
      style={{ "--level": props.pos / 100 }} title={props.title} data-testid={props.testId}
      onInput={(e) => {
        const s = Number(e.currentTarget.value);
        props.setLocal(s);
        props.onMove(s);
      }}
      onChange={() => props.setLocal(null)}
      onDblClick={() => {
        props.setLocal(null);
        props.onReset();
      }} />
  );
}
