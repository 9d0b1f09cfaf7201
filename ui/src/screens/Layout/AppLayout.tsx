import { createEffect, createSignal, Match, on, onMount, Show, Switch, type ParentProps } from "solid-js";
import { useLocation, useNavigate } from "@solidjs/router";
import { probeServer, serverUnreachable, unreachableText } from "../../api/client";
import { useAuth } from "../../auth/AuthProvider";
import { bridgeAvailable } from "../../bridge";
import AudioSetupCard from "../../components/AudioSetupCard";
import LoadFailed from "../../components/LoadFailed";
import ServerLine from "../../components/ServerLine";
import { sessionState } from "../../session/session";
import {
  clearDeviceNotice,
  deviceNotice,
  hasProjectRoot,
  loadSettings,
  pickProjectRoot,
  settingsLoaded,
} from "../../settings/settings";

export type FirstRunStep = "none" | "folder" | "audio" | "profile";

// The card a screen shows when the server does not answer, for the screen a start opens while the
// stored sign-in waits for the server: the same title and reason it shows once it is open.
function awayCard(path: string): { title: string; testId: string } {
  if (/^\/projects\/[^/]+\/vault\/?$/.test(path)) return { title: "This vault can't be opened", testId: "vault-load-error" };
  if (/^\/projects\/[^/]+\/?$/.test(path)) return { title: "This project can't be opened", testId: "project-load-error" };
  if (/^\/(projects\/?)?$/.test(path)) return { title: "Your projects could not be read", testId: "home-list-error" };
  return { title: "This screen can't be opened yet", testId: "start-load-error" };
}

// Wraps every signed-in screen: sends signed-out users to the login screen and leads a new user
// through the first-run setup while no project folder is set.
export default function AppLayout(props: ParentProps) {
  const auth = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const [step, setStep] = createSignal<FirstRunStep>("none");
  const [picking, setPicking] = createSignal(false);

  onMount(() => void loadSettings());

  createEffect(() => {
    if (!auth.state.isLoading && !auth.state.isAuthenticated) navigate("/login", { replace: true });
  });

  // A session's socket that drops asks whether the server is still there, so a listener whose
  // server stopped is told so rather than shown a quiet session.
  createEffect(
    on(
      () => sessionState.wsStatus,
      (now, before) => {
        if (before === "connected" && now !== "connected") void probeServer();
      },
    ),
  );

  createEffect(() => {
    if (settingsLoaded() && auth.state.isAuthenticated && bridgeAvailable && !hasProjectRoot()) {
      if (step() === "none") setStep("folder");
    }
  });

  const chooseFolder = async () => {
    setPicking(true);
    const path = await pickProjectRoot();
    setPicking(false);
    if (path) setStep("audio");
  };

  return (
    <Switch>
      <Match when={auth.state.isLoading && !auth.state.isAuthenticated}>
        <div class="layout-wait">
          <style>{`.layout-wait { height: 100%; display: flex; flex-direction: column; }
            .layout-loading { flex: 1; display: flex; align-items: center; justify-content: center;
            color: var(--text-secondary); font-size: 14px; }`}</style>
          <ServerLine />
          <Show when={serverUnreachable()} fallback={<div class="layout-loading">Loading...</div>}>
            {(host) => (
              <LoadFailed
                title={awayCard(location.pathname).title}
                testId={awayCard(location.pathname).testId}
                message={unreachableText(host())}
                onRetry={() => void probeServer()}
              />
            )}
          </Show>
        </div>
      </Match>
      <Match when={auth.state.isAuthenticated}>
        <div class="layout">
          <style>{`
            .layout { height: 100%; display: flex; flex-direction: column; }
            .app-main { flex: 1; min-height: 0; display: flex; flex-direction: column; overflow: hidden; }
            .layout-notice { display: flex; align-items: center; gap: 12px; padding: 8px 16px; font-size: 13px;
              background: rgba(255,152,0,.12); color: var(--warning); border-bottom: 1px solid rgba(255,152,0,.3); }
            .layout-notice span { flex: 1; }
            .layout-notice button { background: transparent; color: var(--warning); padding: 2px 8px; font-size: 13px; }
            .setup-overlay { position: fixed; inset: 0; z-index: 1000; background: rgba(0,0,0,.9);
              display: flex; align-items: center; justify-content: center; padding: 24px; }
            .setup-card { width: 480px; max-width: 100%; background: var(--bg-card); border: 1px solid var(--border);
              border-radius: var(--radius-lg); padding: 36px 32px 30px; text-align: center; display: flex;
              flex-direction: column; align-items: center; gap: 14px; }
            .setup-icon { width: 56px; height: 56px; border-radius: 50%; background: rgba(233,69,96,.12); color: var(--accent);
              display: flex; align-items: center; justify-content: center; margin-bottom: 4px; }
            .setup-title { font-size: 22px; font-weight: 800; letter-spacing: -0.02em; }
            .setup-text { color: var(--text-secondary); font-size: 14px; line-height: 1.55; }
            .setup-primary { background: var(--accent); color: #fff; font-weight: 700; padding: 11px 24px; margin-top: 8px; }
            .setup-primary:hover:not(:disabled) { background: var(--accent-hover); }
            .setup-secondary { background: transparent; color: var(--text-secondary); font-weight: 600; }
            .setup-secondary:hover { color: var(--text-primary); background: var(--bg-elevated); }
            .setup-hint { color: var(--text-muted); font-size: 12px; }
          `}</style>
          <ServerLine />
          <Show when={deviceNotice()}>
            <div class="layout-notice" role="status" data-testid="device-notice">
              <span>{deviceNotice()}</span>
              <button type="button" onClick={clearDeviceNotice}>Dismiss</button>
            </div>
          </Show>
          <main class="app-main">{props.children}</main>
          <Show when={step() !== "none"}>
            <div class="setup-overlay" data-testid="setup-overlay" data-step={step()}>
              <Switch>
                <Match when={step() === "folder"}>
                  <div class="setup-card">
                    <div class="setup-icon" aria-hidden="true">
                      <svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
                        stroke-linecap="round" stroke-linejoin="round">
                        <path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" />
                      </svg>
                    </div>
                    <h2 class="setup-title">Welcome to Sorvane</h2>
                    <p class="setup-text">
                      Choose a folder where your project files will be saved. Recordings, downloads, and exported WAVs
                      will all live here — organized by project and track, ready for your DAW.
                    </p>
                    <button type="button" class="setup-primary" disabled={picking()} onClick={chooseFolder}>
                      Choose Project Folder
                    </button>
                    <p class="setup-hint">You can change this later in Settings.</p>
                  </div>
                </Match>
                <Match when={step() === "audio"}>
                  <AudioSetupCard onContinue={() => setStep("profile")} />
                </Match>
                <Match when={step() === "profile"}>
                  <div class="setup-card">
                    <h2 class="setup-title">Set Up Your Profile</h2>
                    <p class="setup-text">
                      Add your name, photo, instruments, and studio roles so collaborators know who you are.
                    </p>
                    <button
                      type="button"
                      class="setup-primary"
                      onClick={() => {
                        setStep("none");
                        navigate("/profile");
                      }}
                    >
                      Set Up Profile
                    </button>
                    <button type="button" class="setup-secondary" onClick={() => setStep("none")}>
                      Skip for now
                    </button>
                  </div>
                </Match>
              </Switch>
            </div>
          </Show>
        </div>
      </Match>
    </Switch>
  );
}
