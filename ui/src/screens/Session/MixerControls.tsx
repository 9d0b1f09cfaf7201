// The mixer's small controls: a drag knob, a pair of level meters with peak holds, a dB scale, a fader.
import { createEffect, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { FADER_CAP_PX, faderKey, faderPosAt, faderStep } from "../../lib/gain";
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

// The fader's dB marks, each level with the cap's centre at that position. Marks are given from the
// top down; one that would come closer than SCALE_GAP_PX to the last one kept is left out, so a
// short strip shows fewer marks rather than a crowd of them.
const SCALE_GAP_PX = 14;
export function Scale(props: { marks: Array<[string, number]> }) {
  let el!: HTMLDivElement;
  const [height, setHeight] = createSignal(0);
  onMount(() => {
    const watch = new ResizeObserver(() => setHeight(el.clientHeight));
    watch.observe(el);
    onCleanup(() => watch.disconnect());
  });
  const travel = () => Math.max(0, height() - FADER_CAP_PX);
  const shown = () => {
    const kept: Array<[string, number]> = [];
    for (const m of props.marks) {
      const last = kept[kept.length - 1];
      if (!last || ((last[1] - m[1]) / 100) * travel() >= SCALE_GAP_PX) kept.push(m);
    }
    return kept;
  };
  return (
    <div class="mx-scale" ref={el} aria-hidden="true">
      <For each={shown()}>
        {([t, h]) => <span style={{ bottom: `calc(${FADER_CAP_PX / 2}px + (100% - ${FADER_CAP_PX}px) * ${h / 100})` }}>{t}</span>}
      </For>
    </div>
  );
}

// A vertical fader over 0..100, drawn and moved by the page itself (an upright range input is drawn
// and dragged differently by each web engine). The pointer sets the value from its height on the
// travel: grabbing the cap keeps it where it was grabbed, pressing the track beside it brings the cap
// there first. Arrow keys step by 0.5, Page Up/Down by 10, Home/End go to the ends. While a gesture
// runs its position goes to `setLocal` (the strip shows that rather than the store's value) and to
// `onMove`; the gesture's end clears it; a double click clears it and calls `onReset`.
export function Fader(props: {
  pos: number;
  disabled: boolean;
  title: string;
  valueText: string;
  label: string;
  testId: string;
  onMove: (pos: number) => void;
  onReset: () => void;
  setLocal: (pos: number | null) => void;
}) {
  let el!: HTMLDivElement;
  let cap!: HTMLDivElement;
  let grab = 0; // how far the pointer was pressed under the cap's centre (0 off the cap)
  let pointer: number | null = null;
  const [held, setHeld] = createSignal(false);
  const move = (pos: number) => {
    const s = faderStep(pos);
    props.setLocal(s);
    props.onMove(s);
  };
  const at = (clientY: number) => {
    const r = el.getBoundingClientRect();
    return faderPosAt(r.bottom - clientY - grab, r.height);
  };
  const end = (e: PointerEvent) => {
    if (e.pointerId !== pointer) return;
    pointer = null;
    setHeld(false);
    props.setLocal(null);
  };
  return (
    <div ref={el} class="mx-fader" classList={{ off: props.disabled, held: held() }} role="slider"
      tabIndex={props.disabled ? -1 : 0} aria-orientation="vertical" aria-label={props.label}
      aria-valuemin="0" aria-valuemax="100" aria-valuenow={props.pos} aria-valuetext={props.valueText}
      aria-disabled={props.disabled ? "true" : undefined} style={{ "--level": props.pos / 100 }}
      title={props.title} data-testid={props.testId}
      onPointerDown={(e) => {
        if (props.disabled || e.button !== 0) return;
        e.preventDefault();
        el.focus();
        const c = cap.getBoundingClientRect();
        const onCap = e.clientY >= c.top && e.clientY <= c.bottom;
        grab = onCap ? (c.top + c.bottom) / 2 - e.clientY : 0;
        pointer = e.pointerId;
        setHeld(true);
        el.setPointerCapture?.(e.pointerId);
        if (!onCap) move(at(e.clientY));
      }}
      onPointerMove={(e) => {
        if (e.pointerId === pointer) move(at(e.clientY));
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      on:keydown={(e: KeyboardEvent) => {
        if (props.disabled || e.ctrlKey || e.metaKey || e.altKey) return;
        const to = faderKey(e.key, props.pos);
        if (to === null) return;
        // the fader's keys are its own (Home is also the session's rewind)
        e.preventDefault();
        e.stopPropagation();
        move(to);
        props.setLocal(null);
      }}
      onDblClick={() => {
        if (props.disabled) return;
        props.setLocal(null);
        props.onReset();
      }}>
      <div class="mx-fader-track"><div class="mx-fader-fill" /></div>
      <div ref={cap} class="mx-fader-cap" />
    </div>
  );
}
