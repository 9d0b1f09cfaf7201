// The session screen's keyboard shortcuts, on the whole document while the screen is shown. None
// of them acts while a text field has the focus or with Ctrl / Meta held.
import { onCleanup, onMount } from "solid-js";
import {
  audioState,
  clearLoopRegion,
  clearPunchRegion,
  hasLoopRegion,
  hasPunchRegion,
  play,
  rewind,
  startRecordingSession,
  stepPosition,
  stop,
  stopRecordingSession,
  type StopContext,
  toggleClick,
  toggleLoopActive,
} from "../../audio/audioStore";
import { bridgeAvailable } from "../../bridge";
import { framesPerBeat } from "../../timeline/timelineState";

function typing(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    const nonText = ["button", "checkbox", "radio", "range", "color", "file", "submit", "reset", "image"];
    return !nonText.includes(el.type);
  }
  return (el as HTMLElement).isContentEditable === true;
}


export default function SessionShortcuts(props: { projectId: string; stopContext: () => StopContext }) {
  const onKey = (e: KeyboardEvent) => {
    // The key's own target, not the focus now: Enter in the tempo field closes the field before
    // this listener runs, and must not also stop and rewind.
    const where = e.target instanceof Element ? e.target : document.activeElement;
    if (typing(where) || e.ctrlKey || e.metaKey || !bridgeAvailable) return;
    const run = (fn: () => Promise<unknown>) => {
      e.preventDefault();
      void fn().catch((err) => console.error("[shortcuts]", e.key, err));
    };
    switch (e.key) {
      case " ":
        return run(async () => {
          if (audioState.recording) {
            await stopRecordingSession(props.stopContext());
            await stop();
          } else if (audioState.playing) await stop();
          else await play();
        });
      case "r":
      case "R":
        return run(() => (audioState.recording ? stopRecordingSession(props.stopContext()) : startRecordingSession()));
      case "Enter":
        return run(async () => {
          if (audioState.recording) await stopRecordingSession(props.stopContext());
          await stop();
          await rewind();
        });
      case "l":
      case "L":
        return run(toggleLoopActive);
      case "k":
      case "K":
      case "m":
      case "M":
        return run(toggleClick);
      case "Delete":
      case "Backspace":
        return run(async () => {
          if (hasPunchRegion()) await clearPunchRegion();
          else if (hasLoopRegion()) await clearLoopRegion();
        });
      case "Escape":
        if (hasPunchRegion()) return run(clearPunchRegion);
        if (hasLoopRegion()) return run(clearLoopRegion);
        return;
      case "Home":
        return run(rewind);
      // Quick presses add up: each steps from where the previous one put the playhead.
      case ",":
        return run(() => stepPosition(-framesPerBeat()));
      case ".":
        return run(() => stepPosition(framesPerBeat()));
    }
  };
  onMount(() => document.addEventListener("keydown", onKey));
  onCleanup(() => document.removeEventListener("keydown", onKey));
  return null;
}
