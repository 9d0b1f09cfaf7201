// The recording session screen: starts the engine for the project, restores its view, and shows
// the header, the transport bar, the timeline, the mixer drawer and the participant bar, and joins
// the session's connection and its talkback room.
import { useNavigate, useParams } from "@solidjs/router";
import { createEffect, createResource, createSignal, on, onCleanup, onMount, Show } from "solid-js";
import { createProjectResource, orEmpty } from "../Project/loaders";
import {
  applyTransportSnapshot,
  audioState,
  beginSession,
  cleanupAudio,
  endOpening,
  fetchAndApplySharedState,
  initEngine,
  setStopContextProvider,
  setTracksChangedCallback,
  setViewStateExtras,
  type StopContext,
  syncRemoteTakes,
  updateClickTempo,
} from "../../audio/audioStore";
import { getApiBase } from "../../api/client";
import { getProject } from "../../api/projects";
import { getTalkbackGrant } from "../../api/talkback";
import { listTracks, type TrackRecord } from "../../api/tracks";
import { useAuth } from "../../auth/AuthProvider";
import { bridgeAvailable } from "../../bridge";
import InviteDialog from "../../components/InviteDialog";
import { setManifestProjectInfo } from "../../bridge/commands";
import { timeSigParts } from "../../lib/session";
import "../../session/relay";
import {
  connectToSession,
  consumeTransportSnapshot,
  disconnectFromSession,
  setTrackIdsProvider,
} from "../../session/session";
import { connectToLiveKit, disconnectFromLiveKit } from "../../session/talkback";
import { setViewRange } from "../../timeline/timelineState";
import AudioSettingsPanel from "./AudioSettingsPanel";
import SessionLine, { sessionLineCss } from "./SessionLine";
import { sharedLocked } from "./listening";
import MixerDrawer from "./Mixer";
import ParticipantBar, { participantBarCss } from "./ParticipantBar";
import { sessionCss } from "./sessionCss";
import SessionShortcuts from "./SessionShortcuts";
import TimelineView from "./TimelineView";
import TransportBar from "./TransportBar";

// The numerator before "/" of a project's time signature; 4 when missing, zero or not a number.
export function beatsPerBarOf(timeSig: string | undefined): number {
  return timeSigParts(timeSig).n;
}

