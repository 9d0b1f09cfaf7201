// The vault: every take of the project by session and track, with notes, preview and export into
// the project folder on this computer.
import { A, useParams } from "@solidjs/router";
import { createEffect, createResource, createSignal, For, on, Show } from "solid-js";
import { getApiBase, getToken } from "../../api/client";
import { listMembers } from "../../api/members";
import { listVault, updateTakeNotes, type VaultTake } from "../../api/vault";
import { useAuth } from "../../auth/AuthProvider";
import { bridgeAvailable } from "../../bridge";
import { exportTake, getRecordingDir, listLocalTakeFiles, revealInFileBrowser } from "../../bridge/commands";
import LoadFailed from "../../components/LoadFailed";
import NavBar from "../../components/NavBar";
import { createTakePreview } from "../../components/takePreview";
import {
  countOf,
  exportUsesFlac,
  groupBySession,
  membersById,
  takeIsHere,
  takeFileLabel,
  TRACK_CYCLE,
  vaultDate,
  vaultTakeName,
  type SessionGroup,
} from "../../lib/projectViews";
import { timeSigParts } from "../../lib/session";
import { hasProjectRoot } from "../../settings/settings";
import { createListResource, createProjectResource, orEmpty } from "../Project/loaders";
import { vaultCss } from "./vaultCss";
import VaultTakeRow from "./VaultTakeRow";

