// The project screen: its activity feed and comments, its newest takes with a preview player, its
// collaborators, and the way into the session and the vault.
import { A, useNavigate, useParams } from "@solidjs/router";
import { createResource, createSignal, For, Show } from "solid-js";
import { listActivity, postMessage, type ActivityEvent } from "../../api/activity";
import { listMembers, removeMember, type MemberRecord } from "../../api/members";
import { listRecentTakes } from "../../api/vault";
import { useAuth } from "../../auth/AuthProvider";
import InviteDialog from "../../components/InviteDialog";
import LoadFailed from "../../components/LoadFailed";
import NavBar from "../../components/NavBar";
import PlayPauseGlyph from "../../components/PlayPauseGlyph";
import { createTakePreview } from "../../components/takePreview";
import UserIcon from "../../components/UserIcon";
import { activitySentence, actorOf, formatDuration, membersById, relativeTime } from "../../lib/projectViews";
import { createProjectResource, orEmpty } from "./loaders";
import { projectCss } from "./projectCss";
import { charCount, COMMENT_MAX, limitText, tooLong } from "../../lib/limits";

export default function ProjectPage() {
  const params = useParams();
  const navigate = useNavigate();
  const auth = useAuth();
  const projectId = () => params.id ?? "";

  const { project, loadError, refetch } = createProjectResource(projectId);
  const [events, { refetch: refetchEvents }] = createResource(projectId, orEmpty("project", "activity", (id) => listActivity(id, 30)));
  const [members, { refetch: refetchMembers }] = createResource(projectId, orEmpty("project", "members", listMembers));
  const [takes] = createResource(projectId, orEmpty("project", "takes", (id) => listRecentTakes(id, 5)));
  const preview = createTakePreview();
  const [message, setMessage] = createSignal("");
  const [sending, setSending] = createSignal(false);
  const [inviting, setInviting] = createSignal(false);
  const [removeError, setRemoveError] = createSignal<string | null>(null);

  const isOwner = () => !!project() && project()!.owner_id === auth.state.user?.id;
  const memberIndex = () => membersById(members() ?? []);
  const colorOf = (e: ActivityEvent) => e.user_accent_color || (e.user_id ? memberIndex().get(e.user_id)?.accent_color : null);
  const photoOf = (e: ActivityEvent) => (e.user_id ? memberIndex().get(e.user_id)?.photo_url : null);

  const messageTooLong = () => tooLong(message().trim(), COMMENT_MAX);
  const send = async () => {
    const text = message().trim();
    if (!text || sending() || messageTooLong()) return;
    setSending(true);
    try {
      await postMessage(projectId(), text);
      setMessage("");
      void refetchEvents();
    } catch (e) {
      console.error("Send message error:", e);
    } finally {
      setSending(false);
    }
  };

  const remove = async (m: MemberRecord) => {
    if (!globalThis.confirm(`Remove ${m.display_name} from this project?`)) return;
    setRemoveError(null);
    try {
      await removeMember(projectId(), m.user_id);
      void refetchMembers();
      void refetchEvents();
    } catch (e) {
      console.error("Remove member error:", e);
      setRemoveError((e instanceof Error && e.message) || "Failed to remove member");
    }
  };

  return (
    <div class="pp-page">
      <style>{projectCss}</style>
      <NavBar />
      <Show when={!loadError()} fallback={
        <LoadFailed title="This project can't be opened" message={loadError()!} onRetry={() => void refetch()} testId="project-load-error" />
      }>
      <div class="pp-body">
        <main class="pp-main">
          <nav class="pp-crumbs">
            <A href="/projects">Projects</A>
            <span class="pp-crumb-sep">/</span>
            <span>{project()?.name ?? ""}</span>
          </nav>
          <Show when={project()}>
            {(p) => (
              <header class="pp-header">
                <div class="pp-header-text">
                  <h1 class="pp-title">{p().name}</h1>
                  <Show when={p().description}>
                    <p class="pp-desc">{p().description}</p>
                  </Show>
                  <div class="pp-facts" data-testid="project-facts">
                    <span>{p().bpm} BPM</span>
                    <span class="pp-dot">•</span>
                    <span>{p().time_sig}</span>
                    <span class="pp-dot">•</span>
                    <span>{p().sample_rate / 1000}kHz</span>
                    <Show when={p().key_signature}>
                      <span class="pp-dot">•</span>
                      <span>{p().key_signature}</span>
                    </Show>
                  </div>
                </div>
                <button type="button" class="pp-primary" onClick={() => navigate(`/projects/${p().id}/session`)}>
                  Open Session
                </button>
              </header>
            )}
          </Show>
          <section class="pp-feed-section">
            <h2 class="pp-section-title">Recent Project Activity</h2>
            <ul class="pp-feed" data-testid="project-feed">
              <For each={events() ?? []}>
                {(e) => (
                  <li class="pp-event">
                    <div class="pp-event-avatar">
                      <UserIcon size={32} name={actorOf(e)} color={colorOf(e)} photoUrl={photoOf(e)} userId={e.user_id} />
                    </div>
                    <div class="pp-event-body">
                      <Show
                        when={e.event_type === "message"}
                        fallback={
                          <div class="pp-event-text">
                            <strong>{actorOf(e)}</strong> {activitySentence(e, "project")}
                          </div>
                        }
                      >
                        <div class="pp-event-text">
                          <strong>{actorOf(e)}</strong>{" "}
                          <span class="pp-quote">"{typeof e.payload?.text === "string" ? e.payload.text : ""}"</span>
                        </div>
                      </Show>
                      <div class="pp-time">{relativeTime(e.created_at)}</div>
                    </div>
                  </li>
                )}
              </For>
            </ul>
            <div class="pp-compose-bar">
              <div class="pp-compose">
                <input
                  type="text"
                  placeholder="Leave a project note or comment..."
                  value={message()}
                  onInput={(e) => setMessage(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void send();
                  }}
                />
                <button
                  type="button"
                  class="pp-send"
                  aria-label="Send"
                  disabled={sending() || !message().trim() || messageTooLong()}
                  onClick={() => void send()}
                >
                  ➤
                </button>
              </div>
              <Show when={messageTooLong()}>
                <div class="pp-compose-error" role="alert">
                  A comment has at most {limitText(COMMENT_MAX)} characters ({limitText(charCount(message().trim()))} now).
                </div>
              </Show>
            </div>
          </section>
        </main>
        <aside class="pp-side">
          <section class="pp-panel">
            <h2 class="pp-section-title">Recent Takes</h2>
            <Show when={(takes() ?? []).length > 0} fallback={<div class="pp-empty">No takes yet</div>}>
              <ul class="pp-takes" data-testid="recent-takes">
                <For each={takes()}>
                  {(t) => (
                    <li class="pp-take">
                      <button
                        type="button"
                        class="pp-play"
                        classList={{ "pp-playing": preview.playingId() === t.id }}
                        aria-label={preview.playingId() === t.id ? "Pause" : "Play"}
                        onClick={() => void preview.toggle(t.id)}
                      >
                        <PlayPauseGlyph playing={preview.playingId() === t.id} />
                      </button>
                      <div class="pp-take-text">
                        <div class="pp-take-name">{t.track_name || "Untitled Track"}</div>
                        <div class="pp-time">
                          {relativeTime(t.recorded_at)} • {formatDuration(t.duration_ms)}
                        </div>
                      </div>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
          </section>
          <button type="button" class="pp-vault" onClick={() => navigate(`/projects/${projectId()}/vault`)}>
            <span class="pp-vault-title">Project Vault</span>
            <span class="pp-vault-sub">Browse all stems, takes, and downloads</span>
          </button>
          <section class="pp-panel">
            <h2 class="pp-section-title">Active Collaborators</h2>
            <ul class="pp-members" data-testid="project-members">
              <For each={members() ?? []}>
                {(m) => (
                  <li class="pp-member">
                    <UserIcon size={36} name={m.display_name} color={m.accent_color} photoUrl={m.photo_url} userId={m.user_id} />
                    <div class="pp-member-text">
                      <div class="pp-member-name">{m.display_name}</div>
                      <div class="pp-member-role">
                        {m.role === "owner" ? "Owner" : m.primary_instrument || "Collaborator"}
                      </div>
                    </div>
                    <Show when={isOwner() && m.user_id !== auth.state.user?.id}>
                      <button type="button" class="pp-remove" title="Remove member" onClick={() => void remove(m)}>
                        ×
                      </button>
                    </Show>
                  </li>
                )}
              </For>
            </ul>
            <Show when={removeError()}>
              <div class="pp-error" role="alert">{removeError()}</div>
            </Show>
            <button type="button" class="pp-invite" onClick={() => setInviting(true)}>
              + Invite Team
            </button>
          </section>
        </aside>
      </div>
      </Show>
      <Show when={inviting()}>
        <InviteDialog projectId={projectId()} projectName={project()?.name ?? ""} onClose={() => setInviting(false)} />
      </Show>
    </div>
  );
}
