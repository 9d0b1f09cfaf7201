// The home screen: the user's projects, the recent activity across them, their collaborators, and
// the dialogs to create a project or join one by invitation.
import { createResource, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { useNavigate } from "@solidjs/router";
import { listActivity, type ActivityEvent } from "../../api/activity";
import { listMembers, type MemberRecord } from "../../api/members";
import { onServerBack } from "../../api/client";
import { listProjects, type ProjectRecord } from "../../api/projects";
import { useAuth } from "../../auth/AuthProvider";
import NavBar from "../../components/NavBar";
import UserIcon from "../../components/UserIcon";
import {
  ACCENT_CYCLE,
  activitySentence,
  actorOf,
  countOf,
  membersById,
  relativeTime,
  uniqueCollaborators,
} from "../../lib/projectViews";
import CreateProjectModal from "./CreateProjectModal";
import { homeCss } from "./homeCss";
import JoinProjectModal from "./JoinProjectModal";

type TaggedEvent = ActivityEvent & { project_name: string };

export default function HomePage() {
  const auth = useAuth();
  const navigate = useNavigate();
  // A list that could not be read is never shown as no projects: the reason stands in its place
  // and it is read again once the server answers.
  const [listError, setListError] = createSignal<string | null>(null);
  const [projects, { refetch }] = createResource(async () => {
    try {
      const list = await listProjects();
      setListError(null);
      return list;
    } catch (e) {
      console.warn("[home] Failed to load projects:", e);
      setListError((e instanceof Error && e.message) || "Failed to load projects");
      return [] as ProjectRecord[];
    }
  });
  onCleanup(onServerBack(() => {
    if (listError()) void refetch();
  }));
  const [membersOf, setMembersOf] = createSignal<Record<string, MemberRecord[]>>({});
  const [latestOf, setLatestOf] = createSignal<Record<string, ActivityEvent | undefined>>({});
  const [feed, setFeed] = createSignal<TaggedEvent[]>([]);
  const [creating, setCreating] = createSignal(false);
  const [joining, setJoining] = createSignal(false);

  // Members and activity once per visit; not reloaded after a create or join.
  onMount(async () => {
    let list: ProjectRecord[] = [];
    try {
      list = await listProjects();
    } catch {
      list = [];
    }
    const members: Record<string, MemberRecord[]> = {};
    const latest: Record<string, ActivityEvent | undefined> = {};
    const events: TaggedEvent[] = [];
    await Promise.all(
      list.flatMap((p) => [
        listMembers(p.id).then(
          (m) => void (members[p.id] = m),
          (e) => console.warn(`Failed to load members for ${p.name}:`, e),
        ),
        listActivity(p.id, 5).then(
          (a) => {
            latest[p.id] = a[0];
            for (const ev of a) events.push({ ...ev, project_name: p.name });
          },
          (e) => console.warn(`Failed to load activity for ${p.name}:`, e),
        ),
      ]),
    );
    events.sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
    setMembersOf(members);
    setLatestOf(latest);
    setFeed(events.slice(0, 5));
  });

  const list = () => projects() ?? [];
  const memberIndex = () => membersById(Object.values(membersOf()).flat());
  const eventColor = (e: ActivityEvent) => e.user_accent_color || (e.user_id ? memberIndex().get(e.user_id)?.accent_color : null);
  const eventPhoto = (e: ActivityEvent) => (e.user_id ? memberIndex().get(e.user_id)?.photo_url : null);
  // Members of all projects in the order the projects came.
  const collaborators = () => uniqueCollaborators(list().flatMap((p) => membersOf()[p.id] ?? []));

  return (
    <div class="dash-page">
      <style>{homeCss}</style>
      <NavBar
        active="home"
        actions={
          <div class="dash-nav-actions">
            <button type="button" class="dash-btn-primary" onClick={() => setCreating(true)}>+ Create Project</button>
            <button type="button" class="dash-btn-ghost dash-btn-outline" onClick={() => setJoining(true)}>Join Project</button>
          </div>
        }
      />
      <div class="dash-body">
        <main class="dash-main">
          <div class="dash-header">
            <h1 class="dash-title">Active Projects</h1>
            <Show when={!listError()}>
              <span class="dash-count">{countOf(list().length, "project")}</span>
            </Show>
          </div>
          <Show when={!projects.loading || projects()} fallback={<div class="dash-loading">Loading projects...</div>}>
            <Show when={!listError()} fallback={
              <div class="dash-list-error" data-testid="home-list-error">
                <h2>Your projects could not be read</h2>
                <p role="alert">{listError()}</p>
                <button type="button" class="dash-btn-ghost dash-btn-outline" onClick={() => void refetch()}>Try Again</button>
              </div>
            }>
            <Show
              when={list().length > 0}
              fallback={
                <div class="dash-empty" data-testid="home-empty">
                  <h2>Get Started</h2>
                  <p>Create a new project to start recording, or join an existing one with an invite code from a collaborator.</p>
                  <div class="dash-empty-actions">
                    <button type="button" class="dash-btn-primary" onClick={() => setCreating(true)}>+ Create New Project</button>
                    <button type="button" class="dash-btn-ghost dash-btn-outline" onClick={() => setJoining(true)}>
                      Join with Invite Code
                    </button>
                  </div>
                </div>
              }
            >
              <div class="dash-grid">
                <For each={list()}>
                  {(p, i) => {
                    const members = () => membersOf()[p.id] ?? [];
                    const latest = () => latestOf()[p.id];
                    const owner = () => p.owner_id === auth.state.user?.id;
                    return (
                      <div
                        class="dash-card"
                        data-testid="project-card"
                        role="link"
                        tabIndex={0}
                        onClick={() => navigate(`/projects/${p.id}`)}
                        onKeyDown={(e) => e.key === "Enter" && navigate(`/projects/${p.id}`)}
                      >
                        <div class="dash-card-bar" style={{ background: ACCENT_CYCLE[i() % ACCENT_CYCLE.length] }} />
                        <div class="dash-card-head">
                          <h3 class="dash-card-name">{p.name}</h3>
                          <span class={owner() ? "badge-owner" : "badge-collab"}>{owner() ? "Owner" : "Collaborator"}</span>
                        </div>
                        <div class="dash-card-facts">
                          {p.bpm} BPM <span class="dash-sep">|</span> {p.time_sig} <span class="dash-sep">|</span> {p.sample_rate / 1000}kHz
                          <Show when={p.genre}>
                            <span class="dash-sep">|</span> {p.genre}
                          </Show>
                        </div>
                        <Show when={p.description}>
                          <p class="dash-card-desc">{p.description}</p>
                        </Show>
                        <div class="dash-card-members" data-testid="card-members">
                          <For each={members().slice(0, 4)}>
                            {(m) => (
                              <UserIcon size={26} name={m.display_name} color={m.accent_color} photoUrl={m.photo_url} userId={m.user_id} />
                            )}
                          </For>
                          <Show when={members().length > 4}>
                            <span class="dash-more" data-testid="members-more">+{members().length - 4}</span>
                          </Show>
                        </div>
                        <Show when={latest()}>
                          {(e) => (
                            <div class="dash-card-latest">
                              <UserIcon
                                size={18}
                                name={actorOf(e())}
                                color={eventColor(e())}
                                photoUrl={eventPhoto(e())}
                                userId={e().user_id}
                              />
                              <span class="dash-latest-text">
                                <strong>{actorOf(e())}</strong> {activitySentence(e(), "home")}
                              </span>
                              <span class="dash-time">{relativeTime(e().created_at)}</span>
                            </div>
                          )}
                        </Show>
                      </div>
                    );
                  }}
                </For>
              </div>
            </Show>
            </Show>
          </Show>
        </main>
        <aside class="dash-side">
          <section>
            <h2 class="dash-side-title">Recent Activity</h2>
            <Show when={feed().length > 0} fallback={<div class="dash-side-empty">No recent activity</div>}>
              <ul class="dash-feed" data-testid="home-feed">
                <For each={feed()}>
                  {(e) => (
                    <li class="dash-feed-item">
                      <UserIcon size={24} name={actorOf(e)} color={eventColor(e)} photoUrl={eventPhoto(e)} userId={e.user_id} />
                      <div class="dash-feed-body">
                        <div class="dash-feed-text" title={`${actorOf(e)} ${activitySentence(e, "home")} on ${e.project_name}`}>
                          <strong>{actorOf(e)}</strong> {activitySentence(e, "home")} on {e.project_name}
                        </div>
                        <div class="dash-time">{relativeTime(e.created_at)}</div>
                      </div>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
          </section>
          <section>
            <h2 class="dash-side-title">Collaborators</h2>
            <ul class="dash-collabs" data-testid="home-collaborators">
              <For each={collaborators()}>
                {(m) => (
                  <li class="dash-collab">
                    <UserIcon size={32} name={m.display_name} color={m.accent_color} photoUrl={m.photo_url} userId={m.user_id} />
                    <div class="dash-collab-text">
                      <div class="dash-collab-name">{m.display_name}</div>
                      <Show when={m.primary_instrument}>
                        <div class="dash-collab-inst">{m.primary_instrument}</div>
                      </Show>
                    </div>
                  </li>
                )}
              </For>
            </ul>
          </section>
        </aside>
      </div>
      <Show when={creating()}>
        <CreateProjectModal onClose={() => setCreating(false)} onCreated={() => void refetch()} />
      </Show>
      <Show when={joining()}>
        <JoinProjectModal onClose={() => setJoining(false)} onJoined={() => void refetch()} />
      </Show>
    </div>
  );
}
