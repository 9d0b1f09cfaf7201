// The profile form's values, its clean/dirty test and the update it sends.
import { DEFAULT_ACCENT } from "./format";

export const TEXT_FIELDS = [
  "display_name",
  "full_legal_name",
  "location",
  "bio",
  "primary_instrument",
  "ipn",
  "isni",
  "ipi",
] as const;
export type TextField = (typeof TEXT_FIELDS)[number];

export interface ProfileFormValues {
  display_name: string;
  accent_color: string;
  full_legal_name: string;
  location: string;
  bio: string;
  primary_instrument: string;
  additional_instruments: string[];
  roles: string[];
  ipn: string;
  isni: string;
  ipi: string;
}

export const INSTRUMENTS = [
  "Guitar", "Bass", "Drums", "Keys", "Vocals", "Synth", "Violin", "Cello",
  "Trumpet", "Saxophone", "Flute", "Piano", "Percussion", "Turntables", "Production", "Other",
];
export const STUDIO_ROLES = [
  "Producer", "Mix Engineer", "Mastering Engineer", "Songwriter",
  "Arranger", "Composer", "Session Musician", "Artist",
];
export const ACCENT_COLORS = [
  "#acc7ff", "#5856d6", "#ff9f0a", "#30d158", "#ff453a",
  "#0a84ff", "#bf5af2", "#ff375f", "#64d2ff", "#ffd47c",
];

const text = (v: unknown) => (typeof v === "string" ? v : "");
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function formFromProfile(p: Record<string, unknown> | null | undefined): ProfileFormValues {
  const color = text(p?.accent_color);
  return {
    display_name: text(p?.display_name),
    accent_color: color || DEFAULT_ACCENT,
    full_legal_name: text(p?.full_legal_name),
    location: text(p?.location),
    bio: text(p?.bio),
    primary_instrument: text(p?.primary_instrument),
    additional_instruments: list(p?.additional_instruments),
    roles: list(p?.roles),
    ipn: text(p?.ipn),
    isni: text(p?.isni),
    ipi: text(p?.ipi),
  };
}

// Lists compare with their order, as JSON text.
export function isDirty(current: ProfileFormValues, baseline: ProfileFormValues | null): boolean {
  if (!baseline) return false;
  return (Object.keys(baseline) as Array<keyof ProfileFormValues>).some(
    (k) => JSON.stringify(current[k]) !== JSON.stringify(baseline[k]),
  );
}

export const DISPLAY_NAME_REQUIRED = "Display Name is required";

/**
 * Why the form cannot be saved as it is, or null. The name is required: an update without it
 * keeps the stored one, so a cleared name would read "Saved" and change nothing.
 */
export function profileFormProblem(current: ProfileFormValues): string | null {
  return current.display_name.trim() === "" ? DISPLAY_NAME_REQUIRED : null;
}

/** The body of the profile update: every text field left empty is left out; colour and lists always go. */
export function buildProfileUpdate(current: ProfileFormValues): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const k of TEXT_FIELDS) {
    if (current[k].length > 0) out[k] = current[k];
  }
  out.accent_color = current.accent_color;
  out.additional_instruments = [...current.additional_instruments];
  out.roles = [...current.roles];
  return out;
}

export const FIELD_LABELS: Record<string, string> = {
  display_name: "Display Name",
  accent_color: "Accent Color",
  full_legal_name: "Legal Name",
  location: "Location",
  bio: "Bio",
  primary_instrument: "Primary Instrument",
  additional_instruments: "Additional Instruments",
  roles: "Studio Roles",
  ipn: "IPN",
  isni: "ISNI",
  ipi: "IPI",
};

/**
 * The form field a refused update names, by its label: the server's 400 text carries the key
 * ("body/bio must NOT have more than 2000 characters", "display_name must not be blank").
 */
export function refusedFieldOf(message: string): string | null {
  const m = /(?:^|[\s/.])([a-z_]+)\b/g;
  for (const hit of message.matchAll(m)) {
    const label = FIELD_LABELS[hit[1]];
    if (label) return label;
  }
  return null;
}

/** The text shown when a save fails: the refused field when the server named one. */
export function saveErrorText(status: number | undefined, message: string): string {
  const field = status === 400 ? refusedFieldOf(message) : null;
  return field ? `Failed to save: ${field} was refused` : "Failed to save";
}

/** A photo the upload can label: the browser must know its image type. */
export const photoTypeKnown = (type: string) => /^image\/[a-z0-9.+-]+$/i.test(type);

/** Adds the item when it isn't in the list, else removes it; a re-added item goes to the end. */
export function toggleItem(items: string[], item: string): string[] {
  return items.includes(item) ? items.filter((x) => x !== item) : [...items, item];
}
