// Gain laws of the faders and the dB text beside them. Fader positions run 0..100.

export function faderToGain(s: number): number {
  const x = s / 100;
  return 2 * x * x;
}

export function gainToFader(g: number): number {
  return 100 * Math.sqrt(Math.max(0, g) / 2);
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
