import { createSignal } from "solid-js";
import { AudioDeviceSections, deviceListCss } from "./DeviceList";
import { chooseInputDevice, chooseOutputDevice, devicesInUse, setAudioDevicePrefs, settings } from "../settings/settings";

// First-run choice of the recording input, the monitoring output and the talkback microphone.
export default function AudioSetupCard(props: { onContinue: () => void }) {
  const [talkback, setTalkback] = createSignal<string | null>(settings().talkback_device_id);
  // The card keeps the choices until Continue, which saves them (and applies them in a session).
  const [input, setInput] = createSignal<string | null>(devicesInUse().input);
  const [output, setOutput] = createSignal<string | null>(devicesInUse().output);
  const [saving, setSaving] = createSignal(false);

  const cont = async () => {
    setSaving(true);
    if (input() !== devicesInUse().input) await chooseInputDevice(input());
    if (output() !== devicesInUse().output) await chooseOutputDevice(output());
    await setAudioDevicePrefs(input(), output(), talkback());
    setSaving(false);
    props.onContinue();
  };

  return (
    <div class="as-card" data-testid="audio-setup">
      <style>{`
        .as-card { width: 520px; max-width: calc(100vw - 48px); max-height: calc(100vh - 48px); overflow-y: auto;
          background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg);
          padding: 28px 28px 24px; display: flex; flex-direction: column; gap: 18px; }
        .as-title { font-size: 20px; font-weight: 800; letter-spacing: -0.02em; }
        .as-sub { color: var(--text-secondary); font-size: 14px; margin-top: 4px; line-height: 1.45; }
        .as-section { display: flex; flex-direction: column; gap: 8px; }
        .as-label { font-size: 12px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary); }
        .as-hint { font-size: 12px; color: var(--text-muted); line-height: 1.4; }
        .as-actions { display: flex; justify-content: flex-end; padding-top: 4px; }
        .as-continue { background: var(--accent); color: #fff; font-weight: 700; padding: 10px 22px; }
        .as-continue:hover:not(:disabled) { background: var(--accent-hover); }
        ${deviceListCss("as", "as-device-on")}
      `}</style>
      <div>
        <h2 class="as-title">Audio &amp; Talkback Setup</h2>
        <p class="as-sub">Choose your audio devices. You can change these later in Settings.</p>
      </div>
      <AudioDeviceSections prefix="as" activeClass="as-device-on" talkback={talkback()} onChooseMic={setTalkback}
        input={input()} output={output()} onInput={setInput} onOutput={setOutput} />
      <div class="as-actions">
        <button type="button" class="as-continue" disabled={saving()} onClick={cont}>
          Continue
        </button>
      </div>
    </div>
  );
}
