// What the session screen lends the store while it is open: the tracks-changed callback (its
// track-list refetch), the view-state extras (mixer layout) and the stop context (how a running
// recording's takes are named). One object, set by the screen while it is open and detached when
// the session ends; the session connection, talkback and the timeline reach the store through
// `links.ts`.
import { getApiBase } from "../api/client";
import { audioState } from "./state";
import type { StopContext, ViewStateExtras } from "./types";

export interface SessionPorts {
  tracksChanged: (() => void) | null;
  viewStateExtras: ViewStateExtras;
  stopContext: (() => StopContext | null) | null;
}

export const ports: SessionPorts = { tracksChanged: null, viewStateExtras: {}, stopContext: null };

export function detachPorts(): void {
  ports.tracksChanged = null;
  ports.stopContext = null;
}

export function setTracksChangedCallback(fn: (() => void) | null): void {
  ports.tracksChanged = fn;
}

export function notifyTracksChanged(): void {
  ports.tracksChanged?.();
}

export function setViewStateExtras(extras: ViewStateExtras): void {
  ports.viewStateExtras = { ...extras };
}

// The session screen tells the store how to name a recording's takes, so that a recording that is
// still running when the session is left (or the sign-in lapses) can be filed properly.
export function setStopContextProvider(fn: (() => StopContext | null) | null): void {
  ports.stopContext = fn;
}

export function currentStopContext(): StopContext {
  const given = ports.stopContext?.();
  if (given) return given;
  return {
    projectId: audioState.projectId ?? "",
    projectName: "Project",
    trackName: "Track",
    trackNumber: 1,
    bpm: audioState.bpm || 120,
    beatsPerBar: audioState.timeSigNumerator || 4,
    apiUrl: getApiBase(),
  };
}
