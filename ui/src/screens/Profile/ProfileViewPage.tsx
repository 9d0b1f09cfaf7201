import { createEffect, createSignal, For, on, Show } from "solid-js";
import { A, useNavigate, useParams } from "@solidjs/router";
import NavBar from "../../components/NavBar";
import { useAuth } from "../../auth/AuthProvider";
import { getProfile, getProfileCredits, type ProfileCredits, type UserProfile } from "../../api/profiles";
import { accentOrDefault, initialOf } from "../../lib/format";
import { creditLine, memberSince } from "../../lib/profileView";

export default function ProfileViewPage() {
  const params = useParams();
  const auth = useAuth();
  const navigate = useNavigate();
  const [profile, setProfile] = createSignal<UserProfile | null>(null);
  const [credits, setCredits] = createSignal<ProfileCredits | null>(null);
  const [failed, setFailed] = createSignal(false);

  // Each id's requests carry its turn: a reply for an id the route has left is dropped, so a slow
  // answer for the previous profile never shows under the next one.
  let turn = 0;
  createEffect(
    on(
      () => params.id ?? "",
      (id) => {
        const mine = ++turn;
        const current = () => mine === turn;
        setProfile(null);
        setCredits(null);
        setFailed(false);
        getProfile(id)
          .then((p) => {
            if (current()) setProfile(p ?? {});
          })
          .catch((e) => {
            if (!current()) return;
            console.warn("[profile] failed to load profile:", e);
            setFailed(true);
          });
        getProfileCredits(id)
          .then((c) => {
            if (current()) setCredits(c ?? null);
          })
          .catch((e) => {
            if (current()) console.warn("[profile] failed to load credits:", e);
          });
      },
    ),
  );

  const own = () => auth.state.user?.id === params.id;
  const instruments = () => {
    const p = profile();
    const extra = p?.additional_instruments ?? [];
    return { primary: p?.primary_instrument || null, extra };
  };
  const ids = () =>
    (["ipn", "isni", "ipi"] as const)
      .filter((k) => !!profile()?.[k])
      .map((k) => ({ label: k.toUpperCase(), value: profile()![k]! }));

  return (
    <div class="pv-page">
      <style>{`
        .pv-page { height: 100%; display: flex; flex-direction: column; background: var(--bg-base); }
        .pv-scroll { flex: 1; min-height: 0; overflow-y: auto; }
        .pv-content { max-width: 1040px; margin: 0 auto; padding: 32px 32px 48px; display: flex; flex-direction: column; gap: 20px; }
        .pv-missing { color: var(--text-secondary); text-align: center; padding: 64px 0; font-size: 14px; }
        .pv-hero { display: grid; grid-template-columns: 220px minmax(0, 1fr); gap: 32px; align-items: center; padding: 28px;
          border-radius: var(--radius-lg); background: linear-gradient(135deg, var(--bg-elevated), var(--bg-deck)); border: 1px solid var(--border); }
        .pv-photo { width: 220px; height: 220px; border-radius: var(--radius-lg); object-fit: cover; display: block; }
        .pv-placeholder { width: 220px; height: 220px; border-radius: var(--radius-lg); display: flex; align-items: center;
          justify-content: center; font-size: 88px; font-weight: 900; color: #0e0e0e; }
        .pv-info { min-width: 0; display: flex; flex-direction: column; gap: 12px; }
        .pv-chips { display: flex; flex-wrap: wrap; gap: 8px; }
        .pv-chip { display: flex; gap: 6px; font-size: 11px; font-weight: 700; letter-spacing: .01em;
          background: var(--bg-recessed); border: 1px solid var(--border); border-radius: 999px; padding: 4px 10px; color: var(--text-primary); max-width: 100%; }
        .pv-chip-label { color: var(--text-muted); }
        .pv-name { font-size: 44px; font-weight: 900; letter-spacing: -0.03em; line-height: 1.05; overflow-wrap: anywhere; }
        .pv-bio { color: var(--text-secondary); font-size: 15px; line-height: 1.55; white-space: pre-wrap; overflow-wrap: anywhere; }
        .pv-edit { align-self: flex-start; background: var(--bg-surface); color: var(--text-primary); font-weight: 600; font-size: 13px;
          padding: 7px 14px; border-radius: var(--radius); }
        .pv-edit:hover { background: var(--border-subtle); color: var(--text-primary); }
        .pv-panels { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 20px; }
        .pv-panel { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 20px;
          display: flex; flex-direction: column; gap: 12px; min-width: 0; }
        .pv-panel-wide { grid-column: 1 / -1; }
        .pv-panel-title { font-size: 13px; font-weight: 800; letter-spacing: .01em; }
        .pv-empty { color: var(--text-muted); font-size: 13px; }
        .pv-tags { display: flex; flex-wrap: wrap; gap: 6px; }
        .pv-tag { font-size: 12px; font-weight: 600; padding: 4px 11px; border-radius: 999px; background: var(--bg-surface); color: var(--text-secondary); }
        .pv-tag-role { color: var(--accent-gold); background: rgba(255,212,124,.12); }
        .pv-tag-primary { color: var(--accent-blue); background: rgba(172,199,255,.16); box-shadow: inset 0 0 0 1px rgba(172,199,255,.5); }
        .pv-credit { display: flex; align-items: center; gap: 16px; width: 100%; text-align: left; background: var(--bg-recessed);
          color: var(--text-primary); padding: 12px 14px; }
        .pv-credit:hover { background: var(--bg-elevated); }
        .pv-credit-name { flex: 1; min-width: 0; font-weight: 700; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
        .pv-credit-role { font-size: 12px; color: var(--accent-blue); }
        .pv-credit-stats { font-size: 12px; color: var(--text-muted); white-space: nowrap; }
        .pv-ids { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 12px; }
        .pv-id { background: var(--bg-recessed); border-radius: var(--radius); padding: 10px 12px; min-width: 0; }
        .pv-id-label { font-size: 11px; font-weight: 700; letter-spacing: .08em; color: var(--text-muted); }
        .pv-id-value { font-family: var(--font-mono); font-size: 13px; margin-top: 4px; overflow-wrap: anywhere; }
      `}</style>
      <NavBar active="profile" profileHref={null} />
      <div class="pv-scroll">
        <Show when={profile()} fallback={<Show when={failed()}><div class="pv-missing">This profile could not be loaded.</div></Show>}>
          {(p) => (
            <div class="pv-content" data-testid="pv-content">
              <section class="pv-hero">
                <Show
                  when={p().photo_url}
                  fallback={
                    <div class="pv-placeholder" style={{ background: accentOrDefault(p().accent_color) }}>
                      {initialOf(p().display_name)}
                    </div>
                  }
                >
                  <img class="pv-photo" src={p().photo_url!} alt={p().display_name ?? ""} />
                </Show>
                <div class="pv-info">
                  <div class="pv-chips">
                    <Show when={p().location}>
                      <span class="pv-chip"><span class="pv-chip-label">Location</span>{p().location}</span>
                    </Show>
                    <Show when={memberSince(p().created_at)}>
                      <span class="pv-chip"><span class="pv-chip-label">Member Since</span>{memberSince(p().created_at)}</span>
                    </Show>
                  </div>
                  <h1 class="pv-name">{p().display_name}</h1>
                  <Show when={p().bio}>
                    <p class="pv-bio">{p().bio}</p>
                  </Show>
                  <Show when={own()}>
                    <A class="pv-edit" href="/profile">Edit Profile</A>
                  </Show>
                </div>
              </section>
              <div class="pv-panels">
                <section class="pv-panel">
                  <h2 class="pv-panel-title">Studio Roles</h2>
                  <Show when={(p().roles ?? []).length > 0} fallback={<div class="pv-empty">No roles listed</div>}>
                    <div class="pv-tags">
                      <For each={p().roles ?? []}>{(r) => <span class="pv-tag pv-tag-role">{r}</span>}</For>
                    </div>
                  </Show>
                </section>
                <section class="pv-panel">
                  <h2 class="pv-panel-title">Instruments</h2>
                  <Show
                    when={instruments().primary || instruments().extra.length > 0}
                    fallback={<div class="pv-empty">No instruments listed</div>}
                  >
                    <div class="pv-tags">
                      <Show when={instruments().primary}>
                        <span class="pv-tag pv-tag-primary">{instruments().primary}</span>
                      </Show>
                      <For each={instruments().extra}>{(i) => <span class="pv-tag">{i}</span>}</For>
                    </div>
                  </Show>
                </section>
                <Show when={(credits()?.projects ?? []).length > 0}>
                  <section class="pv-panel pv-panel-wide">
                    <h2 class="pv-panel-title">Project Credits</h2>
                    <For each={credits()!.projects}>
                      {(c) => {
                        const line = creditLine(c);
                        return (
                          <button type="button" class="pv-credit" onClick={() => navigate(`/projects/${encodeURIComponent(c.project_id)}`)}>
                            <span class="pv-credit-name">{c.project_name}</span>
                            <span class="pv-credit-role">{line.role}</span>
                            <Show when={line.stats}>
                              <span class="pv-credit-stats">{line.stats}</span>
                            </Show>
                          </button>
                        );
                      }}
                    </For>
                  </section>
                </Show>
                <Show when={ids().length > 0}>
                  <section class="pv-panel pv-panel-wide">
                    <h2 class="pv-panel-title">Industry Identifiers</h2>
                    <div class="pv-ids">
                      <For each={ids()}>
                        {(id) => (
                          <div class="pv-id">
                            <div class="pv-id-label">{id.label}</div>
                            <div class="pv-id-value">{id.value}</div>
                          </div>
                        )}
                      </For>
                    </div>
                  </section>
                </Show>
              </div>
            </div>
          )}
        </Show>
      </div>
    </div>
  );
}
