import { createSignal, Show } from "solid-js";
import { AudioDeviceSections, deviceListCss } from "./DeviceList";
import { shortenPath } from "../lib/format";
import { chooseTalkbackDevice, pickProjectRoot, settings, switchTalkbackDevice } from "../settings/settings";

export default function SettingsModal(props: { onClose: () => void }) {
  const [talkback, setTalkback] = createSignal<string | null>(settings().talkback_device_id);

  const root = () => settings().project_root;
  const chooseMic = async (id: string | null) => {
    setTalkback(id);
    await chooseTalkbackDevice(id);
    if (id !== null) await switchTalkbackDevice(id);
  };

  return (
    <div
      class="stm-overlay"
      data-testid="settings-modal"
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <style>{`
        .stm-overlay { position: fixed; inset: 0; z-index: 900; background: rgba(0,0,0,.6); backdrop-filter: blur(6px);
          display: flex; align-items: center; justify-content: center; padding: 24px; }
        .stm-dialog { width: 480px; max-width: 100%; max-height: 80vh; overflow-y: auto; background: var(--bg-card);
          border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 24px; display: flex; flex-direction: column;
          gap: 20px; box-shadow: 0 24px 64px rgba(0,0,0,.5); }
        .stm-head { display: flex; align-items: center; justify-content: space-between; }
        .stm-title { font-size: 20px; font-weight: 800; letter-spacing: -0.02em; }
        .stm-section { display: flex; flex-direction: column; gap: 8px; }
        .stm-label { font-size: 12px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary); }
        .stm-hint { font-size: 12px; color: var(--text-muted); line-height: 1.4; }
        .stm-root-row { display: flex; align-items: center; gap: 10px; background: var(--bg-recessed); border: 1px solid var(--border);
          border-radius: var(--radius); padding: 6px 6px 6px 12px; }
        .stm-root { flex: 1; min-width: 0; font-family: var(--font-mono); font-size: 12px; color: var(--text-primary);
          white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
        .stm-root.stm-unset { color: var(--text-muted); font-family: var(--font-sans); font-style: italic; }
        .stm-btn { background: var(--bg-surface); color: var(--text-primary); font-weight: 600; padding: 6px 14px; font-size: 13px; flex-shrink: 0; }
        .stm-btn:hover { background: var(--border-subtle); }
        .stm-note { font-size: 12px; color: var(--text-muted); border-top: 1px solid var(--border); padding-top: 14px; }
        .stm-done { background: var(--accent); color: #fff; font-weight: 700; padding: 7px 18px; }
        .stm-done:hover { background: var(--accent-hover); }
        ${deviceListCss("stm", "stm-device-active")}
      `}</style>
      <div class="stm-dialog" role="dialog" aria-label="Settings">
        <div class="stm-head">
          <h2 class="stm-title">Settings</h2>
          <button type="button" class="stm-done" onClick={() => props.onClose()}>
            Done
          </button>
        </div>
        <div class="stm-section">
          <div class="stm-label">Project Directory</div>
          <div class="stm-hint">All project files (recordings, downloads) are saved here.</div>
          <div class="stm-root-row">
            <Show when={root()} fallback={<span class="stm-root stm-unset">Not set</span>}>
              <span class="stm-root" data-testid="stm-root" title={root()!}>
                {shortenPath(root()!)}
              </span>
            </Show>
            <button type="button" class="stm-btn" onClick={() => void pickProjectRoot()}>
              {root() ? "Change" : "Choose Folder"}
            </button>
          </div>
        </div>
        <AudioDeviceSections
          prefix="stm"
          activeClass="stm-device-active"
          talkback={talkback()}
          onChooseMic={(k) => void chooseMic(k)}
        />
        <div class="stm-note">Audio changes take effect on next recording or session join.</div>
      </div>
    </div>
  );
}
