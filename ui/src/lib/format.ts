// A long folder path shown in a narrow box: up to 45 characters whole, else "..." and its last 42.
export function shortenPath(path: string): string {
  return path.length > 45 ? `...${path.slice(-42)}` : path;
}

// First character of a name in upper case, "?" without one.
export function initialOf(name: string | null | undefined): string {
  const t = (name ?? "").trim();
  if (t.length === 0) return "?";
  return Array.from(t)[0].toUpperCase();
}

export const DEFAULT_ACCENT = "#acc7ff";

// "#rrggbb" only; anything else (absent, malformed, a CSS expression) falls back to the default.
export function accentOrDefault(color: string | null | undefined): string {
  return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color) ? color : DEFAULT_ACCENT;
}
