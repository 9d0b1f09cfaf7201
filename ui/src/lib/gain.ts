// Gain laws of the faders and the dB text beside them. Fader positions run 0..100.

export function faderToGain(s: number): number {
  const x = s / 100;
  return 2 * x * x;
}

export function gainToFader(g: number): number {
  return 100 * Math.sqrt(Math.max(0, g) / 2);
}

// The fader's cap is this tall; its centre travels from half of it above the bottom of the fader to
// half of it below the top.
export const FADER_CAP_PX = 12;

// A position on the fader's 0.5 grid, within 0..100.
export function faderStep(pos: number): number {
  return Math.min(100, Math.max(0, Math.round(pos * 2) / 2));
}

// The position that puts the cap's centre `above` px over the bottom of a fader `height` px tall.
export function faderPosAt(above: number, height: number): number {
  const travel = height - FADER_CAP_PX;
  if (!(travel > 0)) return 0;
  return faderStep(((above - FADER_CAP_PX / 2) / travel) * 100);
}

// Where a key moves the fader from `pos`, or null for a key the fader leaves alone.
export function faderKey(key: string, pos: number): number | null {
  switch (key) {
    case "ArrowUp":
    case "ArrowRight":
      return faderStep(pos + 0.5);
    case "ArrowDown":
    case "ArrowLeft":
      return faderStep(pos - 0.5);
    case "PageUp":
      return faderStep(pos + 10);
    case "PageDown":
      return faderStep(pos - 10);
    case "Home":
      return 0;
    case "End":
      return 100;
    default:
      return null;
  }
}

export function masterFaderToGain(s: number): number {
  const x = s / 100;
  return x * x;
}

export function masterGainToFader(g: number): number {
  return 100 * Math.sqrt(Math.max(0, g));
}

export function gainToDb(g: number): number {
  return 20 * Math.log10(g);
}

export function dbToGain(db: number): number {
  return Math.pow(10, db / 20);
}

// "-∞" at or below -60 dB, else one decimal with "+" for values >= 0.
export function formatDb(g: number): string {
  if (!(g > 0)) return "-∞";
  const db = gainToDb(g);
  if (db <= -60) return "-∞";
  const text = db.toFixed(1);
  return db >= 0 ? `+${text}` : text;
}
