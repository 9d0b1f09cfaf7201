// A transport press of this page's and another member's can cross on the way: each page applies
// its own press at once, and the server applies both in the order they reached it, and tells each
// with the whole transport it leaves (playing or not, and where). When the server tells this page
// the other's press and only then the echo of its own, its own came last there: the page, which now
// shows the other's, comes back to its own. An echo with no press of another's told before it
// changes nothing, however long after another's press it was made. Seeks are presses too; the
// position a playing page reports now and then is not.
import type { SessionSetting } from "../audio/links";

const PRESSES = new Set(["play", "stop", "rewind", "set_position"]);

// The transport as a press leaves it, told with it.
export interface TransportAfter {
  playing: boolean;
  position_frame: number;
}

let pending: { nonce: string; setting: SessionSetting; transport: TransportAfter | null; crossed: boolean } | null = null;
// The newest place in the server's order of the transport changes this page has heard of.
let seenSeq = 0;

export function pressSent(nonce: string, setting: SessionSetting, transport: TransportAfter | null = null): void {
  if (PRESSES.has(setting.type)) pending = { nonce, setting, transport, crossed: false };
}

// Whether a press of this page's waits for its echo.
export const pressPending = () => pending !== null;

export function transportSeen(seq: unknown): void {
  if (typeof seq === "number" && Number.isFinite(seq) && seq > seenSeq) seenSeq = seq;
}

export const lastTransportSeq = () => seenSeq;

// Another member's press, told to this page.
export function otherPressTold(setting: SessionSetting): void {
  if (pending && PRESSES.has(setting.type)) pending.crossed = true;
}

// The echo of one of this page's changes: its own press to apply again when another's crossed it.
export function ownEchoed(nonce: unknown): { setting: SessionSetting; transport: TransportAfter | null } | null {
  if (!pending || pending.nonce !== nonce) return null;
  const { setting, transport, crossed } = pending;
  pending = null;
  return crossed ? { setting, transport } : null;
}

export function forgetPress(): void {
  pending = null;
  seenSeq = 0;
}
