// Pure helpers of the session screen: track colours, the transport's position texts, the tempo
// and time-signature entries, input choices, knob values and device-name comparison.
import type { InputAssignment } from "../bridge/records";
import { inRange } from "../session/protocol";

export const colorPalette = ["#5856d6", "#ff9f0a", "#30d158", "#ff453a", "#0a84ff", "#bf5af2", "#ff375f", "#64d2ff"];

export const colorForIndex = (i: number) => colorPalette[((i % 8) + 8) % 8];

export function colorForUser(userId: string): string {
  let h = 0;
  for (let i = 0; i < userId.length; i++) h = (h * 31 + userId.charCodeAt(i)) | 0;
  return colorPalette[Math.abs(h) % 8];
}

// "5.3": bar and beat counted from 1.
export function barBeatText(frames: number, sampleRate: number, bpm: number, numerator: number): string {
  const tempo = bpm || 120;
  const n = numerator || 4;
  const beats = frames / (sampleRate / (tempo / 60));
  return `${Math.floor(beats / n) + 1}.${Math.floor(beats % n) + 1}`;
}

// "2:05.4": whole minutes and seconds with one decimal.
export function clockText(frames: number, sampleRate: number): string {
  const seconds = frames / (sampleRate || 44100);
  const m = Math.floor(seconds / 60);
  const rest = (seconds - m * 60).toFixed(1).padStart(4, "0");
  return `${m}:${rest}`;
}

// The tempo typed into the tempo field: the integer at the start of the text, within the tempo
// range every participant accepts (20..999).
export function parseTempo(text: string): number | null {
  const v = parseInt(text, 10);
  if (!inRange("bpm", v)) return null;
  return v;
}

// "n/d" with whole numbers in the time-signature range every participant and the server accept
// (1..99); anything else is refused.
export function parseTimeSig(text: string): { n: number; d: number } | null {
  const parts = text.split("/");
  if (parts.length !== 2) return null;
  const nums = parts.map((p) => p.trim());
  if (!nums.every((p) => /^\d+$/.test(p))) return null;
  const [n, d] = nums.map((p) => Number(p));
  if (!inRange("timeSig", n) || !inRange("timeSig", d)) return null;
  return { n, d };
}

// The numerator and denominator of a project's "n/d" text (each 4 when missing or not a number).
export function timeSigParts(timeSig: string | null | undefined): { n: number; d: number } {
  const [a, b] = (timeSig ?? "").split("/");
  const n = parseInt(a ?? "", 10);
  const d = parseInt(b ?? "", 10);
  return { n: n > 0 ? n : 4, d: d > 0 ? d : 4 };
}

// The name of a track imported from a file: the base name without a final ".wav".
export function trackNameFromPath(path: string): string {
  const base = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const name = base.replace(/\.wav$/i, "");
  return name || "Imported";
}

export function inputLabel(a: InputAssignment | undefined): string {
  if (!a) return "In 1";
  if (a.type === "none") return "None";
  if (a.type === "stereo") return `In ${a.left + 1}-${a.right + 1}`;
  return `In ${a.channel + 1}`;
}

export function inputOptions(channelCount: number): InputAssignment[] {
  const count = channelCount || 2;
  const out: InputAssignment[] = [{ type: "none" }];
  for (let c = 0; c < count; c++) out.push({ type: "mono", channel: c });
  for (let c = 0; c < count - 1; c += 2) out.push({ type: "stereo", left: c, right: c + 1 });
  return out;
}

export function sameInputAssignment(a: InputAssignment | undefined, b: InputAssignment | undefined): boolean {
  if (!a || !b || a.type !== b.type) return false;
  if (a.type === "mono" && b.type === "mono") return a.channel === b.channel;
  if (a.type === "stereo" && b.type === "stereo") return a.left === b.left && a.right === b.right;
  return true;
}

export interface KnobSpec {
  min: number;
  max: number;
  rate: number; // value per pixel of upward movement
  round: (v: number) => number;
}

export const TRIM_KNOB: KnobSpec = { min: -6, max: 12, rate: 0.15, round: (v) => Math.round(v * 10) / 10 };
export const PAN_KNOB: KnobSpec = { min: -100, max: 100, rate: 1.5, round: (v) => Math.round(v) };
export const LEVEL_KNOB: KnobSpec = { min: 0, max: 1, rate: 0.005, round: (v) => v };

// The knob's value after a drag of dy pixels (positive = upward) from a start value.
export function knobDrag(spec: KnobSpec, start: number, dy: number): number {
  return spec.round(Math.min(spec.max, Math.max(spec.min, start + dy * spec.rate)));
}

export const knobAngle = (spec: KnobSpec, v: number) => ((v - spec.min) / (spec.max - spec.min)) * 270 - 135;

export function trimLabel(db: number): string {
  if (db === 0) return "0dB";
  return `${db > 0 ? "+" : ""}${Math.round(db)}dB`;
}

export const trimTitle = (db: number) => `Trim: ${db > 0 ? "+" : ""}${db.toFixed(1)} dB`;

export function panLabel(p: number): string {
  if (p === 0) return "C";
  return p < 0 ? `L${-p}` : `R${p}`;
}

// Device names compared without words like "Input" or "Speakers", so the two halves of one
// interface count as the same device.
export function normalizeDeviceName(name: string): string {
  return name.replace(/\s*(microphone|speakers|input|output|mic)s?\s*/gi, "").trim().toLowerCase();
}

export function mixedDevices(input: string | null, output: string | null): boolean {
  if (!input || !output) return false;
  return normalizeDeviceName(input) !== normalizeDeviceName(output);
}
