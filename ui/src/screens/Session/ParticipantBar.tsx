// The strip at the bottom of the session screen: who is here, who records or speaks, the state of
// uploads and saves, and the talkback switch.
import { createEffect, createSignal, For, on, onCleanup, Show } from "solid-js";
import { applyRemoteSessionSetting, audioState, showRecordingError } from "../../audio/audioStore";
import { failedUploadCount, markGiveUpsTold, pendingUploadCount, untoldGiveUps } from "../../audio/uploadQueue";
import { giveUpNotice } from "../../lib/uploadTiming";
import { colorForUser } from "../../lib/session";
import { type Participant, sendSessionSetting, sessionState } from "../../session/session";
import { getLiveKitState, toggleTalkback } from "../../session/talkback";
import { isListening } from "./listening";

const SAVED_SHOWN_MS = 2000;
const GIVE_UP_SHOWN_MS = 15000;

export type TalkbackButtonState = "on" | "automute" | "off";

export function talkbackButtonState(enabled: boolean, autoMuted: boolean): TalkbackButtonState {
  if (!enabled) return "off";
  return autoMuted ? "automute" : "on";
}

const TALKBACK_TEXT: Record<TalkbackButtonState, { label: string; title: string }> = {
  on: { label: "Talkback on", title: "Disable talkback" },
  automute: { label: "Auto-muted", title: "Talkback auto-muted" },
  off: { label: "Talkback off", title: "Enable talkback" },
};

// The first character of a name in upper case ("?" for none), whole even outside the BMP.
export function initialOf(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : "?";
}

function MicIcon(props: { struck?: boolean; color?: string; size?: number }) {
  const size = () => props.size ?? 14;
  return (
    <svg width={size()} height={size()} viewBox="0 0 24 24" fill="none" stroke={props.color ?? "currentColor"}
      stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
      <Show when={props.struck}><path d="M4 4l16 16" /></Show>
    </svg>
  );
}

function ParticipantCard(props: { participant: Participant }) {
  const tb = getLiveKitState();
  const color = () => colorForUser(props.participant.user_id);
  const speaking = () => tb.speakingParticipants[props.participant.display_name] === true;
  const recording = () => sessionState.controllerId === props.participant.user_id && audioState.recording;
  const status = () => (recording() ? "Recording" : speaking() ? "Speaking" : "Idle");
  return (
    <div class="pb-card" classList={{ speaking: speaking() }} data-testid="participant-card"
      style={speaking() ? { "border-color": `${color()}50`, background: `${color()}0a` } : {}}>
      <div class="pb-avatar" classList={{ pulsing: speaking() }} style={{ background: color() }}>
        {initialOf(props.participant.display_name)}
        <span class="pb-online" />
      </div>
      <div class="pb-who">
        <span class="pb-name" title={props.participant.display_name}>{props.participant.display_name}</span>
        <span class="pb-status" classList={{ recording: recording(), speaking: !recording() && speaking() }}
          data-testid="participant-status">{status()}</span>
      </div>
      <Show when={tb.connected}>
        <span class="pb-mic"><MicIcon color={speaking() ? color() : "var(--success)"} /></span>
        <Show when={speaking()}>
          <span class="pb-voice" style={{ color: color() }} aria-hidden="true"><i /><i /><i /></span>
        </Show>
      </Show>
    </div>
  );
}

export default function ParticipantBar(props: { isOwner: boolean; onInvite: () => void }) {
  const tb = getLiveKitState();
  const [savedShown, setSavedShown] = createSignal(false);
  let savedTimer: ReturnType<typeof setTimeout> | null = null;
  // An upload given up is told once, here where the session's errors show; one given up while
  // no session was open is told when the next one opens.
  createEffect(() => {
    const text = giveUpNotice(untoldGiveUps());
    if (!text) return;
    markGiveUpsTold();
    showRecordingError(text, GIVE_UP_SHOWN_MS);
  });
  createEffect(
    on(
      () => audioState.lastSavedAt,
      (at) => {
        if (!at) return;
        setSavedShown(true);
        if (savedTimer !== null) clearTimeout(savedTimer);
        savedTimer = setTimeout(() => {
          savedTimer = null;
          setSavedShown(false);
        }, SAVED_SHOWN_MS);
      },
      { defer: true },
    ),
  );
  onCleanup(() => {
    if (savedTimer !== null) clearTimeout(savedTimer);
  });

  const endRecording = () => {
    applyRemoteSessionSetting({ type: "stop_recording" });
    sendSessionSetting({ type: "stop_recording" });
  };
  const talkback = () => talkbackButtonState(tb.talkbackEnabled, tb.autoMuted);

  return (
    <div class="pb" data-testid="participant-bar">
      <div class="pb-cards">
        <For each={sessionState.participants}>{(p) => <ParticipantCard participant={p} />}</For>
      </div>
      <button type="button" class="pb-invite" onClick={() => props.onInvite()}>+ Invite</button>
      <div class="pb-spacer" />
      <div class="pb-status-row">
        <Show when={sessionState.controllerName && audioState.recording}>
          <span class="pb-note recording" data-testid="controller-recording">{sessionState.controllerName} recording</span>
        </Show>
        <Show when={props.isOwner && isListening()}>
          <button type="button" class="pb-end" data-testid="end-recording" onClick={endRecording}>End Recording</button>
        </Show>
        <Show when={audioState.syncStatus === "syncing"}>
          <span class="pb-note syncing">
            <svg width="11" height="11" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.6"
              stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M12 19V5M5 12l7-7 7 7" /></svg>
            Syncing
          </span>
        </Show>
        <Show when={pendingUploadCount() > 0}>
          <span class="pb-note uploading">Uploading ({pendingUploadCount()})</span>
        </Show>
        <Show when={failedUploadCount() > 0}>
          <span class="pb-note failed">{failedUploadCount()} failed</span>
        </Show>
        <Show when={audioState.recordingError}>
          <span class="pb-note failed pb-error" title={audioState.recordingError}>{audioState.recordingError}</span>
        </Show>
        <Show when={savedShown()}>
          <span class="pb-note saved">Saved</span>
        </Show>
        <Show when={tb.connected}>
          <button type="button" class={`pb-talkback ${talkback()}`} title={TALKBACK_TEXT[talkback()].title}
            data-testid="talkback-button" onClick={() => toggleTalkback()}>
            <MicIcon struck={talkback() !== "on"} />
            {TALKBACK_TEXT[talkback()].label}
          </button>
        </Show>
      </div>
    </div>
  );
}

