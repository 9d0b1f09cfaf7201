// Saving the session: the view state on this computer (debounced, 500 ms) and the shared part on
// the server. Nothing is written for a project before its saved state has been restored, so a
// session left while it still opens never overwrites that project's view state with another's.
import { createSignal } from "solid-js";
import { apiFetch } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { saveViewState } from "../bridge/commands";
import { sessionLinks, timelineLinks } from "./links";
import { buildSharedState as sharedOf, buildViewState as viewOf } from "./model";
import { ports } from "./ports";
import { audioState, LOG, setState } from "./state";
import type { ProjectSharedState, SessionViewStateJson } from "./types";

let saveTimer: ReturnType<typeof setTimeout> | null = null;
// The project whose saved state the store now holds; saves go only to it.
let restoredProject: string | null = null;

// Resolves once the opening session's saved state is in the store (at once when none opens).
let restored: Promise<void> = Promise.resolve();
let finishRestore: () => void = () => {};

let holding = false;

// Received changes wait from now until the next `markRestored`.
export function holdChanges(): void {
  if (holding) return;
  holding = true;
  restored = new Promise<void>((r) => (finishRestore = r));
}

export const restorePending = () => holding;

export function beginRestore(): void {
  restoredProject = null;
  setSessionProject(null);
  holdChanges();
}

export function markRestored(projectId: string | null): void {
  restoredProject = projectId;
  setSessionProject(projectId);
  holding = false;
  finishRestore();
}

// The project of the open session (its saved state restored, not yet left), or null.
const [sessionProject, setSessionProject] = createSignal<string | null>(null);
export { sessionProject };

export const whenRestored = () => restored;

const mayWrite = (projectId: string | null): projectId is string =>
  !!projectId && projectId === restoredProject && projectId === audioState.projectId;

export function buildViewState(): SessionViewStateJson {
  return viewOf(audioState, {
    view: timelineLinks.getViewRange(),
    talkbackReceiveVolume: sessionLinks.getTalkbackReceiveVolume(),
    mixerOpen: ports.viewStateExtras.mixerOpen,
    mixerHeight: ports.viewStateExtras.mixerHeight,
    devices: { ...audioState.projectDevices },
  });
}

export function buildSharedState(): ProjectSharedState {
  return sharedOf(audioState);
}

export const projectPath = (projectId: string) => `/projects/${encodeURIComponent(projectId)}`;

export async function writeViewState(projectId: string): Promise<void> {
  if (!mayWrite(projectId)) return;
  await saveViewState(projectId, buildViewState() as unknown as Record<string, unknown>);
  setState("lastSavedAt", Date.now());
}

// Not while the session socket is down: the server's copy then keeps what the others set meanwhile,
// and this participant's own changes are pushed once they have been sent to the others.
async function pushSharedState(projectId: string): Promise<void> {
  if (audioState.playing || audioState.recording || !mayWrite(projectId) || !sessionLinks.isOnline()) return;
  try {
    await apiFetch("PUT", `${projectPath(projectId)}/shared-state`, buildSharedState());
  } catch (e) {
    console.error(`${LOG} failed to push shared state:`, e);
  }
}

// The save (with the push) made now rather than after its pause: a take just filed is its track's
// active take on the server before a fetch of the server's copy that waited for the take reads it.
export async function pushSharedStateNow(): Promise<void> {
  const pid = audioState.projectId;
  if (!bridgeAvailable || !mayWrite(pid)) return;
  cancelPendingSave();
  try {
    await writeViewState(pid);
  } catch (e) {
    console.error(`${LOG} failed to save session state:`, e);
  }
  await pushSharedState(pid);
}

// Whether the save that waits also pushes the shared state: a later save of the view state alone
// (a change received meanwhile) does not take that push back.
let pushDue = false;

export function cancelPendingSave(): void {
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = null;
  pushDue = false;
}

function scheduleSave(push: boolean): void {
  if (!bridgeAvailable || !audioState.projectId) return;
  const withPush = push || (saveTimer !== null && pushDue);
  cancelPendingSave();
  pushDue = withPush;
  const pid = audioState.projectId;
  saveTimer = setTimeout(() => {
    saveTimer = null;
    pushDue = false;
    if (!mayWrite(pid)) return;
    writeViewState(pid).then(
      () => {
        if (withPush) void pushSharedState(pid);
      },
      (e) => console.error(withPush ? `${LOG} failed to save session state:` : `${LOG} failed to save local state:`, e),
    );
  }, 500);
}

export function saveSessionState(): void {
  scheduleSave(true);
}

export function saveSessionStateLocal(): void {
  scheduleSave(false);
}
