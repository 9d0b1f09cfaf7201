// The timeline: the ruler row, one row per track (header and waveform lane), the take lanes of
// tracks with several takes, and the row that adds or imports a track. Owns the wheel (scroll and
// zoom), click-to-seek on the lanes, following the playhead, and the import flow.
import { createEffect, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { audioState, importTrackAudio, setPosition } from "../../audio/audioStore";
import { createTrack, deleteTrack, type TrackRecord } from "../../api/tracks";
import { bridgeAvailable } from "../../bridge";
import { getAudioFileInfo, pickAudioFile } from "../../bridge/commands";
import { toFrame } from "../../lib/frames";
import { clipTo, TRACK_NAME_MAX } from "../../lib/limits";
import { colorForIndex, timeSigParts, trackNameFromPath } from "../../lib/session";
import TimelineRuler from "../../timeline/TimelineRuler";
import { movePlayhead } from "../../timeline/playhead";
import TrackCanvas from "../../timeline/TrackCanvas";
import {
  followPlayhead,
  frameToPixel,
  initTimeline,
  pixelToFrame,
  scrollByPixels,
  snapToGrid,
  timelineState,
  zoom,
} from "../../timeline/timelineState";
import { confirmConversion } from "./confirmConversion";
import { isListening } from "./listening";
import TakeError from "./TakeError";
import TakeLanes from "./TakeLanes";
import TrackHeader from "./TrackHeader";
import TrackMeters from "./TrackMeters";

export interface TimelineViewProps {
  projectId: string;
  projectName: string;
  tracks: TrackRecord[];
  bpm: number;
  timeSig: string;
  sampleRate: number;
  // Reads the track list again; false when it could not (a track just added still shows).
  onTracksChanged: (added?: TrackRecord) => Promise<boolean>;
  isOwner: boolean;
}

const HEADER_WIDTH = 200;
const TRACK_LIST_NOT_RELOADED = "The track was added, but the track list could not be reloaded.";

// Why the track's active take cannot be played, if it cannot.
function activeTakeError(trackId: string): string | undefined {
  const active = audioState.activeTakeId[trackId];
  return audioState.trackTakes[trackId]?.find((t) => t.takeId === active)?.error;
}

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return String(e);
}

