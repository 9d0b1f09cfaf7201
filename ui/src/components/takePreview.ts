// One take playing at a time per screen: the Opus proxy from its presigned address. A preview
// keeps playing when its screen is left.
import { createSignal } from "solid-js";
import { getTakeDownloadUrl } from "../api/vault";

export interface TakePreview {
  playingId: () => string | null;
  toggle: (takeId: string) => Promise<void>;
}

export function createTakePreview(): TakePreview {
  const [playingId, setPlayingId] = createSignal<string | null>(null);
  let player: HTMLAudioElement | null = null;
  let request = 0;

  const toggle = async (takeId: string) => {
    if (playingId() === takeId) {
      player?.pause();
      setPlayingId(null);
      return;
    }
    const mine = ++request;
    try {
      const { download_url } = await getTakeDownloadUrl(takeId, "opus");
      // A later press meanwhile wins.
      if (mine !== request) return;
      const audio = new Audio(download_url);
      audio.dataset.takeId = takeId;
      player?.pause();
      player = audio;
      setPlayingId(takeId);
      audio.addEventListener("ended", () => {
        if (player === audio) setPlayingId(null);
      });
      await audio.play();
    } catch (e) {
      console.error("Playback error:", e);
      if (mine === request) setPlayingId(null);
    }
  };

  return { playingId, toggle };
}
