// One line under the session's header while the session is not whole: this page's socket is being
// tried again (with when the next try comes and a way to try at once), or this page listens to a
// take whose recorder cannot be heard just now (the server still holds the take).
import { createSignal, Match, onCleanup, Show, Switch } from "solid-js";
import { audioState } from "../../audio/audioStore";
import { recorderAwayMs, streamQuiet } from "../../session/listenState";
import { retrySession, sessionState } from "../../session/session";
import { isListening } from "./listening";

export const sessionLineCss = `
.ss-line { flex: none; display: flex; align-items: center; gap: 10px; padding: 6px 16px; font-size: 13px;
  background: rgba(255,152,0,.12); color: var(--warning); border-bottom: 1px solid rgba(255,152,0,.3); white-space: nowrap; }
.ss-line-text { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; }
.ss-line-dot { width: 7px; height: 7px; border-radius: 50%; background: var(--warning); flex: none;
  animation: ss-pulse 1.2s ease-in-out infinite; }
.ss-line button { background: transparent; color: var(--warning); padding: 2px 8px; font-size: 13px; font-weight: 600; }
.ss-line button:hover { background: rgba(255,152,0,.16); }
`;

export const reconnectingText = (secondsToTry: number | null) =>
  secondsToTry === null || secondsToTry <= 0
    ? "Reconnecting to the session…"
    : `Reconnecting to the session… next try in ${secondsToTry} s`;
export const waitingText = (recorder: string) => `Waiting for ${recorder}: the take is still running`;

export default function SessionLine() {
  // The countdown to the next try moves once a second while a try waits.
  const [now, setNow] = createSignal(Date.now());
  const tick = setInterval(() => setNow(Date.now()), 1000);
  onCleanup(() => clearInterval(tick));
  const secondsToTry = () => {
    const at = sessionState.retryAt;
    return at === null ? null : Math.ceil((at - now()) / 1000);
  };
  const waiting = () => isListening() && (recorderAwayMs() !== null || streamQuiet());
  const recorder = () => sessionState.controllerName ?? "the recorder";
  return (
    <Switch>
      <Match when={sessionState.wsStatus === "reconnecting"}>
        <div class="ss-line" role="status" data-testid="session-reconnecting">
          <span class="ss-line-dot" aria-hidden="true" />
          <span class="ss-line-text">{reconnectingText(secondsToTry())}</span>
          <Show when={secondsToTry() !== null}>
            <button type="button" onClick={() => retrySession()}>Retry Now</button>
          </Show>
        </div>
      </Match>
      <Match when={waiting() && audioState.recording}>
        <div class="ss-line" role="status" data-testid="session-waiting">
          <span class="ss-line-dot" aria-hidden="true" />
          <span class="ss-line-text">{waitingText(recorder())}</span>
        </div>
      </Match>
    </Switch>
  );
}
