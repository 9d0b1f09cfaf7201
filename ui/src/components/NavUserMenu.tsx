import { createEffect, createSignal, onCleanup, Show } from "solid-js";
import { useNavigate } from "@solidjs/router";
import UserIcon from "./UserIcon";
import SettingsModal from "./SettingsModal";
import { useAuth } from "../auth/AuthProvider";
import { getMyProfile, profileVersion, type UserProfile } from "../api/profiles";

export function accountName(profile: UserProfile | null, user: { email?: string; user_metadata?: { display_name?: string } } | null): string {
  return profile?.display_name || user?.user_metadata?.display_name || user?.email || "U";
}

// The gear and the account avatar at the right end of a navigation bar.
export default function NavUserMenu() {
  const auth = useAuth();
  const navigate = useNavigate();
  const [profile, setProfile] = createSignal<UserProfile | null>(null);
  const [open, setOpen] = createSignal(false);
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  let wrapper: HTMLDivElement | undefined;

  createEffect(() => {
    profileVersion();
    getMyProfile()
      .then((p) => setProfile(p ?? null))
      .catch((e) => console.warn("[nav] failed to load profile:", e));
  });

  const outside = (e: MouseEvent) => {
    if (wrapper && !wrapper.contains(e.target as Node)) setOpen(false);
  };
  createEffect(() => {
    if (open()) {
      document.addEventListener("click", outside, true);
      onCleanup(() => document.removeEventListener("click", outside, true));
    }
  });
  onCleanup(() => document.removeEventListener("click", outside, true));

  const name = () => accountName(profile(), auth.state.user);

  return (
    <div class="nav-user">
      <style>{`
        .nav-user { display: flex; align-items: center; gap: 10px; }
        .nav-gear { background: transparent; color: var(--text-secondary); width: 36px; height: 36px; padding: 0;
          display: flex; align-items: center; justify-content: center; border-radius: 50%; }
        .nav-gear:hover { background: var(--bg-elevated); color: var(--text-primary); }
        .nav-avatar-wrap { position: relative; }
        .nav-avatar { background: transparent; padding: 0; border-radius: 50%; display: flex; }
        .nav-menu { position: absolute; right: 0; top: calc(100% + 8px); min-width: 180px; z-index: 800;
          background: var(--bg-elevated); border: 1px solid var(--border-subtle); border-radius: var(--radius);
          padding: 4px; box-shadow: 0 12px 32px rgba(0,0,0,.5); display: flex; flex-direction: column; }
        .nav-menu-item { background: transparent; color: var(--text-primary); text-align: left; padding: 8px 12px; font-size: 13px; }
        .nav-menu-item:hover { background: var(--bg-surface); }
        .nav-menu-item.nav-danger { color: var(--error); }
        .nav-divider { height: 1px; background: var(--border-subtle); margin: 4px 0; }
      `}</style>
      <button type="button" class="nav-gear" title="Settings" aria-label="Settings" onClick={() => setSettingsOpen(true)}>
        <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
          stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
          <circle cx="12" cy="12" r="3" />
          <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
        </svg>
      </button>
      <div class="nav-avatar-wrap" ref={wrapper}>
        <button type="button" class="nav-avatar" title="Account" aria-label="Account" onClick={() => setOpen(!open())}>
          <UserIcon size={32} name={name()} color={profile()?.accent_color} photoUrl={profile()?.photo_url} />
        </button>
        <Show when={open()}>
          <div class="nav-menu" role="menu">
            <button type="button" class="nav-menu-item" role="menuitem"
              onClick={() => { setOpen(false); navigate("/profile"); }}>
              Profile
            </button>
            <button type="button" class="nav-menu-item" role="menuitem"
              onClick={() => { setOpen(false); setSettingsOpen(true); }}>
              Settings
            </button>
            <div class="nav-divider" />
            <button type="button" class="nav-menu-item nav-danger" role="menuitem"
              onClick={() => { setOpen(false); auth.logout(); navigate("/login"); }}>
              Sign Out
            </button>
          </div>
        </Show>
      </div>
      <Show when={settingsOpen()}>
        <SettingsModal onClose={() => setSettingsOpen(false)} />
      </Show>
    </div>
  );
}
