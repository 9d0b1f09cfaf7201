// The project's shared state from the server, applied when a session opens: merged over the
// store, and the engine follows what the store then shows, so that a reply leaving a key out
// never leaves the screen and the engine apart.
import { apiFetch } from "../api/client";
import { bridgeAvailable } from "../bridge";
import { toFrame } from "../lib/frames";
import { commit } from "./commit";
import type { Reader } from "./engineMirror";
import { FIELD_KEYS, fieldSpec, fromSharedState } from "./model";
import { sessionLinks } from "./links";
import { projectPath, saveSessionState } from "./persistence";
import { takeRecoveredChoices } from "./recovery";
import { isCurrent, sessionToken } from "./gate";
import { audioState, LOG } from "./state";
import { showRemoteTake } from "./takes";

// The regions as the engine plays them: an empty region is off.
export const regionsAsPlayed = (read: Reader): Reader => (key, id) => {
  if (key === "loopEnabled") return read(key) === true && toFrame(read("loopEndFrame")) > toFrame(read("loopStartFrame"));
  if (key === "punchEnabled") return read(key) === true && toFrame(read("punchOutFrame")) > toFrame(read("punchInFrame"));
  return read(key, id);
};

// What this participant changed while it could not tell the others: its values are kept over the
// server's (scalar fields, and single entries of the track maps).
export interface KeptFields {
  fields: string[];
  entries: Array<[string, string]>;
}

export async function fetchAndApplySharedState(projectId: string, keep: KeptFields = { fields: [], entries: [] }): Promise<void> {
  if (!bridgeAvailable) return;
  const token = sessionToken();
  let reply: Record<string, unknown>;
  try {
    reply = (await apiFetch("GET", `${projectPath(projectId)}/shared-state`)) as Record<string, unknown>;
  } catch (e) {
    console.error(`${LOG} failed to fetch shared state:`, e);
    return;
  }
  if (!reply || typeof reply !== "object" || Object.keys(reply).length === 0) return;
  if (!isCurrent(token) || projectId !== audioState.projectId) return; // the session was left meanwhile

  // every shared field, so that the engine is driven from the merged values
  const merged: Record<string, unknown> = {};
  for (const k of FIELD_KEYS) if (fieldSpec(k).shared && k !== "activeTakeId") merged[k] = audioState[k];
  Object.assign(merged, fromSharedState(reply));
  for (const k of keep.fields) if (k in merged) merged[k] = audioState[k as keyof typeof audioState];
  for (const [k, id] of keep.entries) {
    if (!(k in merged)) continue;
    const map = { ...(merged[k] as Record<string, unknown>) };
    const mine = (audioState[k as keyof typeof audioState] as Record<string, unknown>)[id];
    if (mine === undefined) delete map[id];
    else map[id] = mine;
    merged[k] = map;
  }
  await commit({ set: merged }, "server", {
    noEngine: !audioState.initialized,
    engineView: regionsAsPlayed,
  });

  const active = reply.activeTakeIds && typeof reply.activeTakeIds === "object" ? (reply.activeTakeIds as Record<string, unknown>) : {};
  // A take recovered at this open is its track's newest: it stays, and the others and the
  // server hear of it as of a choice made here.
  const recovered = takeRecoveredChoices();
  for (const trackId of Object.keys(active)) {
    if (!isCurrent(token)) return;
    const takeId = active[trackId];
    if (typeof takeId !== "string" || audioState.activeTakeId[trackId] === takeId) continue;
    if (keep.entries.some(([k, id]) => k === "activeTakeId" && id === trackId)) continue;
    if (recovered.has(trackId)) continue;
    await showRemoteTake(trackId, takeId, true, token);
  }
  if (!isCurrent(token)) return;
  let told = false;
  for (const [trackId, takeId] of recovered) {
    if (active[trackId] === takeId || audioState.activeTakeId[trackId] !== takeId) continue;
    sessionLinks.sendMixState(trackId, { type: "active_take", take_id: takeId });
    told = true;
  }
  if (told) saveSessionState();
  console.log(`${LOG} applied shared state from server`);
}
