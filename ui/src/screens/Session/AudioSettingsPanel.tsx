// Chooses the input and output devices of the session.
import { For, onMount, Show } from "solid-js";
import { audioState, refreshDevices, selectInputDevice, selectOutputDevice } from "../../audio/audioStore";
import type { AudioDeviceInfo } from "../../bridge/records";
import { mixedDevices } from "../../lib/session";

function DeviceSection(props: {
  title: string;
  devices: AudioDeviceInfo[];
  selected: string | null;
  empty: string;
  choose: (name: string | null) => void;
}) {
  return (
    <div class="as-section">
      <div class="as-label">{props.title}</div>
      <Show when={props.devices.length > 0} fallback={<div class="as-empty">{props.empty}</div>}>
        <div class="as-list" role="listbox">
          <button type="button" class="as-item" classList={{ current: !props.selected }} onClick={() => props.choose(null)}>
            <span class="as-name">System Default</span>
            <Show when={!props.selected}><span class="as-check">✓</span></Show>
          </button>
          <For each={props.devices}>
            {(d) => (
              <button type="button" class="as-item" classList={{ current: props.selected === d.name }}
                onClick={() => props.choose(d.name)}>
                <span class="as-name">{d.name}</span>
                <Show when={d.is_default}><span class="as-badge">Default</span></Show>
                <Show when={props.selected === d.name}><span class="as-check">✓</span></Show>
              </button>
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}

export default function AudioSettingsPanel(props: { onClose: () => void }) {
  onMount(() => void refreshDevices());
  return (
    <div class="as-overlay" onMouseDown={(e) => { if (e.target === e.currentTarget) props.onClose(); }}>
      <div class="as-panel" role="dialog" aria-label="Audio Settings">
        <h3 class="as-title">Audio Settings</h3>
        <DeviceSection title="Input Device" devices={audioState.inputDevices} selected={audioState.selectedInputDevice}
          empty="No input devices found" choose={(n) => void selectInputDevice(n)} />
        <DeviceSection title="Output Device" devices={audioState.outputDevices} selected={audioState.selectedOutputDevice}
          empty="No output devices found" choose={(n) => void selectOutputDevice(n)} />
        <Show when={mixedDevices(audioState.selectedInputDevice, audioState.selectedOutputDevice)}>
          <div class="as-warning">
            <strong>⚠ Mixed devices</strong>
            <span>Input and output are on different audio interfaces. For best recording accuracy, use the same interface for both.</span>
          </div>
        </Show>
        <p class="as-note">Changes take effect on the next recording or playback.</p>
        <div class="as-actions">
          <button type="button" class="as-close" onClick={() => props.onClose()}>Close</button>
        </div>
      </div>
    </div>
  );
}
