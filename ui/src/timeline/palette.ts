// Every colour the timeline's canvases use, in one place, and the two ways a track's own colour
// is turned into canvas colour text.

export const DEFAULT_TRACK_COLOR = "#e94560";

export interface RegionColors {
  rgb: string; // red, green, blue of the shading
  alphaOn: number;
  alphaOff: number;
  edgeOn: string;
  edgeOff: string;
}

export const palette = {
  loop: { rgb: "230, 184, 0", alphaOn: 0.3, alphaOff: 0.12, edgeOn: "#e6b800", edgeOff: "rgba(230, 184, 0, 0.5)" } as RegionColors,
  punch: { rgb: "255, 107, 107", alphaOn: 0.25, alphaOff: 0.1, edgeOn: "#ff6b6b", edgeOff: "rgba(255, 107, 107, 0.5)" } as RegionColors,
  // the loop as the lanes shade it
  laneLoop: "rgba(230, 184, 0, 0.08)",
  rulerMajor: "rgba(255,255,255,0.35)",
  rulerLabel: "rgba(255,255,255,0.6)",
  rulerMinor: "rgba(255,255,255,0.12)",
  laneBar: "rgba(255,255,255,0.1)",
  laneBeat: "rgba(255,255,255,0.04)",
  channelDivider: "rgba(255, 255, 255, 0.12)",
  channelLetter: "rgba(255, 255, 255, 0.2)",
  // red, green, blue of the take being recorded; its alpha pulses for a listener
  recording: "233, 69, 96",
};

function components(hex: string): [number, number, number] {
  const m = /^#?([0-9a-f]{2})?([0-9a-f]{2})?([0-9a-f]{2})?/i.exec(hex);
  const c = (s: string | undefined) => (s === undefined ? 200 : parseInt(s, 16));
  return m ? [c(m[1]), c(m[2]), c(m[3])] : [200, 200, 200];
}

export function hexToRgba(hex: string, alpha: number): string {
  const [r, g, b] = components(hex);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// The colour lightened 60 % towards white: the fill of a waveform.
export function lightened(hex: string, alpha: number): string {
  const [r, g, b] = components(hex).map((v) => Math.round(v + (255 - v) * 0.6));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

export const recordingColor = (alpha: number) => `rgba(${palette.recording}, ${alpha})`;
