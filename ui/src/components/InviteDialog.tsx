// Creates a fresh invitation for a project each time it opens and shows its short code and link.
import { createSignal, Match, onCleanup, onMount, Switch } from "solid-js";
import { getApiBase } from "../api/client";
import { createInvite } from "../api/invitations";

export default function InviteDialog(props: { projectId: string; projectName: string; onClose: () => void }) {
  const [state, setState] = createSignal<"loading" | "error" | "ready">("loading");
  const [error, setError] = createSignal("");
  const [code, setCode] = createSignal("");
  const [expires, setExpires] = createSignal("");
  const [copied, setCopied] = createSignal(false);
  let copyTimer: ReturnType<typeof setTimeout> | undefined;
  let open = true;
  onCleanup(() => {
    open = false;
    clearTimeout(copyTimer);
  });

  onMount(async () => {
    try {
      const inv = await createInvite(props.projectId);
      if (!open) return;
      setCode(inv.short_code);
      setExpires(inv.expires_at);
      setState("ready");
    } catch (e) {
      if (!open) return;
      setError((e instanceof Error && e.message) || "Failed to create invite");
      setState("error");
    }
  });

  const link = () => `${getApiBase()}/join/${code()}`;
  const expiresText = () => {
    const d = new Date(expires());
    return Number.isNaN(d.getTime()) ? expires() : d.toLocaleString();
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link());
      setCopied(true);
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => setCopied(false), 2000);
    } catch {
      // the button stays as it was
    }
  };

  return (
    <div class="inv-overlay" data-testid="invite-dialog" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <style>{`
        .inv-overlay { position: fixed; inset: 0; z-index: 900; background: rgba(0,0,0,.6); backdrop-filter: blur(6px);
          display: flex; align-items: center; justify-content: center; padding: 24px; }
        .inv-card { width: 420px; max-width: 100%; background: var(--bg-card); border: 1px solid var(--border);
          border-radius: var(--radius-lg); padding: 28px; display: flex; flex-direction: column; gap: 14px;
          box-shadow: 0 24px 64px rgba(0,0,0,.5); }
        .inv-title { font-size: 18px; font-weight: 800; letter-spacing: -0.01em; overflow-wrap: anywhere; }
        .inv-muted { color: var(--text-secondary); font-size: 14px; }
        .inv-error { color: var(--error); font-size: 14px; overflow-wrap: anywhere; }
        .inv-code { font-family: var(--font-mono); font-size: 30px; font-weight: 700; letter-spacing: 0.28em;
          text-align: center; padding: 16px 0 16px 0.28em; background: var(--bg-recessed); border: 1px solid var(--border);
          border-radius: var(--radius); color: var(--accent-blue); }
        .inv-label { color: var(--text-muted); font-size: 12px; font-weight: 600; letter-spacing: .01em; }
        .inv-link-row { display: flex; gap: 8px; }
        .inv-link-row input { flex: 1; min-width: 0; font-size: 13px; color: var(--text-secondary); }
        .inv-copy { background: var(--bg-elevated); color: var(--text-primary); font-weight: 600; min-width: 86px; }
        .inv-copy:hover { background: var(--bg-surface); }
        .inv-expires { color: var(--text-muted); font-size: 12px; }
        .inv-actions { display: flex; justify-content: flex-end; }
        .inv-done { background: var(--accent); color: #fff; font-weight: 700; }
        .inv-done:hover { background: var(--accent-hover); }
        .inv-close { background: var(--bg-elevated); color: var(--text-primary); }
      `}</style>
      <div class="inv-card" role="dialog" aria-label="Invite">
        <h2 class="inv-title">Invite to {props.projectName}</h2>
        <Switch>
          <Match when={state() === "loading"}>
            <div class="inv-muted">Creating invite...</div>
          </Match>
          <Match when={state() === "error"}>
            <div class="inv-error" role="alert">{error()}</div>
            <div class="inv-actions">
              <button type="button" class="inv-close" onClick={props.onClose}>Close</button>
            </div>
          </Match>
          <Match when={state() === "ready"}>
            <div class="inv-muted">Share this code with your collaborator:</div>
            <div class="inv-code" data-testid="invite-code">{code()}</div>
            <div class="inv-label">Or share this link</div>
            <div class="inv-link-row">
              <input type="text" readOnly value={link()} aria-label="Invite link" onFocus={(e) => e.currentTarget.select()} />
              <button type="button" class="inv-copy" onClick={copy}>{copied() ? "Copied!" : "Copy"}</button>
            </div>
            <div class="inv-expires">Expires: {expiresText()}</div>
            <div class="inv-actions">
              <button type="button" class="inv-done" onClick={props.onClose}>Done</button>
            </div>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