export default function SessionPage() {
  const params = useParams();
  const navigate = useNavigate();
  const auth = useAuth();
  const projectId = () => params.id ?? "";

  // A project that is missing or not this user's shows why, with the way back, instead of
  // loading for ever; a track list that fails to load is an empty one.
  const { project, loadError, mutate: setProject } = createProjectResource(projectId);
  const [tracks, { mutate: setTracks }] = createResource(projectId, orEmpty("session", "tracks", listTracks));
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [inviteOpen, setInviteOpen] = createSignal(false);
  const [engineLoading, setEngineLoading] = createSignal(true);
  const [mixerOpen, setMixerOpen] = createSignal(false);
  const [mixerHeight, setMixerHeight] = createSignal(250);

  const trackList = (): TrackRecord[] => tracks.latest ?? [];
  const isOwner = () => !!project.latest && project.latest.owner_id === auth.state.user?.id;

  const stopContext = (): StopContext => {
    const p = project.latest;
    const list = trackList();
    const idx = list.findIndex((t) => t.id === audioState.currentRecTrackId);
    return {
      projectId: projectId(),
      projectName: p?.name ?? "Project",
      trackName: idx >= 0 ? list[idx].name : "Track",
      trackNumber: idx >= 0 ? idx + 1 : 1,
      bpm: p?.bpm ?? 120,
      beatsPerBar: beatsPerBarOf(p?.time_sig),
      apiUrl: getApiBase(),
    };
  };

  // The track list read again; false when it could not be. A track just added (`added`) shows
  // even then: the server has it, and only the list failed to come back.
  const reloadTracks = async (added?: TrackRecord): Promise<boolean> => {
    const id = projectId();
    try {
      const list = await listTracks(id);
      if (id === projectId()) setTracks(list);
      return true;
    } catch (e) {
      console.error("[project] failed to reload the track list:", e);
      if (added && id === projectId() && !trackList().some((t) => t.id === added.id)) setTracks([...trackList(), added]);
      return false;
    }
  };
  const refetch = () => void reloadTracks();

  // Set once the screen is left: a talkback grant that arrives after that joins no room.
  let left = false;
  const joinTalkback = async (id: string) => {
    try {
      const grant = await getTalkbackGrant(id);
      if (left) return;
      await connectToLiveKit(grant.url, grant.token);
    } catch (e) {
      console.warn("[project] LiveKit not available:", e instanceof Error ? e.message : e);
    }
  };

  onMount(() => {
    setTrackIdsProvider(() => trackList().map((t) => t.id));
    // Before the socket opens: what the others send from now on waits for this session's restore.
    beginSession();
    connectToSession(projectId());
    setTracksChangedCallback(refetch);
    setStopContextProvider(stopContext);
    if (!bridgeAvailable) {
      setEngineLoading(false);
      return;
    }
    void (async () => {
      const id = projectId();
      // Each step waits; one that comes back after the screen was left goes no further.
      const gone = () => left;
      try {
        const fresh = await getProject(id);
        if (gone()) return;
        setProject(fresh);
        // Not waited for: the native half runs it off its main thread before the saved takes'
        // load (both read the manifest, in call order), so the engine starts meanwhile.
        setManifestProjectInfo(id, fresh.name, fresh.bpm, fresh.time_sig, fresh.sample_rate).catch(() => {
          // the manifest keeps its old project info
        });
        const saved = await initEngine(fresh.sample_rate, id);
        if (gone()) return;
        const sig = timeSigParts(fresh.time_sig);
        await updateClickTempo(fresh.bpm, sig.n, sig.d);
        if (gone()) return;
        if (saved) {
          if (saved.viewStartFrame || saved.viewEndFrame) setViewRange(saved.viewStartFrame ?? 0, saved.viewEndFrame ?? 0);
          if (typeof saved.mixerOpen === "boolean") setMixerOpen(saved.mixerOpen);
          if (typeof saved.mixerHeight === "number" && saved.mixerHeight > 0) setMixerHeight(saved.mixerHeight);
        }
        const list = await listTracks(id);
        if (gone()) return;
        setTracks(list);
        if (list.length > 0) await syncRemoteTakes(id, list.map((t) => t.id));
        if (gone()) return;
        await fetchAndApplySharedState(id);
        if (gone()) return;
        const snapshot = consumeTransportSnapshot();
        if (snapshot) await applyTransportSnapshot(snapshot.playing, snapshot.positionFrame);
        if (!left) void joinTalkback(id);
      } catch (e) {
        console.error("[project] failed to open the session:", e);
      } finally {
        if (!left) endOpening();
        setEngineLoading(false);
      }
    })();
  });

  // The tempo and metre of the session change through the store (this page's entries and the
  // other participants' "set_tempo"): the project record the screen shows follows them.
  createEffect(
    on(
      [() => audioState.bpm, () => audioState.timeSigNumerator, () => audioState.timeSigDenominator],
      ([bpm, n, d]) => {
        const p = project.latest;
        if (!p || !(bpm > 0) || !(n > 0) || !(d > 0)) return;
        const timeSig = `${n}/${d}`;
        if (p.bpm !== bpm || p.time_sig !== timeSig) setProject({ ...p, bpm, time_sig: timeSig });
      },
      { defer: true },
    ),
  );

  createEffect(on([mixerOpen, mixerHeight], ([open, height]) => setViewStateExtras({ mixerOpen: open, mixerHeight: height })));

  onCleanup(() => {
    left = true;
    disconnectFromSession();
    setTrackIdsProvider(null);
    setTracksChangedCallback(null);
    void cleanupAudio();
    setStopContextProvider(null);
    void disconnectFromLiveKit().catch(() => {});
  });

  return (
    <div class="ss" data-testid="session-screen">
      <style>{sessionCss}</style>
      <style>{participantBarCss}</style>
      <style>{sessionLineCss}</style>
      {/* Listening from the moment the screen opens: a key pressed before the project arrives counts. */}
      <SessionShortcuts projectId={projectId()} stopContext={stopContext} />
      <Show when={project.latest} fallback={
        <Show when={loadError()} fallback={<div class="ss-loading-text">Loading...</div>}>
          <div class="ss-load-error" role="alert" data-testid="session-load-error">
            <h2>This session can't be opened</h2>
            <p>{loadError()}</p>
            <button type="button" class="ss-load-back" onClick={() => navigate("/projects")}>Back to projects</button>
          </div>
        </Show>
      }>
        {(p) => (
          <>
            <header class="ss-header">
              <button type="button" class="ss-back" title="Back to project" onClick={() => navigate(`/projects/${projectId()}`)}>
                <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
                  stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M15 18l-6-6 6-6" /></svg>
              </button>
              <h1 class="ss-title">{p().name}</h1>
              <span class="ss-subtitle">Session</span>
              <div class="ss-spacer" />
              <Show when={bridgeAvailable}>
                <button type="button" class="ss-gear" title="Audio settings" onClick={() => setSettingsOpen(true)}>
                  <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
                    stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
                    <circle cx="12" cy="12" r="3" />
                    <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
                  </svg>
                </button>
              </Show>
            </header>
            <SessionLine />
            <TransportBar projectId={projectId()} bpm={p().bpm} timeSig={p().time_sig} sampleRate={p().sample_rate}
              stopContext={stopContext} />
            <TimelineView
              projectId={projectId()}
              projectName={p().name}
              tracks={trackList()}
              bpm={p().bpm}
              timeSig={p().time_sig}
              sampleRate={p().sample_rate}
              onTracksChanged={reloadTracks}
              isOwner={isOwner()}
            />
            <MixerDrawer
              tracks={trackList()}
              height={mixerHeight()}
              open={mixerOpen()}
              onHeightChange={setMixerHeight}
              onToggle={() => setMixerOpen(!mixerOpen())}
              listening={sharedLocked}
            />
            <ParticipantBar isOwner={isOwner()} onInvite={() => setInviteOpen(true)} />
          </>
        )}
      </Show>
      <Show when={inviteOpen()}>
        <InviteDialog projectId={projectId()} projectName={project.latest?.name ?? ""} onClose={() => setInviteOpen(false)} />
      </Show>
      <Show when={settingsOpen()}>
        <AudioSettingsPanel onClose={() => setSettingsOpen(false)} />
      </Show>
      <Show when={engineLoading() && bridgeAvailable && !loadError()}>
        <div class="ss-overlay" data-testid="session-loading">
          <div class="ss-spinner" />
          <span>Loading project...</span>
        </div>
      </Show>
    </div>
  );
}