export default function TimelineView(props: TimelineViewProps) {
  const [adding, setAdding] = createSignal(false);
  const [importState, setImportState] = createSignal<"idle" | "importing" | "resampling">("idle");
  const [openLanes, setOpenLanes] = createSignal<Set<string>>(new Set());
  const [notice, setNotice] = createSignal<string | null>(null);
  let noticeTimer: ReturnType<typeof setTimeout> | null = null;
  let root!: HTMLDivElement;
  let head!: HTMLDivElement;
  let headerRow!: HTMLDivElement;
  let rows!: HTMLDivElement;

  if (timelineState.viewEndFrame <= 0) {
    initTimeline(props.bpm || 120, timeSigParts(props.timeSig).n, props.sampleRate || 44100);
  }

  // Follow the playhead while the transport runs.
  createEffect(() => {
    const p = audioState.positionFrames;
    if (audioState.playing || audioState.recording) followPlayhead(p);
  });

  // The playhead over all lanes: one element moved by a transform.
  createEffect(() => {
    const x = frameToPixel(audioState.positionFrames);
    movePlayhead(head, x, x >= 0 && x <= timelineState.containerWidth, audioState.playing || audioState.recording);
  });

  const showNotice = (text: string) => {
    setNotice(text);
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => {
      noticeTimer = null;
      setNotice(null);
    }, 6000);
  };
  onCleanup(() => {
    if (noticeTimer !== null) clearTimeout(noticeTimer);
  });

  const toggleLanes = (id: string) => {
    const next = new Set(openLanes());
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpenLanes(next);
  };

  const addTrack = async () => {
    if (adding()) return;
    setAdding(true);
    try {
      const created = await createTrack(props.projectId, { name: `Track ${props.tracks.length + 1}` });
      if (!(await props.onTracksChanged(created))) {
        showNotice(TRACK_LIST_NOT_RELOADED);
      }
    } catch (e) {
      console.error("[track] add failed:", e);
    } finally {
      setAdding(false);
    }
  };

  const importAudio = async () => {
    if (importState() !== "idle") return;
    setImportState("importing");
    let createdId: string | null = null;
    try {
      const path = await pickAudioFile();
      if (!path) return;
      try {
        const info = await getAudioFileInfo(path);
        if (info.sample_rate !== props.sampleRate) {
          const ok = await confirmConversion(
            "Sample Rate Mismatch",
            `This file is ${info.sample_rate}Hz but the project is ${props.sampleRate}Hz. Would you like to convert it to ${props.sampleRate}Hz?`,
          );
          if (!ok) return;
          setImportState("resampling");
        }
      } catch (e) {
        console.error("[import] failed to read file info:", e);
      }
      // A long file name is cut to what the server takes as a track name, before any file work.
      const trackName = clipTo(trackNameFromPath(path), TRACK_NAME_MAX).trim() || "Imported";
      try {
        const created = await createTrack(props.projectId, { name: trackName });
        createdId = created.id;
        await importTrackAudio(created.id, props.projectId, props.sampleRate, { filePath: path }, {
          projectName: props.projectName,
          trackName,
          trackNumber: props.tracks.length + 1,
          bpm: props.bpm,
          beatsPerBar: timeSigParts(props.timeSig).n,
        });
        if (!(await props.onTracksChanged(created))) showNotice(TRACK_LIST_NOT_RELOADED);
      } catch (e) {
        const msg = messageOf(e);
        console.error("[import] failed:", msg);
        if (createdId) {
          try {
            await deleteTrack(createdId);
          } catch {
            // the half-made track stays; the refetch shows it
          }
        }
        void props.onTracksChanged();
        showNotice(`Import failed: ${msg}`);
      }
    } catch (e) {
      console.error("[import] failed:", e);
    } finally {
      setImportState("idle");
    }
  };

  const onWheel = (e: WheelEvent) => {
    if (!e.ctrlKey && !e.metaKey && e.deltaX === 0 && e.deltaY !== 0) return;
    e.preventDefault();
    if (e.ctrlKey || e.metaKey) {
      const left = root.getBoundingClientRect().left + HEADER_WIDTH;
      zoom(e.deltaY > 0 ? 1.15 : 0.87, e.clientX - left);
    } else {
      scrollByPixels(e.deltaX !== 0 ? e.deltaX : e.deltaY);
    }
  };

  onMount(() => {
    root.addEventListener("wheel", onWheel, { passive: false });
    onCleanup(() => root.removeEventListener("wheel", onWheel));
    // The track list's scrollbar takes width from every lane: the ruler row gives up the same
    // width, so the view (measured on the ruler) is as wide as the lanes that show it.
    const ro = new ResizeObserver(() => {
      headerRow.style.paddingRight = `${Math.max(0, rows.offsetWidth - rows.clientWidth)}px`;
    });
    ro.observe(rows);
    onCleanup(() => ro.disconnect());
  });

  const onRowsClick = (e: MouseEvent) => {
    if (!bridgeAvailable || audioState.playing || audioState.recording) return;
    const target = e.target as HTMLElement;
    if (target.closest("button") || target.closest(".th") || target.closest(".tk")) return;
    const area = target.closest(".tl-lane") as HTMLElement | null;
    if (!area) return;
    const x = e.clientX - area.getBoundingClientRect().left;
    void setPosition(toFrame(snapToGrid(pixelToFrame(x)))).catch(() => {});
  };

  const addDisabled = () => adding() || isListening();
  const importLabel = () =>
    importState() === "resampling" ? "Resampling..." : importState() === "importing" ? "Importing..." : "Import Audio";

  return (
    <div class="tl" ref={root} data-testid="timeline">
      <div class="tl-header-row" ref={headerRow}>
        <div class="tl-corner">
          <span class="tl-corner-label">Tracks</span>
          <button type="button" class="tl-add-small" title="Add track" disabled={addDisabled()} onClick={() => void addTrack()}>
            +
          </button>
        </div>
        <TimelineRuler />
      </div>
      <div class="tl-rows" ref={rows} onClick={onRowsClick}>
        <div class="tl-tracks">
          <For each={props.tracks}>
            {(track, i) => {
              const color = () => colorForIndex(i());
              const lanesOpen = () => openLanes().has(track.id);
              return (
                <>
                  <div class="tl-row" data-testid="track-row" data-track-id={track.id}>
                    <TrackHeader
                      track={track}
                      color={color()}
                      onChanged={() => void props.onTracksChanged()}
                      projectId={props.projectId}
                      sampleRate={props.sampleRate}
                      lanesOpen={lanesOpen()}
                      onToggleLanes={() => toggleLanes(track.id)}
                      isOwner={props.isOwner}
                    />
                    <div class="tl-lane">
                      <TrackCanvas trackId={track.id} color={color()} />
                      {/* the track plays its active take: one that cannot be played says so here,
                          where it shows with the take lanes closed (or a single take) */}
                      <Show when={activeTakeError(track.id)}>
                        {(error) => <TakeError class="tl-take-error" testId="track-take-error" error={error()} />}
                      </Show>
                    </div>
                  </div>
                  <Show when={lanesOpen() && (audioState.trackTakes[track.id]?.length ?? 0) > 1}>
                    <TakeLanes trackId={track.id} color={color()} onClose={() => toggleLanes(track.id)} />
                  </Show>
                </>
              );
            }}
          </For>
          <div class="tl-playhead" ref={head} aria-hidden="true" />
          <TrackMeters trackIds={props.tracks.map((t) => t.id)} />
        </div>
        <Show when={props.tracks.length === 0}>
          <div class="tl-empty">
            <span class="tl-empty-title">No tracks yet</span>
            <span>Add a track to record into, or import an audio file as a new track.</span>
          </div>
        </Show>
        <div class="tl-last-row">
            <div class="tl-last-spacer" />
            <button type="button" class="tl-add-track" disabled={addDisabled()} onClick={() => void addTrack()}>
              + Add Track
            </button>
            <button
              type="button"
              class="tl-import"
              classList={{ busy: importState() !== "idle" }}
              disabled={!bridgeAvailable || importState() !== "idle" || isListening()}
              onClick={() => void importAudio()}
            >
              {importLabel()}
            </button>
        </div>
      </div>
      <Show when={notice()}>
        <div class="tl-notice" role="alert">
          <span>{notice()}</span>
          <button type="button" onClick={() => setNotice(null)} aria-label="Close">
            ✕
          </button>
        </div>
      </Show>
    </div>
  );
}
