import { createResource, createSignal, Match, Show, Switch } from "solid-js";
import { useNavigate, useParams } from "@solidjs/router";
import { useAuth } from "../../auth/AuthProvider";
import { acceptInvite, getInvite } from "../../api/invitations";
import { apiReady } from "../../api/client";

export default function InviteAcceptPage() {
  const params = useParams();
  const auth = useAuth();
  const navigate = useNavigate();
  // The lookup waits for the server address resolved at start.
  const [invite] = createResource(
    () => params.token,
    async (token) => {
      await apiReady();
      return getInvite(token);
    },
  );
  const [joining, setJoining] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);

  const join = async () => {
    if (auth.state.isLoading) return;
    if (!auth.state.isAuthenticated) {
      navigate(`/login?redirect=/invites/${encodeURIComponent(params.token ?? "")}`);
      return;
    }
    setJoining(true);
    setError(null);
    try {
      await acceptInvite(params.token ?? "");
      navigate("/projects");
    } catch (e) {
      setError((e instanceof Error && e.message) || "Failed to accept invite");
    } finally {
      setJoining(false);
    }
  };

  const expires = () => {
    const d = new Date(invite()?.expires_at ?? "");
    return Number.isNaN(d.getTime()) ? (invite()?.expires_at ?? "") : d.toLocaleDateString();
  };

  return (
    <div class="join-page">
      <style>{`
        .join-page { height: 100%; display: flex; align-items: center; justify-content: center; padding: 24px;
          background: var(--bg-base); overflow-y: auto; }
        .join-card { width: 420px; max-width: 100%; background: var(--bg-card); border: 1px solid var(--border);
          border-radius: var(--radius-lg); padding: 32px; text-align: center; display: flex; flex-direction: column; gap: 14px;
          box-shadow: 0 24px 64px rgba(0,0,0,.45); }
        .join-logo { font-size: 22px; font-weight: 900; letter-spacing: -0.03em; }
        .join-muted { color: var(--text-secondary); font-size: 14px; }
        .join-invalid { color: var(--text-secondary); font-size: 14px; line-height: 1.5; padding: 8px 0; }
        .join-by { color: var(--text-secondary); font-size: 14px; }
        .join-by strong { color: var(--text-primary); }
        .join-project { font-size: 26px; font-weight: 800; letter-spacing: -0.02em; overflow-wrap: anywhere; }
        .join-expires { color: var(--text-muted); font-size: 12px; }
        .join-error { color: var(--error); font-size: 13px; }
        .join-btn { background: var(--accent); color: #fff; font-weight: 700; padding: 11px 20px; margin-top: 6px; }
        .join-btn:hover:not(:disabled) { background: var(--accent-hover); }
      `}</style>
      <div class="join-card">
        <div class="join-logo">Sorvane</div>
        <Switch>
          {/* The button depends on who is signed in: it waits for the start-up sign-in check. */}
          <Match when={invite.loading || auth.state.isLoading}>
            <div class="join-muted">Loading invite...</div>
          </Match>
          <Match when={invite.error || !invite()}>
            <div class="join-invalid" data-testid="join-invalid">This invite is invalid or has expired.</div>
          </Match>
          <Match when={invite()}>
            {(inv) => (
              <>
                <div class="join-by">
                  <strong>{inv().invited_by}</strong> invited you to join
                </div>
                <h1 class="join-project">{inv().project_name}</h1>
                <div class="join-expires">Expires: {expires()}</div>
                <Show when={error()}>
                  <div class="join-error" role="alert">{error()}</div>
                </Show>
                <button type="button" class="join-btn" disabled={joining()} onClick={join}>
                  {!auth.state.isAuthenticated ? "Sign in to Join" : joining() ? "Joining..." : "Join Project"}
                </button>
              </>
            )}
          </Match>
        </Switch>
      </div>
    </div>
  );
}