export default function VaultPage() {
  const params = useParams();
  const auth = useAuth();
  const projectId = () => params.id ?? "";

  const { project, loadError, refetch } = createProjectResource(projectId);
  const { list: takes, error: takesError, refetch: refetchTakes } = createListResource("vault", "takes", projectId, listVault);
  // the project first: without it the takes' reason says little
  const failed = () => loadError() ?? takesError();
  const [members] = createResource(projectId, orEmpty("vault", "members", listMembers));
  // The takes whose file is on this computer, each with that file's name.
  const [files, setFiles] = createSignal<Map<string, string>>(new Map());
  const local = () => new Set(files().keys());
  const [exporting, setExporting] = createSignal<Set<string>>(new Set());
  const [groupBusy, setGroupBusy] = createSignal<Set<string>>(new Set());
  const [collapsed, setCollapsed] = createSignal<Set<string>>(new Set());
  const preview = createTakePreview();

  const withItem = (s: Set<string>, k: string, on: boolean) => {
    const n = new Set(s);
    if (on) n.add(k);
    else n.delete(k);
    return n;
  };

  createEffect(
    on(projectId, async (id) => {
      if (!bridgeAvailable || !id) return;
      try {
        const listed = await listLocalTakeFiles(id);
        if (id === projectId()) setFiles(new Map(listed.map((f) => [f.take_id, takeFileLabel(f.file_name)])));
      } catch (e) {
        console.error("Failed to list local takes:", e);
      }
    }),
  );

  const [exported, setExported] = createSignal<Set<string>>(new Set());
  const here = (t: VaultTake) => takeIsHere(t, auth.state.user?.id, local(), exported());

  const groups = () => groupBySession(takes() ?? []);
  const memberIndex = () => membersById(members() ?? []);

  // One export; the take joins the local set on success.
  const exportOne = async (take: VaultTake, trackNumber: number) => {
    const p = project();
    if (!bridgeAvailable || !p || exporting().has(take.id)) return;
    setExporting((s) => withItem(s, take.id, true));
    try {
      const path = await exportTake({
        projectId: p.id,
        takeId: take.id,
        trackName: take.track_name ?? "",
        trackNumber,
        projectName: p.name,
        bpm: Math.round(p.bpm),
        beatsPerBar: timeSigParts(p.time_sig).n,
        sampleRate: take.sample_rate,
        startFrame: take.start_frame ?? 0,
        compPass: take.comp_pass ?? 1,
        apiUrl: getApiBase(),
        authToken: getToken() ?? "",
        useFlac: exportUsesFlac(p, auth.state.user?.id, take),
      });
      setExported((s) => withItem(s, take.id, true));
      setFiles((m) => new Map(m).set(take.id, takeFileLabel(path)));
    } catch (e) {
      console.error("Sync error:", e);
    } finally {
      setExporting((s) => withItem(s, take.id, false));
    }
  };

  const downloadAll = async (g: SessionGroup) => {
    setGroupBusy((s) => withItem(s, g.key, true));
    try {
      for (const [i, block] of g.tracks.entries()) {
        for (const t of block.takes) if (!here(t)) await exportOne(t, i + 1);
      }
    } finally {
      setGroupBusy((s) => withItem(s, g.key, false));
    }
  };

  const openFolder = async () => {
    let dir: string;
    try {
      dir = await getRecordingDir(projectId());
    } catch (e) {
      console.error("Get recording dir:", e);
      return;
    }
    try {
      await revealInFileBrowser(dir);
    } catch (e) {
      console.error("Open folder:", e);
    }
  };

  // A saved note changes its own row only: reloading the list would rebuild every row and take
  // the focus, and what was typed, from the notes field the user moved to.
  const savedNotes = new Map<string, string>();
  const saveNotes = async (take: VaultTake, text: string) => {
    const before = savedNotes.get(take.id) ?? take.notes ?? "";
    if (text === before) return;
    savedNotes.set(take.id, text);
    try {
      await updateTakeNotes(take.id, text);
    } catch (e) {
      if (savedNotes.get(take.id) === text) savedNotes.set(take.id, before);
      console.warn("[vault] notes not saved:", e);
    }
  };

  return (
    <div class="vault-page">
      <style>{vaultCss}</style>
      <NavBar />
      <Show when={!failed()} fallback={
        <LoadFailed title="This vault can't be opened" message={failed()!} testId="vault-load-error"
          onRetry={() => {
            void refetch();
            void refetchTakes();
          }} />
      }>
      <div class="vault-scroll">
        <div class="vault-inner">
          <nav class="vault-crumbs">
            <A href="/projects">Projects</A>
            <span class="vault-crumb-sep">/</span>
            <A href={`/projects/${projectId()}`}>{project()?.name ?? ""}</A>
            <span class="vault-crumb-sep">/</span>
            <span>Vault</span>
          </nav>
          <header class="vault-header">
            <div class="vault-header-text">
              <h1 class="vault-title">{project()?.name ?? ""} — Vault</h1>
              <Show when={project()}>
                {(p) => (
                  <div class="vault-facts">
                    <span>{p().bpm} BPM</span>
                    <span class="vault-dot">•</span>
                    <span>{p().time_sig}</span>
                    <span class="vault-dot">•</span>
                    <span>{p().sample_rate / 1000}kHz</span>
                  </div>
                )}
              </Show>
            </div>
            <Show when={bridgeAvailable && hasProjectRoot()}>
              <button type="button" class="vault-folder" onClick={() => void openFolder()}>
                Open Folder
              </button>
            </Show>
          </header>
          <Show
            when={groups().length > 0}
            fallback={
              <div class="vault-empty" data-testid="vault-empty">
                <div class="vault-empty-title">No takes found</div>
                <div class="vault-empty-text">Record something to see it here.</div>
              </div>
            }
          >
            <For each={groups()}>
              {(g) => {
                const open = () => !collapsed().has(g.key);
                const missing = () => g.takes.some((t) => !here(t));
                return (
                  <section class="vault-group" data-testid="vault-session" data-session={g.key}>
                    <div
                      class="vault-group-head"
                      role="button"
                      tabIndex={0}
                      onClick={() => setCollapsed((s) => withItem(s, g.key, open()))}
                    >
                      <span class="vault-arrow" classList={{ "vault-arrow-closed": !open() }}>▾</span>
                      <span class="vault-group-title">Session {String(g.number).padStart(2, "0")}</span>
                      <span class="vault-group-meta">
                        {vaultDate(g.date)} • {countOf(g.takes.length, "take")}
                      </span>
                      <span class="vault-spacer" />
                      <Show when={bridgeAvailable && missing()}>
                        <button
                          type="button"
                          class="vault-download-all"
                          disabled={groupBusy().has(g.key)}
                          onClick={(e) => {
                            e.stopPropagation();
                            void downloadAll(g);
                          }}
                        >
                          {groupBusy().has(g.key) ? "Downloading..." : "Download All"}
                        </button>
                      </Show>
                    </div>
                    <Show when={open()}>
                      <div class="vault-tracks">
                        <For each={g.tracks}>
                          {(block, bi) => (
                            <div
                              class="vault-track"
                              data-testid="vault-track"
                              style={{ "border-left-color": TRACK_CYCLE[bi() % TRACK_CYCLE.length] }}
                            >
                              <div class="vault-track-head">
                                <span class="vault-track-name">{block.name}</span>
                                <span class="vault-track-count">
                                  {countOf(block.takes.length, "take")}
                                </span>
                              </div>
                              <For each={block.takes}>
                                {(t) => {
                                  // the file's own name where it is on this computer; else the one an export gives it
                                  const name = () =>
                                    files().get(t.id) ??
                                    vaultTakeName(t, project()?.name ?? "", bi() + 1, project()?.bpm, project()?.time_sig);
                                  const color = () =>
                                    t.recorded_by_accent_color ||
                                    (t.recorded_by ? memberIndex().get(t.recorded_by)?.accent_color : null);
                                  const photo = () => (t.recorded_by ? memberIndex().get(t.recorded_by)?.photo_url : null);
                                  return (
                                    <VaultTakeRow
                                      take={t}
                                      name={name()}
                                      color={color()}
                                      photo={photo()}
                                      playing={preview.playingId() === t.id}
                                      here={here(t)}
                                      exporting={exporting().has(t.id)}
                                      onToggle={() => void preview.toggle(t.id)}
                                      onExport={() => void exportOne(t, bi() + 1)}
                                      onNotes={(text) => void saveNotes(t, text)}
                                    />
                                  );
                                }}
                              </For>
                            </div>
                          )}
                        </For>
                      </div>
                    </Show>
                  </section>
                );
              }}
            </For>
          </Show>
        </div>
      </div>
      </Show>
    </div>
  );
}