export const participantBarCss = `
.pb { flex: none; min-height: 40px; display: flex; align-items: center; gap: 10px; padding: 6px 12px;
  background: var(--bg-deck); border-top: 1px solid var(--border); font-size: 12px; }
.pb-cards { display: flex; align-items: center; gap: 8px; min-width: 0; overflow-x: auto; scrollbar-width: none; }
.pb-card { flex: none; display: flex; align-items: center; gap: 8px; height: 32px; padding: 0 10px 0 4px; max-width: 200px;
  border: 1px solid var(--border-subtle); border-radius: 16px; background: transparent; transition: border-color .2s, background .2s; }
.pb-avatar { position: relative; flex: none; width: 24px; height: 24px; border-radius: 50%; display: flex; align-items: center;
  justify-content: center; color: #fff; font-size: 11px; font-weight: 700; text-shadow: 0 1px 1px rgba(0,0,0,.25); }
.pb-avatar.pulsing { animation: pb-pulse 1.2s ease-in-out infinite; }
.pb-online { position: absolute; right: -1px; bottom: -1px; width: 8px; height: 8px; border-radius: 50%;
  background: var(--success); border: 2px solid var(--bg-deck); }
.pb-who { display: flex; flex-direction: column; min-width: 0; line-height: 1.15; }
.pb-name { font-weight: 600; color: var(--text-primary); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.pb-status { font-size: 10px; color: var(--text-muted); }
.pb-status.recording { color: var(--error); font-weight: 600; }
.pb-status.speaking { color: var(--warning); }
.pb-mic { display: flex; align-items: center; flex: none; }
.pb-voice { display: flex; align-items: flex-end; gap: 2px; height: 12px; flex: none; }
.pb-voice i { display: block; width: 2px; height: 100%; border-radius: 1px; background: currentColor; transform-origin: bottom;
  animation: pb-bar .9s ease-in-out infinite; }
.pb-voice i:nth-child(2) { animation-delay: .15s; }
.pb-voice i:nth-child(3) { animation-delay: .3s; }
.pb-invite { flex: none; height: 28px; padding: 0 12px; font-size: 12px; font-weight: 600; color: var(--text-secondary);
  background: transparent; border: 1px dashed var(--border-subtle); border-radius: 14px; }
.pb-invite:hover { color: var(--text-primary); border-color: var(--text-muted); background: var(--bg-elevated); }
.pb-spacer { flex: 1; min-width: 8px; }
.pb-status-row { flex: none; display: flex; align-items: center; gap: 12px; min-width: 0; }
.pb-note { display: inline-flex; align-items: center; gap: 4px; white-space: nowrap; font-weight: 500; }
.pb-note.recording { color: var(--error); }
.pb-note.syncing { color: var(--warning); }
.pb-note.uploading { color: #0a84ff; }
.pb-note.failed { color: var(--error); }
.pb-note.saved { color: var(--success); }
/* up to two lines, so a sentence is read whole, balanced so no word is left alone on the second */
.pb-error { display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 2; max-width: 380px; overflow: hidden;
  white-space: normal; line-height: 1.3; text-wrap: balance; }
.pb-end { height: 26px; padding: 0 10px; font-size: 12px; font-weight: 600; color: #fff; background: var(--error);
  border-radius: var(--radius); }
.pb-end:hover { filter: brightness(1.1); }
.pb-talkback { display: inline-flex; align-items: center; gap: 6px; height: 26px; padding: 0 10px; font-size: 12px; font-weight: 600;
  border-radius: 13px; background: transparent; border: 1px solid currentColor; }
.pb-talkback.on { color: var(--success); }
.pb-talkback.off, .pb-talkback.automute { color: var(--warning); }
@keyframes pb-pulse { 0%, 100% { box-shadow: 0 0 0 0 rgba(255,255,255,.35); } 50% { box-shadow: 0 0 0 4px rgba(255,255,255,0); } }
@keyframes pb-bar { 0%, 100% { transform: scaleY(.3); } 50% { transform: scaleY(1); } }
`;
