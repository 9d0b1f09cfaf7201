// What a screen shows in place of itself when what it shows could not be loaded: one card with
// the reason and the way back (and a second try), never the screen's empty frame around nothing.
import { useNavigate } from "@solidjs/router";
import { Show } from "solid-js";

const css = `
.load-failed-wrap { flex: 1; min-height: 0; display: flex; align-items: center; justify-content: center; padding: 24px; }
.load-failed { width: 420px; max-width: 100%; padding: 30px 32px 26px; display: flex; flex-direction: column;
  align-items: center; gap: 10px; text-align: center; background: var(--bg-card); border: 1px solid var(--border);
  border-radius: var(--radius-lg); box-shadow: 0 12px 40px rgba(0,0,0,.35); }
.load-failed h2 { font-size: 18px; font-weight: 700; letter-spacing: -0.01em; color: var(--text-primary); }
.load-failed p { color: var(--error); font-size: 14px; line-height: 1.5; margin-bottom: 8px; overflow-wrap: anywhere; }
.load-failed-actions { display: flex; gap: 8px; }
.load-failed-back { padding: 9px 20px; background: var(--accent); color: #fff; font-weight: 700; }
.load-failed-back:hover { background: var(--accent-hover); }
.load-failed-retry { padding: 9px 16px; background: transparent; color: var(--text-secondary); font-weight: 600;
  border: 1px solid var(--border); }
.load-failed-retry:hover { color: var(--text-primary); background: var(--bg-elevated); }
`;

export default function LoadFailed(props: { title: string; message: string; onRetry?: () => void; testId?: string }) {
  const navigate = useNavigate();
  return (
    <div class="load-failed-wrap">
      <style>{css}</style>
      <div class="load-failed" data-testid={props.testId ?? "load-failed"}>
        <h2>{props.title}</h2>
        <p role="alert">{props.message}</p>
        <div class="load-failed-actions">
          <button type="button" class="load-failed-back" onClick={() => navigate("/projects")}>Back to projects</button>
          <Show when={props.onRetry}>
            <button type="button" class="load-failed-retry" onClick={() => props.onRetry?.()}>Try Again</button>
          </Show>
        </div>
      </div>
    </div>
  );
}
