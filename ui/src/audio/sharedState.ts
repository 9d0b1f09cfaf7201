// The project's shared state from the server, applied when a session opens: merged over the
// store, and the engine follows what the store then shows, so that a reply leaving a key out
// never leaves the screen and the engine apart.
import { apiFetch } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { toFrame } from "../lib/frames";
import { commit } from "./commit";
import type { Reader } from "./engineMirror";
import { FIELD_KEYS, fieldSpec, fromSharedState } from "./model";
import { projectPath } from "./persistence";
import { audioState, LOG } from "./state";
import { showRemoteTake } from "./takes";

// The regions as the engine plays them: an empty region is off.
export const regionsAsPlayed = (read: Reader): Reader => (key, id) => {
  if (key === "loopEnabled") return read(key) === true && toFrame(read("loopEndFrame")) > toFrame(read("loopStartFrame"));
  if (key === "punchEnabled") return read(key) === true && toFrame(read("punchOutFrame")) > toFrame(read("punchInFrame"));
  return read(key, id);
};

export async function fetchAndApplySharedState(projectId: string): Promise<void> {
  if (!bridgeAvailable) return;
  let reply: Record<string, unknown>;
  try {
    reply = (await apiFetch("GET", `${projectPath(projectId)}/shared-state`)) as Record<string, unknown>;
  } catch (e) {
    console.error(`${LOG} failed to fetch shared state:`, e);
    return;
  }
  if (!reply || typeof reply !== "object" || Object.keys(reply).length === 0) return;
  if (projectId !== audioState.projectId) return; // the session was left meanwhile

  // every shared field, so that the engine is driven from the merged values
  const merged: Record<string, unknown> = {};
  for (const k of FIELD_KEYS) if (fieldSpec(k).shared && k !== "activeTakeId") merged[k] = audioState[k];
  await commit({ set: { ...merged, ...fromSharedState(reply) } }, "server", {
    noEngine: !audioState.initialized,
    engineView: regionsAsPlayed,
  });

  const active = reply.activeTakeIds && typeof reply.activeTakeIds === "object" ? (reply.activeTakeIds as Record<string, unknown>) : {};
  for (const trackId of Object.keys(active)) {
    const takeId = active[trackId];
    if (typeof takeId !== "string" || audioState.activeTakeId[trackId] === takeId) continue;
    await showRemoteTake(trackId, takeId, true);
  }
  console.log(`${LOG} applied shared state from server`);
}
