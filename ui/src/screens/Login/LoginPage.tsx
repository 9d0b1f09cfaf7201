import { createSignal, Show } from "solid-js";
import { useNavigate, useSearchParams } from "@solidjs/router";
import { useAuth } from "../../auth/AuthProvider";
import ServerLine from "../../components/ServerLine";
import { safeRedirect } from "../../lib/redirect";

type Mode = "login" | "signup";

export default function LoginPage() {
  const auth = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [mode, setMode] = createSignal<Mode>("login");
  const [displayName, setDisplayName] = createSignal("");
  const [email, setEmail] = createSignal("");
  const [password, setPassword] = createSignal("");
  const [error, setError] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      if (mode() === "login") await auth.login(email(), password());
      else await auth.signup(email(), password(), displayName());
      const raw = params.redirect;
      navigate(safeRedirect(Array.isArray(raw) ? raw[0] : raw) ?? "/projects");
    } catch (err) {
      setError((err instanceof Error && err.message) || "Something went wrong");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login-page">
      <style>{`
        .login-page { height: 100%; display: flex; align-items: center; justify-content: center;
          background: var(--bg-base); overflow-y: auto; padding: 24px; }
        .login-card { width: 400px; max-width: 100%; background: var(--bg-card); border: 1px solid var(--border);
          border-radius: var(--radius-lg); padding: 36px 32px 32px; box-shadow: 0 24px 64px rgba(0,0,0,.45); }
        .login-title { font-size: 28px; font-weight: 900; letter-spacing: -0.03em; text-align: center; }
        .login-subtitle { margin-top: 6px; color: var(--text-secondary); font-size: 14px; text-align: center; }
        .login-tabs { display: flex; gap: 4px; margin: 28px 0 22px; padding: 4px; background: var(--bg-recessed);
          border-radius: var(--radius); }
        .login-tab { flex: 1; background: transparent; color: var(--text-secondary); font-weight: 600; padding: 8px 12px; }
        .login-tab:hover { color: var(--text-primary); }
        .login-tab.active { background: var(--accent-blue); color: #0e0e0e; }
        .login-form { display: flex; flex-direction: column; gap: 14px; }
        .login-field { display: flex; flex-direction: column; gap: 6px; }
        .login-field label { font-size: 12px; font-weight: 600; color: var(--text-secondary); letter-spacing: .01em; }
        .login-field input { width: 100%; color: var(--text-primary); }
        .login-error { color: var(--error); font-size: 13px; line-height: 1.4; background: rgba(255,69,58,.08);
          border: 1px solid rgba(255,69,58,.3); border-radius: var(--radius); padding: 8px 10px; overflow-wrap: anywhere; }
        .login-submit { margin-top: 6px; background: var(--accent); color: #fff; font-weight: 700; padding: 10px 16px; }
        .login-submit:hover:not(:disabled) { background: var(--accent-hover); }
      `}</style>
      <ServerLine floating />
      <div class="login-card">
        <h1 class="login-title">Sorvane</h1>
        <p class="login-subtitle">Record together, wherever everyone is.</p>
        <div class="login-tabs" role="tablist">
          <button
            type="button"
            role="tab"
            class="login-tab"
            classList={{ active: mode() === "login" }}
            onClick={() => setMode("login")}
          >
            Sign In
          </button>
          <button
            type="button"
            role="tab"
            class="login-tab"
            classList={{ active: mode() === "signup" }}
            onClick={() => setMode("signup")}
          >
            Create Account
          </button>
        </div>
        <form class="login-form" onSubmit={submit}>
          <Show when={mode() === "signup"}>
            <div class="login-field">
              <label for="login-name">Display Name</label>
              <input
                id="login-name"
                type="text"
                placeholder="Your name"
                required
                value={displayName()}
                onInput={(e) => setDisplayName(e.currentTarget.value)}
              />
            </div>
          </Show>
          <div class="login-field">
            <label for="login-email">Email</label>
            <input
              id="login-email"
              type="email"
              placeholder="you@example.com"
              required
              autocomplete="email"
              value={email()}
              onInput={(e) => setEmail(e.currentTarget.value)}
            />
          </div>
          <div class="login-field">
            <label for="login-password">Password</label>
            <input
              id="login-password"
              type="password"
              placeholder="Password"
              required
              minLength={6}
              autocomplete={mode() === "login" ? "current-password" : "new-password"}
              value={password()}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </div>
          <Show when={error()}>
            <div class="login-error" role="alert">
              {error()}
            </div>
          </Show>
          <button type="submit" class="login-submit" disabled={busy()}>
            {busy() ? "..." : mode() === "login" ? "Sign In" : "Create Account"}
          </button>
        </form>
      </div>
    </div>
  );
}
