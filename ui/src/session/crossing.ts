// A transport press of this page's and another member's can cross on the way: each page applies
// its own press at once, and the server applies both in the order they reached it. When the
// server tells this page the other's press and only then the echo of its own, its own came last
// there: the page, which now shows the other's, comes back to its own. An echo with no press of
// another's told before it changes nothing, however long after another's press it was made.
import type { SessionSetting } from "../audio/links";

const PRESSES = new Set(["play", "stop", "rewind"]);

let pending: { nonce: string; setting: SessionSetting; crossed: boolean } | null = null;

export function pressSent(nonce: string, setting: SessionSetting): void {
  if (PRESSES.has(setting.type)) pending = { nonce, setting, crossed: false };
}

// Another member's press, told to this page.
export function otherPressTold(setting: SessionSetting): void {
  if (pending && PRESSES.has(setting.type)) pending.crossed = true;
}

// The echo of one of this page's changes: its own press to apply again when another's crossed it.
export function ownEchoed(nonce: unknown): SessionSetting | null {
  if (!pending || pending.nonce !== nonce) return null;
  const { setting, crossed } = pending;
  pending = null;
  return crossed ? setting : null;
}

export function forgetPress(): void {
  pending = null;
}
