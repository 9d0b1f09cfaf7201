// One line across the top of the window while the server cannot be reached: its address, that it
// is being asked again, and a way to ask at once (which tries an open session's socket too). Gone
// with the server's first answer.
import { Show } from "solid-js";
import { probeServer, serverUnreachable, unreachableText } from "../api/client";
import { retrySession } from "../session/session";

const css = `
.server-line { flex: none; display: flex; align-items: center; gap: 10px; padding: 7px 16px; font-size: 13px;
  background: rgba(255,69,58,.12); color: var(--error); border-bottom: 1px solid rgba(255,69,58,.3); white-space: nowrap; }
.server-line.floating { position: fixed; top: 0; left: 0; right: 0; z-index: 950; }
.server-line-text { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; }
.server-line-dot { width: 7px; height: 7px; border-radius: 50%; background: var(--error); flex: none; }
.server-line button { background: transparent; color: var(--error); padding: 2px 8px; font-size: 13px; font-weight: 600; }
.server-line button:hover { background: rgba(255,69,58,.16); }
`;

// `floating`: over a screen that has no bar to put it in (the sign-in screen).
export default function ServerLine(props: { floating?: boolean }) {
  return (
    <Show when={serverUnreachable()}>
      {(host) => (
        <div class="server-line" classList={{ floating: props.floating }} role="status" data-testid="server-unreachable">
          <style>{css}</style>
          <span class="server-line-dot" aria-hidden="true" />
          <span class="server-line-text">{unreachableText(host())}. Trying again…</span>
          <button type="button" onClick={() => {
            void probeServer();
            retrySession();
          }}>Retry Now</button>
        </div>
      )}
    </Show>
  );
}
