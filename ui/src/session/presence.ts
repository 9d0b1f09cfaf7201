// Who is in the open session: `sessionState`, with the participant list kept from the server's
// join and leave messages. A join that comes within the quiet time after a leave (a socket that
// dropped and came back) shows once the quiet time is over, unless the user left again meanwhile.
import { createStore } from "solid-js/store";
import type { WsStatus } from "./connection";

export interface Participant {
  user_id: string;
  display_name: string;
}

export interface SessionState {
  participants: Participant[];
  controllerId: string | null;
  controllerName: string | null;
  isConnected: boolean;
  wsStatus: WsStatus;
  // While the socket is being tried again: when the next try is due (ms since the epoch), or null
  // while one is under way.
  retryAt: number | null;
}

const initialState = (): SessionState => ({
  participants: [],
  controllerId: null,
  controllerName: null,
  isConnected: false,
  wsStatus: "disconnected",
  retryAt: null,
});

const [state, setState] = createStore<SessionState>(initialState());
export { setState, state };

const REJOIN_QUIET_MS = 5_000;
// Every name heard in this session: a recorder whose socket dropped is still named while it is away.
const names = new Map<string, string>();
const recentlyLeft = new Map<string, number>();
const heldJoins = new Map<string, ReturnType<typeof setTimeout>>();

function showJoined(id: string, name: string): void {
  recentlyLeft.delete(id);
  names.set(id, name);
  const idx = state.participants.findIndex((x) => x.user_id === id);
  if (idx >= 0) {
    if (state.participants[idx].display_name !== name) setState("participants", idx, "display_name", name);
  } else {
    setState("participants", (list) => [...list, { user_id: id, display_name: name }]);
  }
}

export function participantJoined(id: string, name: string): void {
  const left = recentlyLeft.get(id);
  if (left !== undefined && Date.now() - left < REJOIN_QUIET_MS) {
    clearTimeout(heldJoins.get(id));
    heldJoins.set(
      id,
      setTimeout(() => {
        heldJoins.delete(id);
        if (recentlyLeft.get(id) === left) showJoined(id, name);
      }, left + REJOIN_QUIET_MS - Date.now()),
    );
    return;
  }
  showJoined(id, name);
}

export function participantLeft(id: string): void {
  clearTimeout(heldJoins.get(id));
  heldJoins.delete(id);
  setState("participants", (list) => list.filter((x) => x.user_id !== id));
  recentlyLeft.set(id, Date.now());
}

// Drops the listed participants the server no longer counts as present; answers them.
export function keepPresent(ids: readonly string[]): Participant[] {
  const present = new Set(ids);
  const stale = state.participants.filter((x) => !present.has(x.user_id));
  if (stale.length > 0) setState("participants", (list) => list.filter((x) => present.has(x.user_id)));
  return stale;
}

export function nameOf(userId: string): string {
  return state.participants.find((p) => p.user_id === userId)?.display_name ?? names.get(userId) ?? userId;
}

export function resetPresence(): void {
  recentlyLeft.clear();
  names.clear();
  for (const t of heldJoins.values()) clearTimeout(t);
  heldJoins.clear();
  setState(initialState());
}
