// The takes of the other participants: a full synchronisation when a session opens, one download
// when the server announces a take (three attempts, then listed as failed and retried at the
// next synchronisation), and downloads deferred while playing on a track that already has audio.
import { batch } from "solid-js";
import { produce } from "solid-js/store";
import { getApiBase, getToken } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { downloadSingleTake, listLocalTakeIds, syncProjectTakes } from "../bridge/commands";
import type { LocalTake } from "../bridge/records";
import { trackLoaded } from "./engineMirror";
import { errorText, waveformOf } from "./model";
import { audioState, deleteMapEntry, LOG, replaceMap, setMapEntry, setState } from "./state";
import { saveSessionStateLocal } from "./persistence";
import { isQueued } from "./uploadQueue";
import { isCurrent, sessionToken } from "./gate";

// Per session: takes recorded or imported here in the last minute, the tracks of the failed
// downloads, and the downloads deferred until the next stop. A session's end forgets them all.
let ownTakes = new Set<string>();
const failedDownloadTracks = new Map<string, string>();
let deferredDownloads: Array<{ projectId: string; takeId: string; trackId: string }> = [];
export function resetDownloads(): void {
  ownTakes = new Set();
  failedDownloadTracks.clear();
  deferredDownloads = [];
  replaceMap("failedDownloads", {});
}

export function markTakeUploaded(takeId: string): void {
  const own = ownTakes;
  own.add(takeId);
  setTimeout(() => own.delete(takeId), 60_000);
}

export function appendTake(t: LocalTake, makeActive: boolean): void {
  const wf = waveformOf(t, t.start_frame);
  batch(() => {
    setState(
      produce((s) => {
        const list = (s.trackTakes[t.track_id] ??= []);
        if (!list.some((x) => x.takeId === t.take_id)) {
          list.push({ takeId: t.take_id, trackId: t.track_id, waveform: { ...wf }, wavPath: t.wav_path });
        }
      }),
    );
    if (makeActive) {
      setMapEntry("trackWaveforms", t.track_id, wf);
      setMapEntry("activeTakeId", t.track_id, t.take_id);
    }
  });
  // The take that now plays is the one this computer opens with next time.
  if (makeActive) saveSessionStateLocal();
}

export async function syncRemoteTakes(projectId: string, trackIds: string[]): Promise<void> {
  if (!bridgeAvailable || trackIds.length === 0) return;
  const token = getToken();
  if (!token) return;
  // Only the open project's takes reach its engine; work of a session left meanwhile stops at
  // its next step.
  if (projectId !== audioState.projectId) return;
  const session = sessionToken();
  const alive = () => isCurrent(session) && projectId === audioState.projectId;
  const base = getApiBase();
  console.log(`${LOG} syncRemoteTakes: ${trackIds.length} tracks, api ${base}, token present: true`);
  setState({ syncStatus: "syncing", syncMessage: "Syncing takes..." });
  try {
    const r = await syncProjectTakes(projectId, trackIds, base, token);
    if (!alive()) return;
    console.log(
      `${LOG} sync complete: ${r.downloaded} downloaded, ${r.already_local} already local, ${r.total_remote} total remote`,
    );
    for (const t of r.synced_takes) {
      appendTake(t, true);
      deleteMapEntry("failedDownloads", t.take_id);
      failedDownloadTracks.delete(t.take_id);
    }
    for (const id of new Set(r.synced_takes.map((t) => t.track_id))) await trackLoaded(id);
    if (!alive()) return;
    setState({
      syncStatus: "done",
      syncMessage: r.downloaded > 0 ? `Synced ${r.downloaded} take${r.downloaded > 1 ? "s" : ""}` : "",
    });
  } catch (e) {
    if (!alive()) return;
    console.error(`${LOG} sync failed:`, e);
    setState({ syncStatus: "error", syncMessage: "Sync failed" });
  }
  const retry = Object.keys(audioState.failedDownloads);
  if (retry.length > 0) {
    console.log(`${LOG} retrying ${retry.length} previously failed download(s)`);
    for (const takeId of retry) {
      if (!alive()) return;
      const trackId = failedDownloadTracks.get(takeId);
      if (!trackId) {
        console.warn(`${LOG} cannot retry failed download for take ${takeId}: unknown trackId`);
        continue;
      }
      await downloadNewTake(projectId, takeId, trackId);
    }
  }
}

// A take is this participant's own while it was recorded or imported here in the last minute,
// while the upload queue holds it, or while the project's manifest lists it as a local file: its
// lossy proxy must never replace the original.
async function isOwnTake(projectId: string, takeId: string): Promise<boolean> {
  if (ownTakes.has(takeId) || isQueued(takeId)) return true;
  try {
    return (await listLocalTakeIds(projectId)).includes(takeId);
  } catch {
    return false;
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function downloadNewTake(projectId: string, takeId: string, trackId: string): Promise<void> {
  if (!bridgeAvailable) return;
  // A take of another project (an announcement or retry from a session already left) never
  // reaches this session's engine.
  if (projectId !== audioState.projectId) return;
  const session = sessionToken();
  const alive = () => isCurrent(session);
  if (await isOwnTake(projectId, takeId)) {
    console.log(`${LOG} skipping download of our own take:`, takeId);
    return;
  }
  if (!alive()) return;
  if ((audioState.trackTakes[trackId] ?? []).some((t) => t.takeId === takeId)) {
    console.log(`${LOG} take already exists locally, skipping:`, takeId);
    return;
  }
  if (audioState.trackWaveforms[trackId] && (audioState.playing || audioState.recording)) {
    console.log(`${LOG} deferring take download during playback (track already loaded):`, takeId);
    if (!deferredDownloads.some((d) => d.takeId === takeId)) deferredDownloads.push({ projectId, takeId, trackId });
    return;
  }
  const token = getToken();
  if (!token) return;
  const attempts = 3;
  for (let k = 1; k <= attempts; k++) {
    if (!alive()) return;
    try {
      const t = await downloadSingleTake(projectId, takeId, trackId, getApiBase(), token);
      if (!alive()) return;
      console.log(`${LOG} downloaded new take:`, takeId);
      deleteMapEntry("failedDownloads", takeId);
      failedDownloadTracks.delete(takeId);
      appendTake(t, true);
      await trackLoaded(t.track_id);
      return;
    } catch (e) {
      if (k < attempts) {
        const delay = 1000 * 2 ** (k - 1) + Math.floor(Math.random() * 1000);
        console.warn(`${LOG} download attempt ${k}/${attempts} failed for take ${takeId}, retrying in ${delay}ms...`);
        await sleep(delay);
      } else if (alive()) {
        console.error(`${LOG} failed to download take after ${attempts} attempts:`, e);
        setMapEntry("failedDownloads", takeId, errorText(e, String(e)));
        failedDownloadTracks.set(takeId, trackId);
      }
    }
  }
}

// After a stop: each take deferred so far is tried once, in order. One deferred again (playback
// started meanwhile) waits for the next stop instead of being tried in a loop.
export async function runDeferredDownloads(): Promise<void> {
  const due = deferredDownloads;
  deferredDownloads = [];
  for (const d of due) {
    console.log(`${LOG} processing deferred download:`, d.takeId);
    await downloadNewTake(d.projectId, d.takeId, d.trackId);
  }
}
