import { A } from "@solidjs/router";
import type { JSX } from "solid-js";
import NavUserMenu from "./NavUserMenu";

// The 64 px navigation bar of the signed-in screens. `active` marks a link; `profileHref` null
// makes "Profile" lead nowhere (the public profile screen). `actions` sit at the right, just
// before the account menu.
export default function NavBar(props: {
  active?: "home" | "profile";
  profileHref?: string | null;
  children?: JSX.Element;
  actions?: JSX.Element;
}) {
  const profileHref = () => (props.profileHref === undefined ? "/profile" : props.profileHref);
  return (
    <nav class="nav-bar">
      <style>{`
        .nav-bar { height: 64px; flex-shrink: 0; display: flex; align-items: center; gap: 28px; padding: 0 24px;
          background: var(--bg-deck); border-bottom: 1px solid var(--border); }
        .nav-links { display: flex; align-items: center; gap: 4px; }
        .nav-link { color: var(--text-secondary); font-size: 14px; font-weight: 600; padding: 6px 12px; border-radius: var(--radius); }
        .nav-link:hover { color: var(--text-primary); background: var(--bg-elevated); }
        .nav-link.nav-active { color: var(--text-primary); background: var(--bg-elevated); }
        .nav-spacer { flex: 1; }
      `}</style>
      <span class="logo-text">Sorvane</span>
      <div class="nav-links">
        <A href="/projects" class="nav-link" classList={{ "nav-active": props.active === "home" }}>
          Home
        </A>
        {profileHref() !== null ? (
          <A href={profileHref()!} class="nav-link" classList={{ "nav-active": props.active === "profile" }}>
            Profile
          </A>
        ) : (
          <span class="nav-link" classList={{ "nav-active": props.active === "profile" }}>
            Profile
          </span>
        )}
      </div>
      {props.children}
      <div class="nav-spacer" />
      {props.actions}
      <NavUserMenu />
    </nav>
  );
}
