import { createSignal, For, onMount, Show } from "solid-js";
import { audioState, refreshDevices } from "../audio/audioStore";
import { chooseInputDevice, chooseOutputDevice, devicesInUse } from "../settings/settings";
import { listTalkbackDevices, type TalkbackDevice } from "../session/talkback";

export interface DeviceRow {
  key: string | null; // null: the system default / "same as" entry
  label: string;
  isDefault?: boolean;
}

// One scrolling list of devices with a leading "default" row; the chosen row gets `activeClass`.
export default function DeviceList(props: {
  prefix: string;
  activeClass: string;
  firstLabel: string;
  rows: DeviceRow[];
  chosen: string | null;
  emptyText: string;
  onChoose: (key: string | null) => void;
  testId?: string;
}) {
  const p = props.prefix;
  return (
    <Show when={props.rows.length > 0} fallback={<div class={`${p}-empty`}>{props.emptyText}</div>}>
      <div class={`${p}-device-list`} data-testid={props.testId}>
        <button
          type="button"
          class={`${p}-device`}
          classList={{ [props.activeClass]: props.chosen === null }}
          onClick={() => props.onChoose(null)}
        >
          <span class={`${p}-device-name`}>{props.firstLabel}</span>
        </button>
        <For each={props.rows}>
          {(row) => (
            <button
              type="button"
              class={`${p}-device`}
              classList={{ [props.activeClass]: props.chosen === row.key }}
              title={row.label}
              onClick={() => props.onChoose(row.key)}
            >
              <span class={`${p}-device-name`}>{row.label}</span>
              <Show when={row.isDefault}>
                <span class={`${p}-badge`}>Default</span>
              </Show>
            </button>
          )}
        </For>
      </div>
    </Show>
  );
}

// The recording input, monitoring output and talkback microphone lists of the first-run card and
// the settings dialog, under the screen's class prefix. Reads the device lists when it opens. The
// lists show the devices in use and a choice applies at once, unless the screen keeps its own
// choice (`input`/`onInput`, `output`/`onOutput`); the talkback choice goes to `onChooseMic`.
export function AudioDeviceSections(props: {
  prefix: string;
  activeClass: string;
  talkback: string | null;
  onChooseMic: (id: string | null) => void;
  input?: string | null;
  output?: string | null;
  onInput?: (name: string | null) => void;
  onOutput?: (name: string | null) => void;
}) {
  const [mics, setMics] = createSignal<TalkbackDevice[]>([]);
  const [listed, setListed] = createSignal(false);
  onMount(() => {
    void refreshDevices().then(setListed);
    void listTalkbackDevices().then(setMics);
  });
  // Read, and nothing to play or record on: most likely a machine without a sound card.
  const noDevice = () => listed() && audioState.inputDevices.length === 0 && audioState.outputDevices.length === 0;
  const p = props.prefix;
  const list = (testId: string, firstLabel: string, emptyText: string) => ({
    prefix: p,
    activeClass: props.activeClass,
    firstLabel,
    testId: `${p}-${testId}`,
    emptyText,
  });
  return (
    <>
      <Show when={noDevice()}>
        <div class={`${p}-no-device`} role="status" data-testid={`${p}-no-device`}>
          No audio device was found. Without a sound card, Sorvane runs on its virtual audio host: start it
          with <code>SORVANE_AUDIO_HOST=virtual scripts/run.sh</code>.
        </div>
      </Show>
      <div class={`${p}-section`}>
        <div class={`${p}-label`}>Recording Input</div>
        <DeviceList
          {...list("inputs", "System Default", "No input devices found")}
          rows={audioState.inputDevices.map((d) => ({ key: d.name, label: d.name, isDefault: d.is_default }))}
          chosen={props.input !== undefined ? props.input : devicesInUse().input}
          onChoose={(k) => (props.onInput ? props.onInput(k) : void chooseInputDevice(k))}
        />
      </div>
      <div class={`${p}-section`}>
        <div class={`${p}-label`}>Monitoring Output</div>
        <DeviceList
          {...list("outputs", "System Default", "No output devices found")}
          rows={audioState.outputDevices.map((d) => ({ key: d.name, label: d.name, isDefault: d.is_default }))}
          chosen={props.output !== undefined ? props.output : devicesInUse().output}
          onChoose={(k) => (props.onOutput ? props.onOutput(k) : void chooseOutputDevice(k))}
        />
      </div>
      <div class={`${p}-section`}>
        <div class={`${p}-label`}>Talkback Microphone</div>
        <div class={`${p}-hint`}>For communication during sessions — can be different from your recording input.</div>
        <DeviceList
          {...list("mics", "Same as recording input", "No microphones found")}
          rows={mics().map((m) => ({ key: m.deviceId, label: m.label, isDefault: m.isDefault }))}
          chosen={props.talkback}
          onChoose={props.onChooseMic}
        />
      </div>
    </>
  );
}

// The shared look of a device list under a class prefix.
export function deviceListCss(p: string, active: string): string {
  return `
    .${p}-device-list { max-height: 160px; overflow-y: auto; display: flex; flex-direction: column; gap: 2px;
      background: var(--bg-recessed); border: 1px solid var(--border); border-radius: var(--radius); padding: 4px; }
    .${p}-device { display: flex; align-items: center; gap: 8px; width: 100%; text-align: left; background: transparent;
      color: var(--text-secondary); padding: 7px 10px; font-size: 13px; flex-shrink: 0; }
    .${p}-device:hover { background: rgba(255,255,255,.06); color: var(--text-primary); }
    .${p}-device.${active}, .${p}-device.${active}:hover { background: rgba(172,199,255,.18); color: var(--accent-blue);
      box-shadow: inset 2px 0 0 var(--accent-blue); }
    .${p}-device-name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .${p}-badge { font-size: 10px; font-weight: 700; letter-spacing: .01em; color: var(--accent-gold);
      border: 1px solid rgba(255,212,124,.35); border-radius: 4px; padding: 1px 6px; flex-shrink: 0; }
    .${p}-no-device { font-size: 13px; line-height: 1.5; color: var(--warning); padding: 10px 12px;
      background: rgba(255,152,0,.1); border: 1px solid rgba(255,152,0,.3); border-radius: var(--radius); }
    .${p}-no-device code { font-family: ui-monospace, monospace; font-size: 12px; color: var(--text-primary);
      white-space: nowrap; }
    .${p}-empty { font-size: 13px; color: var(--text-muted); padding: 10px 12px; background: var(--bg-recessed);
      border: 1px dashed var(--border-subtle); border-radius: var(--radius); }
  `;
}
